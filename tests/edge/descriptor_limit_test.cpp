// The receiver at the process's descriptor limit, in a child process with a low limit of its own:
// accepting fails, each failure reaches the log (the log writer needs no new descriptor), and the
// receiver serves again once connections close. At start it raises its soft limit to the hard one.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "edge/edge.hpp"
#include "edge/receiver_fixture.hpp"
#include "support/child_process.hpp"
#include "support/files.hpp"

namespace mirelo::edge::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const bool sigpipe_ignored = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}();

int open_descriptors() {
    int count = 0;
    for (int fd = 0; fd < 65536; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) {
            ++count;
        }
    }
    return count;
}

int plain_connection(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        return fd;
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return -1;
}

std::string hello(std::uint16_t port) {
    TlsClient client(port, 5s);
    if (const std::string failed = client.open(); !failed.empty()) {
        return failed;
    }
    client.send("GET /mirelo/hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    bool closed = false;
    return client.read_to_end(closed).substr(0, 12);
}

TEST(DescriptorLimit, AcceptFailuresReachTheLogAndServiceComesBack) {
    TempDir dir;
    const auto logs = dir / "logs";
    int to_child[2];
    int from_child[2];
    ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(to_child[1]);
        ::close(from_child[0]);
        // Room for the receiver itself and a few dozen connections; soft and hard alike, so that
        // the start's raise changes nothing.
        const rlim_t limit = static_cast<rlim_t>(open_descriptors() + 64);
        const rlimit low{limit, limit};
        std::uint16_t port = 0;
        if (::setrlimit(RLIMIT_NOFILE, &low) == 0) {
            try {
                Receiver receiver(std::nullopt, logs);
                port = receiver.port();
                [[maybe_unused]] const ssize_t put = ::write(from_child[1], &port, sizeof port);
                char until_closed = 0;
                [[maybe_unused]] const ssize_t got = ::read(to_child[0], &until_closed, 1);
            } catch (...) {
            }
        }
        if (port == 0) {
            [[maybe_unused]] const ssize_t put = ::write(from_child[1], &port, sizeof port);
        }
        std::_Exit(0);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    std::uint16_t port = 0;
    const bool told = ::read(from_child[0], &port, sizeof port) == sizeof port;
    ::close(from_child[0]);
    const auto end_child = [&] {
        ::close(to_child[1]);
        int status = 0;
        ::waitpid(pid, &status, 0);
    };
    if (!told || port == 0) {
        end_child();
        FAIL() << "the receiver did not start under the low limit";
    }

    // Under the sanitizers a type's first dynamic check needs a descriptor of its own (a pipe):
    // the paths that run at the limit (a request, a handshake that meets the peer's close) run
    // once before it.
    ASSERT_EQ(hello(port), "HTTP/1.1 200");
    ::close(plain_connection(port));
    std::this_thread::sleep_for(300ms);

    // Connections that never start TLS hold a descriptor each for the receiver's 10 s handshake
    // bound; more of them than the limit leaves room for.
    std::vector<int> held;
    for (int i = 0; i < 150; ++i) {
        if (const int fd = plain_connection(port); fd >= 0) {
            held.push_back(fd);
        }
    }
    const std::string line = "接收口收连接出错：Too many open files";
    bool logged = false;
    for (const auto until = Clock::now() + 8s; !logged && Clock::now() < until;) {
        std::this_thread::sleep_for(100ms);
        const auto lines = std::filesystem::exists(logs / "mirelo.log")
                               ? mirelo::testing::read_lines(logs / "mirelo.log")
                               : std::vector<std::string>{};
        logged = std::ranges::any_of(lines, [&](const std::string& l) { return l.ends_with(" " + line); });
    }
    EXPECT_TRUE(logged) << "no line \"" << line << "\" in the log";
    for (const int fd : held) {
        ::close(fd);
    }

    std::string answer;
    for (const auto until = Clock::now() + 10s; answer != "HTTP/1.1 200" && Clock::now() < until;) {
        std::this_thread::sleep_for(200ms);
        answer = hello(port);
    }
    EXPECT_EQ(answer, "HTTP/1.1 200") << mirelo::testing::read_text(logs / "mirelo.log");
    end_child();
}

TEST(DescriptorLimit, TheStartRaisesTheSoftLimitToTheHardOne) {
    const auto outcome = mirelo::testing::in_child([] {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        if (limit.rlim_max < 64) {
            return std::string("hard limit too low to try");
        }
        limit.rlim_cur = limit.rlim_max / 2;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        raise_descriptor_limit();
        rlimit raised{};
        ::getrlimit(RLIMIT_NOFILE, &raised);
        return raised.rlim_cur == raised.rlim_max ? std::string()
                                                   : fmt::format("soft {} hard {}", raised.rlim_cur, raised.rlim_max);
    });
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, "");
}

}  // namespace
}  // namespace mirelo::edge::testing
