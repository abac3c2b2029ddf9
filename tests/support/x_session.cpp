/*
 * Runs a private X desktop. The constructor starts Xvfb, learns the display number Xvfb chose
 * through a pipe, and opens one Xlib connection to it; on request it also starts trayer and waits
 * until trayer owns the tray selection. The query methods walk the window tree through that shared
 * connection, syncing first. A process-wide error handler swallows X errors, so windows that
 * vanish mid-walk are simply absent. Actions either speak X directly (close_window) or run
 * short-lived helper programs with DISPLAY set to the same display. The destructor closes the
 * connection, then stops trayer, then Xvfb.
 */
#include "support/x_session.hpp"

#include <csignal>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace mirelo::testing {

using namespace std::chrono_literals;

// Owns the Xlib connection and closes it when destroyed. The header only forward-declares it, so
// users of XSession need no Xlib include.
struct XSession::Display {
    ::Display* handle = nullptr;
    ~Display() {
        if (handle != nullptr) {
            XCloseDisplay(handle);
        }
    }
};

namespace {

// Reads _NET_WM_NAME as UTF8_STRING, asking for at most 1024 32-bit units, so at most 4096 bytes.
// A window without the property, or a failed request, yields an empty title.
std::string window_title(::Display* display, Window window) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    std::string title;
    if (XGetWindowProperty(display, window, net_wm_name, 0, 1024, False, utf8, &type, &format, &count, &after,
                           &data) == Success &&
        data != nullptr) {
        title.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    return title;
}

// Tests only for existence: it fetches at most 4 units of any type and counts the property as
// present when the reported type is not None.
bool has_property(::Display* display, Window window, const char* name) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const Atom atom = XInternAtom(display, name, False);
    const bool found = XGetWindowProperty(display, window, atom, 0, 4, False, AnyPropertyType, &type, &format,
                                          &count, &after, &data) == Success &&
                       type != None;
    if (data != nullptr) {
        XFree(data);
    }
    return found;
}

struct Tree {
    Window parent = 0;
    std::vector<Window> children;
};

// The window's parent and children; nothing for a window that went away meanwhile.
std::optional<Tree> query_tree(::Display* display, Window window) {
    Window root = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    Tree tree;
    // XQueryTree returns zero when it fails, for instance for a window destroyed since it was
    // listed; ignore_errors keeps that X error from ending the process.
    if (XQueryTree(display, window, &root, &tree.parent, &children, &count) == 0) {
        return std::nullopt;
    }
    tree.children.assign(children, children + count);
    if (children != nullptr) {
        XFree(children);
    }
    return tree;
}

// Every window below `root`, depth first.
void collect(::Display* display, Window root, std::vector<Window>& out) {
    // Pre-order: each child is appended before any of its descendants, and a subtree that vanished
    // mid-walk just contributes nothing.
    if (const auto tree = query_tree(display, root)) {
        for (const Window child : tree->children) {
            out.push_back(child);
            collect(display, child, out);
        }
    }
}

// Windows come and go while the tree is walked; a query of one that just went away is not an
// error of the test (Xlib's default handler would end the process).
int ignore_errors(::Display* /*display*/, XErrorEvent* /*error*/) { return 0; }

bool mapped(::Display* display, Window window) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display, window, &attributes) != 0 && attributes.map_state == IsViewable;
}

}  // namespace

XSession::XSession(bool tray_host) : connection_(std::make_unique<Display>()) {
    // Installed before the first Xlib request and for the whole process, since every query below
    // may race with windows closing.
    XSetErrorHandler(ignore_errors);
    // Xvfb picks a free display itself and writes its number to the descriptor it is given,
    // so parallel tests never race for one.
    int channel[2];
    // Both ends are close-on-exec. The write end goes to ChildProcess together with "-displayfd
    // 3", which tells Xvfb the descriptor it writes the chosen display number to.
    if (::pipe2(channel, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    server_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
        EnvChanges{}, std::nullopt, channel[1]);
    ::close(channel[1]);
    // The write end of the pipe is already closed here, so if Xvfb exits without writing, the read
    // below sees end of file instead of blocking.
    std::string number;
    char c = 0;
    // Reads one byte at a time up to the newline or end of file; Xvfb writing "3\n" leaves number
    // as "3" and display_ as ":3".
    while (::read(channel[0], &c, 1) == 1 && c != '\n') {
        number += c;
    }
    ::close(channel[0]);
    // Empty when Xvfb ended or closed the pipe before writing any digit.
    if (number.empty()) {
        throw std::runtime_error("Xvfb did not start");
    }
    display_ = ":" + number;
    connection_->handle = XOpenDisplay(display_.c_str());
    if (!connection_->handle) {
        throw std::runtime_error("cannot open the Xvfb display " + display_);
    }
    // Comes after the connection is open, because start_tray_host checks the tray selection
    // through that connection.
    if (tray_host) {
        start_tray_host();
    }
}

void XSession::start_tray_host() {
    tray_host_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                                 "--height", "32", "--SetDockType", "false"},
        EnvChanges{{"DISPLAY", display_}});
    // The system-tray selection for screen 0. Once it has an owner, trayer is ready to embed
    // icons, and eventually polls for that.
    const Atom selection = XInternAtom(connection_->handle, "_NET_SYSTEM_TRAY_S0", False);
    if (!eventually([&] { return XGetSelectionOwner(connection_->handle, selection) != None; })) {
        throw std::runtime_error("trayer did not take the tray");
    }
}

XSession::~XSession() {
    // The connection goes first, while Xvfb is still running; trayer is then stopped before the
    // server it draws on.
    connection_.reset();
    // Null for a session made with tray_host false on which start_tray_host was never called.
    if (tray_host_) {
        tray_host_->stop(SIGTERM);
    }
    if (server_) {
        server_->stop(SIGTERM);
    }
}

namespace {

// The viewable top-level windows that are pop-ups (no window manager handles them) or not.
std::vector<unsigned long> top_level(::Display* display, bool popups) {
    // XSync waits until the server has handled every earlier request, so windows mapped just
    // before this call are seen. Only direct children of the root count as top-level, and
    // override_redirect decides pop-up or not.
    XSync(display, False);
    std::vector<unsigned long> found;
    if (const auto tree = query_tree(display, DefaultRootWindow(display))) {
        for (const Window window : tree->children) {
            XWindowAttributes attributes{};
            if (XGetWindowAttributes(display, window, &attributes) != 0 && attributes.map_state == IsViewable &&
                (attributes.override_redirect != 0) == popups) {
                found.push_back(window);
            }
        }
    }
    return found;
}

}  // namespace

// Matches the whole _NET_WM_NAME byte for byte; a window without that property never matches a
// non-empty title.
std::vector<unsigned long> XSession::windows_titled(const std::string& title) const {
    // Only windows a window manager would handle: the tray icon (inside the tray host) and an
    // open menu (a pop-up) carry the application's name too.
    std::vector<unsigned long> found;
    for (const unsigned long window : top_level(connection_->handle, false)) {
        if (window_title(connection_->handle, window) == title) {
            found.push_back(window);
        }
    }
    return found;
}

std::vector<unsigned long> XSession::tray_icons() const {
    ::Display* display = connection_->handle;
    XSync(display, False);
    std::vector<Window> all;
    // Collects every window first and checks each one afterwards; any window that disappears in
    // between fails its own query_tree and is dropped.
    collect(display, DefaultRootWindow(display), all);
    std::vector<unsigned long> found;
    // Embedded windows: below the tray host, not top-level ones (Qt marks those too).
    const Window root = DefaultRootWindow(display);
    // Tray icons are reparented into the tray host, so their parent is not the root. Requiring
    // _XEMBED_INFO as well keeps out ordinary child windows of the host.
    for (const Window window : all) {
        const auto tree = query_tree(display, window);
        if (tree && tree->parent != root && mapped(display, window) &&
            has_property(display, window, "_XEMBED_INFO")) {
            found.push_back(window);
        }
    }
    return found;
}

std::vector<unsigned long> XSession::popups() const { return top_level(connection_->handle, true); }

// Builds the WM_PROTOCOLS client message by hand: format 32, the WM_DELETE_WINDOW atom in the
// first long and CurrentTime in the second.
void XSession::close_window(unsigned long window) const {
    ::Display* display = connection_->handle;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // An event mask of zero with propagate False delivers the event to the client that created the
    // window, which is the program under test.
    XSendEvent(display, window, False, NoEventMask, &event);
    // Flushes without waiting for a reply, so the call returns before the program has reacted.
    XFlush(display);
}

void XSession::xdotool(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv = {"/usr/bin/xdotool"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ChildProcess tool(argv, EnvChanges{{"DISPLAY", display_}});
    // Throws for anything but 0 from waiting up to ten seconds, so a click or key press that did
    // not happen stops the test.
    if (tool.wait_for(10s) != 0) {
        throw std::runtime_error("xdotool failed");
    }
}

void XSession::screenshot(const std::filesystem::path& file) const {
    std::filesystem::create_directories(file.parent_path());
    ChildProcess tool({"/usr/bin/import", "-window", "root", file.string()}, EnvChanges{{"DISPLAY", display_}});
    // The wait's result is not checked, so a screenshot that fails or takes too long does not
    // throw.
    tool.wait_for(20s);
}

}  // namespace mirelo::testing
