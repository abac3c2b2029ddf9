#pragma once
// Test helpers that change process-wide state for one test and put it back afterwards.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/env.hpp"

namespace mirelo::testing {

// Sets (or, with nothing, unsets) one environment variable; the destructor restores it.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value)
        : name_(name), saved_(platform::env_var(name)) {
        set(value);
    }
    ~ScopedEnv() { set(saved_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void set(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name_, value->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

    const char* name_;
    std::optional<std::string> saved_;
};

// Makes `path` the working folder; the destructor goes back.
class ScopedCwd {
public:
    explicit ScopedCwd(const std::filesystem::path& path)
        : saved_(std::filesystem::current_path()) {
        std::filesystem::current_path(path);
    }
    ~ScopedCwd() {
        std::error_code ignored;
        std::filesystem::current_path(saved_, ignored);
    }
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;

private:
    std::filesystem::path saved_;
};

}  // namespace mirelo::testing
