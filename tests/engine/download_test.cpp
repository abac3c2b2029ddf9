// The verified download against the tests' file server on 127.0.0.1, which honours Range
// itself and misbehaves on request (tests/support/range_server.py).

#include "engine/download.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "common/http_client.hpp"
#include "common/runtime.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/range_server.hpp"
#include "support/temp_dir.hpp"

namespace mirelo::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::read_text;
using testing::write_text;

struct Report {
    std::string label;
    std::uint64_t done;
    std::uint64_t total;
    std::chrono::steady_clock::time_point at;
};

class Download : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(dir_ / "dest"); }

    // A file of `size` bytes on the server, and what the catalogue says of it under `modes`.
    RemoteFile serve(const std::string& name, std::size_t size, const std::string& modes) {
        content_ = testing::patterned_bytes(size);
        write_text(server_.files() / name, content_);
        return RemoteFile{server_.url(name, modes), sha256_hex(content_), size, {}};
    }

    Result<> run(const RemoteFile& file, DownloadLimits limits = fast()) {
        ProgressSink sink = [this](std::string_view label, std::uint64_t done, std::uint64_t total) {
            std::lock_guard lock(mutex_);
            reports_.push_back({std::string(label), done, total, std::chrono::steady_clock::now()});
        };
        auto task = download_file(runtime_, dest(), "模型", sink, file, limits);
        return boost::asio::co_spawn(runtime_.executor(), std::move(task), boost::asio::use_future).get();
    }

    static DownloadLimits fast() {
        DownloadLimits limits;
        limits.pause_unit = 10ms;
        return limits;
    }

    // The Range header of each request, "-" for none.
    std::vector<std::string> ranges() const {
        std::vector<std::string> out;
        for (const auto& line : server_.requests()) {
            out.push_back(line.substr(line.find('\t') + 1));
        }
        return out;
    }

    std::vector<Report> reports() {
        std::lock_guard lock(mutex_);
        return reports_;
    }
    std::vector<std::string> status_lines() {
        std::vector<std::string> out;
        for (const auto& r : reports()) {
            if (r.done == 0 && r.total == 0) {
                out.push_back(r.label);
            }
        }
        return out;
    }
    std::vector<std::uint64_t> byte_reports() {
        std::vector<std::uint64_t> out;
        for (const auto& r : reports()) {
            if (r.total != 0) {
                out.push_back(r.done);
            }
        }
        return out;
    }

    fs::path dest() const { return dir_ / "dest" / "m.tar.bz2"; }
    fs::path partial() const { return dir_ / "dest" / "m.tar.part"; }

    TempDir dir_;
    testing::RangeServer server_{dir_ / "server"};
    std::string content_;
    Runtime runtime_{2, 2};
    std::mutex mutex_;
    std::vector<Report> reports_;
};

TEST(DownloadNames, PartialFileReplacesTheLastExtension) {
    EXPECT_EQ(partial_path("/r/uv.zip"), fs::path("/r/uv.part"));
    EXPECT_EQ(partial_path("/r/models/silero_vad.onnx"), fs::path("/r/models/silero_vad.part"));
    EXPECT_EQ(partial_path("/r/x.tar.bz2"), fs::path("/r/x.tar.part"));
    EXPECT_EQ(partial_path("/r/uv"), fs::path("/r/uv.part"));
}

TEST(DownloadNames, StatusTextHasTheStandardPhrase) {
    EXPECT_EQ(status_text(404), "404 Not Found");
    EXPECT_EQ(status_text(503), "503 Service Unavailable");
    EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

TEST(DownloadDigest, StreamsTheWholeFile) {
    TempDir dir;
    std::string big(3 * 8192 + 17, 'q');
    big[8192] = 'z';
    write_text(dir / "big", big);
    write_text(dir / "empty", "");
    EXPECT_EQ(sha256_file_hex(dir / "big"), sha256_hex(big));
    EXPECT_EQ(sha256_file_hex(dir / "empty"),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const auto missing = sha256_file_hex(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST_F(Download, FreshFileArrivesVerifiedWithTheCatalogueSizeAsTotal) {
    const auto file = serve("a.bin", 300000, "normal");
    ASSERT_TRUE(run(file));
    EXPECT_EQ(read_text(dest()), content_);
    EXPECT_FALSE(fs::exists(partial()));
    EXPECT_EQ(ranges(), std::vector<std::string>{"-"});
    const auto bytes = byte_reports();
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes.back(), 300000u);
    for (const auto& r : reports()) {
        if (r.total != 0) {
            EXPECT_EQ(r.total, 300000u);
            EXPECT_EQ(r.label, "模型");
        }
    }
    EXPECT_EQ(status_lines(), std::vector<std::string>{"核对 模型"});
}

TEST_F(Download, CompletePartialIsVerifiedWithoutARequest) {
    const auto file = serve("a.bin", 5000, "normal");
    write_text(partial(), content_);
    write_text(dest(), "old");
    ASSERT_TRUE(run(file));
    EXPECT_EQ(read_text(dest()), content_);
    EXPECT_TRUE(ranges().empty());
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(reports()[0].label, "核对 模型");
    EXPECT_EQ(reports()[0].done, 0u);
    EXPECT_EQ(reports()[0].total, 0u);
}

// A partial file at the start, what the server does, and what must follow.
struct ResumeCase {
    std::string name;
    std::size_t present;  // bytes of the real content already there; past the size: junk added
    std::string modes;
    std::vector<std::string> ranges;
    std::uint64_t first_report;  // 0: the server's first chunk length, whatever it is
};

template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case>& param_info) {
    return param_info.param.name;
}

class DownloadResume : public Download, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(DownloadResume, EndsVerifiedFromWhatWasThere) {
    const auto& c = GetParam();
    const std::size_t size = 200000;
    const auto file = serve("a.bin", size, c.modes);
    write_text(partial(), c.present <= size ? content_.substr(0, c.present) : content_ + std::string(c.present - size, 'j'));
    ASSERT_TRUE(run(file)) << c.name;
    EXPECT_EQ(read_text(dest()), content_);
    EXPECT_EQ(ranges(), c.ranges);
    const auto bytes = byte_reports();
    ASSERT_FALSE(bytes.empty());
    if (c.first_report != 0) {
        EXPECT_GT(bytes.front(), c.first_report);  // present plus a non-empty first chunk
        EXPECT_LT(bytes.front(), size);
    } else {
        EXPECT_LT(bytes.front(), 100000u);  // counted from 0 again, not from what was there
    }
    EXPECT_EQ(bytes.back(), size);
}

INSTANTIATE_TEST_SUITE_P(
    Download, DownloadResume,
    ::testing::Values(
        // 206 appends: the first byte report is what was there plus the first chunk.
        ResumeCase{"range206", 150000, "normal", {"bytes=150000-"}, 150000},
        // A 200 to a range request starts over.
        ResumeCase{"range200", 150000, "full", {"bytes=150000-"}, 0},
        // Longer than the catalogue size: no range, the 200 truncates.
        ResumeCase{"longer", 200100, "normal", {"-"}, 0}),
    case_name<ResumeCase>);

TEST_F(Download, InterruptedDownloadResumesWithRange) {
    const auto file = serve("a.bin", 100000, "broke40000,normal");
    ASSERT_TRUE(run(file));
    EXPECT_EQ(read_text(dest()), content_);
    EXPECT_EQ(ranges(), (std::vector<std::string>{"-", "bytes=40000-"}));
    const auto lines = status_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("模型：下到一半断了（")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("），第 1 次重试")) << lines[0];
    EXPECT_EQ(lines[1], "核对 模型");
}

TEST_F(Download, BodyPastTheSizeFailsThenIsFetchedWhole) {
    const auto file = serve("a.bin", 1000, "long10,normal");
    ASSERT_TRUE(run(file));
    EXPECT_EQ(read_text(dest()), content_);
    EXPECT_EQ(ranges(), (std::vector<std::string>{"-", "-"}));
    EXPECT_EQ(status_lines(),
              (std::vector<std::string>{"模型：只下了 1010 字节（应为 1000），第 1 次重试", "核对 模型"}));
}

TEST_F(Download, BreakAfterTheLastByteGoesStraightToVerification) {
    const auto file = serve("a.bin", 1000, "broke1000");
    ASSERT_TRUE(run(file));
    EXPECT_EQ(read_text(dest()), content_);
    EXPECT_EQ(ranges(), std::vector<std::string>{"-"});
    const auto lines = status_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("模型：下到一半断了（")) << lines[0];
    EXPECT_EQ(lines[1], "核对 模型");
}

// Every attempt fails the same way: the fourth failure's text, wrapped.
struct FailCase {
    std::string name;
    std::string modes;
    std::string prefix;  // of the failure text
    std::string suffix;
};

class DownloadFailing : public Download, public ::testing::WithParamInterface<FailCase> {};

TEST_P(DownloadFailing, GivesUpAfterFourAttempts) {
    const auto& c = GetParam();
    const auto file = serve("a.bin", 1000, c.modes);
    auto limits = fast();
    limits.low_speed_time = 1s;
    const auto outcome = run(file, limits);
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().starts_with("模型：" + c.prefix)) << outcome.error();
    EXPECT_TRUE(outcome.error().ends_with(c.suffix + "（试了 4 次）")) << outcome.error();
    const auto lines = status_lines();
    ASSERT_EQ(lines.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(lines[i].starts_with("模型：" + c.prefix)) << lines[i];
        EXPECT_TRUE(lines[i].ends_with(fmt::format("{}，第 {} 次重试", c.suffix, i + 1))) << lines[i];
    }
    EXPECT_EQ(ranges().size(), 4u);
    EXPECT_FALSE(fs::exists(dest()));
}

INSTANTIATE_TEST_SUITE_P(
    Download, DownloadFailing,
    ::testing::Values(FailCase{"notfound", "404", "服务器回 404 Not Found", ""},
                      FailCase{"unknown", "599", "服务器回 599 <unknown status code>", ""},
                      FailCase{"short", "short10", "只下了 990 字节（应为 1000）", ""},
                      FailCase{"stalled", "slow", "下到一半断了（", "）"}),
    case_name<FailCase>);

// A server that sends a burst now and then keeps the speed of the moment high while the
// transfer crawls on average: each window of the stall limit must bring its bytes, or the
// attempt is given up and the next one resumes where it stopped. (6 KiB every 7 s is 878 B/s
// against a limit of 1,024 B/s over 8 s; each burst alone is faster than the limit for the
// moments a speed is measured over.)
TEST_F(Download, BurstsThatCrawlOnAverageAreAStall) {
    const auto file = serve("a.bin", 40 * 1024, "burst6144_7,normal");
    auto limits = fast();
    limits.low_speed_time = 8s;
    const auto outcome = run(file, limits);
    ASSERT_TRUE(outcome) << outcome.error();
    const auto lines = status_lines();
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(lines[0], "模型：下到一半断了（Timeout was reached (Operation too slow. Less than 1024 bytes/sec transferred the last 8 "
                        "seconds)），第 1 次重试");
    const auto asked = ranges();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0], "-");
    EXPECT_TRUE(asked[1].starts_with("bytes=")) << asked[1];
    EXPECT_EQ(read_text(dest()), content_);
}

TEST_F(Download, PausesDoubleBetweenAttemptsAndThePartialStays) {
    const auto file = serve("a.bin", 1000, "broke300,404");
    auto limits = fast();
    limits.pause_unit = 250ms;
    const auto outcome = run(file, limits);
    const auto finished = std::chrono::steady_clock::now();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "模型：服务器回 404 Not Found（试了 4 次）");
    EXPECT_EQ(read_text(partial()).size(), 300u);

    std::vector<std::chrono::steady_clock::time_point> retries;
    for (const auto& r : reports()) {
        if (r.total == 0) {
            retries.push_back(r.at);
        }
    }
    ASSERT_EQ(retries.size(), 3u);
    retries.push_back(finished);
    // Each gap is the pause plus one quick attempt: 500, 1000, 2000 ms. An attempt may take
    // up to 450 ms on a busy machine and the gaps still tell the pauses apart.
    for (std::size_t i = 0; i < 3; ++i) {
        const auto pause = 500ms * (1 << i);
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(retries[i + 1] - retries[i]);
        EXPECT_GE(gap, pause) << i;
        EXPECT_LT(gap, pause + 450ms) << i;  // below the next pause: the 1:2:4 ratio
    }
}

TEST_F(Download, DigestMismatchDeletesThePartialAndEndsAtOnce) {
    auto file = serve("a.bin", 1000, "normal");
    file.sha256 = sha256_hex("something else");
    write_text(dest(), "old");
    const auto outcome = run(file);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "模型：下来的文件和官方的对不上，已删掉，请重试");
    EXPECT_FALSE(fs::exists(partial()));
    EXPECT_EQ(read_text(dest()), "old");
    EXPECT_EQ(ranges().size(), 1u);
    EXPECT_EQ(status_lines(), std::vector<std::string>{"核对 模型"});
}

TEST_F(Download, WithoutAPublishedDigestNothingIsRequested) {
    auto file = serve("uv-x86_64-unknown-linux-gnu.tar.gz", 1000, "normal");
    file.sha256 = std::string(unpublished_sha256);
    const auto outcome = run(file);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "模型：这一版程序没带 uv-x86_64-unknown-linux-gnu.tar.gz 的官方校验值，没法核对，不下载");
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_FALSE(fs::exists(partial()));
    EXPECT_FALSE(fs::exists(dest()));
}

TEST_F(Download, AnEmptyFileIsFetchedAndVerifiedLikeAnyOther) {
    // With no partial file there is nothing of it yet, even when the catalogue's size is 0.
    const auto file = serve("empty.bin", 0, "normal");
    const auto outcome = run(file);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(ranges(), std::vector<std::string>{"-"});
    EXPECT_TRUE(fs::exists(dest()));
    EXPECT_EQ(fs::file_size(dest()), 0u);
}

TEST_F(Download, RefusedConnectionSaysSo) {
    auto file = serve("a.bin", 1000, "normal");
    // Nothing listens on port 1 of the loopback.
    file.url = "http://127.0.0.1:1/normal/a.bin";
    const auto outcome = run(file);
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().starts_with("模型：连不上（")) << outcome.error();
    EXPECT_TRUE(outcome.error().ends_with("）（试了 4 次）")) << outcome.error();
}

}  // namespace
}  // namespace mirelo::engine
