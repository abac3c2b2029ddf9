#pragma once
// The processes of one process group, read from /proc the way `ps` does.

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace mirelo::testing {

// The processes whose group is `group` and that still run: a zombie, whose parent has not
// reaped it yet, runs nothing more and is left out.
inline std::vector<pid_t> live_group_members(pid_t group) {
    std::vector<pid_t> members;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream file(it->path() / "stat");
        std::string stat;
        std::getline(file, stat);
        // After the command name in parentheses: the state, the parent and the group.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        long parent = 0;
        long member_group = 0;
        if (rest >> state >> parent >> member_group && member_group == group && state != "Z" && state != "X") {
            members.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return members;
}

}  // namespace mirelo::testing
