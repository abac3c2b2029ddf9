/*
 * Tests a JSON record layer that maps structs to JSON through a static json_record table of named
 * member fields. Records are read with read_record, read_record_detailed, read_record_streaming or
 * from_json, and written with write_compact or write_pretty. Most cases feed a document in and
 * compare one string out: either "ok " with the value written back compactly, or the exact error
 * message, which ends with the line and column where the fault was found. The test structs mirror
 * a stored pairing file and a pairing request, plus a one-field wrapper for checking value types
 * one at a time. The streaming reader is checked against the tree reader: it must give the same
 * value, or the same error kind and message, with long strings and numbers cut in values and in
 * quotes.
 */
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
    // Read as u64: negative, fractional, quoted or over-large values are refused, as the Stored
    // cases show. Zero-initialised so a default Phone compares predictably.
    std::uint64_t paired_at = 0;

    // The order of fields here, not alphabetical order, decides the order of keys when writing and
    // the order of elements in the array form, e.g. ["p1","n","t",5].
    static constexpr auto json_record =
        record("Phone", field("id", &Phone::id), field("name", &Phone::name),
               field("token_sha256", &Phone::token_sha256), field("paired_at", &Phone::paired_at));
    // Defaulted equality lets the round-trip tests compare a record read back with the one that
    // was written.
    bool operator==(const Phone&) const = default;
};

struct Stored {
    std::string pc_id;
    // Read from a JSON array whose elements may each be in object or array form, mixed in one
    // list.
    std::vector<Phone> phones;

    // The array form of Stored is [pc_id, [phones...]] with exactly two elements; one or three
    // give an invalid length error.
    static constexpr auto json_record =
        record("Stored", field("pc_id", &Stored::pc_id), field("phones", &Stored::phones));
    bool operator==(const Stored&) const = default;
};

// One field of a chosen type, for the value rules.
template <class V>
struct One {
    // Value-initialised, so One<std::optional<...>>{} starts empty and writes as {"v":null}.
    V v{};
    // The name "One" appears in messages, e.g. "expected struct One with 1 element".
    static constexpr auto json_record = record("One", field("v", &One::v));
};

// What a read gives, as one comparable text: the error, or "ok " and the value written back.
template <class T>
std::string outcome(std::string_view text) {
    // read_record returns a Result that converts to false on failure and then carries the message
    // with its position.
    const Result<T> read = read_record<T>(text);
    // Writing a successful read back with write_compact checks the reader and the writer together;
    // the "ok " prefix keeps a success from ever equalling an error text.
    return read ? "ok " + write_compact(*read) : read.error();
}

// One parameterised check: a reader, the document it gets, and the exact text expected back from
// it.
struct Case {
    // A plain function pointer lets one suite mix cases for Stored and for each One<V>, since
    // outcome<T> has the same signature for every T.
    std::string (*read)(std::string_view);
    std::string_view document;
    std::string_view expected;
};

// gtest calls this overload to show a failing parameter, so a failure names its document instead
// of dumping the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.document;
}

class RecordDocuments : public testing::TestWithParam<Case> {};

// Every Case compares a single string, so any change in wording, position or accepted value fails
// here.
TEST_P(RecordDocuments, ReadAsExpected) {
    const Case& c = GetParam();
    EXPECT_EQ(c.read(c.document), c.expected);
}

// Shorthand for the reader used throughout the Stored suite below.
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
        // A byte-order mark is refused as any stray character before the value.
        Case{stored, "\xEF\xBB\xBF{\"pc_id\":\"a\",\"phones\":[]}",
             "syntax error while parsing value - invalid literal at line 1 column 1"},
        Case{stored, "\x01{\"pc_id\":\"a\",\"phones\":[]}",
             "syntax error while parsing value - invalid literal at line 1 column 1"},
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

// Each One<V> checks one type's range and kind rules. For example, 65535 fits u16 but 70000 does
// not, and 4294967296 is one past the u32 maximum. Also, -0 reads as unsigned 0, and 1e2 is
// refused for u64 because it is written as floating point even though it is whole. A double writes
// -2 back as -2.0, an optional may be null or absent, and the array form still needs an element
// for an optional field.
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
    // The prefix {"v": is 5 bytes, so column 133 is 5 + 128: the fault is found at the 128th
    // bracket.
    EXPECT_EQ(outcome<One<nlohmann::json>>(document), "recursion limit exceeded at line 1 column 133");

    const std::string allowed = R"({"v":)" + std::string(127, '[') + std::string(127, ']') + "}";
    // With 127 brackets the deepest array is at level 128, counting the record's own object, which
    // is the most allowed.
    EXPECT_TRUE(read_record<One<nlohmann::json>>(allowed).has_value());
}

TEST(JsonRecord, SyntaxAndDataErrorsAreTold) {
    // ErrorKind separates malformed text (syntax), including a trailing comma after a whole
    // record, from well-formed JSON that does not fit the record (data), such as an absent field
    // or a wrong type.
    EXPECT_EQ(read_record_detailed<Stored>("").error().kind, ErrorKind::syntax);
    EXPECT_EQ(read_record_detailed<Stored>(R"({"pc_id":"a","phones":[]},)").error().kind, ErrorKind::syntax);
    EXPECT_EQ(read_record_detailed<Stored>(R"({"pc_id":"a"})").error().kind, ErrorKind::data);
    EXPECT_EQ(read_record_detailed<Stored>(R"({"pc_id":5,"phones":[]})").error().kind, ErrorKind::data);
}

TEST(JsonRecord, FromParsedValueHasNoPosition) {
    // from_json works on an already parsed value, so its messages carry no line or column. Key
    // order does not matter, and the unknown key "x" is skipped.
    const auto phone = nlohmann::json::parse(R"({"paired_at":7,"token_sha256":"t","name":"小米","id":"p","x":1})");
    EXPECT_EQ(from_json<Phone>(phone), (Phone{"p", "小米", "t", 7}));
    // The array form is accepted inside the object form. 1.0 is refused like 1.5, so a
    // whole-valued float is never taken as an integer.
    EXPECT_EQ(from_json<Stored>(nlohmann::json::parse(R"({"pc_id":"a","phones":[["p","n","t",1.5]]})")).error(),
              "invalid type: floating point `1.5`, expected u64");
    EXPECT_EQ(from_json<Stored>(nlohmann::json::parse(R"({"pc_id":"a","phones":[["p","n","t",1.0]]})")).error(),
              "invalid type: floating point `1.0`, expected u64");
    EXPECT_EQ(from_json<Stored>(nlohmann::json::parse(R"({"pc_id":"a"})")).error(), "missing field `phones`");
    // An empty array is taken as the array form with zero elements, not as an empty record.
    EXPECT_EQ(from_json<Stored>(nlohmann::json::array()).error(),
              "invalid length 0, expected struct Stored with 2 elements");

    // Single values, as a page command reads one argument.
    EXPECT_EQ(from_json<std::string>(nlohmann::json("x")), "x");
    // Bare values can be read too, not only records, with the same wording minus the position.
    EXPECT_EQ(from_json<std::string>(nlohmann::json(5)).error(), "invalid type: integer `5`, expected a string");
    EXPECT_EQ(from_json<std::uint16_t>(nlohmann::json(-3)).error(), "invalid value: integer `-3`, expected u16");
    // A JSON null reads as an empty optional rather than as an error.
    EXPECT_EQ(from_json<std::optional<bool>>(nlohmann::json(nullptr)).value(), std::nullopt);
}

TEST(JsonRecord, InvalidTypeDescribesTheValue) {
    // invalid_type names the JSON kind in the messages' words (integer, floating point, boolean,
    // null, string, sequence, map) and quotes scalars. A float keeps its ".0", so 2.0 is not shown
    // as 2.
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
    // Pretty output reads back to an equal record, for a phone list with one entry and for an
    // empty one.
    EXPECT_EQ(read_record<Stored>(pretty), one);
    EXPECT_EQ(read_record<Stored>(write_pretty(empty)), empty);
}

TEST(JsonRecord, WritesCompact) {
    // The escaped quote, the empty name and the zero paired_at check that escaping and edge values
    // survive a compact round trip.
    const Stored one{"a", {Phone{"p1", "小米", "t\"", 5}, Phone{"p2", "", "u", 0}}};
    const std::string compact = write_compact(one);
    EXPECT_EQ(compact, R"({"pc_id":"a","phones":[{"id":"p1","name":"小米","token_sha256":"t\"","paired_at":5},)"
                       R"({"id":"p2","name":"","token_sha256":"u","paired_at":0}]})");
    EXPECT_EQ(read_record<Stored>(compact), one);
    // An empty optional is written as null, not left out.
    EXPECT_EQ(write_compact(One<std::optional<std::uint32_t>>{}), R"({"v":null})");
}

TEST(JsonRecord, InvalidUtf8IsReplacedNotThrown) {
    // Writing invalid UTF-8 does not throw: a lone bad byte and a cut-short multi-byte sequence
    // each come out as one three-byte replacement sequence.
    const Phone broken{"p\xff", "\xe5\xb2", "t", 1};
    EXPECT_EQ(write_compact(broken),
              "{\"id\":\"p\xEF\xBF\xBD\",\"name\":\"\xEF\xBF\xBD\",\"token_sha256\":\"t\",\"paired_at\":1}");
    // dump_pretty applies the same replacement to a free-form value.
    EXPECT_EQ(dump_pretty(nlohmann::json{{"k", "\xc0"}}), "{\n  \"k\": \"\xEF\xBF\xBD\"\n}");
}

TEST(JsonRecord, DumpsAdHocObjectsTheSameWay) {
    // Unlike records, plain JSON objects come out with keys sorted, nested ones too, because
    // nlohmann::json keeps object keys in a sorted map by default.
    const nlohmann::json object{{"b", nlohmann::json::array()}, {"a", "岚"}, {"c", {{"z", 1}, {"y", 2.5}}}};
    EXPECT_EQ(dump_compact(object), R"({"a":"岚","b":[],"c":{"y":2.5,"z":1}})");
    EXPECT_EQ(dump_pretty(object),
              "{\n  \"a\": \"岚\",\n  \"b\": [],\n  \"c\": {\n    \"y\": 2.5,\n    \"z\": 1\n  }\n}");
}

// Shaped like the pairing request, the one kind of record read from a request body: text only.
struct Pairing {
    // All three fields are strings, so any non-string value at a field is a data error in the
    // cases below.
    std::string secret;
    std::string phone_id;
    std::string phone_name;

    static constexpr auto json_record =
        record("Pairing", field("secret", &Pairing::secret), field("phone_id", &Pairing::phone_id),
               field("phone_name", &Pairing::phone_name));
    bool operator==(const Pairing&) const = default;
};

// Lets gtest show a mismatching Pairing as its compact JSON.
void PrintTo(const Pairing& p, std::ostream* os) {
    *os << write_compact(p);
}

// One case of the streaming comparison: a document and the kind of its single fault.
struct Same {
    std::string document;
    std::optional<ErrorKind> fault;  // none for a document that reads
};

void PrintTo(const Same& c, std::ostream* os) {
    // Some documents run to thousands of bytes, so only their first 80 bytes and their size are
    // shown.
    constexpr std::size_t shown = 80;
    *os << c.document.substr(0, shown);
    if (c.document.size() > shown) {
        *os << "… (" << c.document.size() << " bytes)";
    }
}

// The streaming reader must not be told apart from the tree reader on a document with one fault.
class StreamingMatchesTree : public testing::TestWithParam<Same> {};

// Each document is read by both readers. When the tree reader succeeds, the streamed value must
// equal its value. When it fails, both must fail with the same kind and the same message, position
// included.
TEST_P(StreamingMatchesTree, SameValueOrSameError) {
    const Same& c = GetParam();
    const auto tree = read_record_detailed<Pairing>(c.document);
    const auto streamed = read_record_streaming<Pairing>(c.document);
    // The case must be what it says it is, or it would prove less than it seems to.
    ASSERT_EQ(tree.has_value(), !c.fault) << (tree ? "" : tree.error().message);
    if (tree) {
        // The streaming error is printed only when the tree read succeeded and the streaming one
        // did not.
        ASSERT_TRUE(streamed.has_value()) << streamed.error().message;
        EXPECT_EQ(*streamed, *tree);
        return;
    }
    EXPECT_EQ(tree.error().kind, *c.fault);
    // If streaming succeeded where it should have failed, the value it read is printed.
    ASSERT_FALSE(streamed.has_value()) << write_compact(*streamed);
    EXPECT_EQ(streamed.error().kind, tree.error().kind);
    EXPECT_EQ(streamed.error().message, tree.error().message);
}

// Names for the expected-outcome column, so each entry reads as a document plus its result.
constexpr std::optional<ErrorKind> reads = std::nullopt;
constexpr std::optional<ErrorKind> syntax = ErrorKind::syntax;
constexpr std::optional<ErrorKind> data = ErrorKind::data;

// The groups cover documents that read (escapes, skipped unknown keys, a 5000-byte key and value,
// 127-deep nesting), wrong top-level values, non-string fields, repeated and absent fields,
// array-form lengths, and malformed text.
std::vector<Same> single_fault_documents() {
    // The three required fields in valid form, reused to build documents around one change.
    const std::string fields = R"("secret":"s","phone_id":"p","phone_name":"n")";
    const std::string whole = "{" + fields + "}";
    // A 128-bracket value under the unknown key "x" is a syntax error while 127 brackets read, the
    // same nesting limit the tree reader keeps above.
    return {
        // Documents that read.
        {whole, reads},
        {"{ \"phone_name\" : \"小米 14\" ,\n\t\"secret\":\"s\",\r\n \"phone_id\":\"p\" }\n", reads},
        {R"({"secret":"a\"b\\c\/\n\t\u5c9a\ud83d\ude00","phone_id":"岚栖","phone_name":""})", reads},
        {R"({"\u0073ecret":"s","phone_id":"p","phone_name":"n"})", reads},
        {R"({"x":{"deep":[1,{"y":null}],"z":"w"},"secret":"s","x":[],"phone_id":"p","q":1e3,"phone_name":"n","r":-0})",
         reads},
        {"{\"" + std::string(5000, 'k') + "\":\"" + std::string(5000, 'v') + "\"," + fields + "}", reads},
        {"{\"x\":" + std::string(127, '[') + std::string(127, ']') + "," + fields + "}", reads},

        {R"(["s","p","n"])", reads},
        {R"([ "s" , "岚" , "" ])", reads},
        // JSON text has no byte-order mark.
        {"\xEF\xBB\xBF" + whole, syntax},
        // Something other than a record at the top.
        {"null", data},
        {"true", data},
        {"false", data},
        {"0", data},
        {"-0", data},
        {"-5", data},
        {" 7 \n", data},
        {"1.0", data},
        {"1e3", data},
        {"-1.5E-3", data},
        {"18446744073709551615", data},
        {"18446744073709551616", data},
        {"-9223372036854775809", data},
        {R"("")", data},
        {R"("a\"b\n\u0001岚")", data},
        {"\"" + std::string(4096, 'x') + "\"", data},
        // A field that is not text, containers included (refused at their end).
        {R"({"secret":null,"phone_id":"p","phone_name":"n"})", data},
        {R"({"secret":true,"phone_id":"p","phone_name":"n"})", data},
        {R"({"secret":0,"phone_id":"p","phone_name":"n"})", data},
        {R"({"secret":-0 ,"phone_id":"p","phone_name":"n"})", data},
        {R"({"secret":1.0,"phone_id":"p","phone_name":"n"})", data},
        {R"({"secret":1e3,"phone_id":"p","phone_name":"n"})", data},
        {R"({"secret":18446744073709551616,"phone_id":"p","phone_name":"n"})", data},
        {R"({"secret":[],"phone_id":"p","phone_name":"n"})", data},
        {R"({"secret":[1,[2,{"a":[]}]],"phone_id":"p","phone_name":"n"})", data},
        {R"({"secret":{},"phone_id":"p","phone_name":"n"})", data},
        {R"({"secret":{"a":{"b":[]},"a":1},"phone_id":"p","phone_name":"n"})", data},
        {R"({"secret":"s","phone_id":"p","phone_name":7})", data},
        {"{\n \"secret\": \"s\",\n \"phone_id\": [\n  1\n ]\n}", data},
        {R"([5,"p","n"])", data},
        {R"(["s",["p"],"n"])", data},
        {R"(["s","p",{"n":1}])", data},
        {R"(["s",false])", data},  // the wrong element comes before the short length
        // A field given twice, reported at the repeated key whatever follows.
        {R"({"secret":"a","secret":"b","phone_id":"p","phone_name":"n"})", data},
        {R"({"phone_id":"p","x":1,"phone_id":"q","secret":"s","phone_name":"n"})", data},
        {"{" + fields + R"(,"secret":5})", data},
        // Absent fields: the first in declaration order, at the closing brace.
        {"{}", data},
        {"{\n}\n", data},
        {R"({"secret":"s"})", data},
        {R"({"secret":"s","phone_name":"n"})", data},
        {R"({"phone_name":"n","x":{"secret":"s","phone_id":"p"}})", data},
        // The array form's length.
        {"[]", data},
        {R"(["s"])", data},
        {R"(["s","p"])", data},
        {R"(["s","p","n","x"])", data},
        {R"(["s","p","n",null])", data},
        {R"(["s","p","n",12345 , 6])", data},
        {R"(["s","p","n",[1,2],{"a":3},4])", data},
        {R"(["s","p","n",{"a":[1,2]}])", data},
        // Not JSON.
        {"", syntax},
        {"   \n ", syntax},
        {"{", syntax},
        {"[", syntax},
        {R"({"secret")", syntax},
        {R"({"secret":})", syntax},
        {R"({"secret" "s"})", syntax},
        {R"({"secret":"s" "phone_id":"p"})", syntax},
        {R"({"secret":"s",})", syntax},
        {R"(["s","p","n",])", syntax},
        {R"(["s","p","n",1,2,])", syntax},  // too long an array is only known at its end
        {R"({1:"s"})", syntax},
        {"'s'", syntax},
        {"nul", syntax},
        {R"({"x":tru})", syntax},
        {"{\"secret\":\"a\x01\"}", syntax},
        {"{\"secret\":\"a\x80\"}", syntax},
        {R"({"secret":"\x"})", syntax},
        {R"({"secret":"\u12"})", syntax},
        {R"({"secret":"\ud800"})", syntax},
        {R"({"x":01})", syntax},
        {R"({"secret":1.})", syntax},
        {R"({"secret":-})", syntax},
        {R"({"secret":1e400})", syntax},
        {whole + " x", syntax},
        {whole + "{}", syntax},
        {whole + ",", syntax},
        {whole + "]", syntax},
        {whole + " // note", syntax},
        {R"(["s","p","n"] 1)", syntax},
        {"{\"x\":" + std::string(128, '[') + std::string(128, ']') + "," + fields + "}", syntax},
        {"{\"secret\":" + std::string(200, '[') + std::string(200, ']') + "}", syntax},
        {std::string(200, '['), syntax},
    };
}

// The list is built once at instantiation; each document becomes its own test.
INSTANTIATE_TEST_SUITE_P(JsonRecordStreaming, StreamingMatchesTree, testing::ValuesIn(single_fault_documents()));

// The first fault in document order wins: a body is refused as soon as it is known to be wrong,
// however the rest of it is broken.
TEST(JsonRecordStreaming, FirstFaultWins) {
    // Each case pairs a document that is broken in several ways with a short one holding only its
    // first fault.
    struct Broken {
        std::string document;
        std::string_view alone;  // the first fault on its own, as the tree reader words it
    };
    // The rest of each document is broken differently (stray braces, control bytes, brackets, an
    // unfinished value, trailing text), so a match shows that reading stopped at the first fault.
    // For example, the 0 in "[0," is refused as a secret before any '}' is reached.
    const std::vector<Broken> cases{
        {"[0," + std::string(1000, '}'), "[0]"},
        {R"({"secret":5,)" + std::string("\x01\x02"), R"({"secret":5})"},
        {R"({"secret":"a","secret":)" + std::string(1000, ']'), R"({"secret":"a","secret":"b"})"},
        {R"({"secret":[1,2,3],"x":)", R"({"secret":[1,2,3]})"},
        {R"({"secret":"s"} trailing)", R"({"secret":"s"})"},
        {R"(["s","p"] trailing)", R"(["s","p"])"},
        {R"("x" 1)", R"("x")"},
        {R"({"x":tru,"secret":5})", R"({"x":tru})"},
    };
    for (const Broken& c : cases) {
        SCOPED_TRACE(c.document);
        // The short document's message, position included, is the expected one, because the first
        // fault sits at the same byte in both documents.
        const auto expected = read_record_detailed<Pairing>(c.alone);
        ASSERT_FALSE(expected.has_value());
        const auto streamed = read_record_streaming<Pairing>(c.document);
        ASSERT_FALSE(streamed.has_value());
        EXPECT_EQ(streamed.error().kind, expected.error().kind);
        EXPECT_EQ(streamed.error().message, expected.error().message);
    }
}

TEST(JsonRecordStreaming, RefusesAHugeArrayAtItsFirstElement) {
    // "[0,0,…,0]", 64 MiB: the tree reader would build a node for each of its 32 million values.
    std::string zeros = "0,";
    // Doubling from two bytes stops at 2^26 bytes, that is 2^25 "0," pairs.
    while (zeros.size() < (std::size_t{64} << 20)) {
        zeros += zeros;
    }
    std::string document = "[" + zeros;
    // Replacing the final comma with ']' makes the array well-formed, so the only fault is its
    // first element.
    document.back() = ']';
    // "[0]" gives the same message as the huge array, since its fault, an integer where the secret
    // string belongs, is at column 2 in both.
    const auto expected = read_record_detailed<Pairing>("[0]");
    ASSERT_FALSE(expected.has_value());

    const auto streamed = read_record_streaming<Pairing>(document);
    ASSERT_FALSE(streamed.has_value());
    EXPECT_EQ(streamed.error().kind, ErrorKind::data);
    EXPECT_EQ(streamed.error().message, expected.error().message);
}

TEST(JsonRecordStreaming, KeepsTheFirstBytesOfALongValue) {
    // size is the phone_name length in value bytes; kept is how many of them the streaming reader
    // returns.
    struct Length {
        std::size_t size;
        std::size_t kept;
    };
    // Starts with text that the document escapes, so the cut counts the value's bytes, not the
    // document's.
    std::string head;
    // 1000 repetitions of a 3-byte character and a newline make 4000 value bytes but 5000 document
    // bytes, since each newline is written as \n.
    for (int i = 0; i < 1000; ++i) {
        head += "岚\n";
    }
    // Values of 4096 and 4097 bytes are kept whole; anything longer is cut to its first 4097
    // bytes, so 4098 loses one byte and 100000 loses 95903.
    for (const Length c : {Length{4096, 4096}, Length{4097, 4097}, Length{4098, 4097}, Length{100'000, 4097}}) {
        SCOPED_TRACE(c.size);
        std::string name = head;
        // Pads with the letters a to z in turn, one byte at a time, until the value has exactly
        // c.size bytes.
        while (name.size() < c.size) {
            name += static_cast<char>('a' + name.size() % 26);
        }
        // dump_compact escapes the newlines, so the document is longer than the value it holds.
        const std::string document =
            dump_compact(nlohmann::json{{"secret", "s3cr3t"}, {"phone_id", "岚栖"}, {"phone_name", name}});
        const auto read = read_record_streaming<Pairing>(document);
        ASSERT_TRUE(read.has_value()) << read.error().message;
        EXPECT_EQ(read->phone_name.size(), c.kept);
        EXPECT_EQ(read->phone_name, name.substr(0, c.kept));
        // The short fields beside the long one read unchanged.
        EXPECT_EQ(read->secret, "s3cr3t");
        EXPECT_EQ(read->phone_id, "岚栖");
    }
}

TEST(JsonRecordStreaming, CutsALongStringInAMessage) {
    const std::string text(100'000, 'x');
    // A top-level string is a data error for a record. The message quotes its first 4096 bytes and
    // an ellipsis, while the column, 100002, is still the closing quote after the full 100000
    // bytes.
    const auto read = read_record_streaming<Pairing>("\"" + text + "\"");
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, ErrorKind::data);
    EXPECT_EQ(read.error().message, "invalid type: string \"" + std::string(4096, 'x') +
                                        "…\", expected struct Pairing at line 1 column 100002");
}

// A long token is handed to the parser short (it would keep the whole of it twice and convert a
// long number digit by digit): what comes out is what the tree reader gives, apart from quotes
// in messages, which are cut.
TEST(JsonRecordStreaming, LongTokensReadAsTheTreeReadsThem) {
    // 2^18 = 262144 bytes, far past the 4097-byte cut, for each long token.
    const std::size_t size = std::size_t{1} << 18;
    // Repeats a piece until the result has at least size bytes, so a 6-byte piece ends 2 bytes
    // over.
    const auto repeated = [&](std::string_view piece) {
        std::string out;
        while (out.size() < size) {
            out += piece;
        }
        return out;
    };
    const std::string fields = R"("secret":"s","phone_id":"p","phone_name":"n")";
    const std::string letters = repeated("abcdefgh");
    const std::string escapes = repeated(R"(\u0041)");
    const std::string pairs = repeated(R"(\ud83d\ude00)");
    const std::string han = repeated("岚栖");
    // A 1 followed by 262144 zeros, far beyond the range of a double unless an exponent brings it
    // back.
    const std::string digits = "1" + std::string(size, '0');
    // Some long numbers read and some overflow. 10^262144 × 10^-262144 is 1, and digits with an
    // extra 1 times e-(size-300) is about 10^301, inside double range; both read. digits alone,
    // and digits.555… e-(size-400) at about 10^400, overflow and are syntax errors, like 1e400.
    const std::vector<Same> cases = {
        // Strings that read, as a field or skipped under an unknown key, key included.
        {R"({"secret":"s","phone_id":"p","phone_name":")" + escapes + "\"}", reads},
        {R"({"secret":"s","phone_id":"p","phone_name":")" + pairs + "\"}", reads},
        {R"({"secret":")" + han + R"(","phone_id":"p","phone_name":"n"})", reads},
        {"{\"" + letters + "\":\"" + escapes + "\"," + fields + "}", reads},
        {"[\"s\",\"" + pairs + "\",\"n\"]", reads},
        // Faults at the end of a long string, found and worded by the parser.
        {"{\"secret\":\"" + letters + "\xFF\"}", syntax},
        {"{\"secret\":\"" + escapes + "\xE5\xB2\"}", syntax},
        {"{\"secret\":\"" + escapes + R"(\x")" + "}", syntax},
        {"{\"secret\":\"" + escapes + R"(\u12")" + "}", syntax},
        {"{\"secret\":\"" + pairs + R"(\ud83d")" + "}", syntax},
        {"{\"secret\":\"" + pairs + R"(\ude00")" + "}", syntax},
        {"{\"secret\":\"" + letters + "\x01\"}", syntax},
        {"{\"secret\":\"" + letters, syntax},
        {"{\"" + letters + "\xFF\":1}", syntax},
        {"{\"secret\":\"" + escapes + "\"" + fields + "}", syntax},
        {"{\"secret\":\"" + letters + "\",\"phone_id\":\"" + letters + "\"\n,\n!}", syntax},
        // Long numbers whose outcome is known without a quote of them.
        {"[\"s\",\"p\"," + digits + "]", syntax},
        {"{\"x\":" + digits + "e-" + std::to_string(size) + "," + fields + "}", reads},
        {"{\"x\":0." + std::string(size, '0') + "1e" + std::string(size, '0') + "5," + fields + "}", reads},
        {"{\"x\":-" + digits + "e-" + std::string(size, '0') + "1048270," + fields + "}", reads},
        {"{\"x\":" + digits + "1e-" + std::to_string(size - 300) + "," + fields + "}", reads},
        {"{\"x\":" + digits + "," + fields + "}", syntax},
        {"{\"x\":" + digits + "." + std::string(size, '5') + "e-" + std::to_string(size - 400) + "," + fields + "}",
         syntax},
        // Malformed long numbers.
        {digits + ".", syntax},
        {digits + ".x", syntax},
        {"-" + digits + "e", syntax},
        {"-" + digits + "." + digits + "e+}", syntax},
        {"{\"x\":0" + digits + "}", syntax},
        {"{\"x\":" + digits + "e-" + std::to_string(size) + "e," + fields + "}", syntax},
    };
    // The same comparison as StreamingMatchesTree, except that values may differ past the cut and
    // long messages are only checked for size.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const Same& c = cases[i];
        const auto tree = read_record_detailed<Pairing>(c.document);
        const auto streamed = read_record_streaming<Pairing>(c.document);
        ASSERT_EQ(tree.has_value(), !c.fault) << (tree ? "" : tree.error().message.substr(0, 300));
        if (tree) {
            ASSERT_TRUE(streamed.has_value()) << streamed.error().message.substr(0, 300);
            // Each field is compared with the tree value cut to 4097 bytes, the most the streaming
            // reader keeps.
            EXPECT_EQ(streamed->secret, tree->secret.substr(0, 4097));
            EXPECT_EQ(streamed->phone_id, tree->phone_id.substr(0, 4097));
            EXPECT_EQ(streamed->phone_name, tree->phone_name.substr(0, 4097));
            continue;
        }
        ASSERT_FALSE(streamed.has_value());
        EXPECT_EQ(streamed.error().kind, *c.fault);
        // A tree message under 8192 bytes must match exactly. For a longer one, the streamed
        // message need only stay under 8192 bytes.
        if (tree.error().message.size() < 8192) {
            EXPECT_EQ(streamed.error().message, tree.error().message);
        } else {
            EXPECT_LT(streamed.error().message.size(), std::size_t{8192});
        }
    }
}

// Messages that quote a long value quote its first 4,096 bytes (escapes counted), then "…".
TEST(JsonRecordStreaming, MessagesQuoteNoMoreThanTheCut) {
    // 2^20 bytes, so every quoted token here is far past the 4096-byte cut.
    const std::size_t size = std::size_t{1} << 20;
    const std::string digits = "1" + std::string(size, '0');
    // The quote is the first 4096 bytes of the number followed by "…".
    const std::string cut_digits = "1" + std::string(4095, '0') + "…";
    const std::string controls(size, '\x01');
    std::string escaped_controls;
    // 1024 escapes of six bytes each make the string 6144 document bytes plus two quotes, which
    // puts its closing quote at column 6146.
    for (int i = 0; i < 1024; ++i) {
        escaped_controls += R"(\u0001)";
    }
    std::string quoted_controls;
    for (int i = 0; i < 819; ++i) {  // 819 × 5 = 4,095 bytes, an 820th would pass 4,096
        quoted_controls += "\\u{1}";
    }
    struct Quoted {
        std::string document;
        ErrorKind kind;
        std::string message;
    };
    // The lone number ends at byte size + 1. Each case below adds the bytes of its prefix and
    // exponent; e.g. {"x": adds 5, giving column size + 6.
    const std::string column = std::to_string(size + 1);
    // The bare digit strings overflow and are syntax errors, while those with an exponent read as
    // a float and fail as the wrong type. "0." followed by zeros is quoted as "0." plus 4094
    // zeros, still 4096 bytes before the ellipsis.
    const std::vector<Quoted> cases = {
        {digits, ErrorKind::syntax, "number overflow parsing '" + cut_digits + "' at line 1 column " + column},
        {"{\"x\":" + digits + "}", ErrorKind::syntax,
         "number overflow parsing '" + cut_digits + "' at line 1 column " + std::to_string(size + 6)},
        {digits + "e-" + std::to_string(size), ErrorKind::data,
         "invalid type: floating point `" + cut_digits + "`, expected struct Pairing at line 1 column " +
             std::to_string(size + 1 + 2 + std::to_string(size).size())},
        {"[" + digits + "e-" + std::to_string(size) + "]", ErrorKind::data,
         "invalid type: floating point `" + cut_digits + "`, expected a string at line 1 column " +
             std::to_string(size + 2 + 2 + std::to_string(size).size())},
        {"0." + std::string(size, '0'), ErrorKind::data,
         "invalid type: floating point `0." + std::string(4094, '0') + "…`, expected struct Pairing at line 1 column " +
             std::to_string(size + 2)},
        {"\"" + escaped_controls + "\"", ErrorKind::data,
         "invalid type: string \"" + quoted_controls + "…\", expected struct Pairing at line 1 column 6146"},
    };
    for (const Quoted& c : cases) {
        SCOPED_TRACE(c.message.substr(0, 60));
        const auto read = read_record_streaming<Pairing>(c.document);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().kind, c.kind);
        EXPECT_EQ(read.error().message, c.message);
    }
}

}  // namespace
}  // namespace mirelo::json
