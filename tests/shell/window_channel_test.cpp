// The frames between the tray program and a window's process: whole frames out of bytes as
// they arrive, and nothing more once a frame is too large or malformed.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/window_channel.hpp"

namespace mirelo::shell {
namespace {

TEST(WindowChannel, FramesComeOutWholeAndInOrderHoweverTheBytesArrive) {
    const std::string call = encode_frame({"call", "7", "edge_unpair", R"({"phoneId":"手机"})"});
    const std::string empty_field = encode_frame({"reply", "7", "1", ""});
    const std::string bytes = call + empty_field;
    const std::vector<Frame> expected = {{"call", "7", "edge_unpair", R"({"phoneId":"手机"})"}, {"reply", "7", "1", ""}};
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, call.size(), bytes.size()}) {
        SCOPED_TRACE(piece);
        FrameReader reader;
        std::vector<Frame> frames;
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            auto taken = reader.take(std::string_view(bytes).substr(at, piece));
            ASSERT_TRUE(taken) << taken.error();
            frames.insert(frames.end(), taken->begin(), taken->end());
        }
        EXPECT_EQ(frames, expected);
    }
}

TEST(WindowChannel, AFaultyFrameIsRefusedAndNothingIsTakenAfterIt) {
    const auto length = [](std::size_t value) {
        return std::string{static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF),
                           static_cast<char>((value >> 16) & 0xFF), static_cast<char>((value >> 24) & 0xFF)};
    };
    struct Case {
        const char* label;
        std::string bytes;
        std::string fault;
    };
    const std::vector<Case> cases = {
        // Refused on its announced length alone, before any of its body is held.
        {"longer than the bound", length(max_frame_size + 1), "通道上的消息太大：67108865 字节"},
        {"no text", length(0), "通道上的消息格式不对"},
        {"a text longer than its frame", length(8) + length(5) + "abcd", "通道上的消息格式不对"},
        {"bytes left after the last text", length(7) + length(2) + "ab" + "c", "通道上的消息格式不对"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FrameReader reader;
        auto taken = reader.take(c.bytes);
        ASSERT_FALSE(taken);
        EXPECT_EQ(taken.error(), c.fault);
        EXPECT_FALSE(reader.take(encode_frame({"shown"}))) << "the reader stays failed";
    }
}

}  // namespace
}  // namespace mirelo::shell
