#include "common/json_record.hpp"

#include "common/debug_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <optional>
#include <span>

#include <fmt/format.h>

namespace mirelo::json {

using detail::Kind;
using detail::Node;
using detail::Span;
using detail::Tree;

namespace {

// serde_json's limit: deeper than any real record, shallow enough that the code recursing over
// a tree (conversion to nlohmann::json, the copy in from_json) cannot exhaust the stack.
constexpr std::size_t max_depth = 128;

std::string position_suffix(std::string_view document, std::size_t offset) {
    offset = std::min(offset, document.size());
    const std::string_view before = document.substr(0, offset);
    const auto line = 1 + std::count(before.begin(), before.end(), '\n');
    const std::size_t line_start = before.rfind('\n');
    const std::size_t column = line_start == std::string_view::npos ? offset : offset - line_start - 1;
    return fmt::format(" at line {} column {}", line, column);
}

// A message must stay text that the log and the page can carry, whatever bytes the library
// put into it; its own writer knows how to replace broken UTF-8.
std::string valid_utf8(const std::string& text) {
    const std::string quoted = nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return nlohmann::json::parse(quoted).get<std::string>();
}

// "[json.exception.parse_error.101] parse error at line 1, column 5: syntax error ..." keeps only
// the cause; the position is added our way, like every other message. The "; last read: '...'"
// part goes too: it holds whatever the lexer collected since its last reset, which misleads more
// than it helps, and it would copy the document (a pairing secret, say) into the log.
std::string library_message(const nlohmann::json::exception& error, const std::string& last_read) {
    std::string_view what = error.what();
    if (what.starts_with("[json.exception.")) {
        if (const std::size_t close = what.find("] "); close != std::string_view::npos) {
            what.remove_prefix(close + 2);
        }
    }
    if (what.starts_with("parse error")) {
        if (const std::size_t colon = what.find(": "); colon != std::string_view::npos) {
            what.remove_prefix(colon + 2);
        }
    }
    std::string message(what);
    const std::string quoted_token = "; last read: '" + last_read + "'";
    if (const std::size_t at = message.find(quoted_token); at != std::string::npos) {
        message.erase(at, quoted_token.size());
    }
    return valid_utf8(message);
}

std::string describe_float(double value) {
    // nlohmann writes 1.0 as "1.0", keeping the decimal point as serde_json does.
    return fmt::format("floating point `{}`", nlohmann::json(value).dump());
}

bool is_number_char(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The number as the document writes it. A number is always preceded by something that is not
// part of one (a bracket, colon, comma, blank or the start), so scanning back finds its start.
std::string_view number_text(std::string_view document, std::uint32_t end) {
    std::size_t begin = end;
    while (begin > 0 && is_number_char(document[begin - 1])) {
        --begin;
    }
    return document.substr(begin, end - begin);
}

// Where a number that the parser has just reported ends: the lexer reads one byte past a number
// before it knows the number is over, and a number itself always ends in a digit.
std::uint32_t number_end(std::string_view document, std::uint32_t consumed) {
    if (consumed > 0 && !(document[consumed - 1] >= '0' && document[consumed - 1] <= '9')) {
        --consumed;
    }
    return consumed;
}

ReadError syntax_error(std::string message, std::string_view document, std::size_t offset) {
    return ReadError{ErrorKind::syntax, std::move(message) + position_suffix(document, offset)};
}

ReadError data_error(std::string message, std::string_view document, std::size_t offset) {
    return ReadError{ErrorKind::data, std::move(message) + position_suffix(document, offset)};
}

// What serde_json calls a value in its messages. `text` is a string's own text; `document`, when
// the value was read from one, keeps a number as it was written.
std::string describe_value(const Node& n, std::string_view text, std::optional<std::string_view> document) {
    switch (n.kind) {
    case Kind::null:
        return "null";
    case Kind::boolean:
        return fmt::format("boolean `{}`", n.truth);
    case Kind::integer:
        return fmt::format("integer `{}`", n.integer);
    case Kind::unsigned_integer:
        return fmt::format("integer `{}`", n.unsigned_integer);
    case Kind::floating:
        if (document) {
            const std::string_view written = number_text(*document, n.end);
            const bool integral = written.find_first_of(".eE") == std::string_view::npos;
            return fmt::format("{} `{}`", integral ? "integer" : "floating point", written);
        }
        return describe_float(n.floating);
    case Kind::string:
    case Kind::key:
        return "string " + debug_quoted(text);
    case Kind::array:
        return "sequence";
    case Kind::object:
        return "map";
    }
    return "value";
}

std::string type_message(std::string_view described, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", described, expected);
}

std::string struct_expected(std::string_view record) {
    return fmt::format("struct {}", record);
}

std::string missing_field_message(std::string_view key) {
    return fmt::format("missing field `{}`", key);
}

std::string duplicate_field_message(std::string_view key) {
    return fmt::format("duplicate field `{}`", key);
}

std::string invalid_length_message(std::size_t length, std::string_view record, std::size_t fields) {
    return fmt::format("invalid length {}, expected struct {} with {} element{}", length, record, fields,
                       fields == 1 ? "" : "s");
}

// Hands the parser one byte at a time and notes how far it got: SAX events carry no positions,
// so this is how a value learns where it ends.
class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator(const char* at, const char** reached) : at_(at), reached_(reached) {}

    reference operator*() const { return *at_; }
    CountingIterator& operator++() {
        *reached_ = ++at_;
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator before = *this;
        ++*this;
        return before;
    }
    bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

private:
    const char* at_;
    const char** reached_;
};

// Builds the tree from nlohmann's SAX events. Each event arrives right after the parser has
// read the token it reports, so the bytes consumed so far mark where that token ends (numbers
// excepted, see number_end).
class TreeBuilder {
public:
    TreeBuilder(Tree& tree, const char* const* reached) : tree_(tree), reached_(reached) {}

    bool null() {
        add(Kind::null, consumed());
        return true;
    }
    bool boolean(bool value) {
        add(Kind::boolean, consumed()).truth = value;
        return true;
    }
    bool number_integer(std::int64_t value) {
        add(Kind::integer, number_end(tree_.document, consumed())).integer = value;
        return true;
    }
    bool number_unsigned(std::uint64_t value) {
        add(Kind::unsigned_integer, number_end(tree_.document, consumed())).unsigned_integer = value;
        return true;
    }
    bool number_float(double value, const std::string& /*as_written*/) {
        add(Kind::floating, number_end(tree_.document, consumed())).floating = value;
        return true;
    }
    bool string(std::string& value) {
        const Span text = store(value);
        add(Kind::string, consumed()).text = text;
        return true;
    }
    bool binary(nlohmann::json::binary_t& /*value*/) { return true; }  // JSON text has none
    bool start_object(std::size_t /*unknown*/) { return open(Kind::object); }
    bool key(std::string& name) {
        ++tree_.nodes[open_.back()].extent.count;
        const Span text = store(name);
        push(Kind::key, consumed()).text = text;
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t /*unknown*/) { return open(Kind::array); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::json::exception& error) {
        return stop(library_message(error, last_token), position);
    }

    std::optional<ReadError> error() && { return std::move(error_); }

private:
    Node& push(Kind kind, std::uint32_t end) {
        Node& node = tree_.nodes.emplace_back();
        node.kind = kind;
        node.end = end;
        return node;
    }

    // A value: an array counts its elements here, an object counted the member at its key.
    Node& add(Kind kind, std::uint32_t end) {
        if (!open_.empty() && tree_.nodes[open_.back()].kind == Kind::array) {
            ++tree_.nodes[open_.back()].extent.count;
        }
        return push(kind, end);
    }

    bool open(Kind kind) {
        if (open_.size() == max_depth) {
            return stop("recursion limit exceeded", consumed());
        }
        const auto index = static_cast<std::uint32_t>(tree_.nodes.size());
        add(kind, 0).extent = {0, 0};
        open_.push_back(index);
        return true;
    }

    bool close() {
        Node& node = tree_.nodes[open_.back()];
        node.end = consumed();
        node.extent.next = static_cast<std::uint32_t>(tree_.nodes.size());
        open_.pop_back();
        return true;
    }

    Span store(const std::string& text) {
        const Span span{static_cast<std::uint32_t>(tree_.strings.size()), static_cast<std::uint32_t>(text.size())};
        tree_.strings.append(text);
        return span;
    }

    std::uint32_t consumed() const { return static_cast<std::uint32_t>(*reached_ - tree_.document.data()); }

    bool stop(std::string message, std::size_t offset) {
        error_ = syntax_error(std::move(message), tree_.document, offset);
        return false;
    }

    Tree& tree_;
    const char* const* reached_;
    std::vector<std::uint32_t> open_;
    std::optional<ReadError> error_;
};

// ---------------------------------------------------------------------------------------------
// What the streaming reader hands the parser. nlohmann's lexer keeps the whole token it is reading
// twice over (its bytes for messages, its decoded text or digits for the value), converts a
// number of any length with strtod, and quotes whole tokens in some messages, so one 64 MiB
// string or number would cost several times its size and seconds of CPU. So every long token is
// handed short, with the same outcome: a long string as its first 32 KiB and its closing quote,
// once the rest has been checked in small pieces (a faulty piece is handed as it is, so that the
// parser itself finds the fault and words it); a long number that parses as a short stand-in with
// the same outcome (a finite value or an overflow); the long digit runs of a malformed number with
// their middle left out. The document is planned a token at a time, as the parser reaches it,
// and planning stops at the first byte it does not understand: the parser stops there too.

// A string whose text is longer than this is handed short.
constexpr std::size_t long_string = 64 * 1024;
// How much of a long string the parser still sees: even six-byte escapes decode to more than the
// reader keeps of a value (kept_text_size + 1 bytes), so values and messages come out the same.
constexpr std::size_t seen_of_long_string = 32 * 1024;
// The rest of a long string is checked in pieces of about this size.
constexpr std::size_t checked_piece = 64 * 1024;
// A number longer than this is handed as a stand-in; shorter ones the parser converts itself and
// messages quote whole.
constexpr std::size_t long_number = detail::kept_text_size;
// Of a long digit run in a malformed number, the parser sees this many digits at each end.
constexpr std::size_t seen_digits = 16;
// Stand-ins end in exponent digits, which nothing after a number can extend where the number
// itself ended.
constexpr std::string_view finite_stand_in = "0e0";
constexpr std::string_view overflowing_stand_in = "1e999";

struct Edit {
    std::size_t begin;           // the document's bytes [begin, end) ...
    std::size_t end;
    std::string_view stand_in;   // ... are handed as these instead; none: left out
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

struct DigitRun {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t size() const { return end - begin; }
};

// Whether a number with these digit runs is finite as a double, the way the parser would find:
// only the position of its first significant digit and, near the limit, its first 800
// significant digits (enough to decide the rounding at the largest double) matter.
bool finite_number(std::string_view document, DigitRun integral, DigitRun fraction, DigitRun exponent,
                   bool negative_exponent) {
    std::string digits;
    std::int64_t lead = 0;  // the power of ten of the first significant digit, before the exponent
    bool found = false;
    const auto take = [&](DigitRun run, std::int64_t power_of_first) {
        for (std::size_t i = run.begin; i < run.end && digits.size() < 800; ++i) {
            if (!found && document[i] == '0') {
                continue;
            }
            if (!found) {
                found = true;
                lead = power_of_first - static_cast<std::int64_t>(i - run.begin);
            }
            digits.push_back(document[i]);
        }
    };
    take(integral, static_cast<std::int64_t>(integral.size()) - 1);
    take(fraction, -1);
    if (!found) {
        return true;  // zero, whatever its exponent
    }
    std::size_t first = exponent.begin;
    while (first < exponent.end && document[first] == '0') {
        ++first;
    }
    if (exponent.end - first > 18) {
        return negative_exponent;  // ten to the power of a quintillion either way
    }
    std::int64_t power = 0;
    for (std::size_t i = first; i < exponent.end; ++i) {
        power = power * 10 + (document[i] - '0');
    }
    lead += negative_exponent ? -power : power;
    if (lead > 400 || lead < -400) {
        return lead < 0;
    }
    const std::string text = fmt::format("0.{}e{}", digits, lead + 1);
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc::result_out_of_range) {
        return lead < 0;  // an underflow is still a finite value
    }
    return std::isfinite(value);
}

class Feed {
public:
    explicit Feed(std::string_view document) : document_(document) {}

    std::string_view document() const { return document_; }
    const std::vector<Edit>& edits() const { return edits_; }

    // Plans every token that starts at or before `offset`.
    void plan_to(std::size_t offset) {
        while (!stopped_ && scanned_ <= offset) {
            plan_next();
        }
    }

    // Where in the document the parser is after it was handed `handed` bytes.
    std::size_t offset_after(std::size_t handed) const {
        std::int64_t delta = 0;  // bytes handed minus document bytes, over the edits passed
        const auto h = static_cast<std::int64_t>(handed);
        for (const Edit& e : edits_) {
            const std::int64_t starts = static_cast<std::int64_t>(e.begin) + delta;
            const auto length = static_cast<std::int64_t>(e.stand_in.size());
            if (h <= starts) {
                break;
            }
            if (h <= starts + length) {
                return h == starts + length ? e.end : e.begin + static_cast<std::size_t>(h - starts);
            }
            delta += length - static_cast<std::int64_t>(e.end - e.begin);
        }
        return static_cast<std::size_t>(h - delta);
    }

    // The long number the parser was last handed a stand-in for, when that stand-in overflows.
    std::optional<std::string_view> overflowing_number() const {
        if (!last_stand_in_ || edits_[*last_stand_in_].stand_in != overflowing_stand_in) {
            return std::nullopt;
        }
        const Edit& edit = edits_[*last_stand_in_];
        return document_.substr(edit.begin, edit.end - edit.begin);
    }
    void handed_stand_in(std::size_t edit) { last_stand_in_ = edit; }

private:
    void plan_next() {
        const std::size_t n = document_.size();
        if (scanned_ >= n) {
            stopped_ = true;
            return;
        }
        const char c = document_[scanned_];
        if (std::string_view(" \t\n\r[]{}:,").find(c) != std::string_view::npos) {
            ++scanned_;
        } else if (c == '"') {
            plan_string();
        } else if (c == '-' || is_digit(c)) {
            plan_number();
        } else {
            for (const std::string_view literal : {"true", "false", "null"}) {
                if (document_.substr(scanned_).starts_with(literal)) {
                    scanned_ += literal.size();
                    return;
                }
            }
            stopped_ = true;  // the parser refuses this byte
        }
    }

    // The end of the text unit (a character, an escape, a surrogate pair's two escapes) at `at`;
    // a string is only ever cut between units.
    std::size_t unit_end(std::size_t at, std::size_t limit) const {
        std::size_t end = at + 1;
        const auto byte = static_cast<unsigned char>(document_[at]);
        if (byte == '\\') {
            end = at + 2;
            if (at + 1 < limit && document_[at + 1] == 'u') {
                end = at + 6;
                unsigned value = 0;
                const char* digits = document_.data() + std::min(at + 2, limit);
                const auto [stop, error] = std::from_chars(digits, document_.data() + std::min(at + 6, limit), value, 16);
                if (error == std::errc{} && stop - digits == 4 && value >= 0xD800 && value <= 0xDBFF) {
                    end = at + 12;  // the low surrogate's escape belongs to it
                }
            }
        } else if (byte >= 0x80) {
            while (end < limit && end < at + 4 && (static_cast<unsigned char>(document_[end]) & 0xC0) == 0x80) {
                ++end;
            }
        }
        return std::min(end, limit);
    }

    void plan_string() {
        const std::size_t n = document_.size();
        const std::size_t text = scanned_ + 1;
        std::size_t close = text;
        while (close < n && document_[close] != '"') {
            close += document_[close] == '\\' ? std::size_t{2} : std::size_t{1};
        }
        close = std::min(close, n);
        if (close - text > long_string && !shorten_string(text, close)) {
            stopped_ = true;
            return;
        }
        if (close == n) {
            stopped_ = true;  // no closing quote: the parser ends at the document's end
            return;
        }
        scanned_ = close + 1;
    }

    // Whether `text` reads as the inside of a JSON string. Printable ASCII without quotes or
    // backslashes always does; anything else the parser itself judges (in `scratch`).
    static bool is_text(std::string_view text, std::string& scratch) {
        const bool plain = std::ranges::all_of(text, [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
        });
        if (plain) {
            return true;
        }
        scratch.assign(1, '"');
        scratch.append(text);
        scratch.push_back('"');
        return nlohmann::json::accept(scratch);
    }

    // Leaves out all of [text, close) past the first part the parser sees, once it is checked.
    // False when a piece holds a fault: the parser is handed that piece as it is.
    bool shorten_string(std::size_t text, std::size_t close) {
        std::size_t seen_to = text;
        while (seen_to < close && seen_to - text < seen_of_long_string) {
            seen_to = unit_end(seen_to, close);
        }
        std::string piece;
        for (std::size_t from = seen_to; from < close;) {
            std::size_t to = from;
            while (to < close && to - from < checked_piece) {
                to = unit_end(to, close);
            }
            if (!is_text(document_.substr(from, to - from), piece)) {
                if (from > seen_to) {
                    edits_.push_back(Edit{seen_to, from, {}});
                }
                return false;
            }
            from = to;
        }
        if (close > seen_to) {
            edits_.push_back(Edit{seen_to, close, {}});
        }
        return true;
    }

    void plan_number() {
        const std::size_t n = document_.size();
        const std::size_t start = scanned_;
        std::size_t at = start;
        const auto digits_from = [&](std::size_t from) {
            std::size_t end = from;
            while (end < n && is_digit(document_[end])) {
                ++end;
            }
            return DigitRun{from, end};
        };
        // Where the parser will refuse the number: only its long digit runs are shortened.
        const auto malformed = [&](std::initializer_list<DigitRun> runs) {
            for (const DigitRun& run : runs) {
                if (run.size() > long_number) {
                    edits_.push_back(Edit{run.begin + seen_digits, run.end - seen_digits, {}});
                }
            }
            stopped_ = true;
        };
        if (document_[at] == '-') {
            ++at;
        }
        DigitRun integral{at, at};
        if (at < n && document_[at] == '0') {
            integral.end = ++at;
        } else if (at < n && is_digit(document_[at])) {
            integral = digits_from(at);
            at = integral.end;
        } else {
            return malformed({});
        }
        DigitRun fraction{at, at};
        if (at < n && document_[at] == '.') {
            ++at;
            if (at >= n || !is_digit(document_[at])) {
                return malformed({integral});
            }
            fraction = digits_from(at);
            at = fraction.end;
        }
        DigitRun exponent{at, at};
        bool negative_exponent = false;
        if (at < n && (document_[at] == 'e' || document_[at] == 'E')) {
            ++at;
            if (at < n && (document_[at] == '+' || document_[at] == '-')) {
                negative_exponent = document_[at] == '-';
                ++at;
            }
            if (at >= n || !is_digit(document_[at])) {
                return malformed({integral, fraction});
            }
            exponent = digits_from(at);
            at = exponent.end;
        }
        if (at - start > long_number) {
            // Past 20 digits even an integer is converted as a double, so a stand-in that is
            // one gives the same kind of value.
            const bool finite = finite_number(document_, integral, fraction, exponent, negative_exponent);
            edits_.push_back(Edit{start, at, finite ? finite_stand_in : overflowing_stand_in});
        }
        scanned_ = at;
    }

    std::string_view document_;
    std::vector<Edit> edits_;
    std::size_t scanned_ = 0;  // the next token starts here
    bool stopped_ = false;
    std::optional<std::size_t> last_stand_in_;  // an index into edits_
};

// Hands the parser the document with the feed's edits applied, one byte at a time, and notes
// where in the document it got (see CountingIterator).
class FeedIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    FeedIterator(Feed* feed, const char** reached, bool at_end) : feed_(feed), reached_(reached) {
        const std::string_view document = feed->document();
        at_ = at_end ? document.data() + document.size() : document.data();
        if (!at_end) {
            settle();
        }
    }

    reference operator*() const { return *at_; }
    FeedIterator& operator++() {
        if (stand_in_) {
            const Edit& edit = feed_->edits()[next_edit_];
            if (++handed_ < edit.stand_in.size()) {
                at_ = edit.stand_in.data() + handed_;
                *reached_ = feed_->document().data() + edit.begin + handed_;
                return *this;
            }
            stand_in_ = false;
            ++next_edit_;
            at_ = feed_->document().data() + edit.end;
        } else {
            ++at_;
        }
        settle();
        *reached_ = stand_in_ ? feed_->document().data() + feed_->edits()[next_edit_].begin : at_;
        return *this;
    }
    FeedIterator operator++(int) {
        FeedIterator before = *this;
        ++*this;
        return before;
    }
    bool operator==(const FeedIterator& other) const { return at_ == other.at_; }

private:
    // Steps into (or over) the edits that begin where the document position now is.
    void settle() {
        const char* const base = feed_->document().data();
        feed_->plan_to(static_cast<std::size_t>(at_ - base));
        const auto& edits = feed_->edits();
        while (next_edit_ < edits.size() && at_ == base + edits[next_edit_].begin) {
            const Edit& edit = edits[next_edit_];
            if (edit.stand_in.empty()) {
                at_ = base + edit.end;
                ++next_edit_;
                feed_->plan_to(edit.end);
                continue;
            }
            stand_in_ = true;
            handed_ = 0;
            at_ = edit.stand_in.data();
            feed_->handed_stand_in(next_edit_);
            return;
        }
    }

    Feed* feed_;
    const char** reached_;
    const char* at_ = nullptr;
    std::size_t next_edit_ = 0;
    bool stand_in_ = false;
    std::size_t handed_ = 0;  // of the current stand-in
};

// Reads a record of text fields straight from the parser's events, keeping nothing of the
// document but the fields' values. Each fault is found at the event where the tree's walk would
// find it and reported the way the walk reports it, so the two readers cannot be told apart on a
// document with one fault. Depth 0 is outside the record, 1 directly inside it; below that values
// are only counted for the depth limit.
class TextRecordReader {
public:
    TextRecordReader(const Feed& feed, const char* const* reached, std::string_view record,
                     std::span<const std::string_view> keys, std::span<std::string* const> values)
        : document_(feed.document()), feed_(feed), reached_(reached), record_(record), keys_(keys), values_(values),
          seen_(keys.size(), false) {}

    bool null() { return scalar(make(Kind::null, consumed())); }
    bool boolean(bool value) {
        Node n = make(Kind::boolean, consumed());
        n.truth = value;
        return scalar(n);
    }
    bool number_integer(std::int64_t value) {
        Node n = make(Kind::integer, number_end(document_, consumed()));
        n.integer = value;
        return scalar(n);
    }
    bool number_unsigned(std::uint64_t value) {
        Node n = make(Kind::unsigned_integer, number_end(document_, consumed()));
        n.unsigned_integer = value;
        return scalar(n);
    }
    bool number_float(double value, const std::string& /*as_written*/) {
        Node n = make(Kind::floating, number_end(document_, consumed()));
        n.floating = value;
        return scalar(n);
    }
    bool string(std::string& value) { return scalar(make(Kind::string, consumed()), value); }
    bool binary(nlohmann::json::binary_t& /*value*/) { return true; }  // JSON text has none
    bool start_object(std::size_t /*unknown*/) { return open(Kind::object); }
    bool key(std::string& name) {
        if (depth_ != 1) {
            return true;
        }
        slot_.reset();  // an unknown key: its value is skipped unseen
        for (std::size_t i = 0; i < keys_.size(); ++i) {
            if (keys_[i] == name) {
                if (seen_[i]) {
                    return fail(duplicate_field_message(keys_[i]), consumed());
                }
                seen_[i] = true;
                slot_ = i;
                break;
            }
        }
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t /*unknown*/) { return open(Kind::array); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::json::exception& error) {
        // The parser counted what it was handed, which the feed may have shortened.
        const std::size_t offset = feed_.offset_after(position);
        constexpr int number_overflow = 406;
        if (const auto number = feed_.overflowing_number(); number && error.id == number_overflow) {
            error_ = syntax_error(fmt::format("number overflow parsing '{}'", cut_number(*number)), document_, offset);
            return false;
        }
        error_ = syntax_error(library_message(error, last_token), document_, offset);
        return false;
    }

    std::optional<ReadError> error() && { return std::move(error_); }

private:
    static std::string cut_number(std::string_view written) {
        if (written.size() <= detail::kept_text_size) {
            return std::string(written);
        }
        return std::string(written.substr(0, detail::kept_text_size)) + "…";
    }

    static Node make(Kind kind, std::uint32_t end) {
        Node n;
        n.kind = kind;
        n.end = end;
        return n;
    }

    bool scalar(const Node& n, std::string_view text = {}) {
        if (depth_ == 0) {
            return fail(type_message(describe_cut(n, text), struct_expected(record_)), n.end);
        }
        if (depth_ > 1) {
            return true;
        }
        begin_member();
        if (!slot_) {
            note_extra(n.end);
            return true;
        }
        if (n.kind != Kind::string) {
            return fail(type_message(describe_cut(n, {}), "a string"), n.end);
        }
        values_[*slot_]->assign(text.substr(0, detail::kept_text_size + 1));
        return true;
    }

    bool open(Kind kind) {
        if (depth_ == max_depth) {
            error_ = syntax_error("recursion limit exceeded", document_, consumed());
            return false;
        }
        if (depth_ == 0) {
            array_form_ = kind == Kind::array;
        } else if (depth_ == 1) {
            begin_member();
            member_kind_ = kind;
        }
        ++depth_;
        return true;
    }

    bool close() {
        const std::uint32_t end = consumed();
        --depth_;
        if (depth_ == 0) {
            return finish(end);
        }
        if (depth_ == 1) {
            // A container as a field's value is refused once it is over, where the walk refuses
            // it; its contents were still parsed, so a syntax fault inside comes first.
            if (slot_) {
                return fail(type_message(describe_value(make(member_kind_, end), {}, document_), "a string"), end);
            }
            note_extra(end);
        }
        return true;
    }

    // In the array form each value inside the record is the next element, read into the next
    // field while there are fields left.
    void begin_member() {
        if (array_form_) {
            slot_ = elements_ < keys_.size() ? std::optional<std::size_t>(elements_) : std::nullopt;
            ++elements_;
        }
    }

    // Too long an array is refused at the end of its first element too many, once its length
    // is known.
    void note_extra(std::uint32_t end) {
        if (array_form_ && elements_ == keys_.size() + 1) {
            extra_end_ = end;
        }
    }

    bool finish(std::uint32_t end) {
        if (array_form_) {
            if (elements_ < keys_.size()) {
                return fail(invalid_length_message(elements_, record_, keys_.size()), end);
            }
            if (elements_ > keys_.size()) {
                return fail(invalid_length_message(elements_, record_, keys_.size()), extra_end_);
            }
            return true;
        }
        // The first absent field in declaration order is the one reported, as serde does.
        for (std::size_t i = 0; i < keys_.size(); ++i) {
            if (!seen_[i]) {
                return fail(missing_field_message(keys_[i]), end);
            }
        }
        return true;
    }

    // What a message quotes of a value is cut too, so that a hostile body cannot make the message
    // (and the answer and log line it ends up in) large: a number past kept_text_size bytes, and
    // a string whose quoted form (escapes included: a control character takes up to six bytes)
    // would pass kept_text_size bytes, at a character's start, each followed by "…".
    std::string describe_cut(const Node& n, std::string_view text) const {
        if (n.kind == Kind::floating) {
            const std::string_view written = number_text(document_, n.end);
            if (written.size() > detail::kept_text_size) {
                const bool integral = written.find_first_of(".eE") == std::string_view::npos;
                return fmt::format("{} `{}`", integral ? "integer" : "floating point", cut_number(written));
            }
        }
        if (n.kind != Kind::string || text.size() * 6 + 2 <= detail::kept_text_size) {
            return describe_value(n, text, document_);
        }
        const auto quoted_size = [&](std::size_t length) { return debug_quoted(text.substr(0, length)).size(); };
        if (quoted_size(text.size()) <= detail::kept_text_size + 2) {
            return describe_value(n, text, document_);
        }
        // The longest start whose quoted form fits, found by halving.
        std::size_t fits = 0;
        std::size_t too_long = std::min(text.size(), detail::kept_text_size + 1);
        while (too_long - fits > 1) {
            const std::size_t middle = (fits + too_long) / 2;
            (quoted_size(middle) <= detail::kept_text_size + 2 ? fits : too_long) = middle;
        }
        while (fits > 0 && (static_cast<unsigned char>(text[fits]) & 0xC0) == 0x80) {
            --fits;
        }
        std::string described = describe_value(n, text.substr(0, fits), document_);
        described.insert(described.size() - 1, "…");  // inside the closing quote
        return described;
    }

    std::uint32_t consumed() const { return static_cast<std::uint32_t>(*reached_ - document_.data()); }

    bool fail(std::string message, std::uint32_t at) {
        error_ = data_error(std::move(message), document_, at);
        return false;
    }

    std::string_view document_;
    const Feed& feed_;
    const char* const* reached_;
    std::string_view record_;
    std::span<const std::string_view> keys_;
    std::span<std::string* const> values_;
    std::vector<bool> seen_;
    std::size_t depth_ = 0;
    bool array_form_ = false;
    std::optional<std::size_t> slot_;  // the field that the value now being read goes to
    Kind member_kind_ = Kind::null;    // the open container directly inside the record
    std::size_t elements_ = 0;         // so far, in the array form
    std::uint32_t extra_end_ = 0;
    std::optional<ReadError> error_;
};

// Parses the whole document strictly (one value, then only blanks), handing the events to the
// handler, which follows the parser's progress through `reached`.
template <class Handler>
std::optional<ReadError> parse_events(std::string_view document, const char*& reached, Handler& handler) {
    // Offsets are 32 bits to keep nodes small; nothing this program reads comes near that.
    if (document.size() > std::numeric_limits<std::uint32_t>::max()) {
        return syntax_error("document too large", document, 0);
    }
    // JSON text has no byte-order mark. The library would skip one silently; refused here as
    // any other stray character before the value is, so every reader of the program agrees.
    if (document.starts_with("\xEF\xBB\xBF")) {
        return syntax_error("syntax error while parsing value - invalid literal", document, 1);
    }
    reached = document.data();
    const CountingIterator first(document.data(), &reached);
    const CountingIterator last(document.data() + document.size(), &reached);
    if (nlohmann::json::sax_parse(first, last, &handler, nlohmann::json::input_format_t::json, /*strict=*/true,
                                  /*ignore_comments=*/false)) {
        return std::nullopt;
    }
    if (auto error = std::move(handler).error()) {
        return error;
    }
    return syntax_error("invalid JSON", document, static_cast<std::size_t>(reached - document.data()));
}

// parse_events for the streaming reader: the parser is handed the document through the feed.
template <class Handler>
std::optional<ReadError> parse_events_fed(Feed& feed, const char*& reached, Handler& handler) {
    const std::string_view document = feed.document();
    if (document.size() > std::numeric_limits<std::uint32_t>::max()) {
        return syntax_error("document too large", document, 0);
    }
    if (document.starts_with("\xEF\xBB\xBF")) {
        return syntax_error("syntax error while parsing value - invalid literal", document, 1);
    }
    reached = document.data();
    const FeedIterator first(&feed, &reached, false);
    const FeedIterator last(&feed, &reached, true);
    if (nlohmann::json::sax_parse(first, last, &handler, nlohmann::json::input_format_t::json, /*strict=*/true,
                                  /*ignore_comments=*/false)) {
        return std::nullopt;
    }
    if (auto error = std::move(handler).error()) {
        return error;
    }
    return syntax_error("invalid JSON", document, static_cast<std::size_t>(reached - document.data()));
}

std::optional<std::string> copy_node(const nlohmann::json& value, Tree& tree, std::size_t depth) {
    using Type = nlohmann::json::value_t;
    const auto index = static_cast<std::uint32_t>(tree.nodes.size());
    const auto push = [&](Kind kind) -> Node& {
        Node& node = tree.nodes.emplace_back();
        node.kind = kind;
        return node;
    };
    const auto store = [&](const std::string& text) {
        const Span span{static_cast<std::uint32_t>(tree.strings.size()), static_cast<std::uint32_t>(text.size())};
        tree.strings.append(text);
        return span;
    };
    switch (value.type()) {
    case Type::null:
    case Type::discarded:
        push(Kind::null);
        return std::nullopt;
    case Type::boolean:
        push(Kind::boolean).truth = value.get<bool>();
        return std::nullopt;
    case Type::number_integer:
        push(Kind::integer).integer = value.get<std::int64_t>();
        return std::nullopt;
    case Type::number_unsigned:
        push(Kind::unsigned_integer).unsigned_integer = value.get<std::uint64_t>();
        return std::nullopt;
    case Type::number_float:
        push(Kind::floating).floating = value.get<double>();
        return std::nullopt;
    case Type::string: {
        const Span text = store(value.get_ref<const std::string&>());
        push(Kind::string).text = text;
        return std::nullopt;
    }
    case Type::binary:
        return "invalid type: byte array, expected a JSON value";
    case Type::array:
    case Type::object:
        break;
    }
    if (depth == max_depth) {
        return "recursion limit exceeded";
    }
    push(value.is_array() ? Kind::array : Kind::object).extent = {0, static_cast<std::uint32_t>(value.size())};
    if (value.is_array()) {
        for (const nlohmann::json& element : value) {
            if (auto problem = copy_node(element, tree, depth + 1)) {
                return problem;
            }
        }
    } else {
        for (const auto& [key, member] : value.items()) {
            const Span text = store(key);
            push(Kind::key).text = text;
            if (auto problem = copy_node(member, tree, depth + 1)) {
                return problem;
            }
        }
    }
    tree.nodes[index].extent.next = static_cast<std::uint32_t>(tree.nodes.size());
    return std::nullopt;
}

std::string describe(const nlohmann::json& value) {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
    case Type::null:
    case Type::discarded:
        return "null";
    case Type::boolean:
        return fmt::format("boolean `{}`", value.get<bool>());
    case Type::number_integer:
        return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Type::number_unsigned:
        return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Type::number_float:
        return describe_float(value.get<double>());
    case Type::string:
        return "string " + debug_quoted(value.get_ref<const std::string&>());
    case Type::array:
        return "sequence";
    case Type::object:
        return "map";
    case Type::binary:
        return "byte array";
    }
    return "value";
}

}  // namespace

namespace detail {

std::optional<ReadError> parse_tree(std::string_view document, Tree& tree) {
    tree.document = document;
    tree.positioned = true;
    const char* reached = document.data();
    TreeBuilder builder(tree, &reached);
    return parse_events(document, reached, builder);
}

std::optional<ReadError> read_text_fields(std::string_view document, std::string_view record,
                                          std::span<const std::string_view> keys,
                                          std::span<std::string* const> values) {
    const char* reached = document.data();
    Feed feed(document);
    TextRecordReader reader(feed, &reached, record, keys, values);
    return parse_events_fed(feed, reached, reader);
}

ReadError out_of_memory() {
    return ReadError{ErrorKind::data, "out of memory at line 1 column 0"};
}

std::optional<std::string> copy_tree(const nlohmann::json& value, Tree& tree) {
    tree.document = {};
    tree.positioned = false;
    return copy_node(value, tree, 0);
}

bool Walk::read(std::uint32_t i, std::string& out) {
    if (node(i).kind != Kind::string) {
        return invalid_type(i, "a string");
    }
    out.assign(text(i));
    return true;
}

bool Walk::read(std::uint32_t i, bool& out) {
    if (node(i).kind != Kind::boolean) {
        return invalid_type(i, "a boolean");
    }
    out = node(i).truth;
    return true;
}

bool Walk::read(std::uint32_t i, double& out) {
    const Node& n = node(i);
    switch (n.kind) {
    case Kind::integer:
        out = static_cast<double>(n.integer);
        return true;
    case Kind::unsigned_integer:
        out = static_cast<double>(n.unsigned_integer);
        return true;
    case Kind::floating:
        out = n.floating;
        return true;
    default:
        return invalid_type(i, "f64");
    }
}

bool Walk::read(std::uint32_t i, nlohmann::json& out) {
    out = value(i);
    return true;
}

bool Walk::read_unsigned(std::uint32_t i, std::uint64_t max, std::string_view expected, std::uint64_t& out) {
    const Node& n = node(i);
    switch (n.kind) {
    case Kind::unsigned_integer:
        if (n.unsigned_integer > max) {
            return invalid_value(i, expected);
        }
        out = n.unsigned_integer;
        return true;
    case Kind::integer:  // the parser uses it for negative numbers, and for -0
        if (n.integer < 0 || static_cast<std::uint64_t>(n.integer) > max) {
            return invalid_value(i, expected);
        }
        out = static_cast<std::uint64_t>(n.integer);
        return true;
    case Kind::floating:
        return invalid_value(i, expected);
    default:
        return invalid_type(i, expected);
    }
}

bool Walk::read_signed(std::uint32_t i, std::int64_t min, std::int64_t max, std::string_view expected,
                       std::int64_t& out) {
    const Node& n = node(i);
    switch (n.kind) {
    case Kind::integer:
        if (n.integer < min || n.integer > max) {
            return invalid_value(i, expected);
        }
        out = n.integer;
        return true;
    case Kind::unsigned_integer:
        if (n.unsigned_integer > static_cast<std::uint64_t>(max)) {
            return invalid_value(i, expected);
        }
        out = static_cast<std::int64_t>(n.unsigned_integer);
        return true;
    case Kind::floating:
        return invalid_value(i, expected);
    default:
        return invalid_type(i, expected);
    }
}

bool Walk::invalid_type(std::uint32_t i, std::string_view expected) {
    return fail(type_message(describe(i), expected), node(i).end);
}

// A number where an integer is wanted: out of range is a wrong value, a fraction a wrong type.
// An integer too large for 64 bits reaches us as a floating-point node, but the document wrote
// an integer and the message says so.
bool Walk::invalid_value(std::uint32_t i, std::string_view expected) {
    const Node& n = node(i);
    if (n.kind == Kind::floating &&
        (!tree_.positioned || number_text(tree_.document, n.end).find_first_of(".eE") != std::string_view::npos)) {
        return invalid_type(i, expected);
    }
    return fail(fmt::format("invalid value: {}, expected {}", describe(i), expected), n.end);
}

bool Walk::invalid_record_type(std::uint32_t i, std::string_view record) {
    return invalid_type(i, struct_expected(record));
}

bool Walk::missing_field(std::string_view key, std::uint32_t object) {
    return fail(missing_field_message(key), node(object).end);
}

bool Walk::duplicate_field(std::uint32_t key) {
    return fail(duplicate_field_message(text(key)), node(key).end);
}

bool Walk::invalid_length(std::size_t length, std::string_view record, std::size_t fields, std::uint32_t at) {
    return fail(invalid_length_message(length, record, fields), node(at).end);
}

std::string Walk::message() && {
    if (tree_.positioned) {
        error_ += position_suffix(tree_.document, error_at_);
    }
    return std::move(error_);
}

bool Walk::fail(std::string text, std::uint32_t at) {
    error_ = std::move(text);
    error_at_ = at;
    return false;
}

std::string Walk::describe(std::uint32_t i) const {
    const Node& n = node(i);
    const bool textual = n.kind == Kind::string || n.kind == Kind::key;
    return describe_value(n, textual ? text(i) : std::string_view{},
                          tree_.positioned ? std::optional(tree_.document) : std::nullopt);
}

nlohmann::json Walk::value(std::uint32_t i) const {
    const Node& n = node(i);
    switch (n.kind) {
    case Kind::null:
        return nullptr;
    case Kind::boolean:
        return n.truth;
    case Kind::integer:
        return n.integer;
    case Kind::unsigned_integer:
        return n.unsigned_integer;
    case Kind::floating:
        return n.floating;
    case Kind::string:
    case Kind::key:
        return std::string(text(i));
    case Kind::array: {
        nlohmann::json array = nlohmann::json::array();
        std::uint32_t element = i + 1;
        for (std::uint32_t k = 0; k < n.extent.count; ++k, element = after(element)) {
            array.push_back(value(element));
        }
        return array;
    }
    case Kind::object: {
        // A repeated key keeps its last value, as nlohmann's own parser does.
        nlohmann::json object = nlohmann::json::object();
        std::uint32_t key = i + 1;
        for (std::uint32_t k = 0; k < n.extent.count; ++k, key = after(key + 1)) {
            object[std::string(text(key))] = value(key + 1);
        }
        return object;
    }
    }
    return nullptr;
}

}  // namespace detail

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
    return type_message(describe(value), expected);
}

std::string dump_compact(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_pretty(const nlohmann::json& value) {
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_compact(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string dump_pretty(const nlohmann::ordered_json& value) {
    return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace mirelo::json
