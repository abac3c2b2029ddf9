#pragma once
// A small file system of the test's own to fill up: a tmpfs of a given size mounted on a
// folder for as long as the object lives. Mounting needs root; tests skip without it.

#include <filesystem>
#include <string_view>

namespace mirelo::testing {

class SmallDisk {
public:
    // Whether this process may mount one.
    static bool possible();

    // Mounts a tmpfs of `size` (tmpfs's notation: "256k", "16m") on `folder`, made if missing;
    // throws when it cannot.
    SmallDisk(std::filesystem::path folder, std::string_view size);
    // Unmounts, even while something below is still open.
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    // Gives the mounted file system a new size, keeping its content: room freed on a full disk.
    void resize(std::string_view size);

    const std::filesystem::path& path() const { return folder_; }

private:
    std::filesystem::path folder_;
};

}  // namespace mirelo::testing
