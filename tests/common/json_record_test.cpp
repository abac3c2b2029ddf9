#include "common/json_record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace mirelo::json {
namespace {

// Shaped like the pairing file: a phone's keys are deliberately not in alphabetical order, so
// a writer that sorted them would show.
struct Phone {
    std::string id;
    std::string name;
    std::string token_sha256;
    std::uint64_t paired_at = 0;

    static constexpr auto json_record =
        record("Phone", field("id", &Phone::id), field("name", &Phone::name),
               field("token_sha256", &Phone::token_sha256), field("paired_at", &Phone::paired_at));
    bool operator==(const Phone&) const = default;
};

struct Stored {
    std::string pc_id;
    std::vector<Phone> phones;

    static constexpr auto json_record =
        record("Stored", field("pc_id", &Stored::pc_id), field("phones", &Stored::phones));
    bool operator==(const Stored&) const = default;
};

// One field of a chosen type, for the value rules.
template <class V>
struct One {
    V v{};
    static constexpr auto json_record = record("One", field("v", &One::v));
};

// What a read gives, as one comparable text: the error, or "ok " and the value written back.
template <class T>
std::string outcome(std::string_view text) {
    const Result<T> read = read_record<T>(text);
    return read ? "ok " + write_compact(*read) : read.error();
}

struct Case {
    std::string (*read)(std::string_view);
    std::string_view document;
    std::string_view expected;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.document;
}

class RecordDocuments : public testing::TestWithParam<Case> {};

TEST_P(RecordDocuments, ReadAsExpected) {
    const Case& c = GetParam();
    EXPECT_EQ(c.read(c.document), c.expected);
}

constexpr auto stored = &outcome<Stored>;

INSTANTIATE_TEST_SUITE_P(
    Stored, RecordDocuments,
    testing::Values(
        Case{stored, R"({"pc_id":"a","phones":[{"id":"p","name":"n","token_sha256":"t","paired_at":5}]})",
             R"(ok {"pc_id":"a","phones":[{"id":"p","name":"n","token_sha256":"t","paired_at":5}]})"},
        // Every required key, each missing once; reported at the closing brace of its object.
        Case{stored, R"({"phones":[]})", "missing field `pc_id` at line 1 column 13"},
        Case{stored, R"({"pc_id":"a"})", "missing field `phones` at line 1 column 13"},
        Case{stored, R"({"pc_id":"a","phones":[{"name":"n","token_sha256":"t","paired_at":5}]})",
             "missing field `id` at line 1 column 68"},
        Case{stored, R"({"pc_id":"a","phones":[{"id":"p","token_sha256":"t","paired_at":5}]})",
             "missing field `name` at line 1 column 66"},
        Case{stored, R"({"pc_id":"a","phones":[{"id":"p","name":"n","paired_at":5}]})",
             "missing field `token_sha256` at line 1 column 58"},
        Case{stored, R"({"pc_id":"a","phones":[{"id":"p","name":"n","token_sha256":"t"}]})",
             "missing field `paired_at` at line 1 column 63"},
        // A repeated key, at the top and inside a phone; reported at the repeated key.
        Case{stored, R"({"pc_id":"a","pc_id":"b","phones":[]})", "duplicate field `pc_id` at line 1 column 20"},
        Case{stored, R"({"pc_id":"a","phones":[{"id":"p1","name":"n","id":"p2","token_sha256":"t","paired_at":5}]})",
             "duplicate field `id` at line 1 column 49"},
        // Unknown keys are skipped whatever they hold, even repeated, but must still be JSON.
        Case{stored, R"({"x":{"deep":[1,null]},"pc_id":"a","x":2,"phones":[],"y":"z"})",
             R"(ok {"pc_id":"a","phones":[]})"},
        Case{stored, R"({"pc_id":"a","x":tru,"phones":[]})",
             "syntax error while parsing value - invalid literal at line 1 column 21"},
        // The u64 "paired_at".
        Case{stored, R"({"pc_id":"a","phones":[{"id":"p","name":"n","token_sha256":"t","paired_at":-1}]})",
             "invalid value: integer `-1`, expected u64 at line 1 column 77"},
        Case{stored, R"({"pc_id":"a","phones":[{"id":"p","name":"n","token_sha256":"t","paired_at":1.5}]})",
             "invalid type: floating point `1.5`, expected u64 at line 1 column 78"},
        Case{stored, R"({"pc_id":"a","phones":[{"id":"p","name":"n","token_sha256":"t","paired_at":1.0}]})",
             "invalid type: floating point `1.0`, expected u64 at line 1 column 78"},
        Case{stored, R"({"pc_id":"a","phones":[{"id":"p","name":"n","token_sha256":"t","paired_at":"5"}]})",
             R"(invalid type: string "5", expected u64 at line 1 column 78)"},
        Case{
            stored,
            R"({"pc_id":"a","phones":[{"id":"p","name":"n","token_sha256":"t","paired_at":18446744073709551615}]})",
            R"(ok {"pc_id":"a","phones":[{"id":"p","name":"n","token_sha256":"t","paired_at":18446744073709551615}]})"},
        Case{stored,
             R"({"pc_id":"a","phones":[{"id":"p","name":"n","token_sha256":"t","paired_at":18446744073709551616}]})",
             "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 95"},
        // Other wrong types, including the top level.
        Case{stored, R"({"pc_id":5,"phones":[]})", "invalid type: integer `5`, expected a string at line 1 column 10"},
        Case{stored, R"({"pc_id":"岚栖","phones":{}})", "invalid type: map, expected a sequence at line 1 column 29"},
        Case{stored, R"("x")", R"(invalid type: string "x", expected struct Stored at line 1 column 3)"},
        Case{stored, "5", "invalid type: integer `5`, expected struct Stored at line 1 column 1"},
        Case{stored, "null", "invalid type: null, expected struct Stored at line 1 column 4"},
        // The array form, also for the phones inside it.
        Case{stored, R"(["a",[]])", R"(ok {"pc_id":"a","phones":[]})"},
        Case{stored, R"(["a",[["p1","n","t",5]]])",
             R"(ok {"pc_id":"a","phones":[{"id":"p1","name":"n","token_sha256":"t","paired_at":5}]})"},
        Case{
            stored, R"(["a",[{"id":"p1","name":"n","token_sha256":"t","paired_at":5},["p2","m","u",6]]])",
            R"(ok {"pc_id":"a","phones":[{"id":"p1","name":"n","token_sha256":"t","paired_at":5},{"id":"p2","name":"m","token_sha256":"u","paired_at":6}]})"},
        Case{stored, R"(["a"])", "invalid length 1, expected struct Stored with 2 elements at line 1 column 5"},
        Case{stored, R"(["a",[],1])", "invalid length 3, expected struct Stored with 2 elements at line 1 column 9"},
        Case{stored, R"(["a",[["p1","n","t"]]])",
             "invalid length 3, expected struct Phone with 4 elements at line 1 column 20"},
        Case{stored, R"(["a",[["p1","n","t",5,6]]])",
             "invalid length 5, expected struct Phone with 4 elements at line 1 column 23"},
        Case{stored, R"([5,[]])", "invalid type: integer `5`, expected a string at line 1 column 2"},
        // Lines count "\n"; columns count bytes within the line.
        Case{stored,
             "{\n  \"pc_id\": \"a\",\n  \"phones\": [\n    {\"id\": \"p\", \"name\": \"n\", \"token_sha256\": \"t\", "
             "\"paired_at\": 1.5}\n  ]\n}",
             "invalid type: floating point `1.5`, expected u64 at line 4 column 66"},
        Case{stored,
             "{\n  \"pc_id\": \"a\",\n  \"phones\": [\n    {\"id\": \"p\", \"name\": \"n\", \"paired_at\": 1}\n  ]\n}",
             "missing field `token_sha256` at line 4 column 44"},
        // Not JSON: the parser's cause, our position.
        Case{stored, "",
             "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 "
             "column 0"},
        Case{stored, "  \n ",
             "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 2 "
             "column 1"},
        Case{stored, R"({"pc_id":"a","phones":[]} x)",
             "syntax error while parsing value - invalid literal; expected end of input at line 1 column 27"},
        Case{stored, R"({"pc_id":"a","phones":[]}{})",
             "syntax error while parsing value - unexpected '{'; expected end of input at line 1 column 26"},
        Case{stored, R"({"pc_id":"a","phones":[)",
             "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 "
             "column 23"},
        Case{stored, R"({"pc_id":"a)",
             "syntax error while parsing value - invalid string: missing closing quote at line 1 column 11"},
        Case{stored, R"({"pc_id":"a",})",
             "syntax error while parsing object key - unexpected '}'; expected string literal at line 1 column 14"},
        Case{stored, "{\"pc_id\":\"a\xff\",\"phones\":[]}",
             "syntax error while parsing value - invalid string: ill-formed UTF-8 byte at line 1 column 12"},
        Case{stored, R"({"pc_id":"a","phones":[]} // note)",
             "syntax error while parsing value - invalid literal; expected end of input at line 1 column 27"}));

INSTANTIATE_TEST_SUITE_P(
    Values, RecordDocuments,
    testing::Values(
        Case{&outcome<One<std::uint16_t>>, R"({"v":65535})", R"(ok {"v":65535})"},
        Case{&outcome<One<std::uint16_t>>, R"({"v":70000})",
             "invalid value: integer `70000`, expected u16 at line 1 column 10"},
        Case{&outcome<One<std::uint32_t>>, R"({"v":4294967296})",
             "invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
        Case{&outcome<One<std::uint64_t>>, R"({"v":-0})", R"(ok {"v":0})"},
        Case{&outcome<One<std::uint64_t>>, R"({"v":1e2})",
             "invalid type: floating point `1e2`, expected u64 at line 1 column 8"},
        Case{&outcome<One<std::int64_t>>, R"({"v":-9223372036854775808})", R"(ok {"v":-9223372036854775808})"},
        Case{&outcome<One<std::int64_t>>, R"({"v":9223372036854775807})", R"(ok {"v":9223372036854775807})"},
        Case{&outcome<One<std::int64_t>>, R"({"v":9223372036854775808})",
             "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 24"},
        Case{&outcome<One<std::int64_t>>, R"({"v":-9223372036854775809})",
             "invalid value: integer `-9223372036854775809`, expected i64 at line 1 column 25"},
        Case{&outcome<One<std::int64_t>>, R"({"v":-1.5e3})",
             "invalid type: floating point `-1.5e3`, expected i64 at line 1 column 11"},
        Case{&outcome<One<double>>, R"({"v":-2})", R"(ok {"v":-2.0})"},
        Case{&outcome<One<double>>, R"({"v":0.25})", R"(ok {"v":0.25})"},
        Case{&outcome<One<double>>, R"({"v":true})", "invalid type: boolean `true`, expected f64 at line 1 column 9"},
        Case{&outcome<One<double>>, R"({"v":1e400})", "number overflow parsing '1e400' at line 1 column 10"},
        Case{&outcome<One<bool>>, R"({"v":false})", R"(ok {"v":false})"},
        Case{&outcome<One<bool>>, R"({"v":"x"})", R"(invalid type: string "x", expected a boolean at line 1 column 8)"},
        Case{&outcome<One<bool>>, R"({"v":"a\"b\n"})",
             R"(invalid type: string "a\"b\n", expected a boolean at line 1 column 13)"},
        Case{&outcome<One<bool>>, R"({"v":0})", "invalid type: integer `0`, expected a boolean at line 1 column 6"},
        Case{&outcome<One<std::string>>, R"({"v":"\u5c9a\n"})", "ok {\"v\":\"岚\\n\"}"},
        Case{&outcome<One<std::string>>, R"({"v":null})", "invalid type: null, expected a string at line 1 column 9"},
        Case{&outcome<One<std::string>>, R"({"v":[1]})",
             "invalid type: sequence, expected a string at line 1 column 8"},
        Case{&outcome<One<std::string>>, R"({"\u0076":"escaped key"})", R"(ok {"v":"escaped key"})"},
        Case{&outcome<One<std::optional<std::string>>>, R"({"v":null})", R"(ok {"v":null})"},
        Case{&outcome<One<std::optional<std::string>>>, R"({})", R"(ok {"v":null})"},
        Case{&outcome<One<std::optional<std::string>>>, R"({"v":"x"})", R"(ok {"v":"x"})"},
        Case{&outcome<One<std::optional<std::string>>>, R"({"v":5})",
             "invalid type: integer `5`, expected a string at line 1 column 6"},
        Case{&outcome<One<std::optional<std::string>>>, R"([])",
             "invalid length 0, expected struct One with 1 element at line 1 column 2"},
        Case{&outcome<One<std::vector<std::uint32_t>>>, R"({"v":[1,2]})", R"(ok {"v":[1,2]})"},
        Case{&outcome<One<std::vector<std::uint32_t>>>, R"({"v":[1,-2]})",
             "invalid value: integer `-2`, expected u32 at line 1 column 10"},
        Case{&outcome<One<std::vector<std::uint32_t>>>, R"({"v":{}})",
             "invalid type: map, expected a sequence at line 1 column 7"},
        Case{&outcome<One<std::vector<bool>>>, R"({"v":[true,false]})", R"(ok {"v":[true,false]})"},
        // Any value kept as it is; a free-form object may repeat a key, the last one counts.
        Case{&outcome<One<nlohmann::json>>, R"({"v":{"b":[1,{"c":null}],"a":-1.5,"b":"again"}})",
             R"(ok {"v":{"a":-1.5,"b":"again"}})"},
        Case{&outcome<One<nlohmann::json>>, R"({"v":"x"})", R"(ok {"v":"x"})"},
        Case{&outcome<One<nlohmann::json>>, R"({})", "missing field `v` at line 1 column 2"}));

TEST(JsonRecord, RecursionIsBounded) {
    // The record's own object is the first level; the 128th bracket is one level too many.
    const std::string document = R"({"v":)" + std::string(200, '[') + std::string(200, ']') + "}";
    EXPECT_EQ(outcome<One<nlohmann::json>>(document), "recursion limit exceeded at line 1 column 133");

    const std::string allowed = R"({"v":)" + std::string(127, '[') + std::string(127, ']') + "}";
    EXPECT_TRUE(read_record<One<nlohmann::json>>(allowed).has_value());
}

TEST(JsonRecord, SyntaxAndDataErrorsAreTold) {
    EXPECT_EQ(read_record_detailed<Stored>("").error().kind, ErrorKind::syntax);
    EXPECT_EQ(read_record_detailed<Stored>(R"({"pc_id":"a","phones":[]},)").error().kind, ErrorKind::syntax);
    EXPECT_EQ(read_record_detailed<Stored>(R"({"pc_id":"a"})").error().kind, ErrorKind::data);
    EXPECT_EQ(read_record_detailed<Stored>(R"({"pc_id":5,"phones":[]})").error().kind, ErrorKind::data);
}

TEST(JsonRecord, FromParsedValueHasNoPosition) {
    const auto phone = nlohmann::json::parse(R"({"paired_at":7,"token_sha256":"t","name":"小米","id":"p","x":1})");
    EXPECT_EQ(from_json<Phone>(phone), (Phone{"p", "小米", "t", 7}));
    EXPECT_EQ(from_json<Stored>(nlohmann::json::parse(R"({"pc_id":"a","phones":[["p","n","t",1.5]]})")).error(),
              "invalid type: floating point `1.5`, expected u64");
    EXPECT_EQ(from_json<Stored>(nlohmann::json::parse(R"({"pc_id":"a","phones":[["p","n","t",1.0]]})")).error(),
              "invalid type: floating point `1.0`, expected u64");
    EXPECT_EQ(from_json<Stored>(nlohmann::json::parse(R"({"pc_id":"a"})")).error(), "missing field `phones`");
    EXPECT_EQ(from_json<Stored>(nlohmann::json::array()).error(),
              "invalid length 0, expected struct Stored with 2 elements");

    // Single values, as a page command reads one argument.
    EXPECT_EQ(from_json<std::string>(nlohmann::json("x")), "x");
    EXPECT_EQ(from_json<std::string>(nlohmann::json(5)).error(), "invalid type: integer `5`, expected a string");
    EXPECT_EQ(from_json<std::uint16_t>(nlohmann::json(-3)).error(), "invalid value: integer `-3`, expected u16");
    EXPECT_EQ(from_json<std::optional<bool>>(nlohmann::json(nullptr)).value(), std::nullopt);
}

TEST(JsonRecord, InvalidTypeDescribesTheValue) {
    EXPECT_EQ(invalid_type(nlohmann::json(5), "a string"), "invalid type: integer `5`, expected a string");
    EXPECT_EQ(invalid_type(nlohmann::json(-5), "a string"), "invalid type: integer `-5`, expected a string");
    EXPECT_EQ(invalid_type(nlohmann::json(2.0), "a string"), "invalid type: floating point `2.0`, expected a string");
    EXPECT_EQ(invalid_type(nlohmann::json(true), "a string"), "invalid type: boolean `true`, expected a string");
    EXPECT_EQ(invalid_type(nlohmann::json(nullptr), "a string"), "invalid type: null, expected a string");
    EXPECT_EQ(invalid_type(nlohmann::json("q\"\x01"), "a boolean"),
              R"(invalid type: string "q\"\u{1}", expected a boolean)");
    EXPECT_EQ(invalid_type(nlohmann::json::array(), "a string"), "invalid type: sequence, expected a string");
    EXPECT_EQ(invalid_type(nlohmann::json::object(), "a string"), "invalid type: map, expected a string");
}

TEST(JsonRecord, WritesPrettyInFieldOrder) {
    const Stored empty{"岚栖的电脑", {}};
    EXPECT_EQ(write_pretty(empty), "{\n  \"pc_id\": \"岚栖的电脑\",\n  \"phones\": []\n}");

    const Stored one{"a", {Phone{"p1", "小米 14", "t", 1700000000}}};
    const std::string pretty = write_pretty(one);
    EXPECT_EQ(pretty,
              "{\n"
              "  \"pc_id\": \"a\",\n"
              "  \"phones\": [\n"
              "    {\n"
              "      \"id\": \"p1\",\n"
              "      \"name\": \"小米 14\",\n"
              "      \"token_sha256\": \"t\",\n"
              "      \"paired_at\": 1700000000\n"
              "    }\n"
              "  ]\n"
              "}");
    EXPECT_EQ(read_record<Stored>(pretty), one);
    EXPECT_EQ(read_record<Stored>(write_pretty(empty)), empty);
}

TEST(JsonRecord, WritesCompact) {
    const Stored one{"a", {Phone{"p1", "小米", "t\"", 5}, Phone{"p2", "", "u", 0}}};
    const std::string compact = write_compact(one);
    EXPECT_EQ(compact, R"({"pc_id":"a","phones":[{"id":"p1","name":"小米","token_sha256":"t\"","paired_at":5},)"
                       R"({"id":"p2","name":"","token_sha256":"u","paired_at":0}]})");
    EXPECT_EQ(read_record<Stored>(compact), one);
    EXPECT_EQ(write_compact(One<std::optional<std::uint32_t>>{}), R"({"v":null})");
}

TEST(JsonRecord, InvalidUtf8IsReplacedNotThrown) {
    const Phone broken{"p\xff", "\xe5\xb2", "t", 1};
    EXPECT_EQ(write_compact(broken),
              "{\"id\":\"p\xEF\xBF\xBD\",\"name\":\"\xEF\xBF\xBD\",\"token_sha256\":\"t\",\"paired_at\":1}");
    EXPECT_EQ(dump_pretty(nlohmann::json{{"k", "\xc0"}}), "{\n  \"k\": \"\xEF\xBF\xBD\"\n}");
}

TEST(JsonRecord, DumpsAdHocObjectsTheSameWay) {
    const nlohmann::json object{{"b", nlohmann::json::array()}, {"a", "岚"}, {"c", {{"z", 1}, {"y", 2.5}}}};
    EXPECT_EQ(dump_compact(object), R"({"a":"岚","b":[],"c":{"y":2.5,"z":1}})");
    EXPECT_EQ(dump_pretty(object),
              "{\n  \"a\": \"岚\",\n  \"b\": [],\n  \"c\": {\n    \"y\": 2.5,\n    \"z\": 1\n  }\n}");
}

}  // namespace
}  // namespace mirelo::json
