#pragma once
// The private channel between the tray program and a window's process: the two ends of a
// socket pair, made by the tray when it starts the window's process, which finds its end as
// descriptor 3. Nothing else joins it.
//
// What crosses it are frames, each a list of texts: its kind first, then its fields. On the
// wire a frame is its length (4 bytes, little endian), then each text as its length (4 bytes,
// little endian) and its bytes.
//
//   window -> tray   "call" id name args_json   a page call, to be settled by "reply"
//                    "shown"                     the window shows
//                    "failed" text               the window could not be built; the process ends
//                    "closed"                    the user closed the window; the process ends
//   tray -> window   "open" label page title width height min_width min_height
//                    "reply" id ok value_json    ok: "1" or "0"
//                    "event" name payload_json
//                    "raise"                     unminimize, show and focus the window
//
// The tray ends the window by closing its end; the window's process ends when the channel
// closes, and the tray learns that the window ended when the process does.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

class QLocalSocket;

namespace mirelo::shell {

// The descriptor the window's process finds its end of the channel on.
inline constexpr int window_channel_fd = 3;

// No real frame comes near this: the largest are page calls and replies, and the page's own
// messages are bounded well below it.
inline constexpr std::size_t max_frame_size = 64 * 1024 * 1024;

using Frame = std::vector<std::string>;

std::string encode_frame(std::initializer_list<std::string_view> texts);

// Whole frames out of the bytes as they arrive. A frame longer than the bound, or one whose
// texts do not fill it exactly, is a fault, and the reader takes nothing more after it. What
// it holds grows with the bytes that arrived, never with a length announced.
class FrameReader {
public:
    // The frames completed by `bytes`, in order; the fault's text after a fault.
    Result<std::vector<Frame>> take(std::string_view bytes);

private:
    std::string buffer_;
    bool failed_ = false;
};

// One end of the channel on the Qt event loop of its process.
class WindowChannel {
public:
    struct Handlers {
        // Each frame, in the order sent.
        std::function<void(Frame)> frame;
        // Once: the other end closed, or a fault (its text) made this end close. No frame
        // follows.
        std::function<void(const std::string& fault)> closed;
    };

    // Takes the descriptor, a connected stream socket.
    WindowChannel(int fd, Handlers handlers);
    ~WindowChannel();
    WindowChannel(const WindowChannel&) = delete;
    WindowChannel& operator=(const WindowChannel&) = delete;

    // Queues the frame; written as the other end reads. False when the other end has stopped
    // reading and more than the bound is queued already: the frame is then dropped.
    bool send(std::initializer_list<std::string_view> texts);
    // Waits, at most `milliseconds`, until what is queued is written.
    void flush(int milliseconds);
    // Closes this end at once; no handler runs after.
    void close();

private:
    void read();
    void end(const std::string& fault);

    std::unique_ptr<QLocalSocket> socket_;
    Handlers handlers_;
    FrameReader reader_;
    bool closed_ = false;
    // Cleared when this object goes, so that a handler that ends it stops the reading.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace mirelo::shell
