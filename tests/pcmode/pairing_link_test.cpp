/*
 * Tests how the pairing link and its QR code are built: the bytes form_urlencode keeps, the key
 * order of pairing_link, the module size from qr_module_pixels, the version and level encode_qr
 * settles on, and the SVG from qr_svg. The QrPicture fixture takes the SVG through to a real
 * image. ImageMagick's convert draws a PNG into the test output folder and samples its pixels,
 * then zbarimg reads the code back. Each external command writes both streams to one out.txt that
 * is removed first, so each call reads only its own output; the fixture skips when either tool is
 * absent.
 */
#include "pcmode/pairing_link.hpp"

#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace mirelo::pcmode {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// Letters, digits and *-._ stay as they are, and a space becomes +. Every other byte becomes %
// with two uppercase hex digits; that includes ~, UTF-8 bytes and control bytes. The last case is
// built with an explicit length so that the NUL byte is kept.
TEST(FormUrlencode, KeepsTheSafeSetAndEscapesEveryOtherByte) {
    struct Case {
        std::string text;
        std::string encoded;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"AZaz09", "AZaz09"},
        {"*-._", "*-._"},
        {" ", "+"},
        {"My PC", "My+PC"},
        {"+", "%2B"},
        {"%", "%25"},
        {"~", "%7E"},
        {"192.168.1.20,10.0.0.5", "192.168.1.20%2C10.0.0.5"},
        {"&=?/:#", "%26%3D%3F%2F%3A%23"},
        {"这台电脑", "%E8%BF%99%E5%8F%B0%E7%94%B5%E8%84%91"},
        {std::string("\x00\x1f\x7f\x80\xff", 5), "%00%1F%7F%80%FF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(form_urlencode(c.text), c.encoded) << c.text;
    }
}

// These are shared inputs for the link tests. The fingerprint is the SHA-256 hex of a fixed word,
// so no test spells out its value.
const std::string pc_id = "3f9a0c1b2d4e";
const std::string fingerprint = sha256_hex("certificate");
// 22 characters from the base64url set, the same shape the commands produce.
const std::string secret = "AbCdEfGhIjKlMnOpQrSt_-";

// The eight keys come in the order v, id, n, h, ip, p, pf, s. The host is derived from the id, and
// the addresses are joined with a comma that is escaped as %2C.
TEST(PairingLink, CarriesTheEightPairsInOrder) {
    const std::vector<std::string> addresses = {"192.168.1.20", "10.0.0.5"};
    EXPECT_EQ(pairing_link({.pc_id = pc_id,
                            .pc_name = "DESKTOP-7",
                            .addresses = addresses,
                            .port = 38212,
                            .fingerprint = fingerprint,
                            .secret = secret}),
              "mirelo://pair?v=1&id=3f9a0c1b2d4e&n=DESKTOP-7&h=mirelo-3f9a0c1b2d4e.local"
              "&ip=192.168.1.20%2C10.0.0.5&p=38212&pf=" +
                  fingerprint + "&s=" + secret);
}

// An empty name and an empty address list still emit their keys with empty values, so the link
// keeps the same shape.
TEST(PairingLink, EncodesTheNameAndKeepsAnEmptyAddressList) {
    struct Case {
        std::string name;
        std::vector<std::string> addresses;
        std::string middle;  // from "n=" up to "&p="
    };
    const std::vector<Case> cases = {
        {"Living Room PC", {"192.168.0.7"}, "n=Living+Room+PC&h=mirelo-3f9a0c1b2d4e.local&ip=192.168.0.7&p="},
        {"这台电脑", {"10.1.2.3"},
         "n=%E8%BF%99%E5%8F%B0%E7%94%B5%E8%84%91&h=mirelo-3f9a0c1b2d4e.local&ip=10.1.2.3&p="},
        {"", {}, "n=&h=mirelo-3f9a0c1b2d4e.local&ip=&p="},
    };
    for (const auto& c : cases) {
        const std::string link = pairing_link({.pc_id = pc_id,
                                               .pc_name = c.name,
                                               .addresses = c.addresses,
                                               .port = 38219,
                                               .fingerprint = fingerprint,
                                               .secret = secret});
        EXPECT_EQ(link, "mirelo://pair?v=1&id=3f9a0c1b2d4e&" + c.middle + "38219&pf=" + fingerprint + "&s=" + secret)
            << c.name;
    }
}

// The rule is the least whole unit u with u·(size+8) ≥ 240, the 8 being four quiet-zone modules
// per side. For size 21, 9·29 = 261 reaches 240 while 8·29 = 232 does not, so the unit is 9.
TEST(QrGeometry, ModulesAreTheSmallestWholeSizeThatReaches240Pixels) {
    struct Case {
        int size;
        int unit;
    };
    // 0 is taken as 1 module; 232 + 8 = 240 exactly, so one pixel is enough.
    const std::vector<Case> cases = {{0, 27}, {1, 27}, {21, 9}, {37, 6}, {45, 5}, {177, 2}, {232, 1}, {233, 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(qr_module_pixels(c.size), c.unit) << c.size;
        // These two bounds restate the rule for each case: the chosen unit reaches 240 and one
        // pixel less falls short.
        EXPECT_GE(qr_module_pixels(c.size) * (std::max(c.size, 1) + 8), 240) << c.size;
        EXPECT_LT((qr_module_pixels(c.size) - 1) * (std::max(c.size, 1) + 8), 240) << c.size;
    }
}

TEST(QrCode, StaysAtLevelMInTheSmallestVersionEvenWhenAHigherLevelWouldFit) {
    // Five bytes fit version 1 even at level H; the level is still M.
    const auto code = encode_qr("hello");
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(code->getVersion(), 1);
    EXPECT_EQ(code->getErrorCorrectionLevel(), qrcodegen::QrCode::Ecc::MEDIUM);
}

TEST(QrCode, ALinkTooLongForAnyVersionIsRefusedWithTheEncodersText) {
    // 2400 x's plus the 20-byte prefix is more than version 40 holds at level M.
    const std::string too_long = "mirelo://pair?v=1&n=" + std::string(2400, 'x');
    const auto code = encode_qr(too_long);
    ASSERT_FALSE(code);
    // The refusal is a fixed prefix followed by a non-empty message from the encoder.
    EXPECT_TRUE(code.error().starts_with("二维码生成失败：")) << code.error();
    EXPECT_GT(code.error().size(), std::string("二维码生成失败：").size());
    // qr_svg_for passes on exactly encode_qr's error for the same text.
    EXPECT_EQ(qr_svg_for(too_long).error(), code.error());
    // The largest text that level M still holds in version 40 is taken, without the level
    // being lowered to fit.
    const auto largest = encode_qr(std::string(2331, 'x'));
    ASSERT_TRUE(largest) << largest.error();
    EXPECT_EQ(largest->getVersion(), 40);
    EXPECT_EQ(largest->getErrorCorrectionLevel(), qrcodegen::QrCode::Ecc::MEDIUM);
    // One byte past the level-M limit is refused rather than encoded at a lower level.
    EXPECT_FALSE(encode_qr(std::string(2332, 'x')));
}

// The picture as a phone's camera sees it: ImageMagick draws the SVG, zbar reads it back.
class QrPicture : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {convert, zbarimg}) {
            // GTEST_SKIP in SetUp returns from SetUp and skips the test body, so the loop stops at
            // the first missing tool.
            if (::access(tool, X_OK) != 0) {
                GTEST_SKIP() << tool << " is not installed";
            }
        }
    }

    // Renders the SVG to a PNG kept in the test output folder.
    fs::path render(const std::string& svg, const std::string& name) {
        const fs::path svg_file = dir_ / (name + ".svg");
        std::ofstream(svg_file, std::ios::binary) << svg;
        fs::create_directories(testing::test_output());
        const fs::path png = testing::test_output() / (name + ".png");
        // The old PNG is removed so that a failed conversion cannot leave a stale picture for the
        // later checks to read.
        fs::remove(png);
        EXPECT_EQ(run({convert, svg_file.string(), png.string()}), 0) << testing::read_text(dir_ / "out.txt");
        return png;
    }

    // "w h" and the colours of the given pixels, as ImageMagick reads the PNG.
    std::string describe(const fs::path& png, const std::vector<std::pair<int, int>>& pixels) {
        std::string format = "%w %h";
        for (const auto& [x, y] : pixels) {
            // Each pixel adds a convert escape that prints its colour, for example gray(255) for
            // white, after the width and height.
            format += " %[pixel:p{" + std::to_string(x) + "," + std::to_string(y) + "}]";
        }
        EXPECT_EQ(run({convert, png.string(), "-format", format, "info:"}), 0);
        return testing::read_text(dir_ / "out.txt");
    }

    std::string decode(const fs::path& png) {
        // Without --nodbus zbar reports on stderr that it finds no system bus.
        EXPECT_EQ(run({zbarimg, "--raw", "-q", "--nodbus", png.string()}), 0) << testing::read_text(dir_ / "out.txt");
        return testing::read_text(dir_ / "out.txt");
    }

    // Both output streams of the one command go to "out.txt", afresh for each command.
    int run(std::vector<std::string> argv) {
        fs::remove(dir_ / "out.txt");
        testing::ChildProcess child(std::move(argv), {}, dir_ / "out.txt");
        // A child that has not finished within 60 seconds counts as -1, which fails every check
        // against exit code 0.
        return child.wait_for(60s).value_or(-1);
    }

    static constexpr const char* convert = "/usr/bin/convert";
    static constexpr const char* zbarimg = "/usr/bin/zbarimg";
    TempDir dir_;
};

// Version 5 is 37 modules, or 45 with the quiet zone; 6 pixels each gives 270. Version 7 is 45
// modules, or 53 with the zone; 5 pixels each gives 265.
TEST_F(QrPicture, VersionsFiveAndSevenAreDrawnAt270And265Pixels) {
    struct Case {
        std::string text;
        int version;
        int unit;
        int image;
    };
    // Byte-mode texts: level M holds 62 to 84 bytes in version 5 and 107 to 122 in version 7.
    const std::vector<Case> cases = {
        {"mirelo://pair?v=1&n=" + std::string(60, 'x'), 5, 6, 270},
        {"mirelo://pair?v=1&n=" + std::string(95, 'x'), 7, 5, 265},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        const auto code = encode_qr(c.text);
        ASSERT_TRUE(code) << code.error();
        ASSERT_EQ(code->getVersion(), c.version);
        ASSERT_EQ(code->getSize(), 17 + 4 * c.version);

        const std::string svg = qr_svg(*code);
        const std::string side = std::to_string(c.image);
        EXPECT_TRUE(svg.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>")) << svg.substr(0, 80);
        EXPECT_NE(svg.find("width=\"" + side + "\" height=\"" + side + "\" viewBox=\"0 0 " + side + " " + side +
                           "\" shape-rendering=\"crispEdges\""),
                  std::string::npos);
        EXPECT_NE(svg.find("<rect x=\"0\" y=\"0\" width=\"" + side + "\" height=\"" + side + "\" fill=\"#fff\"/>"),
                  std::string::npos);
        const std::regex one_path("<path d=\"[^\"]+\" fill=\"#000\"/>");
        // All dark modules are drawn as exactly one path over the white background rect.
        EXPECT_EQ(std::distance(std::sregex_iterator(svg.begin(), svg.end(), one_path), std::sregex_iterator()), 1);
        EXPECT_TRUE(svg.ends_with("</svg>"));

        const fs::path png = render(svg, "pairing-qr-v" + std::to_string(c.version));
        // Size, then: the corner and the pixel just before the quiet zone ends are white, the
        // first module (a finder pattern's corner) is black, as is its last pixel.
        const int edge = 4 * c.unit;
        EXPECT_EQ(describe(png, {{0, 0}, {edge - 1, edge - 1}, {edge, edge}, {edge + c.unit - 1, edge + c.unit - 1}}),
                  side + " " + side + " gray(255) gray(255) gray(0) gray(0)");
        // zbarimg with --raw prints the decoded text followed by a newline.
        EXPECT_EQ(decode(png), c.text + "\n");
    }
}

// A full link with a non-ASCII name and two addresses decodes back byte for byte. The expected
// side is recomputed from the code's size and qr_module_pixels.
TEST_F(QrPicture, AFullPairingLinkReadsBackExactly) {
    const std::vector<std::string> addresses = {"192.168.1.20", "10.0.0.5"};
    const std::string link = pairing_link({.pc_id = pc_id,
                                           .pc_name = "这台电脑",
                                           .addresses = addresses,
                                           .port = 38212,
                                           .fingerprint = fingerprint,
                                           .secret = secret});
    const auto code = encode_qr(link);
    ASSERT_TRUE(code) << code.error();
    const int image = (code->getSize() + 8) * qr_module_pixels(code->getSize());
    const fs::path png = render(qr_svg(*code), "pairing-qr-link");
    EXPECT_EQ(describe(png, {}), std::to_string(image) + " " + std::to_string(image));
    EXPECT_EQ(decode(png), link + "\n");
}

}  // namespace
}  // namespace mirelo::pcmode
