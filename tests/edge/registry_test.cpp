/*
 * Tests the phone registry end to end. That covers the offer and pairing state machine, token
 * checks, phone removal, strict reading of phones.json in object or array form, and exact saving
 * through a ".json.tmp" sibling. Most write failures are forced by placing a directory at that
 * temporary name, so a save fails with "is a directory" while the real file stays whole.
 * RegistryTest loads a fresh registry into a temporary folder per test, and phones_on_disk reloads
 * the file to compare what a later start would see. The last test makes the random source fail in
 * a child and checks that every operation throws and writes nothing.
 */
#include "edge/registry.hpp"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "common/files.hpp"
#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace mirelo::edge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Kind = PairError::Kind;
using testing::read_text;
using testing::TempDir;

// Overwrites the whole file with the exact bytes given, NULs included, without text-mode
// translation.
void put(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

unsigned mode_of(const fs::path& path) {
    struct stat info {};
    // Keeps only the permission and special bits. A failed stat gives 0xFFFF, so a mode check
    // fails instead of matching by chance.
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0xFFFFu;
}

// The same system wording the registry puts in its messages, so expectations follow the platform's
// text for each errno.
std::string system_text(std::errc error) { return error_text(std::make_error_code(error)); }

// A registry in a folder of its own, made the way the receiver makes it at its first start.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder is fresh, so this load creates phones.json with no phones, as at a first
        // start.
        auto loaded = load_registry(file);
        ASSERT_TRUE(loaded.has_value()) << loaded.error();
        registry = std::move(*loaded);
    }

    // Pairs `id` through a fresh offer and answers its token.
    std::string pair(const std::string& id, const std::string& name = "手机") {
        // Offer and confirmation both happen at t0, zero seconds apart, well inside the offer's
        // lifetime.
        const std::string secret = new_offer(registry, t0);
        auto token = confirm_pairing(registry, secret, id, name, t0);
        EXPECT_TRUE(token.has_value()) << (token ? "" : token.error().text());
        // On failure the expectation above reports the error, and an empty token comes back so the
        // test can go on.
        return token.value_or("");
    }

    // What the next start would read.
    std::vector<Phone> phones_on_disk() {
        // Reads the file again without touching registry, showing what was really saved.
        auto again = load_registry(file);
        EXPECT_TRUE(again.has_value()) << (again ? "" : again.error());
        return again ? again->phones : std::vector<Phone>{};
    }

    TempDir dir;
    fs::path file = dir / "edge" / "phones.json";
    // The name the atomic writer uses. A directory made here makes every save fail while
    // phones.json keeps its old text.
    fs::path temp = dir / "edge" / "phones.json.tmp";
    PhoneRegistry registry;
    // Taken once per test. Offers and attempts are timed as offsets from it.
    Clock::time_point t0 = Clock::now();
};

TEST(PairErrorText, EachRefusalTellsThePhoneWhatToDo) {
    // Each refusal has fixed text, and save() puts its reason after a fixed prefix.
    EXPECT_EQ(PairError::no_offer().text(), "电脑上没有在等配对，请在电脑上重新点「显示配对二维码」");
    EXPECT_EQ(PairError::expired().text(), "配对码过期了，请在电脑上重新显示二维码");
    EXPECT_EQ(PairError::wrong_secret().text(), "配对码不对");
    EXPECT_EQ(PairError::save("磁盘满了").text(), "电脑存不下配对结果：磁盘满了");
}

// One step of a pairing conversation: make an offer, or present a secret at a time after t0.
struct Step {
    // Offer makes a new offer. Latest presents the newest secret, Previous the one before it, and
    // Wrong a fixed string of the secret's length that no offer issued.
    enum Op { Offer, Latest, Previous, Wrong } op;
    // The attempt's time as an offset from t0. Offers are always made at t0 itself.
    std::chrono::seconds at{0};
    std::optional<Kind> refused{};  // for a presented secret: nothing means it pairs
};

TEST_F(RegistryTest, OfferStateMachine) {
    using enum Step::Op;
    // Four wrong attempts at 1 to 4 s stay under the limit. A fifth drops the offer, as a case
    // below shows.
    const std::vector<Step> four_wrong = {{Wrong, 1s, Kind::WrongSecret},
                                          {Wrong, 2s, Kind::WrongSecret},
                                          {Wrong, 3s, Kind::WrongSecret},
                                          {Wrong, 4s, Kind::WrongSecret}};
    // Concatenates step lists, so cases can be built from shared parts.
    auto then = [](std::vector<Step> head, std::vector<Step> tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // At exactly 600 s an offer is refused as expired and then dropped, so the same secret gets
    // NoOffer next, even at 1 s. A spent secret, a superseded secret, and a fifth wrong attempt
    // each end in NoOffer or WrongSecret as listed.
    const Case cases[] = {
        {"no offer", {{Wrong, 0s, Kind::NoOffer}}},
        {"just before the end", {{Offer}, {Latest, 599s}}},
        {"expires at exactly 600 s, then it is gone",
         {{Offer}, {Latest, 600s, Kind::Expired}, {Latest, 600s, Kind::NoOffer}, {Latest, 1s, Kind::NoOffer}}},
        {"four wrong, then the right one pairs", then(then({{Offer}}, four_wrong), {{Latest, 5s}})},
        {"the fifth wrong one drops the offer",
         then(then({{Offer}}, four_wrong), {{Wrong, 5s, Kind::WrongSecret}, {Latest, 6s, Kind::NoOffer}})},
        {"a used secret is not good again", {{Offer}, {Latest, 1s}, {Latest, 2s, Kind::NoOffer}}},
        {"two offers in a row: only the last works",
         {{Offer}, {Offer}, {Previous, 1s, Kind::WrongSecret}, {Latest, 2s}}},
        {"a new offer starts counting wrong secrets again",
         then(then(then({{Offer}}, four_wrong), {{Offer}}), then(four_wrong, {{Latest, 5s}}))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once per test, not per case, so the offer and the phones are cleared before
        // each case.
        registry.offer.reset();
        registry.phones.clear();
        // A Latest or Previous step before any offer presents this placeholder text.
        std::string latest = "nothing offered yet";
        std::string previous = latest;
        std::size_t paired = 0;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const Step& step = c.steps[i];
            if (step.op == Offer) {
                // The newest secret moves to previous, so Previous always names the secret the
                // latest offer replaced.
                previous = std::exchange(latest, new_offer(registry, t0));
                continue;
            }
            const std::string secret = step.op == Latest ? latest : step.op == Previous ? previous : "AAAAAAAAAAAAAAAAAAAAAA";
            // Each step gets its own id, so every successful pairing adds a phone and the final
            // count equals the number of successes.
            const std::string id = "phone-" + std::to_string(i);
            auto token = confirm_pairing(registry, secret, id, "手机", t0 + step.at);
            if (step.refused) {
                ASSERT_FALSE(token.has_value());
                // Refusals are compared by kind, with an empty detail.
                EXPECT_EQ(token.error(), (PairError{*step.refused, {}}));
            } else {
                ASSERT_TRUE(token.has_value()) << token.error().text();
                // A successful pairing uses up the offer, and the new token must verify as this
                // step's phone.
                EXPECT_FALSE(registry.offer.has_value());
                EXPECT_EQ(verify_token(registry, *token), id);
                ++paired;
            }
        }
        EXPECT_EQ(registry.phones.size(), paired);
    }
}

TEST_F(RegistryTest, NewOfferMakesASecretOfTwentyTwoBase64urlCharacters) {
    const auto before = registry.phones;
    const std::string secret = new_offer(registry, t0);
    // 22 characters with no "=" padding: exactly the unpadded base64url length of 16 bytes.
    EXPECT_TRUE(std::regex_match(secret, std::regex("[A-Za-z0-9_-]{22}"))) << secret;
    ASSERT_TRUE(registry.offer.has_value());
    EXPECT_EQ(registry.offer->expires_at, t0 + 600s);
    // Only the secret's digest is kept, starting with zero failed attempts, and the offer lives in
    // memory only, as the unchanged file shows.
    EXPECT_EQ(registry.offer->secret_sha256, sha256(secret));
    EXPECT_EQ(registry.offer->failed_attempts, 0u);
    EXPECT_EQ(phones_on_disk(), before);
}

TEST_F(RegistryTest, PairingRecordsThePhoneWithTheTokenDigestOnly) {
    const auto before = std::chrono::system_clock::now();
    const std::string token = pair("iphone-1", "小明的 iPhone");
    const auto after = std::chrono::system_clock::now();
    // 43 unpadded base64url characters, the length for 32 bytes.
    EXPECT_TRUE(std::regex_match(token, std::regex("[A-Za-z0-9_-]{43}"))) << token;

    ASSERT_EQ(registry.phones.size(), 1u);
    const Phone& phone = registry.phones[0];
    EXPECT_EQ(phone.id, "iphone-1");
    EXPECT_EQ(phone.name, "小明的 iPhone");
    EXPECT_EQ(phone.token_sha256, sha256_hex(token));
    const auto seconds = [](auto at) {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count());
    };
    // paired_at is wall-clock Unix seconds, bracketed by the system-clock readings taken before
    // and after pairing.
    EXPECT_GE(phone.paired_at, seconds(before));
    EXPECT_LE(phone.paired_at, seconds(after));
    EXPECT_EQ(phones_on_disk(), registry.phones);
    // The file holds the token's digest, never the token itself.
    EXPECT_EQ(read_text(file).find(token), std::string::npos);
}

TEST_F(RegistryTest, PairingAgainReplacesTheRecordAndMovesItLast) {
    const std::string old_token = pair("a", "旧名字");
    const std::string b_token = pair("b");
    // Pairing an id already present removes its old record and appends the new one, so "a" moves
    // after "b" and its old token stops verifying.
    const std::string new_token = pair("a", "新名字");

    ASSERT_EQ(registry.phones.size(), 2u);
    EXPECT_EQ(registry.phones[0].id, "b");
    EXPECT_EQ(registry.phones[1].id, "a");
    EXPECT_EQ(registry.phones[1].name, "新名字");
    EXPECT_EQ(verify_token(registry, old_token), std::nullopt);
    EXPECT_EQ(verify_token(registry, new_token), "a");
    EXPECT_EQ(verify_token(registry, b_token), "b");
    EXPECT_EQ(phones_on_disk(), registry.phones);
}

TEST_F(RegistryTest, SaveFailureLeavesEverythingAsItWasAndUsesUpTheSecret) {
    pair("a");
    const auto phones_before = registry.phones;
    const std::string file_before = read_text(file);

    const std::string secret = new_offer(registry, t0);
    fs::create_directory(temp);
    // The directory at the temporary name makes the save fail after the secret was checked.
    auto refused = confirm_pairing(registry, secret, "b", "手机", t0 + 1s);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, Kind::Save);
    // The Save refusal carries the system's "is a directory" text, while the phones in memory and
    // on disk stay as they were.
    EXPECT_EQ(refused.error().text(), "电脑存不下配对结果：" + system_text(std::errc::is_a_directory));
    EXPECT_EQ(registry.phones, phones_before);
    EXPECT_EQ(read_text(file), file_before);

    fs::remove(temp);
    // Even once saving works again, the same secret gets NoOffer, so a failed save still uses up
    // the offer.
    EXPECT_EQ(confirm_pairing(registry, secret, "b", "手机", t0 + 2s), std::unexpected(PairError::no_offer()));
    EXPECT_EQ(registry.phones, phones_before);
}

TEST_F(RegistryTest, RemovePhone) {
    const std::string a_token = pair("a");
    const std::string b_token = pair("b");
    const std::string file_before = read_text(file);

    // Any write would fail on the temporary name, so a false without an error shows that
    // nothing was written.
    fs::create_directory(temp);
    // No phone "c", and ids are case-sensitive, so "A" does not match "a".
    EXPECT_EQ(remove_phone(registry, "c"), false);
    EXPECT_EQ(remove_phone(registry, "A"), false);
    EXPECT_EQ(read_text(file), file_before);

    // A failed write keeps the phone paired.
    auto failed = remove_phone(registry, "a");
    // A failed write returns the system text alone, and the phone stays paired in memory as well
    // as on disk.
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), system_text(std::errc::is_a_directory));
    EXPECT_EQ(verify_token(registry, a_token), "a");
    EXPECT_EQ(read_text(file), file_before);

    fs::remove(temp);
    EXPECT_EQ(remove_phone(registry, "a"), true);
    EXPECT_EQ(verify_token(registry, a_token), std::nullopt);
    EXPECT_EQ(verify_token(registry, b_token), "b");
    ASSERT_EQ(phones_on_disk().size(), 1u);
    EXPECT_EQ(phones_on_disk()[0].id, "b");
}

TEST_F(RegistryTest, RemovePhoneTakesEveryRecordWithThatId) {
    // A hand-made file with id "a" twice, around a "b".
    put(file, R"({"pc_id":"x","phones":[)"
              R"({"id":"a","name":"1","token_sha256":"00","paired_at":1},)"
              R"({"id":"b","name":"2","token_sha256":"11","paired_at":2},)"
              R"({"id":"a","name":"3","token_sha256":"22","paired_at":3}]})");
    auto loaded = load_registry(file);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    // Removal takes every record with the id, not just the first.
    EXPECT_EQ(remove_phone(*loaded, "a"), true);
    ASSERT_EQ(loaded->phones.size(), 1u);
    EXPECT_EQ(loaded->phones[0].id, "b");
    EXPECT_EQ(phones_on_disk(), loaded->phones);
}

TEST_F(RegistryTest, VerifyTokenComparesLowercaseTextAndTheLastMatchWins) {
    const std::string upper_token = "hand-edited";
    // The same digest written in upper-case hex.
    std::string upper = sha256_hex(upper_token);
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    const std::string twice = sha256_hex("shared");
    put(file, R"({"pc_id":"x","phones":[)"
              R"({"id":"upper","name":"","token_sha256":")" + upper + R"(","paired_at":0},)"
              R"({"id":"first","name":"","token_sha256":")" + twice + R"(","paired_at":0},)"
              R"({"id":"short","name":"","token_sha256":"","paired_at":0},)"
              R"({"id":"second","name":"","token_sha256":")" + twice + R"(","paired_at":0},)"
              R"({"id":"other","name":"","token_sha256":")" + sha256_hex("other") + R"(","paired_at":0}]})");
    auto loaded = load_registry(file);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();

    struct Case {
        std::string token;
        std::optional<std::string> phone;
    };
    // The upper-case digest never matches, since the comparison is on the lower-case text.
    // "shared" sits on both "first" and "second", and the later record wins. The empty digest on
    // "short" does not match an empty token, and presenting a stored digest as a token fails.
    const Case cases[] = {
        {upper_token, std::nullopt},
        {"shared", "second"},
        {"other", "other"},
        {"", std::nullopt},
        {"not a token at all ✗", std::nullopt},
        {twice, std::nullopt},  // the digest itself is not the token
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.token);
        EXPECT_EQ(verify_token(*loaded, c.token), c.phone);
    }
}

TEST(LoadRegistry, MissingFileMakesFolderAndFile) {
    // With umask 022, a file or folder made with default modes would be 0644 or 0755, so the 0600
    // and 0700 checks show that load_registry sets them itself.
    const mode_t saved_umask = ::umask(022);
    TempDir dir;
    const fs::path file = dir / "edge" / "phones.json";
    auto made = load_registry(file);
    ::umask(saved_umask);
    ASSERT_TRUE(made.has_value()) << made.error();

    EXPECT_EQ(made->path, file);
    // A new pc_id is 12 lower-case hex digits.
    EXPECT_TRUE(std::regex_match(made->pc_id, std::regex("[0-9a-f]{12}"))) << made->pc_id;
    EXPECT_TRUE(made->phones.empty());
    EXPECT_FALSE(made->offer.has_value());
    // Two-space indentation, an empty phones array, and no trailing newline.
    EXPECT_EQ(read_text(file), "{\n  \"pc_id\": \"" + made->pc_id + "\",\n  \"phones\": []\n}");
    EXPECT_FALSE(fs::exists(dir / "edge" / "phones.json.tmp"));
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(dir / "edge"), 0700u);

    // The next start keeps the id it made.
    auto again = load_registry(file);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(again->pc_id, made->pc_id);
    // A registry made at another path gets a different id.
    EXPECT_NE(load_registry(dir / "other" / "phones.json")->pc_id, made->pc_id);
}

TEST(LoadRegistry, NewRegistryThatCannotBeSavedAnswersTheWriteErrorAlone) {
    TempDir dir;
    fs::create_directory(dir / "phones.json.tmp");
    auto made = load_registry(dir / "phones.json");
    ASSERT_FALSE(made.has_value());
    // When the new registry cannot be saved, the error is the bare system text without the reading
    // prefix, and no phones.json is left.
    EXPECT_EQ(made.error(), system_text(std::errc::is_a_directory));
    EXPECT_FALSE(fs::exists(dir / "phones.json"));
}

TEST(LoadRegistry, StrictReading) {
    TempDir dir;
    const fs::path file = dir / "phones.json";
    // Every reading error starts with this prefix, which includes the file's path.
    const std::string prefix = "配对文件读不懂（" + file.string() + "）：";
    const std::string phone_head = R"({"pc_id":"pc","phones":[{"id":"a","name":"n","token_sha256":"t")";
    struct Case {
        const char* name;
        std::string content;
        const char* message;  // part of the reader's message
    };
    const Case cases[] = {
        {"no phones", R"({"pc_id":"pc"})", "missing field `phones`"},
        {"phone without paired_at", phone_head + "}]}", "missing field `paired_at`"},
        {"negative paired_at", phone_head + R"(,"paired_at":-1}]})", "invalid value: integer `-1`, expected u64"},
        {"fractional paired_at", phone_head + R"(,"paired_at":1.5}]})", "invalid type: floating point `1.5`, expected u64"},
        {"pc_id twice", R"({"pc_id":"a","pc_id":"b","phones":[]})", "duplicate field `pc_id`"},
        {"empty file", "", "unexpected end of input"},
        {"not JSON", "phones", "invalid literal"},
        {"a NUL byte and more after the object", std::string(R"({"pc_id":"pc","phones":[]})") + '\0' + "garbage {",
         "invalid literal; expected end of input at line 1 column 27"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put(file, c.content);
        auto loaded = load_registry(file);
        ASSERT_FALSE(loaded.has_value());
        EXPECT_TRUE(loaded.error().starts_with(prefix)) << loaded.error();
        EXPECT_NE(loaded.error().find(c.message), std::string::npos) << loaded.error();
        // Each message also gives the position of the failure.
        EXPECT_NE(loaded.error().find(" at line "), std::string::npos) << loaded.error();
        // A file that cannot be read is never rewritten.
        EXPECT_EQ(read_text(file), c.content);
    }
}

TEST(LoadRegistry, UnknownKeysAreReadPastAndDroppedAtTheNextSave) {
    TempDir dir;
    const fs::path file = dir / "phones.json";
    // Unknown keys appear at both levels, and the pc_id is neither hex nor 12 characters long.
    put(file, R"({"note":"mine","pc_id":"not-hex-and-long","phones":[)"
              R"({"id":"a","name":"n","token_sha256":"T","paired_at":18446744073709551615,"color":"red"}]})");
    auto loaded = load_registry(file);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(loaded->pc_id, "not-hex-and-long");
    // 18446744073709551615 is 2^64 − 1, the largest u64, and it reads back exactly.
    const std::vector<Phone> expected{{"a", "n", "T", 18446744073709551615u}};
    EXPECT_EQ(loaded->phones, expected);

    // save_registry writes the phones it is given under the registry's path and pc_id. Unknown
    // keys are not kept.
    ASSERT_TRUE(save_registry(*loaded, loaded->phones).has_value());
    const std::string text = read_text(file);
    EXPECT_EQ(text.find("note"), std::string::npos) << text;
    EXPECT_EQ(text.find("color"), std::string::npos) << text;
    EXPECT_EQ(json::read_record<Stored>(text), (Stored{"not-hex-and-long", expected}));
}

TEST(LoadRegistry, ArrayFormReadsAsTheRecord) {
    TempDir dir;
    // The array form gives the fields by position: pc_id, then phones, each as id, name, digest,
    // paired_at.
    put(dir / "phones.json", R"(["pc", [["a", "n", "t", 7]]])");
    auto loaded = load_registry(dir / "phones.json");
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(loaded->pc_id, "pc");
    EXPECT_EQ(loaded->phones, (std::vector<Phone>{{"a", "n", "t", 7}}));
}

TEST(LoadRegistry, UnreadableFile) {
    TempDir dir;
    struct Case {
        const char* name;
        fs::path file;
        std::errc error;
    };
    // A directory where the file should be, and a file where its folder should be.
    fs::create_directory(dir / "phones.json");
    put(dir / "edge", "a file where the folder should be");
    const Case cases[] = {
        {"a folder named phones.json", dir / "phones.json", std::errc::is_a_directory},
        {"a file where the folder should be", dir / "edge" / "phones.json", std::errc::not_a_directory},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto loaded = load_registry(c.file);
        ASSERT_FALSE(loaded.has_value());
        // Read failures use a prefix distinct from the one for content that cannot be parsed,
        // followed by the system text.
        EXPECT_EQ(loaded.error(), "配对文件读不了（" + c.file.string() + "）：" + system_text(c.error));
    }
    // A failed load creates and replaces nothing.
    EXPECT_TRUE(fs::is_directory(dir / "phones.json"));
    EXPECT_EQ(read_text(dir / "edge"), "a file where the folder should be");
}

TEST(SaveRegistry, ExactFileTextAndTheRegistryIsNotChanged) {
    TempDir dir;
    const PhoneRegistry registry{dir / "phones.json", "0123456789ab", {}, std::nullopt};
    const std::vector<Phone> phones{{"iphone-1", "小明的 iPhone", sha256_hex("t"), 1700000000}};
    ASSERT_TRUE(save_registry(registry, phones).has_value());
    // Key order, indentation and the absence of a trailing newline are all fixed.
    EXPECT_EQ(read_text(registry.path),
              "{\n"
              "  \"pc_id\": \"0123456789ab\",\n"
              "  \"phones\": [\n"
              "    {\n"
              "      \"id\": \"iphone-1\",\n"
              "      \"name\": \"小明的 iPhone\",\n"
              "      \"token_sha256\": \"" + sha256_hex("t") + "\",\n"
              "      \"paired_at\": 1700000000\n"
              "    }\n"
              "  ]\n"
              "}");
    EXPECT_EQ(mode_of(registry.path), 0600u);
    // The registry is const, and its own phone list stays empty. Only the list passed in is
    // written.
    EXPECT_TRUE(registry.phones.empty());
}

TEST(WriteJsonAtomic, ReplacesTheFileWholeThroughTheJsonTmpSibling) {
    TempDir dir;
    struct Case {
        const char* target;
        const char* temp;
    };
    // The temporary name is the target with its last extension, if any, replaced by ".json.tmp":
    // "settings.conf" gives "settings.json.tmp" and "plain" gives "plain.json.tmp".
    for (const Case c : {Case{"phones.json", "phones.json.tmp"}, Case{"settings.conf", "settings.json.tmp"},
                         Case{"plain", "plain.json.tmp"}}) {
        SCOPED_TRACE(c.target);
        // The parent folders do not exist yet, so the first write must create them.
        const fs::path target = dir / "deeper" / "still" / c.target;
        ASSERT_TRUE(write_json_atomic(target, Stored{"old", {}}).has_value());
        // A leftover directory at the temporary name shows which name is used: the write
        // must fail there and leave the old content whole.
        fs::create_directory(dir / "deeper" / "still" / c.temp);
        auto failed = write_json_atomic(target, Stored{"new", {}});
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error(), system_text(std::errc::is_a_directory));
        EXPECT_EQ(json::read_record<Stored>(read_text(target))->pc_id, "old");
        fs::remove(dir / "deeper" / "still" / c.temp);
        ASSERT_TRUE(write_json_atomic(target, Stored{"new", {}}).has_value());
        EXPECT_EQ(json::read_record<Stored>(read_text(target))->pc_id, "new");
        EXPECT_EQ(mode_of(target), 0600u);
        // A successful write leaves no temporary file behind.
        EXPECT_FALSE(fs::exists(dir / "deeper" / "still" / c.temp));
    }
}

TEST(PairRequestRecord, KeysAndStrictness) {
    const PairRequest expected{"s", "p", "名字"};
    // Keys may come in any order, and extra keys are ignored.
    EXPECT_EQ(json::read_record<PairRequest>(R"({"phone_name":"名字","secret":"s","extra":1,"phone_id":"p"})"),
              expected);
    // The array form gives secret, phone_id and phone_name by position.
    EXPECT_EQ(json::read_record<PairRequest>(R"(["s","p","名字"])"), expected);
    const auto missing = json::read_record<PairRequest>(R"({"secret":"s","phone_id":"p"})");
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().find("missing field `phone_name`"), std::string::npos) << missing.error();
    // Writing uses the fixed key order secret, phone_id, phone_name.
    EXPECT_EQ(json::write_compact(expected), R"({"secret":"s","phone_id":"p","phone_name":"名字"})");
}

// The random source failing ends the operation by a throw, with nothing returned or written.
TEST(Registry, FailingRandomSourceIsAFatalFault) {
    TempDir dir;
    const fs::path file = dir / "edge" / "phones.json";
    auto loaded = load_registry(file);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    PhoneRegistry registry = std::move(*loaded);
    const auto t0 = Clock::now();
    // A real offer made beforehand, so the confirm below could only fail because of the random
    // source.
    const std::string secret = new_offer(registry, t0);
    const std::string file_before = read_text(file);

    const auto outcome = testing::in_child([&]() -> std::string {
        // If the filter cannot be installed, the returned text makes the comparison below fail
        // with that reason.
        if (!testing::deny_getrandom(EIO)) {
            return "seccomp filter refused";
        }
        std::string seen;
        // Records for each operation whether it returned or threw FatalFault and with what text.
        // Any other exception is not caught here.
        const auto attempt = [&](const char* what, auto&& run) {
            try {
                run();
                seen += std::string(what) + " returned;";
            } catch (const FatalFault& fault) {
                seen += std::string(what) + ": " + fault.what() + ";";
            }
        };
        attempt("load", [&] { (void)load_registry(dir / "fresh" / "phones.json"); });
        attempt("offer", [&] { (void)new_offer(registry, t0); });
        attempt("confirm", [&] { (void)confirm_pairing(registry, secret, "a", "n", t0); });
        seen += registry.phones.empty() ? "no phone;" : "phone added;";
        return seen;
    });
    ASSERT_TRUE(outcome.has_value());
    // All three operations throw the same FatalFault text, and no phone is added.
    EXPECT_EQ(*outcome, "load: 系统随机数不可用;offer: 系统随机数不可用;confirm: 系统随机数不可用;no phone;");
    // The files are shared with the child, so the parent can check that the failed load made no
    // folder and the confirm left phones.json unchanged.
    EXPECT_FALSE(fs::exists(dir / "fresh"));
    EXPECT_EQ(read_text(file), file_before);
}

}  // namespace
}  // namespace mirelo::edge
