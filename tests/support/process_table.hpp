#pragma once
// What the kernel shows of a running program under /proc: the processes it started, the
// descriptors it holds, its threads and the ports it listens on.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace mirelo::testing {

struct ProcessEntry {
    pid_t pid = 0;
    pid_t parent = 0;
    pid_t group = 0;
    char state = '?';               // 'Z' for a zombie
    std::string name;               // the kernel's short name ("comm"), also kept by a zombie
    std::filesystem::path program;  // empty for a zombie

    std::string describe() const;
};

// Every process of the machine (of this pid namespace).
std::vector<ProcessEntry> all_processes();

// Every process whose chain of parents leads to `root`.
std::vector<ProcessEntry> descendants(pid_t root);

// The processes whose group is `group` and that still run: a zombie, whose parent has not
// reaped it yet, runs nothing more and is left out.
std::vector<pid_t> live_group_members(pid_t group);

// The process's descriptors above 2 that are open without close-on-exec, each as
// "fd N -> link target (flags octal)".
std::vector<std::string> descriptors_without_close_on_exec(pid_t pid);

// The link targets of the process's descriptors above 2 ("socket:[123]", "/path", ...).
std::vector<std::string> descriptor_targets(pid_t pid);

// The names of the process's threads ("comm" of each), as the threads named themselves.
std::vector<std::string> thread_names(pid_t pid);

// The TCP ports (IPv4) the process listens on with sockets of its own, seen in its own
// network namespace.
std::vector<std::uint16_t> listening_ports(pid_t pid);

}  // namespace mirelo::testing
