// The installation's archive readers against archives made by the system's tar and by Python's
// tarfile and zipfile, which write whatever entry names and link targets they are given (the
// hostile ones included).

#include "engine/archive.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "common/files.hpp"
#include "platform/profile.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace mirelo::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::TempDir;
using testing::read_text;
using testing::write_text;

// make.py OUT MODE SPEC...: MODE is a tarfile mode ("w:bz2", "w:gz") or "zip". A SPEC is
// "f|name" (a file holding its own name), "r|name|bytes" (that many seeded random bytes),
// "d|name", "l|name|target" (symbolic link), "h|name|target" (hard link), "c|name" or
// "b|name" (character or block device 1,3, /dev/null's numbers) or "p|name" (FIFO).
constexpr std::string_view make_script = R"PY(
import io, random, sys, tarfile, zipfile
out, mode, *specs = sys.argv[1:]
def content(kind, name, rest):
    if kind == "f":
        return name.encode()
    return random.Random(7).randbytes(int(rest[0]))
if mode == "zip":
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for spec in specs:
            kind, name, *rest = spec.split("|")
            z.writestr(name, content(kind, name, rest))
    sys.exit(0)
with tarfile.open(out, mode) as t:
    for spec in specs:
        kind, name, *rest = spec.split("|")
        info = tarfile.TarInfo(name)
        info.mtime = 1600000000
        data = None
        if kind in "fr":
            data = content(kind, name, rest)
            info.size = len(data)
        elif kind == "d":
            info.type, info.mode = tarfile.DIRTYPE, 0o755
        elif kind == "l":
            info.type, info.linkname = tarfile.SYMTYPE, rest[0]
        elif kind == "h":
            info.type, info.linkname = tarfile.LNKTYPE, rest[0]
        elif kind in "cb":
            info.type = tarfile.CHRTYPE if kind == "c" else tarfile.BLKTYPE
            info.devmajor, info.devminor = 1, 3
        elif kind == "p":
            info.type = tarfile.FIFOTYPE
        t.addfile(info, io.BytesIO(data) if data is not None else None)
)PY";

int run(std::vector<std::string> argv) {
    argv.insert(argv.begin(), "/usr/bin/env");
    ChildProcess child(std::move(argv), {});
    return child.wait_for(60s).value_or(-1);
}

int make_archive(const fs::path& out, const std::string& mode, const std::vector<std::string>& specs) {
    std::vector<std::string> argv = {"python3", "-c", std::string(make_script), out.string(), mode};
    argv.insert(argv.end(), specs.begin(), specs.end());
    return run(std::move(argv));
}

// write_text with the folders it needs.
void put(const fs::path& file, std::string_view text) {
    fs::create_directories(file.parent_path());
    write_text(file, text);
}

std::string system_text(std::errc error) { return error_text(std::make_error_code(error)); }

// Every path below `root`, links not followed, relative to it.
std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        paths.insert(entry.path().lexically_relative(root).string());
    }
    return paths;
}

struct stat lstat_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
}

// ---- unpack_model_archive -----------------------------------------------------------------

TEST(ArchiveUnpack, UnpacksTreeKeepingTimesLinksAndOverwriting) {
    TempDir tmp;
    const fs::path src = tmp / "src" / "model-x";
    put(src / "tokens.txt", "tokens");
    put(src / "sub" / "enc.onnx", "weights");
    fs::create_hard_link(src / "sub" / "enc.onnx", src / "same.onnx");
    fs::create_symlink("tokens.txt", src / "tokens-link");
    fs::create_symlink("../tokens.txt", src / "sub" / "up");
    // Deepest first, so that setting a file's time does not change its folder's afterwards.
    ASSERT_EQ(run({"touch", "-h", "-d", "@1500000000", (src / "sub" / "enc.onnx").string(),
                   (src / "sub" / "up").string(), (src / "tokens.txt").string(), (src / "tokens-link").string()}),
              0);
    ASSERT_EQ(run({"touch", "-d", "@1500000100", (src / "sub").string(), src.string()}), 0);
    const fs::path archive = tmp / "model-x.tar.bz2";
    ASSERT_EQ(run({"tar", "-cjf", archive.string(), "-C", (tmp / "src").string(), "model-x"}), 0);

    const fs::path models = tmp / "engine" / "models";
    // Left by an earlier run: longer than the new content, which must replace it whole.
    put(models / "model-x" / "tokens.txt", "an older and much longer token list");

    ASSERT_EQ(unpack_model_archive(archive, models), Result<>{});

    const fs::path out = models / "model-x";
    EXPECT_EQ(tree(models), (std::set<std::string>{"model-x", "model-x/tokens.txt", "model-x/tokens-link",
                                                   "model-x/same.onnx", "model-x/sub", "model-x/sub/enc.onnx",
                                                   "model-x/sub/up"}));
    EXPECT_EQ(read_text(out / "tokens.txt"), "tokens");
    EXPECT_EQ(read_text(out / "sub" / "enc.onnx"), "weights");
    EXPECT_TRUE(fs::equivalent(out / "same.onnx", out / "sub" / "enc.onnx"));
    EXPECT_EQ(fs::read_symlink(out / "tokens-link"), "tokens.txt");
    EXPECT_EQ(fs::read_symlink(out / "sub" / "up"), "../tokens.txt");
    EXPECT_EQ(read_text(out / "sub" / "up"), "tokens");
    EXPECT_EQ(lstat_of(out / "tokens.txt").st_mtime, 1500000000);
    EXPECT_EQ(lstat_of(out / "sub" / "enc.onnx").st_mtime, 1500000000);
    EXPECT_EQ(lstat_of(out / "sub").st_mtime, 1500000100);
    // model-x was there before, sub was not: the disk writer treats them differently.
    EXPECT_EQ(lstat_of(out).st_mtime, 1500000100);
}

struct HostileCase {
    std::string name;
    // "@ROOT@" stands for the folder that holds the models folder.
    std::vector<std::string> specs;
    // What the hostile entries may leave below models besides the good entries.
    std::set<std::string> also_unpacked;
};

// Names the case in a failure message instead of its bytes.
void PrintTo(const HostileCase& hostile, std::ostream* out) { *out << hostile.name; }

class ArchiveUnpackHostile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(ArchiveUnpackHostile, WritesNothingOutsideModels) {
    const HostileCase& hostile = GetParam();
    TempDir tmp;
    const fs::path root = tmp / "root";
    const fs::path models = root / "models";
    put(root / "outside.txt", "secret");

    std::vector<std::string> specs = {"f|good/a.txt"};
    for (std::string spec : hostile.specs) {
        for (auto at = spec.find("@ROOT@"); at != std::string::npos; at = spec.find("@ROOT@")) {
            spec.replace(at, 6, root.string());
        }
        specs.push_back(spec);
    }
    specs.push_back("f|good/b.txt");
    const fs::path archive = tmp / "hostile.tar.bz2";
    ASSERT_EQ(make_archive(archive, "w:bz2", specs), 0);

    ASSERT_EQ(unpack_model_archive(archive, models), Result<>{}) << fmt::format("{}", specs);

    std::set<std::string> expected = {"outside.txt", "models", "models/good", "models/good/a.txt",
                                      "models/good/b.txt"};
    for (const auto& extra : hostile.also_unpacked) {
        expected.insert("models/" + extra);
    }
    EXPECT_EQ(tree(root), expected);
    std::set<std::string> whole = {"hostile.tar.bz2", "root"};
    for (const auto& path : expected) {
        whole.insert("root/" + path);
    }
    EXPECT_EQ(tree(tmp.path()), whole);
    EXPECT_EQ(read_text(models / "good" / "a.txt"), "good/a.txt");
    EXPECT_EQ(read_text(models / "good" / "b.txt"), "good/b.txt");
    EXPECT_EQ(read_text(root / "outside.txt"), "secret");
    EXPECT_EQ(fs::hard_link_count(root / "outside.txt"), 1U);
}

INSTANTIATE_TEST_SUITE_P(
    ArchiveEntries, ArchiveUnpackHostile,
    ::testing::Values(
        HostileCase{"DotDotFile", {"f|../evil"}, {}},
        HostileCase{"AbsoluteFile", {"f|@ROOT@/evil"}, {}},
        HostileCase{"ClimbingThroughAFolder", {"f|a/../../evil"}, {}},
        HostileCase{"DotDotFolder", {"d|../evil-dir", "f|../evil-dir/x"}, {}},
        HostileCase{"LinkToAbsolute", {"l|link|/etc", "l|link2|@ROOT@"}, {}},
        HostileCase{"LinkClimbingOut", {"l|a/up|../../x", "l|top|.."}, {}},
        // "s" is harmless on its own, but "s/.." through it is the parent of models.
        HostileCase{"LinkThroughALink", {"l|s|.", "l|t|s/.."}, {"s"}},
        HostileCase{"HardLinkOut", {"h|hl|../outside.txt"}, {}},
        HostileCase{"HardLinkAbsolute", {"h|hl|@ROOT@/outside.txt"}, {}},
        // "a/s -> .." stays inside; a second name for it at the top would point above models.
        HostileCase{"HardLinkToALink", {"d|a", "l|a/s|..", "h|s2|a/s"}, {"a", "a/s"}},
        HostileCase{"HardLinkToAFolder", {"d|a", "h|a2|a"}, {"a"}},
        HostileCase{"DeviceNodes", {"c|null", "b|disk", "d|dev", "c|dev/null"}, {"dev"}},
        // The second name of a skipped entry has nothing to link to.
        HostileCase{"Fifo", {"p|pipe", "h|pipe2|pipe"}, {}}),
    [](const ::testing::TestParamInfo<HostileCase>& test) { return test.param.name; });

TEST(ArchiveUnpack, TruncatedArchiveFailsKeepingWhatCameBefore) {
    TempDir tmp;
    const fs::path archive = tmp / "cut.tar.bz2";
    // Random bytes do not compress: the big entry spans several bzip2 blocks, and the cut
    // falls well after the first block, which holds the small entry.
    ASSERT_EQ(make_archive(archive, "w:bz2", {"f|model/first.txt", "r|model/big.bin|3000000"}), 0);
    fs::resize_file(archive, fs::file_size(archive) * 6 / 10);
    const fs::path models = tmp / "models";

    const auto unpacked = unpack_model_archive(archive, models);

    ASSERT_FALSE(unpacked);
    EXPECT_TRUE(unpacked.error().starts_with("解模型失败（磁盘满了？）：")) << unpacked.error();
    EXPECT_GT(unpacked.error().size(), std::string_view("解模型失败（磁盘满了？）：").size());
    EXPECT_EQ(read_text(models / "model" / "first.txt"), "model/first.txt");
}

TEST(ArchiveUnpack, UnreadableArchivesFail) {
    TempDir tmp;
    const fs::path models = tmp / "models";
    EXPECT_EQ(unpack_model_archive(tmp / "absent.tar.bz2", models),
              Result<>(fail(system_text(std::errc::no_such_file_or_directory))));

    write_text(tmp / "garbage.tar.bz2", std::string(4096, 'x'));
    // The model archives are bzip2 only; a gzip one is as unreadable as garbage.
    ASSERT_EQ(make_archive(tmp / "gzip.tar.bz2", "w:gz", {"f|model/a.txt"}), 0);
    for (const char* name : {"garbage.tar.bz2", "gzip.tar.bz2"}) {
        const auto unpacked = unpack_model_archive(tmp / name, models);
        ASSERT_FALSE(unpacked) << name;
        EXPECT_TRUE(unpacked.error().starts_with("解模型失败（磁盘满了？）：")) << unpacked.error();
    }
    EXPECT_FALSE(fs::exists(models / "model"));
}

// ---- extract_uv ---------------------------------------------------------------------------

const std::string uv_entry(platform::profile::current.uv_archive_entry);

// A decoy "uv" at the top and a neighbour of a similar name around the real entry.
std::vector<std::string> uv_release_specs() {
    return {"f|uv", "f|uv-x86_64-unknown-linux-gnu/uvx", "f|" + uv_entry, "f|uv-x86_64-unknown-linux-gnu/LICENSE"};
}

class ArchiveUvFormat : public ::testing::TestWithParam<std::string> {};

TEST_P(ArchiveUvFormat, ExtractsTheNamedEntryExecutable) {
    TempDir tmp;
    const fs::path archive = tmp / "uv-release";
    ASSERT_EQ(make_archive(archive, GetParam(), uv_release_specs()), 0);
    const fs::path dest = tmp / "engine" / "uv" / "uv";

    ASSERT_EQ(extract_uv(archive, dest), Result<>{});
    EXPECT_EQ(read_text(dest), uv_entry);
    EXPECT_EQ(lstat_of(dest).st_mode & 07777, 0755U);
    EXPECT_EQ(tree(tmp / "engine"), (std::set<std::string>{"uv", "uv/uv"}));

    // An older uv is replaced.
    write_text(dest, "an older uv that was longer");
    fs::permissions(dest, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_EQ(extract_uv(archive, dest), Result<>{});
    EXPECT_EQ(read_text(dest), uv_entry);
    EXPECT_EQ(lstat_of(dest).st_mode & 07777, 0755U);
}

INSTANTIATE_TEST_SUITE_P(ArchiveFormats, ArchiveUvFormat, ::testing::Values("w:gz", "zip"),
                         [](const ::testing::TestParamInfo<std::string>& test) {
                             return test.param == "zip" ? std::string("Zip") : std::string("TarGz");
                         });

TEST(ArchiveUv, FailuresLeaveNoUv) {
    TempDir tmp;
    ASSERT_EQ(make_archive(tmp / "without.tar.gz", "w:gz", {"f|uv", "f|uv-x86_64-unknown-linux-gnu/uvx"}), 0);
    write_text(tmp / "garbage.tar.gz", std::string(4096, 'x'));
    write_text(tmp / "in-the-way", "a file where the folder should be");

    struct Case {
        fs::path archive;
        fs::path dest;
        std::string error;  // exact, or a prefix when it ends in "："
    };
    const std::vector<Case> cases = {
        {tmp / "absent.tar.gz", tmp / "uv" / "uv", system_text(std::errc::no_such_file_or_directory)},
        {tmp / "without.tar.gz", tmp / "uv" / "uv",
         "uv 压缩包里没有 uv.exe：file not found in archive: uv-x86_64-unknown-linux-gnu/uv"},
        {tmp / "garbage.tar.gz", tmp / "uv" / "uv", "uv 压缩包坏了："},
    };
    for (const auto& c : cases) {
        const auto extracted = extract_uv(c.archive, c.dest);
        ASSERT_FALSE(extracted) << c.archive;
        if (c.error.ends_with("：")) {
            EXPECT_TRUE(extracted.error().starts_with(c.error)) << extracted.error();
            EXPECT_GT(extracted.error().size(), c.error.size()) << "no reader text";
        } else {
            EXPECT_EQ(extracted.error(), c.error);
        }
    }
    EXPECT_FALSE(fs::exists(tmp / "uv"));

    // The entry is found, but its folder cannot be made.
    ASSERT_EQ(make_archive(tmp / "release.tar.gz", "w:gz", uv_release_specs()), 0);
    const auto blocked = extract_uv(tmp / "release.tar.gz", tmp / "in-the-way" / "uv" / "uv");
    EXPECT_EQ(blocked, Result<>(fail(system_text(std::errc::not_a_directory))));
}

// A link planted beside dest under a name a temporary file could have is left alone: the
// temporary file is always a new one.
TEST(ArchiveUv, DoesNotWriteThroughALinkPlantedBesideDest) {
    TempDir tmp;
    ASSERT_EQ(make_archive(tmp / "release.tar.gz", "w:gz", uv_release_specs()), 0);
    put(tmp / "victim.txt", "victim");
    const fs::path dest = tmp / "engine" / "uv" / "uv";
    fs::create_directories(dest.parent_path());
    fs::create_symlink(tmp / "victim.txt", dest.parent_path() / "uv.tmp");

    ASSERT_EQ(extract_uv(tmp / "release.tar.gz", dest), Result<>{});
    EXPECT_EQ(read_text(dest), uv_entry);
    EXPECT_EQ(read_text(tmp / "victim.txt"), "victim");
    EXPECT_EQ(tree(dest.parent_path()), (std::set<std::string>{"uv", "uv.tmp"}));
}

// An extraction cut short in the middle of the entry must not leave a partial uv, which the
// next run would take as installed, nor spoil a complete one.
TEST(ArchiveUv, CutArchiveLeavesNoPartialUv) {
    TempDir tmp;
    const fs::path archive = tmp / "cut.tar.gz";
    ASSERT_EQ(make_archive(archive, "w:gz", {"r|" + uv_entry + "|400000"}), 0);
    fs::resize_file(archive, fs::file_size(archive) / 2);

    for (const bool had_uv : {false, true}) {
        SCOPED_TRACE(had_uv ? "over a complete uv" : "with no uv yet");
        const fs::path dest = tmp / (had_uv ? "complete" : "fresh") / "uv";
        if (had_uv) {
            put(dest, "a complete uv");
        }
        const auto extracted = extract_uv(archive, dest);
        ASSERT_FALSE(extracted);
        // The header is whole; the cut falls in the entry's data.
        EXPECT_TRUE(extracted.error().starts_with("解 uv 失败：")) << extracted.error();
        EXPECT_GT(extracted.error().size(), std::string_view("解 uv 失败：").size()) << "no reader text";
        if (had_uv) {
            EXPECT_EQ(tree(dest.parent_path()), std::set<std::string>{"uv"});
            EXPECT_EQ(read_text(dest), "a complete uv");
        } else {
            EXPECT_FALSE(fs::exists(dest));
            EXPECT_TRUE(!fs::exists(dest.parent_path()) || fs::is_empty(dest.parent_path()));
        }
    }
}

}  // namespace
}  // namespace mirelo::engine
