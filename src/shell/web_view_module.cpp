#include "shell/web_view_module.hpp"

#include <cerrno>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

namespace mirelo::shell {

WebViewModule::WebViewModule(std::filesystem::path path) : path_(std::move(path)) {
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        open_error_ = std::strerror(errno);
    }
}

WebViewModule::~WebViewModule() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

Result<OpenWebView> WebViewModule::entry() {
    if (entry_ != nullptr) {
        return entry_;
    }
    const std::string what = fmt::format("载入网页视图模块 {} 失败", path_.string());
    if (fd_ < 0) {
        return fail(caused(what, open_error_));
    }
    // Through the descriptor: the file opened at start, whatever the path names now.
    const std::string through = fmt::format("/proc/self/fd/{}", fd_);
    void* handle = ::dlopen(through.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* error = ::dlerror();
        return fail(caused(what, error != nullptr ? error : "dlopen"));
    }
    void* symbol = ::dlsym(handle, open_web_view_symbol);
    if (symbol == nullptr) {
        // Left loaded: a module whose code may already have run is not unloaded.
        return fail(caused(what, fmt::format("没有入口 {}", open_web_view_symbol)));
    }
    entry_ = reinterpret_cast<OpenWebView>(symbol);
    ::close(fd_);
    fd_ = -1;
    return entry_;
}

}  // namespace mirelo::shell
