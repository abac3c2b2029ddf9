// Update packages: the kind read from the first bytes, the Windows installers' parameters and
// start codes (kept as data), and this platform's installation of a gzip tar over the
// installed tree, against packages made by the system's tar and by Python's tarfile (which
// writes whatever hostile entry names and link targets it is given).

#include "update/package.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/process.hpp"
#include "support/small_disk.hpp"
#include "support/temp_dir.hpp"

namespace mirelo::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::TempDir;
using testing::file_bytes;
using testing::read_text;
using testing::write_text;

// Copies the characters into bytes. Callers pass `std::string` literals (suffix s) where the bytes
// hold a zero, which a plain C string would cut off.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// ---- package_kind -------------------------------------------------------------------------

struct KindCase {
    std::string name;
    std::string first_bytes;
    std::optional<PackageKind> kind;  // nullopt: refused
};

// Lets gtest print a row by its name in failure messages.
std::ostream& operator<<(std::ostream& os, const KindCase& c) { return os << c.name; }

class PackageKindTest : public ::testing::TestWithParam<KindCase> {};

TEST_P(PackageKindTest, FirstBytesNameTheKind) {
    const KindCase& c = GetParam();
    // A refused kind is compared as a whole `Result`, so both the failure and its exact text are
    // checked.
    const auto kind = package_kind(bytes(c.first_bytes));
    if (c.kind) {
        ASSERT_TRUE(kind.has_value()) << kind.error();
        EXPECT_EQ(*kind, *c.kind);
    } else {
        EXPECT_EQ(kind, Result<PackageKind>(fail("invalid updater binary format")));
    }
}

using namespace std::string_literals;

// Two bytes suffice for the executable and gzip kinds. The windows_installer prefix must be
// complete, since seven of its bytes are refused. Only the three listed PK signatures count as
// zip, and case matters. The row names double as test names, which is why they use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Package, PackageKindTest,
    ::testing::Values(
        KindCase{"executable", "MZ\x90\x00\x03"s, PackageKind::nsis},
        KindCase{"executable_magic_alone", "MZ", PackageKind::nsis},
        KindCase{"windows_installer", "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1\x00\x00"s, PackageKind::msi},
        KindCase{"windows_installer_cut_short", "\xD0\xCF\x11\xE0\xA1\xB1\x1A", std::nullopt},
        KindCase{"zip_local_file", "PK\x03\x04\x14\x00"s, PackageKind::zip},
        KindCase{"zip_empty_archive", "PK\x05\x06\x00\x00"s, PackageKind::zip},
        KindCase{"zip_spanned", "PK\x07\x08"s, PackageKind::zip},
        KindCase{"zip_central_directory", "PK\x01\x02", std::nullopt},
        KindCase{"pk_alone", "PK", std::nullopt},
        KindCase{"gzip", "\x1F\x8B\x08\x00"s, PackageKind::tar_gz},
        KindCase{"gzip_magic_alone", "\x1F\x8B", PackageKind::tar_gz},
        KindCase{"gzip_first_byte_only", "\x1F", std::nullopt},
        KindCase{"one_byte", "M", std::nullopt},
        KindCase{"empty", "", std::nullopt},
        KindCase{"bzip2", "BZh91AY", std::nullopt},
        KindCase{"lowercase_mz", "mz\x90", std::nullopt}),
    [](const auto& test) { return test.param.name; });

// ---- installer parameters -----------------------------------------------------------------

struct ParametersCase {
    std::string name;
    std::vector<std::string> arguments;
    std::string nsis;
    std::string msi;  // for the package "C:\Temp\mirelo.msi"
};

std::ostream& operator<<(std::ostream& os, const ParametersCase& c) { return os << c.name; }

class PackageParametersTest : public ::testing::TestWithParam<ParametersCase> {};

// Each argument list is checked against both formatters, the msi one with the fixed package path
// named in the field comment.
TEST_P(PackageParametersTest, ArgumentsFollowTheInstallerFlags) {
    const ParametersCase& c = GetParam();
    EXPECT_EQ(nsis_parameters(c.arguments), c.nsis);
    EXPECT_EQ(msi_parameters(R"(C:\Temp\mirelo.msi)", c.arguments), c.msi);
}

// The fixed part of every msi line, ending in a blank. With no arguments `LAUNCHAPPARGS=` is
// followed by nothing.
constexpr std::string_view msi_head = R"(/i C:\Temp\mirelo.msi /passive /promptrestart AUTOLAUNCHAPP=True )";

// The nsis line quotes an argument only when it is empty or holds a blank or double quote, and
// escapes quotes with a backslash. The msi line quotes every argument and doubles the double
// quotes inside.
INSTANTIATE_TEST_SUITE_P(
    Package, PackageParametersTest,
    ::testing::Values(
        ParametersCase{"no_arguments", {}, "/P /UPDATE /R /ARGS", std::string(msi_head) + "LAUNCHAPPARGS="},
        ParametersCase{"autostart",
                       {"--autostart"},
                       "/P /UPDATE /R /ARGS --autostart",
                       std::string(msi_head) + R"(LAUNCHAPPARGS="--autostart")"},
        ParametersCase{"update_now",
                       {"--update-now"},
                       "/P /UPDATE /R /ARGS --update-now",
                       std::string(msi_head) + R"(LAUNCHAPPARGS="--update-now")"},
        ParametersCase{"several",
                       {"--install-engine", "sensevoice"},
                       "/P /UPDATE /R /ARGS --install-engine sensevoice",
                       std::string(msi_head) + R"(LAUNCHAPPARGS="--install-engine" "sensevoice")"},
        ParametersCase{"blank_inside",
                       {"--name", "my pc"},
                       R"(/P /UPDATE /R /ARGS --name "my pc")",
                       std::string(msi_head) + R"(LAUNCHAPPARGS="--name" "my pc")"},
        ParametersCase{"double_quote_inside",
                       {R"(say"hi)"},
                       R"(/P /UPDATE /R /ARGS "say\"hi")",
                       std::string(msi_head) + R"(LAUNCHAPPARGS="say""hi")"},
        // Backslashes are literal except before a double quote, the closing one included.
        ParametersCase{"backslashes",
                       {R"(C:\dir\)", R"(C:\my dir\)", R"(a\"b)"},
                       R"(/P /UPDATE /R /ARGS C:\dir\ "C:\my dir\\" "a\\\"b")",
                       std::string(msi_head) + R"(LAUNCHAPPARGS="C:\dir\" "C:\my dir\" "a\""b")"},
        ParametersCase{"empty_argument",
                       {""},
                       R"(/P /UPDATE /R /ARGS "")",
                       std::string(msi_head) + R"(LAUNCHAPPARGS="")"}),
    [](const auto& test) { return test.param.name; });

// A package path with a blank is quoted, while `msi_head` shows a path without one left bare.
TEST(PackageParameters, PackagePathWithABlankIsQuoted) {
    const std::vector<std::string> arguments = {"--autostart"};
    EXPECT_EQ(msi_parameters(R"(C:\Users\Li Lan\AppData\Local\Temp\x\mirelo.msi)", arguments),
              R"(/i "C:\Users\Li Lan\AppData\Local\Temp\x\mirelo.msi" /passive /promptrestart )"
              R"(AUTOLAUNCHAPP=True LAUNCHAPPARGS="--autostart")");
}

TEST(PackageParameters, MsiexecPath) {
    // The given folder gets `System32\msiexec.exe` appended whatever its name. Without a folder
    // only the bare program name is returned.
    EXPECT_EQ(msiexec_path(R"(C:\Windows)"), R"(C:\Windows\System32\msiexec.exe)");
    EXPECT_EQ(msiexec_path(R"(D:\WINNT)"), R"(D:\WINNT\System32\msiexec.exe)");
    EXPECT_EQ(msiexec_path(nullptr), "msiexec.exe");
}

// Codes with their own text map as listed, with 26 to 32 grouped. Any other code, negative ones
// and the 32-bit minimum included, falls back to the generic text with the code in decimal.
TEST(PackageShellExecute, EveryStartCodeHasItsText) {
    const std::vector<std::pair<long long, std::string>> cases = {
        {0, "the system is out of memory or resources"},
        {2, "The system cannot find the file specified."},
        {3, "The system cannot find the path specified."},
        {5, "Access is denied."},
        {8, "Not enough memory resources are available to process this command."},
        {11, "An attempt was made to load a program with an incorrect format."},
        {26, "a sharing violation occurred"},
        {27, "no application is associated with the installer"},
        {31, "no application is associated with the installer"},
        {28, "the DDE transaction failed"},
        {29, "the DDE transaction failed"},
        {30, "the DDE transaction failed"},
        {32, "the specified DLL was not found"},
        {1, "ShellExecuteW failed with code 1"},
        {4, "ShellExecuteW failed with code 4"},
        {25, "ShellExecuteW failed with code 25"},
        {-1, "ShellExecuteW failed with code -1"},
        {-2147483648LL, "ShellExecuteW failed with code -2147483648"},
    };
    for (const auto& [code, text] : cases) {
        EXPECT_EQ(shell_execute_error_text(code), text) << "code " << code;
    }
}

// ---- install_tar_package ------------------------------------------------------------------

int run(std::vector<std::string> argv) {
    // `env` looks the program up on the PATH, so tests can name "tar", "touch" or "python3"
    // without a full path.
    argv.insert(argv.begin(), "/usr/bin/env");
    ChildProcess child(std::move(argv), {});
    // A child still running after 60 seconds, or without a status, yields -1, which fails every
    // check against 0.
    return child.wait_for(60s).value_or(-1);
}

void put(const fs::path& file, std::string_view text) {
    // Makes the missing parent folders first, so nested paths can be written in one call.
    fs::create_directories(file.parent_path());
    write_text(file, text);
}

// Every path below `root`, links not followed, relative to it.
std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // Paths are relative to the root, such as "engine/old.py", to compare with the expected
        // sets.
        paths.insert(entry.path().lexically_relative(root).string());
    }
    return paths;
}

// Only the direct children; used on `root` to catch any folder left beside the installation.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

struct stat lstat_of(const fs::path& path) {
    struct stat info {};
    // `lstat` describes a link itself, not its target. The check is `EXPECT`, so a failure still
    // returns the zeroed record and the test goes on.
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
}

// A folder `root` holding the installed program "app" (an older version) and nothing else
// once the package has been made, so that any leftover sibling shows.
class PackageInstall : public ::testing::Test {
protected:
    void SetUp() override {
        // The old tree that `expect_old_tree_untouched` checks for. "old-only.txt" exists only
        // here, so its absence after an install shows the tree was replaced and not merged.
        put(app / "mirelo", "old program");
        put(app / "old-only.txt", "dropped by the new version");
        put(app / "engine" / "old.py", "old engine");
    }

    // The tar.gz of `tree_root`'s content, as bytes; the file is not left in `root`.
    std::vector<std::uint8_t> tar_gz_of(const fs::path& tree_root) {
        const fs::path out = scratch / "package.tar.gz";
        // The entries are named from ".", so the package holds the tree's content without a top
        // folder.
        EXPECT_EQ(run({"tar", "czf", out.string(), "-C", tree_root.string(), "."}), 0);
        return file_bytes(out);
    }

    // Checks the old files' names and contents, and that nothing but "app" is left in `root`.
    void expect_old_tree_untouched() {
        EXPECT_EQ(tree(app), (std::set<std::string>{"mirelo", "old-only.txt", "engine", "engine/old.py"}));
        EXPECT_EQ(read_text(app / "mirelo"), "old program");
        EXPECT_EQ(read_text(app / "engine" / "old.py"), "old engine");
        EXPECT_EQ(names_in(root), std::set<std::string>{"app"});
    }

    TempDir tmp;
    TempDir scratch;  // where the packages are made, apart from `root`
    // Initialised after `tmp` because members are built in declaration order, so `tmp.path()`
    // already exists here.
    fs::path root = tmp.path();
    fs::path app = root / "app";
};

TEST_F(PackageInstall, ReplacesTheTreeKeepingModesTimesAndLinks) {
    const fs::path src = scratch / "tree";
    put(src / "mirelo", "#!/bin/sh\necho new\n");
    fs::permissions(src / "mirelo", fs::perms(0755));
    put(src / "engine" / "selfhost_asr" / "app.py", "new engine");
    // Group-writable: kept as packaged, whatever the umask.
    fs::permissions(src / "engine" / "selfhost_asr" / "app.py", fs::perms(0664));
    fs::create_symlink("engine/selfhost_asr/app.py", src / "app-link");
    fs::create_symlink("../mirelo", src / "engine" / "up-link");
    // The `touch` commands run after everything is created: adding "app.py" would otherwise reset
    // the folder's time. The test then expects the folder's time to survive its contents being
    // written during installation.
    ASSERT_EQ(run({"touch", "-h", "-d", "@1500000000", (src / "mirelo").string(),
                   (src / "engine" / "selfhost_asr" / "app.py").string()}),
              0);
    ASSERT_EQ(run({"touch", "-d", "@1500000100", (src / "engine" / "selfhost_asr").string()}), 0);

    // `tar_gz_of` writes the package in `scratch`, so `root` holds only "app" before and after.
    ASSERT_EQ(install_tar_package(tar_gz_of(src), app, "mirelo"), Result<>{});

    EXPECT_EQ(tree(app), (std::set<std::string>{"mirelo", "engine", "engine/selfhost_asr",
                                                "engine/selfhost_asr/app.py", "engine/up-link", "app-link"}));
    EXPECT_EQ(read_text(app / "mirelo"), "#!/bin/sh\necho new\n");
    EXPECT_EQ(read_text(app / "engine" / "selfhost_asr" / "app.py"), "new engine");
    EXPECT_EQ(lstat_of(app / "mirelo").st_mode & 07777, 0755U);
    EXPECT_EQ(lstat_of(app / "engine" / "selfhost_asr" / "app.py").st_mode & 07777, 0664U);
    EXPECT_EQ(lstat_of(app / "mirelo").st_mtime, 1500000000);
    EXPECT_EQ(lstat_of(app / "engine" / "selfhost_asr").st_mtime, 1500000100);
    EXPECT_TRUE(S_ISLNK(lstat_of(app / "app-link").st_mode));
    EXPECT_EQ(fs::read_symlink(app / "app-link"), "engine/selfhost_asr/app.py");
    // "../mirelo" from the "engine" folder resolves to the new program, so reading through the
    // link gives its text.
    EXPECT_EQ(read_text(app / "engine" / "up-link"), "#!/bin/sh\necho new\n");
    // Running it checks that the mode and the script survived together: the shebang runs and exits
    // with 0.
    EXPECT_EQ(run({(app / "mirelo").string()}), 0);
    // Neither the new folder nor the old tree is left beside the installation.
    EXPECT_EQ(names_in(root), std::set<std::string>{"app"});
}

TEST_F(PackageInstall, ATopFolderIsPartOfTheTreeAndTheFolderKeepsItsAccess) {
    // The installation folder's own mode, set before the install, must be the same on the folder
    // that replaces it.
    fs::permissions(app, fs::perms(0750));
    const fs::path src = scratch / "tree";
    put(src / "bundle" / "mirelo", "nested");
    fs::permissions(src / "bundle" / "mirelo", fs::perms(0755));
    const fs::path out = scratch / "package.tar.gz";
    // Entries "bundle", "bundle/mirelo": no entry for the top itself.
    ASSERT_EQ(run({"tar", "czf", out.string(), "-C", src.string(), "bundle"}), 0);

    // The program's path is given inside the top folder, so the top folder stays part of the
    // installed tree.
    ASSERT_EQ(install_tar_package(file_bytes(out), app, "bundle/mirelo"), Result<>{});

    EXPECT_EQ(tree(app), (std::set<std::string>{"bundle", "bundle/mirelo"}));
    EXPECT_EQ(lstat_of(app).st_mode & 07777, 0750U);
    EXPECT_EQ(names_in(root), std::set<std::string>{"app"});
}

TEST_F(PackageInstall, BrokenPackagesLeaveTheInstallationAlone) {
    const fs::path src = scratch / "tree";
    // Incompressible, so that a package cut in half breaks inside the data.
    ASSERT_EQ(run({"sh", "-c", "mkdir -p " + src.string() + " && head -c 300000 /dev/urandom > " +
                                   (src / "big.bin").string() + " && echo x > " + (src / "z.txt").string()}),
              0);
    std::vector<std::uint8_t> cut = tar_gz_of(src);
    // Makes sure the random data made it into the package, so half of it ends inside the archived
    // data and not in its headers.
    ASSERT_GT(cut.size(), 200000U);
    cut.resize(cut.size() / 2);

    // The empty package stands for the gzip of plain text, which exists only once `gzip` has run
    // below.
    const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> cases = {
        {"garbage after the gzip magic", bytes("\x1F\x8B" "this is not deflate data at all, only text")},
        {"gzip of something that is not a tar", {}},
        {"cut in the middle of a file", cut},
    };
    const fs::path plain = scratch / "plain.txt";
    put(plain, std::string(4096, 'a'));
    // `-k` keeps the input and writes "plain.txt.gz" next to it.
    ASSERT_EQ(run({"gzip", "-k", plain.string()}), 0);

    // Each row is copied, so filling in the empty package leaves the table unchanged.
    for (auto [name, package] : cases) {
        SCOPED_TRACE(name);
        if (package.empty()) {
            package = file_bytes(scratch / "plain.txt.gz");
        }
        const auto installed = install_tar_package(package, app, "mirelo");
        ASSERT_FALSE(installed.has_value());
        EXPECT_FALSE(installed.error().empty());
        // Every row starts with the gzip magic, so the refusal must come from unpacking, not from
        // the kind check.
        EXPECT_NE(installed.error(), "invalid updater binary format");
        expect_old_tree_untouched();
    }
}

// The installation's folder and the new one beside it on a file system too small for the
// package.
class PackageInstallOnASmallDisk : public PackageInstall {
protected:
    void SetUp() override {
        if (!testing::SmallDisk::possible()) {
            GTEST_SKIP() << "mounting a small tmpfs for the installation needs root";
        }
        // The small disk is mounted on `root` before the base writes the old tree, which then
        // lives on it; mounting afterwards would hide those files.
        disk.emplace(root, "1m");
        PackageInstall::SetUp();
    }

    // Declared in the derived class, so it is destroyed before the base's `TempDir` members.
    std::optional<testing::SmallDisk> disk;
};

// A disk that fills up while the package is unpacked fails the update with the writer's cause
// instead of swapping in a program full of holes: the installed tree stays, the new folder goes.
TEST_F(PackageInstallOnASmallDisk, AFullDiskLeavesTheInstallationAlone) {
    const fs::path src = scratch / "tree";
    put(src / "mirelo", "#!/bin/sh\necho new\n");
    fs::permissions(src / "mirelo", fs::perms(0755));
    // Incompressible and twice the disk's size.
    ASSERT_EQ(run({"sh", "-c", "mkdir -p " + (src / "engine").string() + " && head -c 2000000 /dev/urandom > " +
                                   (src / "engine" / "weights.bin").string()}),
              0);

    // The exact text is the writer's out-of-space error.
    EXPECT_EQ(install_tar_package(tar_gz_of(src), app, "mirelo"),
              Result<>(fail("Write failed: No space left on device")));
    expect_old_tree_untouched();
}

TEST_F(PackageInstall, PackagesOfOtherKindsAreRefused) {
    for (const std::string& first : {"MZ\x90\x00"s, "PK\x03\x04"s, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"s, "#!/bin/sh"s, ""s}) {
        // Every kind but gzip is refused with the same text `package_kind` gives, the empty
        // package and a script included, and nothing is touched.
        EXPECT_EQ(install_tar_package(bytes(first), app, "mirelo"), Result<>(fail("invalid updater binary format")));
        expect_old_tree_untouched();
    }
}

TEST_F(PackageInstall, AMissingInstallFolderFailsWithTheSystemText) {
    std::vector<std::uint8_t> package;
    {
        put(scratch / "tree" / "mirelo", "new");
        package = tar_gz_of(scratch / "tree");
    }
    // The error is the system's text alone. The check on `root` shows no folder was created beside
    // the missing one.
    EXPECT_EQ(install_tar_package(package, root / "absent", "mirelo"), Result<>(fail("No such file or directory")));
    EXPECT_EQ(names_in(root), std::set<std::string>{"app"});
}

// make.py OUT SPEC...: a tar.gz of the entries; a SPEC is "f|name" (a file holding its own
// name), "x|name" (the same, executable), "s|name" (the same, set-user-ID and set-group-ID),
// "l|name|target" (symbolic link), "h|name|target" (hard link) or "p|name" (FIFO).
constexpr std::string_view make_script = R"PY(
import io, sys, tarfile
out, *specs = sys.argv[1:]
with tarfile.open(out, "w:gz") as t:
    for spec in specs:
        kind, name, *rest = spec.split("|")
        info = tarfile.TarInfo(name)
        data = None
        if kind in ("f", "x", "s"):
            data = name.encode()
            info.size = len(data)
            info.mode = {"f": 0o644, "x": 0o755, "s": 0o6755}[kind]
        elif kind == "l":
            info.type, info.linkname = tarfile.SYMTYPE, rest[0]
        elif kind == "h":
            info.type, info.linkname = tarfile.LNKTYPE, rest[0]
        elif kind == "p":
            info.type = tarfile.FIFOTYPE
        t.addfile(info, io.BytesIO(data) if data is not None else None)
)PY";

TEST_F(PackageInstall, HostileEntriesAreSkipped) {
    const fs::path absolute = scratch / "absolute-target";
    const fs::path out = scratch / "hostile.tar.gz";
    // Of these entries only the program, "engine/ok.py", "engine/suid", the link "self" pointing
    // to ".", and the hard link "same" to the program stay inside the tree. "climb" reaches
    // "self/..", which leaves it; the FIFO is dropped too.
    ASSERT_EQ(run({"python3", "-c", std::string(make_script), out.string(), "x|mirelo", "f|../escaped",
                   "f|engine/../../escaped-too", "f|" + absolute.string(), "l|out|../..", "l|abs|/etc",
                   "l|engine/out|../../x", "h|hard-out|../escaped", "l|self|.", "l|climb|self/..", "p|fifo",
                   "f|engine/ok.py", "h|same|mirelo", "s|engine/suid"}),
              0);

    ASSERT_EQ(install_tar_package(file_bytes(out), app, "mirelo"), Result<>{});

    // "engine" appears without an entry of its own, made for the files below it.
    EXPECT_EQ(tree(app), (std::set<std::string>{"mirelo", "engine", "engine/ok.py", "engine/suid", "self", "same"}));
    // Kept as a program, never as one that runs with its owner's rights.
    EXPECT_EQ(lstat_of(app / "engine" / "suid").st_mode & 07777, 0755U);
    // The hard link's content is the program's, which holds its own name "mirelo".
    EXPECT_EQ(read_text(app / "same"), "mirelo");
    // "../escaped" and "engine/../../escaped-too" would have landed beside the installation.
    EXPECT_EQ(names_in(root), std::set<std::string>{"app"});
    // `symlink_status` sees the absolute entry even as a dangling link, so nothing may exist there
    // at all.
    EXPECT_FALSE(fs::exists(fs::symlink_status(absolute)));
}

// A signed package without the program would leave nothing to start again once swapped in.
TEST_F(PackageInstall, APackageWithoutTheProgramLeavesTheInstallationAlone) {
    const fs::path out = scratch / "without.tar.gz";
    struct Case {
        std::string name;
        std::vector<std::string> specs;
    };
    // The program must be present at the given path as an executable regular file; a folder or a
    // link there is refused the same way.
    const std::vector<Case> cases = {
        {"empty", {}},
        {"another program", {"x|other"}},
        {"not executable", {"f|mirelo"}},
        {"a folder", {"f|mirelo/inside"}},
        {"a link", {"x|real", "l|mirelo|real"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The package is rebuilt for each row over the same file, with the row's specs after the
        // output path.
        std::vector<std::string> command = {"python3", "-c", std::string(make_script), out.string()};
        command.insert(command.end(), c.specs.begin(), c.specs.end());
        ASSERT_EQ(run(command), 0);
        EXPECT_EQ(install_tar_package(file_bytes(out), app, "mirelo"),
                  Result<>(fail("binary for the current target not found in the archive")));
        expect_old_tree_untouched();
    }
}

}  // namespace
}  // namespace mirelo::update
