#pragma once
// The web view's module as this process finds it: the file is opened when the program starts
// and loaded from that open file when the first window opens. An update that swaps the
// installed folder meanwhile cannot make the running program load the next version's module;
// the restart that follows opens the new one.

#include <filesystem>
#include <string>

#include "common/result.hpp"
#include "shell/web_view.hpp"

namespace mirelo::shell {

class WebViewModule {
public:
    // Opens the file (close-on-exec) without loading it; a file that cannot be opened is
    // reported by entry().
    explicit WebViewModule(std::filesystem::path path);
    ~WebViewModule();
    WebViewModule(const WebViewModule&) = delete;
    WebViewModule& operator=(const WebViewModule&) = delete;

    // Loads the module on the first call and answers its entry point; the module stays loaded
    // for the life of the process.
    Result<OpenWebView> entry();

private:
    std::filesystem::path path_;
    int fd_ = -1;
    std::string open_error_;
    OpenWebView entry_ = nullptr;
};

}  // namespace mirelo::shell
