#include "edge/edge.hpp"

#include <cerrno>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include "edge/server.hpp"

namespace mirelo::edge {

namespace asio = boost::asio;
using asio::ip::tcp;

void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

Result<tcp::acceptor> bind_listener(const asio::any_io_executor& executor, std::uint16_t port, std::uint16_t tries) {
    for (std::uint32_t candidate = port; candidate < std::uint32_t{port} + tries && candidate <= 0xFFFF; ++candidate) {
        tcp::acceptor listener(executor);
        const tcp::endpoint endpoint(asio::ip::address_v4::any(), static_cast<std::uint16_t>(candidate));
        boost::system::error_code error;
        // Opened here rather than by Asio, which cannot ask for close-on-exec: a listener that
        // lived on in the program's next image (the restart after an update) would keep the
        // port from the new receiver.
        const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
        if (fd < 0) {
            error.assign(errno, boost::system::system_category());
        } else {
            listener.assign(endpoint.protocol(), fd, error);
            if (error) {
                ::close(fd);
            }
        }
        if (!error) {
            listener.set_option(tcp::acceptor::reuse_address(true), error);
        }
        if (!error) {
            listener.bind(endpoint, error);
        }
        if (!error) {
            listener.listen(asio::socket_base::max_listen_connections, error);
        }
        if (!error) {
            return listener;
        }
        // A port that does not bind is not worth a line: the next one is tried.
    }
    return fail("端口 {} 起往后 {} 个都被占了", port, tries);
}

Task<Result<EdgeHandle>> start_edge(EdgeConfig config) {
    // Every phone connection is a descriptor; the usual soft limit of 1,024 is a desktop's
    // default, not what the system allows a server.
    raise_descriptor_limit();
    auto registry = load_registry(config.data_dir / "phones.json");
    if (!registry) {
        co_return std::unexpected(registry.error());
    }
    const std::string pc_id = registry->pc_id;
    const std::string host_name = fmt::format("mirelo-{}.local", pc_id);

    auto identity = load_identity(config.data_dir, host_name);
    if (!identity) {
        co_return std::unexpected(identity.error());
    }
    auto engine = read_engine_config(config.data_dir / engine_file_name);
    if (!engine) {
        co_return std::unexpected(engine.error());
    }
    auto listener = bind_listener(co_await asio::this_coro::executor, config.port, port_tries);
    if (!listener) {
        co_return std::unexpected(listener.error());
    }
    const std::uint16_t port = listener->local_endpoint().port();

    // Forwarding is many small exchanges at once: each runs on its phone connection's own
    // loop rather than queueing through one client thread.
    HttpClientOptions client_options{.use_proxy = false, .on_caller_loop = true};
    auto client = HttpClient::create(std::move(client_options));
    if (!client) {
        co_return std::unexpected(client.error());
    }
    auto state = std::make_shared<EdgeState>(config.pc_name, config.version, std::move(*client), config.log,
                                             std::move(*registry), std::move(*engine));
    state->blocking = config.blocking;
    auto tls = tls_server_config(*identity);
    if (!tls) {
        co_return std::unexpected(tls.error());
    }
    // From here on nothing ends the start: the receiver serves until the process ends.
    const auto here = co_await asio::this_coro::executor;
    ExecutorPicker pick = config.connection_executor ? config.connection_executor : [here] { return here; };
    asio::co_spawn(here, accept_loop(std::move(*listener), *tls, state, std::move(pick)),
                   [log = config.log](const std::exception_ptr& failure) {
                       // The loop has no end of its own; only a fault (memory) stops it.
                       try {
                           if (failure) {
                               std::rethrow_exception(failure);
                           }
                       } catch (const std::exception& e) {
                           log(fmt::format("接收口收连接出错：{}", e.what()));
                       } catch (...) {
                           log("接收口收连接出错：unknown fault");
                       }
                   });

    EdgeHandle handle{
        .data_dir = config.data_dir,
        .fingerprint = cert_fingerprint(*identity),
        .pc_id = pc_id,
        .state = state,
        .mdns = nullptr,
        .port = port,
    };
    // Without mDNS phones still find the receiver through the addresses in the pairing link.
    if (auto advertiser = advertise(pc_id, port, handle.fingerprint, config.log)) {
        handle.mdns = std::make_shared<Advertiser>(std::move(*advertiser));
    } else {
        config.log(advertiser.error());
    }
    config.log(fmt::format("接收口开在端口 {}，证书指纹 {}…", port, handle.fingerprint.substr(0, 16)));
    co_return handle;
}

}  // namespace mirelo::edge
