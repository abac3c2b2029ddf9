/*
 * Drives SingleInstance::claim in a temporary folder to check which launch becomes first and what
 * a later launch hands over. Each test claims once on the main thread, then claims again or
 * connects a raw socket from another thread while the main thread runs Qt events, because the
 * first instance answers on the Qt event loop; without that pumping the other thread would wait in
 * vain. Further tests check that a message that is not a hand-over is ignored and that files left
 * by a killed instance do not make a new claim second.
 */
#include <fstream>
#include <future>
#include <optional>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QLocalSocket>
#include <gtest/gtest.h>

#include "shell/single_instance.hpp"
#include "support/temp_dir.hpp"

namespace mirelo::shell {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

class SingleInstanceTest : public ::testing::Test {
protected:
    // The application is a function static so it is made once and outlives every test in the
    // suite; the event loop the first instance answers on needs an application object.
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "single_instance_test";
        static char* argv[] = {name, nullptr};
        static QCoreApplication app(argc, argv);
    }

    // Runs the Qt loop (where the first instance answers) until the other thread is done.
    template <class T>
    static T pump_until(std::future<T>& future) {
        // The 20 s deadline only stops the pumping; if the future is still not ready, future.get()
        // then blocks until the other thread ends.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (future.wait_for(0ms) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
            // Each pass handles events for at most 20 ms before the future is checked again.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return future.get();
    }

    TempDir dir_;
    const std::string name_ = "dev.pelmor.mirelo-sim";
};

TEST_F(SingleInstanceTest, ALaterLaunchHandsItsArgumentsAndFolderToTheFirst) {
    std::vector<HandOver> received;
    // The role starts as the opposite of the expected one, so the check below proves claim wrote
    // it.
    SingleInstance::Role role = SingleInstance::Role::Second;
    auto first = SingleInstance::claim(dir_.path(), name_, HandOver{{"/usr/bin/mirelo"}, "/"},
                                       [&](HandOver h) { received.push_back(std::move(h)); }, role);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(role, SingleInstance::Role::First);

    // Non-ASCII text, spaces and quotes in the arguments and folder check that they arrive
    // unchanged.
    const HandOver mine{{"/usr/bin/mirelo", "--autostart", "岚栖 \"x\""}, "/home/用户"};
    auto second = std::async(std::launch::async, [&] {
        SingleInstance::Role its_role = SingleInstance::Role::First;
        auto claimed = SingleInstance::claim(dir_.path(), name_, mine, {}, its_role);
        // A later launch succeeds with a null value: it handed over and holds nothing of its own.
        return std::pair{claimed.has_value() && *claimed == nullptr, its_role};
    });
    const auto [handed_over, second_role] = pump_until(second);
    EXPECT_TRUE(handed_over);
    EXPECT_EQ(second_role, SingleInstance::Role::Second);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].arguments, mine.arguments);
    EXPECT_EQ(received[0].working_directory, mine.working_directory);
}

// Opening the window can hold the first instance's thread for seconds; the later launch has
// its answer before that, however long it takes.
TEST_F(SingleInstanceTest, TheLaterLaunchHasItsAnswerWhileTheFirstIsStillBusyWithIt) {
    SingleInstance::Role role = SingleInstance::Role::Second;
    std::future<bool> second;
    std::optional<std::future_status> seen_while_busy;
    auto first = SingleInstance::claim(
        dir_.path(), name_, HandOver{}, [&](HandOver) { seen_while_busy = second.wait_for(15s); }, role);
    ASSERT_TRUE(first) << first.error();

    // The callback only runs inside processEvents below, so `second` is already assigned when it
    // reads it.
    second = std::async(std::launch::async, [&] {
        SingleInstance::Role its_role = SingleInstance::Role::First;
        auto claimed = SingleInstance::claim(dir_.path(), name_, HandOver{{"/usr/bin/mirelo"}, "/"}, {}, its_role);
        return claimed.has_value() && *claimed == nullptr;
    });
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!seen_while_busy && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    ASSERT_TRUE(seen_while_busy.has_value()) << "the hand-over never arrived";
    EXPECT_EQ(*seen_while_busy, std::future_status::ready) << "the later launch was still waiting for its answer";
    EXPECT_TRUE(second.get());
}

TEST_F(SingleInstanceTest, SomethingThatIsNotAHandOverGetsNoAnswerAndCallsNothing) {
    int calls = 0;
    SingleInstance::Role role = SingleInstance::Role::Second;
    auto first = SingleInstance::claim(dir_.path(), name_, HandOver{}, [&](HandOver) { ++calls; }, role);
    ASSERT_TRUE(first) << first.error();

    const std::string socket_path = (dir_ / name_).string();
    auto stranger = std::async(std::launch::async, [&] {
        QLocalSocket socket;
        socket.connectToServer(QString::fromStdString(socket_path));
        if (!socket.waitForConnected(5000)) {
            return std::string("no connection");
        }
        // Well-formed JSON whose arguments field is a number instead of a list.
        socket.write("{\"arguments\": 5}\n");
        socket.waitForBytesWritten(5000);
        QByteArray answer;
        // Reading ends when the first instance closes the connection or 5 s pass with no data; an
        // empty answer means it replied nothing.
        while (socket.state() == QLocalSocket::ConnectedState && socket.waitForReadyRead(5000)) {
            answer += socket.readAll();
        }
        return answer.toStdString();
    });
    EXPECT_EQ(pump_until(stranger), "");
    EXPECT_EQ(calls, 0);
}

TEST_F(SingleInstanceTest, LeftoversOfAnInstanceThatDiedDoNotMakeTheNextOneSecond) {
    // The lock file and a socket file nobody listens on, as a killed instance leaves them.
    { std::ofstream(dir_ / (name_ + ".lock")) << "12345"; }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (dir_ / name_).string();
    // No terminator is copied; the zero-initialised address keeps the path terminated while it is
    // shorter than sun_path.
    std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
    // Binding creates the socket file; closing the descriptor leaves that file behind with no
    // listener.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);

    SingleInstance::Role role = SingleInstance::Role::Second;
    auto first = SingleInstance::claim(dir_.path(), name_, HandOver{}, {}, role);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(role, SingleInstance::Role::First);
}

}  // namespace
}  // namespace mirelo::shell
