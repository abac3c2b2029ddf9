// The installation pipeline against the tests' file server on 127.0.0.1, with a catalogue of
// the test's own (files it makes and whose digests it computes) and a stand-in for uv: uv
// cannot reach Python's or PyPI's downloads here, so the stand-in, packed into the uv archive
// as the real one would be, records its arguments and environment, makes the environment's
// interpreter on "venv", and fails with given standard-error lines on request.

#include "engine/install.hpp"

#include <algorithm>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/debug_text.hpp"
#include "common/encoding.hpp"
#include "engine/catalogue.hpp"
#include "platform/profile.hpp"
#include "support/files.hpp"
#include "support/headless_app.hpp"
#include "support/range_server.hpp"
#include "support/small_disk.hpp"
#include "support/temp_dir.hpp"

namespace mirelo::engine {
namespace {

namespace fs = std::filesystem;
using testing::run_shell;
using namespace std::chrono_literals;
using testing::read_lines;
using testing::read_text;
using testing::write_text;

constexpr std::string_view requirements = "sherpa-onnx==1.12.0\nimageio-ffmpeg\n";

// The stand-in uv. @LOG@ is the folder of its records and of its failure switches: a file
// "fail-venv" or "fail-pip" makes that step print the file to standard error and exit 2.
constexpr std::string_view stand_in_uv = R"SH(#!/bin/bash
log='@LOG@'
{
  printf 'args'; for a in "$@"; do printf '\t%s' "$a"; done; printf '\n'
  printf 'env\t%s\t%s\t%s\t%s\n' "$UV_PYTHON_INSTALL_DIR" "$UV_CACHE_DIR" "$UV_NO_CACHE" "$UV_NO_PROGRESS"
} >> "$log/uv.log"
if [ -f "$log/fail-$1" ]; then cat "$log/fail-$1" >&2; echo 'only the standard error counts'; exit 2; fi
if [ "$1" = venv ]; then mkdir -p "${@: -1}/bin" && : > "${@: -1}/bin/python"; fi
exit 0
)SH";

struct Event {
    std::string label;
    std::uint64_t downloaded;
    std::uint64_t total;
};

class Install : public ::testing::Test {
public:
    void SetUp() override {
        fs::create_directories(source());
        write_text(source() / platform::profile::current.requirements_file, requirements);

        // uv, packed the way its project publishes it.
        const fs::path staging = dir_ / "staging";
        const fs::path uv_entry = staging / platform::profile::current.uv_archive_entry;
        fs::create_directories(uv_entry.parent_path());
        fs::create_directories(dir_ / "uv-records");
        std::string script(stand_in_uv);
        script.replace(script.find("@LOG@"), 5, (dir_ / "uv-records").string());
        write_text(uv_entry, script);
        run_shell(fmt::format("tar czf '{}' -C '{}' '{}'", (server_.files() / "uv.tar.gz").string(), staging.string(),
                              platform::profile::current.uv_archive_entry));

        write_text(server_.files() / "silero_vad.onnx", testing::patterned_bytes(70000));
        for (const std::string name : {"alpha-model", "beta-model"}) {
            fs::create_directories(staging / name);
            write_text(staging / name / "model.onnx", testing::patterned_bytes(300000) + name);
            write_text(staging / name / "tokens.txt", name + " tokens\n");
            run_shell(fmt::format("tar cjf '{}' -C '{}' '{}'", (server_.files() / (name + ".tar.bz2")).string(),
                                  staging.string(), name));
        }
        set_catalogue_for_tests({tier("alpha"), tier("beta")}, served("uv.tar.gz", "uv.tar.gz"));
    }

    void TearDown() override { restore_catalogue_for_tests(); }

    RemoteFile served(const std::string& name, std::optional<std::string> save_as, std::string_view modes = "normal") {
        const std::string content = read_text(server_.files() / name);
        return RemoteFile{server_.url(name, modes), sha256_hex(content), content.size(), std::move(save_as)};
    }

    EngineChoice tier(const std::string& id) {
        return EngineChoice{.id = id,
                            .title = id,
                            .detail = "",
                            .accuracy = "",
                            .download = "",
                            .backend = "sherpa-" + id,
                            .files = {served("silero_vad.onnx", "silero_vad.onnx"), served(id + "-model.tar.bz2", {})}};
    }

    Result<> install(const std::string& choice) {
        DownloadLimits limits;
        limits.pause_unit = 10ms;
        auto task = install_engine(app_, choice, limits);
        return boost::asio::co_spawn(app_.runtime().executor(), std::move(task), boost::asio::use_future).get();
    }

    fs::path root() const { return *app_.app_local_data_dir() / "engine"; }
    fs::path source() const { return *app_.resource_dir() / "engine"; }
    fs::path models() const { return root() / "models"; }

    std::vector<Event> events() const {
        std::vector<Event> out;
        for (const auto& [name, payload] : app_.events()) {
            if (name == "engine-progress") {
                out.push_back({payload.at("label").get<std::string>(), payload.at("downloaded").get<std::uint64_t>(),
                               payload.at("total").get<std::uint64_t>()});
            }
        }
        return out;
    }

    // The events with every run of byte reports of one transfer folded into "bytes:{label}".
    std::vector<std::string> steps() const {
        std::vector<std::string> out;
        for (const Event& e : events()) {
            const std::string step = e.total == 0 ? e.label : "bytes:" + e.label;
            if (out.empty() || out.back() != step || e.total == 0) {
                out.push_back(step);
            }
        }
        return out;
    }

    // Each uv run as its arguments, tab-separated.
    std::vector<std::string> uv_runs() const {
        std::vector<std::string> out;
        const fs::path log = dir_ / "uv-records" / "uv.log";
        if (!fs::exists(log)) {
            return out;
        }
        for (const auto& line : read_lines(log)) {
            if (line.starts_with("args\t")) {
                out.push_back(line.substr(5));
            }
        }
        return out;
    }

    std::vector<std::string> log() const {
        std::vector<std::string> out;
        for (const auto& line : read_lines(*app_.app_log_dir() / "mirelo.log")) {
            out.push_back(line.substr(line.find(' ', line.find(' ') + 1) + 1));
        }
        return out;
    }

    testing::TempDir dir_;
    testing::RangeServer server_{dir_ / "server"};
    testing::HeadlessApp app_{dir_ / "app"};
};

TEST_F(Install, FromNothingReportsEveryStepInOrderAndRecordsTheTierLast) {
    ASSERT_EQ(install("alpha"), Result<>{});

    const std::vector<std::string> expected = {
        "bytes:下载 Python 管理工具 uv",
        "核对 下载 Python 管理工具 uv",
        "准备 Python 3.12",
        "装转写依赖（sherpa-onnx、ffmpeg 等）",
        "bytes:下载 silero_vad.onnx",
        "核对 下载 silero_vad.onnx",
        "bytes:下载模型 alpha-model.tar.bz2",
        "核对 下载模型 alpha-model.tar.bz2",
        "解开模型",
        "装好了",
    };
    EXPECT_EQ(steps(), expected);
    // The last chunk of every transfer goes out whatever the time, carrying the whole size.
    for (const auto& [label, size] : {std::pair<std::string, std::uint64_t>{"下载 Python 管理工具 uv", uv_archive().size},
                                      {"下载 silero_vad.onnx", engine_choices()[0].files[0].size},
                                      {"下载模型 alpha-model.tar.bz2", engine_choices()[0].files[1].size}}) {
        const auto all = events();
        const auto last = std::find_if(all.rbegin(), all.rend(), [&](const Event& e) { return e.label == label; });
        ASSERT_NE(last, all.rend()) << label;
        EXPECT_EQ(last->downloaded, size) << label;
        EXPECT_EQ(last->total, size) << label;
    }
    const auto lines = log();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "开始装转写引擎：alpha");

    // uv: unpacked into place, its archive gone, run twice with the arguments and environment
    // it is meant to get.
    EXPECT_TRUE(fs::exists(uv_exe_path(root())));
    EXPECT_FALSE(fs::exists(root() / "uv.tar.gz"));
    const std::vector<std::string> runs = {
        fmt::format("venv\t--python\t3.12\t--python-preference\tonly-managed\t--allow-existing\t{}",
                    (root() / "venv").string()),
        fmt::format("pip\tinstall\t--python\t{}\t-r\t{}", venv_python_path(root()).string(),
                    (source() / platform::profile::current.requirements_file).string()),
    };
    EXPECT_EQ(uv_runs(), runs);
    std::size_t environments = 0;
    for (const auto& line : read_lines(dir_ / "uv-records" / "uv.log")) {
        if (line.starts_with("env\t")) {
            ++environments;
            EXPECT_EQ(line, fmt::format("env\t{}\t{}\t1\t1", (root() / "python").string(), (root() / "cache").string()));
        }
    }
    EXPECT_EQ(environments, 2U);
    EXPECT_EQ(read_text(deps_marker_path(root())), requirements);

    // The files: in place, archives unpacked and deleted, each with its marker.
    EXPECT_EQ(read_text(models() / "silero_vad.onnx"), testing::patterned_bytes(70000));
    EXPECT_EQ(read_text(models() / "alpha-model" / "tokens.txt"), "alpha-model tokens\n");
    EXPECT_FALSE(fs::exists(models() / "alpha-model.tar.bz2"));
    for (const RemoteFile& file : engine_choices()[0].files) {
        EXPECT_EQ(read_text(models() / (file.asset_name() + ".ok")), file.sha256);
    }
    EXPECT_EQ(read_text(installed_file_path(root())), R"({"choice":"alpha"})");
}

TEST_F(Install, AnInstalledTierOnlyReportsDoneAndRewritesTheRecord) {
    ASSERT_EQ(install("alpha"), Result<>{});
    const auto requests = server_.requests().size();
    const auto runs = uv_runs().size();
    fs::remove(installed_file_path(root()));
    const auto before = events().size();

    ASSERT_EQ(install("alpha"), Result<>{});
    EXPECT_EQ(server_.requests().size(), requests);
    EXPECT_EQ(uv_runs().size(), runs);
    const auto all = events();
    ASSERT_EQ(all.size(), before + 1);
    EXPECT_EQ(all.back().label, "装好了");
    EXPECT_EQ(read_text(installed_file_path(root())), R"({"choice":"alpha"})");
}

// The record is replaced whole by a rename: a crash while writing it leaves the older record
// (or none), never a cut one, and nothing beside it.
TEST_F(Install, TheRecordIsReplacedWholeNeverRewrittenInPlace) {
    ASSERT_EQ(install("alpha"), Result<>{});
    std::ofstream(installed_file_path(root()), std::ios::trunc) << R"({"choice":"beta"})";
    std::ifstream older(installed_file_path(root()));
    ASSERT_EQ(install("alpha"), Result<>{});
    EXPECT_EQ(read_text(installed_file_path(root())), R"({"choice":"alpha"})");
    const std::string kept{std::istreambuf_iterator<char>(older), std::istreambuf_iterator<char>()};
    EXPECT_EQ(kept, R"({"choice":"beta"})");
    EXPECT_EQ(fs::status(installed_file_path(root())).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    for (const auto& entry : fs::directory_iterator(root())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("installed.json.")) << entry.path();
    }
}

TEST_F(Install, SwitchingTiersRemovesTheOtherTiersModelsButKeepsTheSharedFile) {
    ASSERT_EQ(install("alpha"), Result<>{});
    ASSERT_EQ(install("beta"), Result<>{});

    EXPECT_FALSE(fs::exists(models() / "alpha-model"));
    EXPECT_FALSE(fs::exists(models() / "alpha-model.tar.bz2.ok"));
    EXPECT_TRUE(fs::exists(models() / "beta-model" / "model.onnx"));
    EXPECT_TRUE(fs::exists(models() / "beta-model.tar.bz2.ok"));
    EXPECT_TRUE(fs::exists(models() / "silero_vad.onnx"));
    EXPECT_TRUE(fs::exists(models() / "silero_vad.onnx.ok"));
    // The shared file was fetched once, and uv ran only for the first tier.
    std::size_t silero_requests = 0;
    for (const auto& request : server_.requests()) {
        silero_requests += request.find("silero_vad.onnx") != std::string::npos ? 1U : 0U;
    }
    EXPECT_EQ(silero_requests, 1U);
    EXPECT_EQ(uv_runs().size(), 2U);
    EXPECT_EQ(read_text(installed_file_path(root())), R"({"choice":"beta"})");
}

// The record always names a tier whose files are all there: the other tiers' models go only
// once the new tier is recorded. A record that cannot be written (as a crash before it would
// leave things) keeps the tier recorded before with every file of it; no temporary file of
// the record stays behind a record that was written.
TEST_F(Install, TheOtherTiersModelsGoOnlyAfterTheNewTierIsRecorded) {
    ASSERT_EQ(install("alpha"), Result<>{});
    const fs::path in_the_way = fs::path(installed_file_path(root()).string() + ".tmp");
    fs::create_directories(in_the_way / "held");
    EXPECT_EQ(install("beta"), Result<>(fail("Is a directory")));
    EXPECT_EQ(read_text(installed_file_path(root())), R"({"choice":"alpha"})");
    EXPECT_TRUE(fs::exists(models() / "alpha-model.tar.bz2.ok"));
    EXPECT_EQ(read_text(models() / "alpha-model" / "model.onnx"), testing::patterned_bytes(300000) + "alpha-model");

    fs::remove_all(in_the_way);
    ASSERT_EQ(install("beta"), Result<>{});
    EXPECT_EQ(read_text(installed_file_path(root())), R"({"choice":"beta"})");
    EXPECT_FALSE(fs::exists(models() / "alpha-model"));
    EXPECT_FALSE(fs::exists(models() / "alpha-model.tar.bz2.ok"));
    for (const auto& entry : fs::directory_iterator(root())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("installed.json.")) << entry.path();
    }
}

TEST_F(Install, ChangedRequirementsRunUvAgainWithoutDownloadingIt) {
    ASSERT_EQ(install("alpha"), Result<>{});
    const std::string changed = std::string(requirements) + " ";
    write_text(source() / platform::profile::current.requirements_file, changed);
    // A present marker skips its file, even with the file itself gone.
    fs::remove(models() / "silero_vad.onnx");
    const auto requests = server_.requests().size();

    ASSERT_EQ(install("alpha"), Result<>{});
    EXPECT_EQ(server_.requests().size(), requests);
    const auto runs = uv_runs();
    ASSERT_EQ(runs.size(), 4U);
    EXPECT_TRUE(runs[2].starts_with("venv\t"));
    EXPECT_TRUE(runs[3].starts_with("pip\t"));
    EXPECT_EQ(read_text(deps_marker_path(root())), changed);
    EXPECT_FALSE(fs::exists(models() / "silero_vad.onnx"));
}

TEST_F(Install, AMissingInterpreterWithUvPresentRunsUvWithoutTheDownload) {
    ASSERT_EQ(install("alpha"), Result<>{});
    fs::remove(venv_python_path(root()));
    const auto requests = server_.requests().size();

    ASSERT_EQ(install("alpha"), Result<>{});
    EXPECT_EQ(server_.requests().size(), requests);
    EXPECT_EQ(uv_runs().size(), 4U);
    EXPECT_TRUE(fs::exists(venv_python_path(root())));
}

TEST_F(Install, AnUnknownTierFailsBeforeAnythingIsCreated) {
    EXPECT_EQ(install("gamma"), Result<>(fail("没有这一档：gamma")));
    EXPECT_FALSE(fs::exists(root()));
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(log(), std::vector<std::string>{"开始装转写引擎：gamma"});
}

struct FailingStep {
    std::string name;
    std::function<void(Install&)> arrange;
    std::function<std::string(Install&)> error;
    // Whether the environment was complete (its dependency marker written) when it failed.
    bool marker;
    // What else the failure must have left on disk.
    std::function<void(Install&)> left = [](Install&) {};
};

void PrintTo(const FailingStep& step, std::ostream* out) { *out << step.name; }

class InstallFailing : public Install, public ::testing::WithParamInterface<FailingStep> {};

TEST_P(InstallFailing, EndsTheInstallationWithTheStepsTextAndNoRecord) {
    GetParam().arrange(*this);
    EXPECT_EQ(install("alpha"), Result<>(fail(GetParam().error(*this))));
    EXPECT_FALSE(fs::exists(installed_file_path(root())));
    EXPECT_EQ(fs::exists(deps_marker_path(root())), GetParam().marker);
    const auto reported = steps();
    EXPECT_TRUE(std::ranges::find(reported, "装好了") == reported.end());
    GetParam().left(*this);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, InstallFailing,
    ::testing::Values(
        FailingStep{"requirements",
                    [](Install& fixture) { fs::remove(fixture.source() / platform::profile::current.requirements_file); },
                    [](Install& fixture) {
                        return fmt::format("缺依赖清单 {}：No such file or directory",
                                           (fixture.source() / platform::profile::current.requirements_file).string());
                    },
                    false},
        FailingStep{"uv_digest",
                    [](Install&) {
                        RemoteFile uv = uv_archive();
                        uv.sha256 = std::string(64, 'a');
                        set_catalogue_for_tests({engine_choices().begin(), engine_choices().end()}, uv);
                    },
                    [](Install&) {
                        return std::string("下载 Python 管理工具 uv：下来的文件和官方的对不上，已删掉，请重试");
                    },
                    false,
                    [](Install& fixture) {
                        EXPECT_FALSE(fs::exists(fixture.root() / "uv.tar.part"));
                        EXPECT_FALSE(fs::exists(uv_exe_path(fixture.root())));
                    }},
        FailingStep{"uv_entry",
                    [](Install& fixture) {
                        // A release archive whose uv sits elsewhere than the platform's entry.
                        const fs::path other = fixture.dir_ / "other";
                        fs::create_directories(other);
                        write_text(other / "uv", "#!/bin/sh\n");
                        run_shell(fmt::format("tar czf '{}' -C '{}' uv",
                                              (fixture.server_.files() / "uv-elsewhere.tar.gz").string(), other.string()));
                        set_catalogue_for_tests({engine_choices().begin(), engine_choices().end()},
                                                fixture.served("uv-elsewhere.tar.gz", "uv.tar.gz"));
                    },
                    [](Install&) {
                        return fmt::format("uv 压缩包里没有 uv.exe：file not found in archive: {}",
                                           platform::profile::current.uv_archive_entry);
                    },
                    false,
                    [](Install& fixture) {
                        // The verified archive stays for the next run; no uv to take as present.
                        EXPECT_TRUE(fs::exists(fixture.root() / "uv.tar.gz"));
                        EXPECT_FALSE(fs::exists(uv_exe_path(fixture.root())));
                    }},
        FailingStep{"venv", [](Install& fixture) { write_text(fixture.dir_ / "uv-records" / "fail-venv", "A\nB\r\nC\n"); },
                    [](Install&) { return std::string("uv venv 失败：C / B / A"); }, false},
        FailingStep{"pip", [](Install& fixture) { write_text(fixture.dir_ / "uv-records" / "fail-pip", "resolution failed\n"); },
                    [](Install&) { return std::string("uv pip 失败：resolution failed"); }, false},
        FailingStep{"model",
                    [](Install& fixture) {
                        auto choices = std::vector<EngineChoice>(engine_choices().begin(), engine_choices().end());
                        choices[0].files[1].url = fixture.server_.url("alpha-model.tar.bz2", "404");
                        set_catalogue_for_tests(std::move(choices), uv_archive());
                    },
                    [](Install&) {
                        return std::string("下载模型 alpha-model.tar.bz2：服务器回 404 Not Found（试了 4 次）");
                    },
                    true}),
    [](const ::testing::TestParamInfo<FailingStep>& param) { return param.param.name; });

TEST_F(Install, ARecordThatCannotBeWrittenLeavesTheInstallationComplete) {
    fs::create_directories(installed_file_path(root()));
    EXPECT_EQ(install("alpha"), Result<>(fail("Is a directory")));
    EXPECT_EQ(steps().back(), "装好了");
    EXPECT_TRUE(fs::exists(models() / "alpha-model.tar.bz2.ok"));
    EXPECT_TRUE(fs::is_directory(installed_file_path(root())));
}

TEST_F(Install, ADamagedArchiveWithTheRightDigestKeepsTheArchiveAndWritesNoMarker) {
    // A file the catalogue vouches for that is no bzip2 at all: the unpacker's error, the
    // archive left for the next run to fetch again.
    write_text(server_.files() / "broken-model.tar.bz2", "BZh9 and then nothing a bzip2 reader accepts");
    auto choices = std::vector<EngineChoice>(engine_choices().begin(), engine_choices().end());
    choices[0].files[1] = served("broken-model.tar.bz2", {});
    set_catalogue_for_tests(std::move(choices), uv_archive());

    const auto installed = install("alpha");
    ASSERT_FALSE(installed);
    EXPECT_TRUE(installed.error().starts_with("解模型失败（磁盘满了？）：")) << installed.error();
    EXPECT_TRUE(fs::exists(models() / "broken-model.tar.bz2"));
    EXPECT_FALSE(fs::exists(models() / "broken-model.tar.bz2.ok"));
    EXPECT_TRUE(fs::exists(models() / "silero_vad.onnx.ok"));
    EXPECT_EQ(steps().back(), "解开模型");
}

// A disk that fills up while the model is unpacked: the installation fails with the writer's
// cause, marks nothing done and leaves no model file padded out to its size with holes; once
// there is room again, the next installation unpacks the archive again.
TEST_F(Install, AFullDiskWhileUnpackingMarksNothingAndTheNextInstallationUnpacksAgain) {
    if (!testing::SmallDisk::possible()) {
        GTEST_SKIP() << "mounting a small tmpfs for the models needs root";
    }
    // Room for the shared file and the archive, not for the 300 kB the archive holds.
    testing::SmallDisk disk(models(), "256k");

    EXPECT_EQ(install("alpha"), Result<>(fail("解模型失败（磁盘满了？）：Write failed: No space left on device")));
    EXPECT_EQ(steps().back(), "解开模型");
    EXPECT_FALSE(fs::exists(models() / "alpha-model.tar.bz2.ok"));
    EXPECT_FALSE(fs::exists(installed_file_path(root())));
    EXPECT_FALSE(fs::exists(models() / "alpha-model" / "model.onnx"));
    EXPECT_TRUE(fs::exists(models() / "alpha-model.tar.bz2"));

    disk.resize("16m");
    ASSERT_EQ(install("alpha"), Result<>{});
    const auto all = steps();
    EXPECT_EQ(std::count(all.begin(), all.end(), "解开模型"), 2);
    EXPECT_EQ(read_text(models() / "alpha-model" / "model.onnx"), testing::patterned_bytes(300000) + "alpha-model");
    EXPECT_EQ(read_text(models() / "alpha-model" / "tokens.txt"), "alpha-model tokens\n");
    EXPECT_TRUE(fs::exists(models() / "alpha-model.tar.bz2.ok"));
    EXPECT_EQ(read_text(installed_file_path(root())), R"({"choice":"alpha"})");
}

// The archive kept after a full disk stopped its unpacking is the download: with room again
// for the unpacked files, the next installation unpacks it without asking the server for it
// again (a partial download beside it goes first).
TEST_F(Install, AKeptArchiveIsUnpackedWithoutBeingFetchedAgain) {
    if (!testing::SmallDisk::possible()) {
        GTEST_SKIP() << "mounting a small tmpfs for the models needs root";
    }
    // A model that does not compress, so that the archive takes as much room as its files.
    std::mt19937 random(23);
    std::string noise(200 * 1024, '\0');
    std::ranges::generate(noise, [&] { return static_cast<char>(random()); });
    const fs::path staging = dir_ / "noise-staging";
    fs::create_directories(staging / "noise-model");
    write_text(staging / "noise-model" / "model.onnx", noise);
    run_shell(fmt::format("tar cjf '{}' -C '{}' noise-model", (server_.files() / "noise-model.tar.bz2").string(),
                          staging.string()));
    auto choices = std::vector<EngineChoice>(engine_choices().begin(), engine_choices().end());
    choices[0].files[1] = served("noise-model.tar.bz2", {});
    set_catalogue_for_tests(std::move(choices), uv_archive());
    const std::uintmax_t archive = fs::file_size(server_.files() / "noise-model.tar.bz2");
    const std::uintmax_t silero = fs::file_size(server_.files() / "silero_vad.onnx");
    constexpr std::uintmax_t slack = 48 * 1024;
    const auto kib = [](std::uintmax_t bytes) { return fmt::format("{}k", bytes / 1024 + 1); };

    testing::SmallDisk disk(models(), kib(silero + archive + slack));
    EXPECT_EQ(install("alpha"), Result<>(fail("解模型失败（磁盘满了？）：Write failed: No space left on device")));
    ASSERT_TRUE(fs::exists(models() / "noise-model.tar.bz2"));
    write_text(models() / "noise-model.tar.part", std::string(4096, 'p'));

    // Room for the unpacked model beside the archive.
    disk.resize(kib(silero + archive + noise.size() + slack));
    ASSERT_EQ(install("alpha"), Result<>{});
    EXPECT_EQ(read_text(models() / "noise-model" / "model.onnx"), noise);
    EXPECT_TRUE(fs::exists(models() / "noise-model.tar.bz2.ok"));
    EXPECT_FALSE(fs::exists(models() / "noise-model.tar.bz2"));
    EXPECT_FALSE(fs::exists(models() / "noise-model.tar.part"));
    EXPECT_EQ(std::ranges::count_if(server_.requests(),
                                    [](const std::string& line) { return line.find("noise-model") != std::string::npos; }),
              1);
    EXPECT_EQ(read_text(installed_file_path(root())), R"({"choice":"alpha"})");
}

TEST(InstallUvFailure, ShowsTheLastSixLinesOfStandardErrorLastFirst) {
    struct Case {
        std::string standard_error;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"A\nB\nC", "uv venv 失败：C / B / A"},
        {"A\nB\nC\n", "uv venv 失败：C / B / A"},
        {"1\n2\n3\n4\n5\n6\n7\n8\n", "uv venv 失败：8 / 7 / 6 / 5 / 4 / 3"},
        {"A\r\nB\r\n", "uv venv 失败：B / A"},
        {"A\rB\n", "uv venv 失败：A\rB"},
        {"A\n\nB\n", "uv venv 失败：B /  / A"},
        {"\n", "uv venv 失败："},
        {"", "uv venv 失败："},
        {"bad \xff byte\n", "uv venv 失败：bad \uFFFD byte"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(uv_failure_text("venv", c.standard_error), c.text) << debug_quoted(c.standard_error);
    }
}

TEST(InstallUvRun, ReportsAUvThatCannotStartAndTheFirstArgumentOfAFailure) {
    testing::TempDir dir;
    const std::vector<std::string> arguments = {"pip", "install"};
    EXPECT_EQ(run_uv(dir.path() / "no-uv", dir.path(), arguments), Result<>(fail("uv 起不来：No such file or directory")));

    const fs::path uv = dir.path() / "uv";
    write_text(uv, "#!/bin/sh\nprintf 'lots of output\\n'; printf 'one\\ntwo\\n' >&2; exit 1\n");
    fs::permissions(uv, fs::perms::owner_all);
    EXPECT_EQ(run_uv(uv, dir.path(), arguments), Result<>(fail("uv pip 失败：two / one")));

    write_text(uv, "#!/bin/sh\nkill -9 $$\n");
    EXPECT_EQ(run_uv(uv, dir.path(), arguments), Result<>(fail("uv pip 失败：")));

    // Standard input is the null device, so a uv that asks for input ends instead of hanging.
    write_text(uv, "#!/bin/sh\n[ \"$(readlink /proc/self/fd/0)\" = /dev/null ] || exit 1\n");
    EXPECT_EQ(run_uv(uv, dir.path(), arguments), Result<>{});
}

TEST(InstallUvRun, EndsWhenUvEndsEvenIfSomethingItStartedKeepsItsOutputOpen) {
    testing::TempDir dir;
    const fs::path uv = dir.path() / "uv";
    // One helper in uv's process group, one that left it; both hold the output pipes.
    write_text(uv, fmt::format("#!/bin/sh\nsleep 30 &\nsetsid sh -c 'echo $$ > {}; exec sleep 30' &\n"
                               "while [ ! -s {} ]; do sleep 0.01; done\necho 'resolution failed' >&2\nexit 1\n",
                               (dir.path() / "escaped.pid").string(), (dir.path() / "escaped.pid").string()));
    fs::permissions(uv, fs::perms::owner_all);
    const std::vector<std::string> arguments = {"pip"};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run_uv(uv, dir.path(), arguments), Result<>(fail("uv pip 失败：resolution failed")));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    const pid_t escaped = std::stoi(read_text(dir.path() / "escaped.pid"));
    ::kill(escaped, SIGKILL);
}

TEST(InstallPathText, RefusesAPathThatIsNotUnicode) {
    EXPECT_EQ(path_to_str("/tmp/模型/venv"), Result<std::string>("/tmp/模型/venv"));
    EXPECT_EQ(path_to_str(fs::path("/tmp/a\xff" "b")), Result<std::string>(fail("路径里有认不了的字符：/tmp/a\uFFFDb")));
}

TEST(InstallProgress, DropsByteReportsWithin300MsOfTheLastEventSent) {
    testing::TempDir dir;
    testing::HeadlessApp app(dir.path());
    const auto start = std::chrono::steady_clock::now();
    auto at = start;
    EngineProgressEmitter emitter(app, [&at] { return at; });

    struct Report {
        std::chrono::milliseconds time;
        std::string label;
        std::uint64_t done;
        std::uint64_t total;
        bool sent;
    };
    const std::vector<Report> reports = {
        {0ms, "下载 a", 1, 10, true},  // the first report always goes out
        {100ms, "下载 a", 2, 10, false},
        {200ms, "下载 a", 3, 10, false},
        {350ms, "下载 a", 4, 10, true},
        {400ms, "核对 下载 a", 0, 0, true},  // a status line, whatever the time
        {500ms, "下载 b", 1, 10, false},     // counted from the status line
        {600ms, "下载 b", 10, 10, true},     // the last chunk
        {650ms, "下载 b", 5, 10, false},
        {900ms, "下载 b", 6, 10, true},
    };
    std::vector<std::string> expected;
    for (const Report& r : reports) {
        at = start + r.time;
        emitter(r.label, r.done, r.total);
        if (r.sent) {
            expected.push_back(fmt::format("{} {}/{}", r.label, r.done, r.total));
        }
    }
    std::vector<std::string> sent;
    for (const auto& [name, payload] : app.events()) {
        EXPECT_EQ(name, "engine-progress");
        std::vector<std::string> keys;
        for (const auto& item : payload.items()) {
            keys.push_back(item.key());
        }
        EXPECT_EQ(keys, (std::vector<std::string>{"label", "downloaded", "total"}));
        sent.push_back(fmt::format("{} {}/{}", payload.at("label").get<std::string>(),
                                   payload.at("downloaded").get<std::uint64_t>(), payload.at("total").get<std::uint64_t>()));
    }
    EXPECT_EQ(sent, expected);
}

}  // namespace
}  // namespace mirelo::engine
