#pragma once
// The program's one strict reader of JSON records, and the writers that go with it.
//
// A record is a plain struct that lists its fields once, in order, with their JSON keys:
//
//     struct Engine {
//         std::string base;
//         std::string key;
//         static constexpr auto json_record = json::record(
//             "Engine", json::field("base", &Engine::base), json::field("key", &Engine::key));
//     };
//
// That one list drives both reading and writing, so the two cannot drift apart. (The member is
// called json_record rather than fields or name because records have fields called name.)
// Reading is strict in the way of serde_json, whose wording the messages follow: every key is
// required (an absent std::optional field reads as nothing), a field given twice is refused,
// unknown keys are skipped unseen (repeated or not), numbers must fit their field, and an array
// of the values in field order also reads as the record. Messages read from text end with
// " at line L column C" because these files are edited by hand and the user has to find the fault.
//
// Field types: std::string, bool, unsigned and signed integers, double, std::optional<T>,
// std::vector<T>, nested records, and nlohmann::json for a value taken as it is.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace mirelo::json {

// ---------------------------------------------------------------------------------------------
// Declaring a record

template <class Owner, class Member>
struct Field {
    std::string_view key;
    Member Owner::*member;
};

template <class Owner, class... Members>
struct Shape {
    std::string_view name;  // for messages: "expected struct {name}"
    std::tuple<Field<Owner, Members>...> fields;
};

template <class Owner, class Member>
constexpr Field<Owner, Member> field(std::string_view key, Member Owner::*member) {
    return {key, member};
}

template <class Owner, class... Members>
constexpr Shape<Owner, Members...> record(std::string_view name, Field<Owner, Members>... fields) {
    return {name, std::tuple<Field<Owner, Members>...>{fields...}};
}

namespace detail {
template <class T, class S>
inline constexpr bool is_shape_of = false;
template <class T, class... Members>
inline constexpr bool is_shape_of<T, Shape<T, Members...>> = true;
}  // namespace detail

template <class T>
concept Record = std::default_initializable<T> && requires { T::json_record; } &&
                 detail::is_shape_of<T, std::remove_cvref_t<decltype(T::json_record)>>;

// ---------------------------------------------------------------------------------------------
// Reading

enum class ErrorKind {
    syntax,  // not JSON at all: bad syntax, empty, trailing characters, nested too deep
    data,    // well-formed JSON that does not fit the record
};

// The HTTP layer answers the two kinds differently (400 and 422); everyone else wants the text.
struct ReadError {
    ErrorKind kind = ErrorKind::data;
    std::string message;
};

template <Record T>
std::expected<T, ReadError> read_record_detailed(std::string_view text);

template <Record T>
Result<T> read_record(std::string_view text);

// For a record whose fields are all std::string read from a body that anyone on the network may
// send (pairing): the same rules and the same messages as read_record_detailed, but read straight
// off the parser's events, with no tree. read_record_detailed spends memory and time on every
// value before it looks at the first, so a large array of tiny values costs hundreds of
// megabytes; this one stops at the first fault in document order (a wrong value early in a body
// whose syntax breaks later is reported as the wrong value, as serde_json would). A document with
// a single fault gets exactly read_record_detailed's kind and message.
//
// Memory stays bounded: nothing is kept of skipped values, the parser is handed every long
// string or number short (with the same outcome), and a field value longer than 4,096 bytes comes
// back cut to its first 4,097 bytes, so that its size still shows it was too long. Callers only
// compare such values against short limits or against digests of short values, which no cut
// value can pass. A value quoted in a message is cut so that the quote (escapes included) holds
// at most 4,096 bytes, followed by "…"; so is the number of a "number overflow" message.
template <Record T>
std::expected<T, ReadError> read_record_streaming(std::string_view text);

// The same rules applied to a value that was parsed elsewhere (a page command's arguments).
// Positions are gone by then, so these messages carry none. T may be a record or any field type.
template <class T>
Result<T> from_json(const nlohmann::json& value);

// "invalid type: integer `5`, expected a string", for callers that check one value by hand.
std::string invalid_type(const nlohmann::json& value, std::string_view expected);

// ---------------------------------------------------------------------------------------------
// Writing. Records keep their field order; an absent optional is written as null. Text is
// written as UTF-8, not \u escapes, and invalid UTF-8 is replaced rather than thrown about.

template <class T>
nlohmann::ordered_json to_json(const T& value);

template <class T>
std::string write_compact(const T& value);

// Two-space indent, one member per line, no line end after the closing brace.
template <class T>
std::string write_pretty(const T& value);

// Ad-hoc objects (plain nlohmann::json sorts its keys) written with the same settings, so
// that the whole program writes JSON one way.
std::string dump_compact(const nlohmann::json& value);
std::string dump_pretty(const nlohmann::json& value);
std::string dump_compact(const nlohmann::ordered_json& value);
std::string dump_pretty(const nlohmann::ordered_json& value);

// ---------------------------------------------------------------------------------------------
// Implementation

namespace detail {

template <class>
inline constexpr bool dependent_false = false;
template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;
template <class T>
inline constexpr bool is_vector = false;
template <class T, class A>
inline constexpr bool is_vector<std::vector<T, A>> = true;

template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                  !std::is_same_v<T, signed char> && !std::is_same_v<T, unsigned char> &&
                  !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> &&
                  !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t>;

// Rust's names, which the messages use: "u16", "i64".
template <Integer T>
consteval std::string_view integer_name() {
    constexpr std::array<std::string_view, 4> unsigned_names{"u8", "u16", "u32", "u64"};
    constexpr std::array<std::string_view, 4> signed_names{"i8", "i16", "i32", "i64"};
    constexpr std::size_t slot = sizeof(T) == 1 ? 0 : sizeof(T) == 2 ? 1 : sizeof(T) == 4 ? 2 : 3;
    return std::is_signed_v<T> ? signed_names[slot] : unsigned_names[slot];
}

template <Record T>
inline constexpr std::size_t field_count = std::tuple_size_v<decltype(T::json_record.fields)>;

template <Record T>
consteval bool keys_are_distinct() {
    return std::apply(
        [](const auto&... fields) {
            const std::array<std::string_view, sizeof...(fields)> keys{fields.key...};
            for (std::size_t i = 0; i < keys.size(); ++i) {
                for (std::size_t j = i + 1; j < keys.size(); ++j) {
                    if (keys[i] == keys[j]) {
                        return false;
                    }
                }
            }
            return true;
        },
        T::json_record.fields);
}

// A parsed document, flat and in document order. A container is followed by its contents (an
// object by key, value, key, value...) and knows the index just past them, so walking skips
// whole subtrees without recursion. Unlike nlohmann::json it keeps repeated keys and where
// each value ends, which is what the duplicate check and the messages need. 16 bytes a node
// because an untrusted body can be tens of megabytes of tiny values.
enum class Kind : std::uint8_t { null, boolean, integer, unsigned_integer, floating, string, key, array, object };

struct Span {
    std::uint32_t at;
    std::uint32_t size;
};

struct Extent {
    std::uint32_t next;   // index of the first node after the container's contents
    std::uint32_t count;  // elements, or members of an object
};

struct Node {
    Kind kind = Kind::null;
    bool truth = false;
    std::uint32_t end = 0;  // byte offset just past the value (or key) in the document
    union {
        std::int64_t integer = 0;
        std::uint64_t unsigned_integer;
        double floating;
        Span text;  // string, key: where its unescaped text sits in Tree::strings
        Extent extent;
    };
};
static_assert(sizeof(Node) == 16);

struct Tree {
    std::vector<Node> nodes;
    std::string strings;
    std::string_view document;  // what was parsed; empty when built from a parsed value
    bool positioned = false;

    std::uint32_t after(std::uint32_t i) const {
        const Node& node = nodes[i];
        return node.kind == Kind::array || node.kind == Kind::object ? node.extent.next : i + 1;
    }
    std::string_view text(std::uint32_t i) const {
        const Span span = nodes[i].text;
        return {strings.data() + span.at, span.size};
    }
};

std::optional<ReadError> parse_tree(std::string_view document, Tree& tree);
std::optional<std::string> copy_tree(const nlohmann::json& value, Tree& tree);

// Reads values out of a tree, holding the first error. The non-template half of the reader:
// everything that does not depend on the record type lives in the .cpp.
class Walk {
public:
    explicit Walk(const Tree& tree) : tree_(tree) {}

    const Node& node(std::uint32_t i) const { return tree_.nodes[i]; }
    std::uint32_t after(std::uint32_t i) const { return tree_.after(i); }
    std::string_view text(std::uint32_t i) const { return tree_.text(i); }

    // Each returns false after recording why the value does not fit.
    bool read(std::uint32_t i, std::string& out);
    bool read(std::uint32_t i, bool& out);
    bool read(std::uint32_t i, double& out);
    bool read(std::uint32_t i, nlohmann::json& out);
    bool read_unsigned(std::uint32_t i, std::uint64_t max, std::string_view expected, std::uint64_t& out);
    bool read_signed(std::uint32_t i, std::int64_t min, std::int64_t max, std::string_view expected,
                     std::int64_t& out);

    // Each records the error and returns false.
    bool invalid_type(std::uint32_t i, std::string_view expected);
    bool invalid_record_type(std::uint32_t i, std::string_view record);
    bool missing_field(std::string_view key, std::uint32_t object);
    bool duplicate_field(std::uint32_t key);
    bool invalid_length(std::size_t length, std::string_view record, std::size_t fields, std::uint32_t at);
    // "invalid value: {the value}, expected {expected}", for a value of the right type that
    // the record still cannot take.
    bool invalid_value(std::uint32_t i, std::string_view expected);

    // The recorded error, with the position when the tree came from text.
    std::string message() &&;

private:
    bool fail(std::string text, std::uint32_t at);
    std::string describe(std::uint32_t i) const;
    nlohmann::json value(std::uint32_t i) const;

    const Tree& tree_;
    std::string error_;
    std::uint32_t error_at_ = 0;
};

template <class T>
bool read_value(Walk& walk, std::uint32_t i, T& out);

template <Record T, std::size_t I>
using member_type = std::remove_cvref_t<decltype(std::declval<T&>().*std::get<I>(T::json_record.fields).member)>;

template <std::size_t I>
using index = std::integral_constant<std::size_t, I>;

// Calls visit(index<I>{}) for the field whose key is `key` and returns its answer; true when
// the record has no such field, because unknown keys are skipped.
template <Record T, class Visit>
bool on_field(std::string_view key, Visit&& visit) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        bool answer = true;
        (void)(((std::get<I>(T::json_record.fields).key == key) && (answer = visit(index<I>{}), true)) || ...);
        return answer;
    }(std::make_index_sequence<field_count<T>>{});
}

template <Record T>
bool read_object(Walk& walk, std::uint32_t object, T& out) {
    std::array<bool, field_count<T>> seen{};
    const std::uint32_t members = walk.node(object).extent.count;
    std::uint32_t key = object + 1;
    for (std::uint32_t m = 0; m < members; ++m) {
        const std::uint32_t value = key + 1;
        const bool ok = on_field<T>(walk.text(key), [&]<std::size_t I>(index<I>) {
            if (seen[I]) {
                return walk.duplicate_field(key);
            }
            seen[I] = true;
            return read_value(walk, value, out.*std::get<I>(T::json_record.fields).member);
        });
        if (!ok) {
            return false;
        }
        key = walk.after(value);
    }
    // The first absent field in declaration order is the one reported, as serde does.
    const auto absent = [&]<std::size_t I>(index<I>) {
        if constexpr (is_optional<member_type<T, I>>) {
            (out.*std::get<I>(T::json_record.fields).member).reset();
            return true;
        } else {
            return walk.missing_field(std::get<I>(T::json_record.fields).key, object);
        }
    };
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        return ((seen[I] || absent(index<I>{})) && ...);
    }(std::make_index_sequence<field_count<T>>{});
}

template <Record T>
bool read_array_form(Walk& walk, std::uint32_t array, T& out) {
    constexpr std::size_t count = field_count<T>;
    const std::uint32_t length = walk.node(array).extent.count;
    std::uint32_t element = array + 1;
    const auto next = [&]<std::size_t I>(index<I>) {
        if (I >= length) {
            return walk.invalid_length(length, T::json_record.name, count, array);
        }
        if (!read_value(walk, element, out.*std::get<I>(T::json_record.fields).member)) {
            return false;
        }
        element = walk.after(element);
        return true;
    };
    const bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
        return (next(index<I>{}) && ...);
    }(std::make_index_sequence<count>{});
    if (!ok) {
        return false;
    }
    // Refused at the first element too many, which is where reading stops making sense.
    return length <= count || walk.invalid_length(length, T::json_record.name, count, element);
}

template <class T>
bool read_value(Walk& walk, std::uint32_t i, T& out) {
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_same_v<T, double> ||
                  std::is_same_v<T, nlohmann::json>) {
        return walk.read(i, out);
    } else if constexpr (Integer<T> && std::is_unsigned_v<T>) {
        std::uint64_t value = 0;
        if (!walk.read_unsigned(i, std::numeric_limits<T>::max(), integer_name<T>(), value)) {
            return false;
        }
        out = static_cast<T>(value);
        return true;
    } else if constexpr (Integer<T>) {
        std::int64_t value = 0;
        if (!walk.read_signed(i, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), integer_name<T>(),
                              value)) {
            return false;
        }
        out = static_cast<T>(value);
        return true;
    } else if constexpr (is_optional<T>) {
        if (walk.node(i).kind == Kind::null) {
            out.reset();
            return true;
        }
        return read_value(walk, i, out.emplace());
    } else if constexpr (is_vector<T>) {
        if (walk.node(i).kind != Kind::array) {
            return walk.invalid_type(i, "a sequence");
        }
        // No reserve from the element count: a hostile count would be believed before the
        // first element is checked.
        out.clear();
        const std::uint32_t length = walk.node(i).extent.count;
        std::uint32_t element = i + 1;
        for (std::uint32_t n = 0; n < length; ++n, element = walk.after(element)) {
            typename T::value_type value{};
            if (!read_value(walk, element, value)) {
                return false;
            }
            out.push_back(std::move(value));
        }
        return true;
    } else if constexpr (Record<T>) {
        static_assert(keys_are_distinct<T>(), "a record lists the same JSON key twice");
        switch (walk.node(i).kind) {
        case Kind::object:
            return read_object(walk, i, out);
        case Kind::array:
            return read_array_form(walk, i, out);
        default:
            return walk.invalid_record_type(i, T::json_record.name);
        }
    } else {
        static_assert(dependent_false<T>, "this type has no JSON reading");
    }
}

// What a read that ran out of memory reports. The walk has no position to offer there; the
// start of the document is honest enough.
ReadError out_of_memory();

// How much of a string read_record_streaming keeps (see there).
inline constexpr std::size_t kept_text_size = 4096;

template <Record T>
consteval bool fields_are_text() {
    return []<std::size_t... I>(std::index_sequence<I...>) {
        return (std::is_same_v<member_type<T, I>, std::string> && ...);
    }(std::make_index_sequence<field_count<T>>{});
}

// The non-template half of read_record_streaming: the value keyed keys[i] goes to *values[i].
std::optional<ReadError> read_text_fields(std::string_view document, std::string_view record,
                                          std::span<const std::string_view> keys, std::span<std::string* const> values);

template <class T>
std::expected<T, ReadError> read_tree(const Tree& tree) {
    T out{};
    Walk walk(tree);
    if (!read_value(walk, 0, out)) {
        return std::unexpected(ReadError{ErrorKind::data, std::move(walk).message()});
    }
    return out;
}

}  // namespace detail

template <Record T>
std::expected<T, ReadError> read_record_detailed(std::string_view text) {
    try {
        detail::Tree tree;
        if (auto problem = detail::parse_tree(text, tree)) {
            return std::unexpected(std::move(*problem));
        }
        return detail::read_tree<T>(tree);
    } catch (const std::bad_alloc&) {
        return std::unexpected(detail::out_of_memory());
    }
}

template <Record T>
std::expected<T, ReadError> read_record_streaming(std::string_view text) {
    static_assert(detail::fields_are_text<T>(), "read_record_streaming reads records whose fields are all std::string");
    static_assert(detail::keys_are_distinct<T>(), "a record lists the same JSON key twice");
    constexpr std::size_t count = detail::field_count<T>;
    try {
        T out{};
        std::array<std::string_view, count> keys{};
        std::array<std::string*, count> values{};
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            ((keys[I] = std::get<I>(T::json_record.fields).key,
              values[I] = &(out.*std::get<I>(T::json_record.fields).member)),
             ...);
        }(std::make_index_sequence<count>{});
        if (auto problem = detail::read_text_fields(text, T::json_record.name, keys, values)) {
            return std::unexpected(std::move(*problem));
        }
        return out;
    } catch (const std::bad_alloc&) {
        return std::unexpected(detail::out_of_memory());
    }
}

template <Record T>
Result<T> read_record(std::string_view text) {
    auto read = read_record_detailed<T>(text);
    if (!read) {
        return std::unexpected(std::move(read.error().message));
    }
    return std::move(*read);
}

template <class T>
Result<T> from_json(const nlohmann::json& value) {
    if constexpr (std::is_same_v<T, nlohmann::json>) {
        return value;
    } else {
        try {
            detail::Tree tree;
            if (auto problem = detail::copy_tree(value, tree)) {
                return std::unexpected(std::move(*problem));
            }
            auto read = detail::read_tree<T>(tree);
            if (!read) {
                return std::unexpected(std::move(read.error().message));
            }
            return std::move(*read);
        } catch (const std::bad_alloc&) {
            return std::unexpected(std::string("out of memory"));
        }
    }
}

template <class T>
nlohmann::ordered_json to_json(const T& value) {
    if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
        return value;
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
        return nlohmann::ordered_json(value);
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_same_v<T, double> ||
                         detail::Integer<T>) {
        return nlohmann::ordered_json(value);
    } else if constexpr (detail::is_optional<T>) {
        return value ? to_json(*value) : nlohmann::ordered_json(nullptr);
    } else if constexpr (detail::is_vector<T>) {
        nlohmann::ordered_json array = nlohmann::ordered_json::array();
        for (const typename T::value_type& element : value) {
            array.push_back(to_json(element));
        }
        return array;
    } else if constexpr (Record<T>) {
        static_assert(detail::keys_are_distinct<T>(), "a record lists the same JSON key twice");
        nlohmann::ordered_json object = nlohmann::ordered_json::object();
        std::apply(
            [&](const auto&... fields) {
                (object.emplace(std::string(fields.key), to_json(value.*fields.member)), ...);
            },
            T::json_record.fields);
        return object;
    } else {
        static_assert(detail::dependent_false<T>, "this type has no JSON writing");
    }
}

template <class T>
std::string write_compact(const T& value) {
    return dump_compact(to_json(value));
}

template <class T>
std::string write_pretty(const T& value) {
    return dump_pretty(to_json(value));
}

}  // namespace mirelo::json
