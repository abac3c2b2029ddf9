/*
 * Reads the kernel's view of processes from /proc. all_processes parses each numbered entry's stat
 * line and exe link into ProcessEntry records. The other functions filter that snapshot or read
 * one process's fd, fdinfo, task and net/tcp entries. Descriptors closed while being read show as
 * "(gone)" or are passed over.
 */
#include "support/process_table.hpp"

#include <algorithm>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "support/files.hpp"

namespace mirelo::testing {

namespace fs = std::filesystem;

namespace {

bool all_digits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

std::vector<int> descriptors_above_standard(pid_t pid) {
    std::vector<int> fds;
    std::error_code error;
    for (fs::directory_iterator it(fmt::format("/proc/{}/fd", pid), error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        // Descriptors 0 to 2 are the standard streams and are left out; the rest come back in
        // ascending order.
        if (all_digits(name) && std::stoi(name) > 2) {
            fds.push_back(std::stoi(name));
        }
    }
    std::ranges::sort(fds);
    return fds;
}

std::string link_of(pid_t pid, int fd) {
    std::error_code error;
    const fs::path target = fs::read_symlink(fmt::format("/proc/{}/fd/{}", pid, fd), error);
    // A descriptor closed since the listing shows as "(gone)" instead of a target.
    return error ? "(gone)" : target.string();
}

}  // namespace

std::string ProcessEntry::describe() const {
    return fmt::format("{} (parent {}, state {}, {}) {}", pid, parent, state, name, program.string());
}

std::vector<ProcessEntry> all_processes() {
    std::vector<ProcessEntry> all;
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!all_digits(name)) {
            continue;
        }
        // "pid (name) state ppid pgrp ...": the name may hold anything, a ')' included.
        const std::string stat = read_text(it->path() / "stat");
        // Example: "42 (a) b) S 1 42" gives name "a) b", then state S, parent 1 and group 42,
        // because the last ')' ends the name.
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) {
            continue;
        }
        ProcessEntry entry;
        entry.pid = std::stoi(name);
        entry.name = stat.substr(open + 1, close - open - 1);
        std::istringstream rest(stat.substr(close + 1));
        long parent = 0;
        long group = 0;
        if (!(rest >> entry.state >> parent >> group)) {
            continue;
        }
        entry.parent = static_cast<pid_t>(parent);
        entry.group = static_cast<pid_t>(group);
        std::error_code unreadable;
        // When the link cannot be read, as for a zombie, the error is dropped and program stays
        // empty.
        entry.program = fs::read_symlink(it->path() / "exe", unreadable);
        all.push_back(std::move(entry));
    }
    return all;
}

std::vector<ProcessEntry> descendants(pid_t root) {
    const std::vector<ProcessEntry> all = all_processes();
    std::vector<ProcessEntry> found;
    std::vector<pid_t> parents{root};
    // A breadth-first walk over one snapshot: parents grows as children are found, so
    // grandchildren are searched after their parents. Root itself is not in the result.
    for (std::size_t next = 0; next < parents.size(); ++next) {
        for (const ProcessEntry& entry : all) {
            if (entry.parent == parents[next]) {
                found.push_back(entry);
                parents.push_back(entry.pid);
            }
        }
    }
    return found;
}

std::vector<pid_t> live_group_members(pid_t group) {
    std::vector<pid_t> members;
    for (const ProcessEntry& entry : all_processes()) {
        // Z is a zombie and X a dead process; both are left out.
        if (entry.group == group && entry.state != 'Z' && entry.state != 'X') {
            members.push_back(entry.pid);
        }
    }
    return members;
}

std::vector<std::string> descriptors_without_close_on_exec(pid_t pid) {
    std::vector<std::string> found;
    for (const int fd : descriptors_above_standard(pid)) {
        std::istringstream info(read_text(fmt::format("/proc/{}/fdinfo/{}", pid, fd)));
        std::string key;
        std::string flags;
        // Skips fdinfo tokens until the "flags:" key; a descriptor closed meanwhile gives no such
        // key.
        while (info >> key && key != "flags:") {
        }
        if (key != "flags:" || !(info >> flags)) {
            continue;  // closed meanwhile
        }
        // flags is octal, and 02000000 is O_CLOEXEC on Linux: "02000002" has it, while "02" lacks
        // it and is reported.
        if ((std::stoul(flags, nullptr, 8) & 02000000U) == 0) {
            found.push_back(fmt::format("fd {} -> {} (flags {})", fd, link_of(pid, fd), flags));
        }
    }
    return found;
}

std::vector<std::string> descriptor_targets(pid_t pid) {
    std::vector<std::string> targets;
    for (const int fd : descriptors_above_standard(pid)) {
        targets.push_back(link_of(pid, fd));
    }
    return targets;
}

std::vector<std::string> thread_names(pid_t pid) {
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(fmt::format("/proc/{}/task", pid), error), end; !error && it != end;
         it.increment(error)) {
        // Each entry of /proc/PID/task is one thread; its comm ends in a newline, which is
        // stripped below.
        std::string name = read_text(it->path() / "comm");
        if (!name.empty() && name.back() == '\n') {
            name.pop_back();
        }
        names.push_back(std::move(name));
    }
    return names;
}

std::vector<std::uint16_t> listening_ports(pid_t pid) {
    const std::vector<std::string> held = descriptor_targets(pid);
    std::vector<std::uint16_t> ports;
    // net/tcp lists every IPv4 socket of the process's network namespace, not only its own, so
    // each row is matched against the process's descriptors by inode. Starting at 1 skips the
    // header row.
    const auto lines = read_lines(fmt::format("/proc/{}/net/tcp", pid));
    for (std::size_t i = 1; i < lines.size(); ++i) {
        // sl, local address, remote address, state, queues, timer, retransmits, uid, timeout, inode
        std::istringstream row(lines[i]);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
            continue;
        }
        const auto colon = local.find(':');
        // State 0A is LISTEN. Example local address "0100007F:1F90": the port after the colon is
        // hex, and 0x1F90 is 8080.
        if (state != "0A" || colon == std::string::npos ||
            std::ranges::find(held, "socket:[" + inode + "]") == held.end()) {
            continue;
        }
        ports.push_back(static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)));
    }
    std::ranges::sort(ports);
    return ports;
}

}  // namespace mirelo::testing
