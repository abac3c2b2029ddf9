#pragma once
// Runs a step of a test in a forked child, for changes that cannot be undone in the test
// process itself: a seccomp filter, a new UTS namespace.

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mirelo::testing {

// The text `fn` returns in the child, or nothing when the child did not end normally.
inline std::optional<std::string> in_child(const std::function<std::string()>& fn) {
    int channel[2];
    if (::pipe(channel) != 0) {
        return std::nullopt;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(channel[0]);
        ::close(channel[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        ::close(channel[0]);
        std::string text;
        try {
            text = fn();
        } catch (...) {
            text = "child: unexpected exception";
        }
        std::string_view rest = text;
        while (!rest.empty()) {
            const ssize_t put = ::write(channel[1], rest.data(), rest.size());
            if (put <= 0) {
                std::_Exit(1);
            }
            rest.remove_prefix(static_cast<std::size_t>(put));
        }
        std::_Exit(0);
    }
    ::close(channel[1]);
    std::string text;
    char chunk[4096];
    ssize_t got = 0;
    while ((got = ::read(channel[0], chunk, sizeof chunk)) > 0 || (got < 0 && errno == EINTR)) {
        if (got > 0) {
            text.append(chunk, static_cast<std::size_t>(got));
        }
    }
    ::close(channel[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    return text;
}

// From now on every getrandom(2) of this process fails with `error`. Only for a child of
// in_child: the filter cannot be removed. False when the kernel refuses the filter.
inline bool deny_getrandom(int error) {
    auto stmt = [](unsigned code, std::uint32_t k) {
        return sock_filter{static_cast<std::uint16_t>(code), 0, 0, k};
    };
    sock_filter program[] = {
        stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        sock_filter{static_cast<std::uint16_t>(BPF_JMP | BPF_JEQ | BPF_K), 0, 1,
                    static_cast<std::uint32_t>(SYS_getrandom)},
        stmt(BPF_RET | BPF_K,
             SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA)),
        stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog fprog{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) == 0;
}

}  // namespace mirelo::testing
