#pragma once
// A desktop of the test's own: an Xvfb server on a free display with trayer as the tray host,
// and the few things a user does there (find a window, click, type, close a window the way a
// window manager asks, take a screenshot).

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace mirelo::testing {

class XSession {
public:
    // Starts Xvfb and, when asked, trayer; throws when either does not come up.
    explicit XSession(bool tray_host = true);
    ~XSession();
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;

    // Starts trayer as the tray host, for a session made without one; throws when it does not
    // take the tray.
    void start_tray_host();

    // ":N", for DISPLAY.
    const std::string& display() const { return display_; }

    // Mapped top-level windows whose title is exactly `title`.
    std::vector<unsigned long> windows_titled(const std::string& title) const;
    // The icons embedded in the tray host.
    std::vector<unsigned long> tray_icons() const;
    // Mapped pop-up windows (menus, tooltips): top-level windows no window manager handles.
    std::vector<unsigned long> popups() const;

    // Sends WM_DELETE_WINDOW, as a window manager does when the user closes a window.
    void close_window(unsigned long window) const;

    // Runs xdotool with the arguments on this display and waits for it.
    void xdotool(const std::vector<std::string>& arguments) const;
    // Saves the whole screen as a PNG.
    void screenshot(const std::filesystem::path& file) const;

private:
    struct Display;
    std::string display_;
    std::unique_ptr<ChildProcess> server_;
    std::unique_ptr<ChildProcess> tray_host_;
    std::unique_ptr<Display> connection_;
};

}  // namespace mirelo::testing
