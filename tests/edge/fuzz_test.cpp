// A bounded, repeatable fuzz run against the receiver, as a hostile peer on the LAN would
// drive it: a few thousand inputs made by mutating valid requests (heads, bodies, chunked
// framing, trailers, pairing JSON), and bytes in place of a TLS ClientHello, sent over real
// connections from several threads at once. Whatever comes back must begin with a
// well-formed status line (or, before TLS, be TLS), and the receiver must go on serving the
// paired phone throughout.
//
// The receiver runs in a forked child: an input that ends its process is then reported by its
// number and its bytes instead of ending the test program, and the run goes on after it. Every
// input is made from the seed and its own number alone, so any one of them can be made again.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "edge/receiver_fixture.hpp"
#include "edge/router.hpp"
#include "support/child_process.hpp"
#include "support/files.hpp"

namespace mirelo::edge::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Rng = std::mt19937_64;

// Makes each input from fuzz_seed and its index alone: make_input starts from a valid Message
// given by seed(), applies JSON, head and chunk mutations, writes it out, may mutate the raw
// bytes, and cuts the result into pieces, while plain_input makes raw bytes for a plain TCP
// connection. run_fuzz runs run_inputs in a child process, where worker threads share an atomic
// index, send inputs with try_input and, after each batch, check the receiver with check_alive.
// The child writes "b N" and "e N" lines to a progress file, so after the process ends the parent
// knows which inputs were on their way, tries each of them alone in a fresh child, and starts
// again after the highest index begun.
constexpr std::uint64_t fuzz_seed = 0x6d69'7265'6c6f'667aULL;
// Sized so that the whole run takes about a minute under AddressSanitizer.
constexpr std::size_t input_count = 5000;
// The same inputs again, each byte in a TLS record of its own, so that every parser step meets
// every possible cut (a chunk header "0\r\n", then "\r", then "\n", among them). Each byte
// costs a record and a read, so fewer inputs, fewer at a time, and past its first 8 KiB (the
// head and the framing of all but the largest bodies) a long input goes in one piece.
constexpr std::size_t one_byte_input_count = 400;
// With 8192 here, an input of 10000 bytes goes as 8192 one-byte pieces followed by one piece of
// 1808 bytes.
constexpr std::size_t one_byte_prefix = 8 * 1024;
constexpr unsigned one_byte_parallel_connections = 4;
// The paired phone and the public greeting are checked after every this many inputs, and at the end.
constexpr std::size_t check_every = 250;
// The number of worker threads in run_inputs for the main run, each with one connection open at a
// time.
constexpr unsigned parallel_connections = 12;
// A receiver that has a whole request, or the client's end of the stream, answers or closes
// long before this; well inside its own 30 s wait for a head.
constexpr auto answer_bound = 10s;
// An input that may be incomplete gets this long before the client gives up on it.
constexpr auto short_wait = 300ms;
// Once bytes come, the rest of an answer follows at once; the receiver may keep the connection.
constexpr auto quiet_after_answer = 100ms;
// After this many ends of the receiver's process the run stops: one fault tends to recur.
constexpr int max_process_ends = 3;
// Failures beyond this count are only counted and then summed up as a single "... and N more
// inputs" line.
constexpr std::size_t max_reported_failures = 20;

// check_alive compares answer bodies byte for byte with these two strings; models_body is the
// engine's echo for a bodiless /v1/models.
const std::string hello_body =
    R"({"id":"0a1b2c3d4e5f","name":"测试电脑","service":"mirelo-pc","version":"0.3.0"})";
const std::string models_body = R"({"path": "/v1/models", "bytes": 0})";

// ---------------------------------------------------------------------------------------------
// Inputs.

enum class Transport { tls, plain };
// keep_open leaves the client's side open, close_notify sends a TLS close alert, and fin shuts
// down the TCP write side.
enum class End { keep_open, close_notify, fin };

// One input as sent: transport, how the client ends its side, whether the receiver must react
// without more bytes, the pieces to write, and the steps for the report.
struct Input {
    Transport transport = Transport::tls;
    End end = End::keep_open;
    // Whole by its own framing: the receiver must answer or close without more bytes.
    bool complete = true;
    std::vector<std::string> pieces;  // written one after the other
    std::vector<std::string> steps;   // how it was made, for the report

    // Concatenates the pieces; describe uses it for the report and try_input uses it to see
    // whether the request line names HTTP/1.0.
    std::string bytes() const {
        std::string all;
        for (const auto& piece : pieces) {
            all += piece;
        }
        return all;
    }
};

// Uniform over 0..n-1 with both ends included; below(rng, 3) gives 0, 1 or 2, so callers pass a
// size plus one or a nonempty count.
std::size_t below(Rng& rng, std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }
// Both bounds are included: between(rng, 1, 4) can return 4.
std::size_t between(Rng& rng, std::size_t low, std::size_t high) {
    return std::uniform_int_distribution<std::size_t>(low, high)(rng);
}
bool chance(Rng& rng, double p) { return std::bernoulli_distribution(p)(rng); }
template <class T>
const T& one_of(Rng& rng, const std::vector<T>& items) {
    return items[below(rng, items.size())];
}
// Any byte value, NUL included, so bodies and head fields can hold control bytes.
std::string random_bytes(Rng& rng, std::size_t n) {
    std::string out(n, '\0');
    for (char& c : out) {
        c = static_cast<char>(below(rng, 256));
    }
    return out;
}
// Lowercase hex without a prefix, as a chunk size line wants it: 255 becomes "ff".
std::string hex(std::size_t n) { return fmt::format("{:x}", n); }

// data_end defaults to CRLF; mutations replace it or the size line to break the framing.
struct Chunk {
    std::string size_line;  // the size and any extensions
    std::string data;
    std::string data_end = "\r\n";
};

enum class Framing { none, length, chunked };

// A request as a set of parts that mutations change before it is written out.
struct Message {
    std::string method;
    std::string target;
    std::string version = "HTTP/1.1";
    std::vector<std::string> fields;  // whole field lines without their line end
    std::string eol = "\r\n";
    Framing framing = Framing::none;  // length and chunked add their own field last
    std::string body;                 // for none and length
    std::vector<Chunk> chunks;        // for chunked, the last chunk apart
    std::string last_chunk = "0";
    std::vector<std::string> trailers;
    std::string trailer_end = "\r\n";
    std::string after;  // bytes after the message: another request, garbage
    // Cleared by any mutation after which the receiver may rightly wait for more bytes; make_input
    // copies it to Input::complete.
    bool complete = true;
    std::vector<std::string> steps;

    // Writes the request line, the fields, the framing's own field, the blank line, then either
    // the body or the chunks, last chunk, trailers and trailer_end, and finally after. Only the
    // head uses eol; chunk lines keep CRLF.
    std::string write() const {
        std::string out = method + " " + target + " " + version + eol;
        for (const auto& field : fields) {
            out += field + eol;
        }
        // The length comes from the body as it is at writing time, so a mutation that changes the
        // body keeps length framing consistent unless it adds its own field.
        if (framing == Framing::length) {
            out += fmt::format("Content-Length: {}", body.size()) + eol;
        } else if (framing == Framing::chunked) {
            out += "Transfer-Encoding: chunked" + eol;
        }
        out += eol;
        if (framing == Framing::chunked) {
            for (const auto& chunk : chunks) {
                out += chunk.size_line + "\r\n" + chunk.data + chunk.data_end;
            }
            out += last_chunk + "\r\n";
            for (const auto& trailer : trailers) {
                out += trailer + "\r\n";
            }
            out += trailer_end;
        } else {
            out += body;
        }
        return out + after;
    }
};

// Gathers the body and any chunk data, then splits them again into chunks of random size; the
// chunk that reaches max_chunks takes the rest. For 10 bytes and a maximum of 3: a first chunk of
// 4, then 2, then the remaining 4. Empty data gives no chunks, only the last chunk, and extensions
// on the old size lines are lost.
void split_into_chunks(Message& m, Rng& rng, std::size_t max_chunks) {
    std::string data = m.body;
    for (const auto& chunk : m.chunks) {
        data += chunk.data;
    }
    m.chunks.clear();
    m.body.clear();
    m.framing = Framing::chunked;
    std::size_t at = 0;
    while (at < data.size()) {
        const std::size_t left = data.size() - at;
        const std::size_t take = m.chunks.size() + 1 >= max_chunks ? left : between(rng, 1, left);
        m.chunks.push_back(Chunk{.size_line = hex(take), .data = data.substr(at, take)});
        at += take;
    }
}

void remove_field(Message& m, std::string_view name) {
    std::erase_if(m.fields, [&](const std::string& field) {
        // The size check keeps field[name.size()] in range; only a colon right after the name
        // counts, so "Authorization : x" is not removed.
        return field.size() > name.size() && field[name.size()] == ':' &&
               std::equal(name.begin(), name.end(), field.begin(),
                          [](char a, char b) {
                              return std::tolower(static_cast<unsigned char>(a)) ==
                                     std::tolower(static_cast<unsigned char>(b));
                          });
    });
}

// At a place of the generator's choosing among the fields.
void insert_field(Message& m, Rng& rng, std::string line) {
    // Drawn from 0..size, so a new field can also go last.
    const auto at = static_cast<std::ptrdiff_t>(below(rng, m.fields.size() + 1));
    m.fields.insert(m.fields.begin() + at, std::move(line));
}

std::string bearer() { return fmt::format("Authorization: Bearer {}", phone_token); }

std::string pair_json(Rng& rng) {
    // phone_id takes one of 1000 values; the seed comment explains why no pairing can result.
    return fmt::format(R"({{"secret":"Vq3k1fZr0pQ8mW2nX5sT7u","phone_id":"iphone-fuzz-{}","phone_name":"模糊测试的手机"}})",
                       below(rng, 1000));
}

std::string multipart_body(Rng& rng) {
    // 0 to 2048 random bytes sit between parts marked with the boundary that the seed's
    // Content-Type names.
    const std::string audio = random_bytes(rng, between(rng, 0, 2048));
    return "--fuzzboundary\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nwhisper-1\r\n"
           "--fuzzboundary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n"
           "Content-Type: audio/wav\r\n\r\n" +
           audio + "\r\n--fuzzboundary--\r\n";
}

// The valid requests everything starts from. No pairing offer is ever open, so no input can
// pair a phone and so change what the checks of the paired phone expect.
Message seed(Rng& rng) {
    Message m;
    m.fields = {"Host: 127.0.0.1", "User-Agent: okhttp/4.12.0"};
    // Seven kinds: pairing and transcription each take two of them, and transcription splits into
    // a plain form and a chunked async form; the others take one each.
    const auto kind = below(rng, 7);
    switch (kind) {
        case 0:
            m.method = "GET";
            m.target = "/mirelo/hello";
            m.fields.push_back("Accept: application/json");
            m.steps.push_back("hello");
            break;
        case 1:
        case 2:
            m.method = "POST";
            m.target = "/mirelo/pair";
            m.fields.push_back("Content-Type: application/json; charset=utf-8");
            m.body = pair_json(rng);
            m.framing = Framing::length;
            m.steps.push_back("pair");
            break;
        case 3:
            m.method = "GET";
            m.target = "/v1/models";
            m.fields.push_back(bearer());
            m.steps.push_back("models");
            break;
        case 4:
        case 5: {
            const bool chunked_async = kind == 5;
            m.method = "POST";
            m.target = "/v1/audio/transcriptions";
            m.fields.push_back(bearer());
            m.fields.push_back("Content-Type: multipart/form-data; boundary=fuzzboundary");
            if (chunked_async) {
                m.fields.push_back("Prefer: respond-async");
                m.fields.push_back(fmt::format("Idempotency-Key: fuzz-{}", below(rng, 100000)));
            }
            m.body = multipart_body(rng);
            if (chunked_async) {
                // At most four chunks, so a whole body still fits in a few chunk headers.
                split_into_chunks(m, rng, 4);
            } else {
                m.framing = Framing::length;
            }
            m.steps.push_back(chunked_async ? "chunked transcription" : "transcription");
            break;
        }
        default:
            m.method = "GET";
            m.target = fmt::format("/v1/audio/transcriptions/job-{}", below(rng, 100));
            m.fields.push_back(bearer());
            m.steps.push_back("job");
            break;
    }
    // 40% of pairing requests are chunked as well, so JSON mutations also meet chunked framing.
    if (m.target == "/mirelo/pair" && chance(rng, 0.4)) {
        split_into_chunks(m, rng, 3);
        m.steps.back() += " chunked";
    }
    return m;
}

// ---------------------------------------------------------------------------------------------
// Pairing JSON.

std::string nested(std::size_t depth, bool arrays, std::string_view inside) {
    // Depth 2 with arrays and "x" gives [["x"]]; depth 1 with objects and an empty inside gives
    // {"a":}, which is not valid JSON.
    std::string out;
    for (std::size_t i = 0; i < depth; ++i) {
        out += arrays ? "[" : R"({"a":)";
    }
    out += inside;
    for (std::size_t i = 0; i < depth; ++i) {
        out += arrays ? "]" : "}";
    }
    return out;
}

std::string pair_with(std::string_view secret, std::string_view phone_id, std::string_view phone_name) {
    // Values go in as raw JSON text, so callers pass strings with their quotes, numbers or whole
    // nested documents.
    return fmt::format(R"({{"secret":{},"phone_id":{},"phone_name":{}}})", secret, phone_id, phone_name);
}

using BodyMutation = std::function<std::string(Rng&, const std::string&)>;

const std::vector<std::pair<std::string, BodyMutation>>& json_mutations() {
    // Built once on the first call; each entry gets the current body, which may be empty, and
    // returns the body that replaces it.
    static const std::vector<std::pair<std::string, BodyMutation>> table = {
        {"json wrong types",
         [](Rng& rng, const std::string&) {
             const std::vector<std::string> values = {
                 R"("s")", "12", "-1.5e300", "true", "null", "[]", "{}", R"(["a"])", R"({"a":"b"})", R"("")",
                 "\"" + std::string(300, 'n') + "\"", "18446744073709551616", "-0"};
             const std::string secret = one_of(rng, values);
             const std::string phone_id = one_of(rng, values);
             std::string body = pair_with(secret, phone_id, one_of(rng, values));
             // In 30% of cases an extra key goes in right after the opening brace, at index 1.
             if (chance(rng, 0.3)) {
                 body.insert(1, R"("extra":)" + one_of(rng, values) + ",");
             }
             return body;
         }},
        {"json deep nesting",
         [](Rng& rng, const std::string&) {
             const std::vector<std::size_t> depths = {16, 127, 128, 129, 130, 256, 1000, 10000, 40000};
             // The depth is picked from the list, and arrays or objects are chosen by the same
             // generator, so input N always gets the same nesting.
             const std::size_t depth = one_of(rng, depths);
             const bool arrays = chance(rng, 0.5);
             const std::string deep = nested(depth, arrays, chance(rng, 0.5) ? R"("x")" : "");
             switch (below(rng, 3)) {
                 case 0:
                     return deep;
                 case 1:
                     return pair_with(deep, R"("p")", R"("n")");
                 default:
                     // Opened and never closed.
                     return pair_with(R"("s")", R"("p")", deep.substr(0, deep.size() / 2));
             }
         }},
        {"json huge array",
         [](Rng& rng, const std::string&) {
             const std::vector<std::size_t> counts = {1000, 10000, 50000};
             const std::vector<std::string> elements = {"0", R"("x")", "{}", "[]", "null"};
             const std::string& element = one_of(rng, elements);
             std::string array = "[";
             const std::size_t count = one_of(rng, counts);
             for (std::size_t i = 0; i < count; ++i) {
                 array += (i == 0 ? "" : ",") + element;
             }
             array += "]";
             // Half the time the array is the whole document, otherwise it is the value of
             // phone_name.
             return chance(rng, 0.5) ? array : pair_with(R"("s")", R"("p")", array);
         }},
        {"json duplicate keys",
         [](Rng& rng, const std::string& body) {
             const std::vector<std::string> extra = {R"("secret":"other")", R"("secret":7)", R"("phone_id":"p2")",
                                                     R"("phone_id":null)", R"("phone_name":["x"])"};
             std::string out = body.empty() ? pair_with(R"("s")", R"("p")", R"("n")") : body;
             // Usually one extra key, in 20% of cases 100 to 3000, so repeated keys are tried both
             // as a single repeat and in bulk.
             const std::size_t copies = chance(rng, 0.8) ? 1 : between(rng, 100, 3000);
             std::string added;
             for (std::size_t i = 0; i < copies; ++i) {
                 added += "," + one_of(rng, extra);
             }
             // Added before the last '}' so that the repeats fall inside the object; a body
             // without a '}' stays unchanged.
             const auto close = out.rfind('}');
             if (close != std::string::npos) {
                 out.insert(close, added);
             }
             return out;
         }},
        {"json bad utf-8 or escape",
         [](Rng& rng, const std::string& body) {
             const std::vector<std::string> bad = {
                 "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80", "\xFF", "\xE6\x97", "\xF0\x9F\x98",
                 "\\ud800", "\\udc00\\ud800", "\\ud800\\u0041", "\\u00", "\\uZZZZ", "\\u0000", "\x01", "\n",
                 "\\x41", "\\", "\"\""};
             std::string out = body.empty() ? pair_with(R"("s")", R"("p")", R"("n")") : body;
             // Inside a string: right after one of its opening quotes.
             std::vector<std::size_t> quotes;
             for (std::size_t i = 0; i < out.size(); ++i) {
                 if (out[i] == '"') {
                     // Every quote counts, closing ones too, so some inserts land just after a
                     // string instead of inside it.
                     quotes.push_back(i + 1);
                 }
             }
             if (!quotes.empty()) {
                 const std::size_t at = one_of(rng, quotes);
                 out.insert(at, one_of(rng, bad));
             }
             return out;
         }},
        {"json truncated",
         [](Rng& rng, const std::string& body) {
             const std::string whole = body.empty() ? pair_with(R"("s")", R"("p")", R"("n")") : body;
             // below(size) stays under the size, so the result is always shorter than the whole: a
             // 10-byte body becomes 0 to 9 bytes.
             return whole.substr(0, below(rng, whole.size()));
         }},
        {"json odd document",
         [](Rng& rng, const std::string& body) {
             const std::string valid = body.empty() ? pair_with(R"("s")", R"("p")", R"("n")") : body;
             const std::vector<std::string> documents = {
                 "", " ", "null", "[]", "{}", "\"text\"", "\xEF\xBB\xBF" + valid, valid + "garbage", valid + valid,
                 R"({"secret":1e999999,"phone_id":"p","phone_name":"n"})",
                 R"({"secret":"s","phone_id":"p","phone_name":"n",})", R"({'secret':'s'})",
                 R"({"secret":NaN,"phone_id":Infinity})", "/* */" + valid, "\x00" + valid,
                 R"({"secret":"s","phone_id":"p","phone_name":"n"}{)"};
             return one_of(rng, documents);
         }},
    };
    return table;
}

// Flattens chunks into one body, replaces it, and splits it again when it was chunked, so the
// framing type survives the change; a length body gets its Content-Length recomputed when written.
void mutate_json(Message& m, Rng& rng) {
    const auto& [name, change] = one_of(rng, json_mutations());
    const bool was_chunked = m.framing == Framing::chunked;
    std::string body = m.body;
    for (const auto& chunk : m.chunks) {
        body += chunk.data;
    }
    m.chunks.clear();
    m.body = change(rng, body);
    if (was_chunked) {
        split_into_chunks(m, rng, 4);
    }
    m.steps.push_back(name);
}

// ---------------------------------------------------------------------------------------------
// Heads, bodies, chunks and trailers.

using Mutation = std::function<void(Message&, Rng&)>;

// Built anew on each call because some entries take random lengths; those draws come out of rng
// whichever entry is picked, which keeps the sequence the same for a given input.
std::vector<std::string> odd_targets(Rng& rng) {
    return {
        "/mirelo/hello", "/mirelo/pair", "/v1/models", "/v1/audio/transcriptions", "/v1/audio/transcriptions/job-1",
        "/mirelo/../v1/models", "/v1/./models", "/v1/models/..", "/v1/models/.", "/%2e%2e/v1/models",
        "/v1/%2e%2e/mirelo/hello", "/v1%2fmodels", "/v1/models%00", "/v1/audio/transcriptions/%00",
        "/v1/audio/transcriptions/..%2f..%2fetc%2fpasswd", "/v1/audio/transcriptions/%2e%2e",
        "/v1/audio/transcriptions/a%zzb", "/v1/audio/transcriptions/%", "*", "http://127.0.0.1/v1/models",
        "https://[::1]:1/v1/models?x", "http://a@b/v1/models", "//v1/models", "/v1//models",
        "/v1/models?x=%zz&y=%", "/v1/models#frag", "/v1/audio/transcriptions/status-600",
        "/v1/audio/transcriptions/status-099", "/v1/audio/transcriptions/status-1000",
        "/v1/audio/transcriptions/broken", "/v1/audio/transcriptions/headless-body",
        "/v1/audio/transcriptions/accepted", "/v1/audio/transcriptions/untyped", "/v1/audio/transcriptions/é",
        "/v1/audio/transcriptions/\xff\xfe", "", "v1/models", "/mirelo/hello/../../../../",
        "/v1/audio/transcriptions/job 1", "/\x7f", "/v1/audio/transcriptions/\r", "/v1/models?" +
        std::string(between(rng, 100, 70000), 'q'),
        "/v1/audio/transcriptions/" + std::string(between(rng, 100, 70000), 'x'),
        "/v1/audio/transcriptions/" + [&] {
            std::string escapes;
            for (std::size_t i = between(rng, 1, 40); i > 0; --i) {
                escapes += fmt::format("%{:02X}", below(rng, 256));
            }
            return escapes;
        }(),
    };
}

// Content-Length fields of the given values in place of the framing's own; beside
// Transfer-Encoding when the body is chunked.
void set_length_fields(Message& m, Rng& rng, const std::vector<std::string>& values) {
    // A chunked body keeps Transfer-Encoding, so an added Content-Length makes it incomplete;
    // otherwise the framing's own field is dropped, and the input stays complete only if every
    // inserted value equals the body size. For a 42-byte body, "42" twice stays complete, and
    // "+42" does not.
    if (m.framing == Framing::chunked) {
        m.complete = false;
    } else {
        m.framing = Framing::none;
    }
    const std::string exact = std::to_string(m.body.size());
    for (std::size_t i = between(rng, 1, 3); i > 0; --i) {
        const std::string& value = one_of(rng, values);
        insert_field(m, rng, "Content-Length: " + value);
        m.complete = m.complete && value == exact;
    }
}

const std::vector<std::pair<std::string, Mutation>>& head_mutations() {
    static const std::vector<std::pair<std::string, Mutation>> table = {
        {"method",
         [](Message& m, Rng& rng) {
             const std::vector<std::string> methods = {
                 "GET", "POST", "HEAD", "PUT", "DELETE", "OPTIONS", "TRACE", "CONNECT", "PATCH", "PRI", "get",
                 "Get", "", "G ET", "GET\tX", std::string("\0GET", 4), std::string(between(rng, 100, 5000), 'A'),
                 random_bytes(rng, between(rng, 1, 20))};
             m.method = one_of(rng, methods);
         }},
        {"target", [](Message& m, Rng& rng) { m.target = one_of(rng, odd_targets(rng)); }},
        {"version",
         [](Message& m, Rng& rng) {
             const std::vector<std::string> versions = {"HTTP/1.0", "HTTP/0.9", "HTTP/2.0", "HTTP/1.2", "HTTP/9.9",
                                                        "HTTP/1.10", "http/1.1", "HTTP/1", "", "HTTP/1.1 extra",
                                                        "HTTP/11", "HTTP/1.1\t", "HTTPS/1.1"};
             m.version = one_of(rng, versions);
         }},
        {"odd field",
         [](Message& m, Rng& rng) {
             const std::vector<std::string> names = {
                 "", " X", "X ", "X\tY", std::string("X\0Y", 3), "\xC3\x84", "X:Y", "(", "Content-Length ",
                 "Transfer-Encoding\t", "X-Fuzz"};
             const std::vector<std::string> values = {
                 "", " ", std::string("\0", 1), "\x01", "\x7f", "\xff", "a\rb", std::string("a\0b", 3),
                 std::string(between(rng, 1000, 9000), 'v'), "\xE6\xB5\x8B\xE8\xAF\x95"};
             std::string line = "NoColonHere";
             if (chance(rng, 0.85)) {
                 line = one_of(rng, names) + ": ";
                 line += one_of(rng, values);
             }
             insert_field(m, rng, line);
         }},
        {"content length",
         [](Message& m, Rng& rng) {
             // The size counts the body and all chunk data, so "n" is the true length whatever the
             // framing.
             const std::string n = std::to_string(m.body.size() + [&] {
                 std::size_t total = 0;
                 for (const auto& chunk : m.chunks) {
                     total += chunk.data.size();
                 }
                 return total;
             }());
             set_length_fields(m, rng,
                               {n, n + ", " + n, n + "," + n, "+" + n, "-1", "-0", "0x" + n, " " + n + " ", "00000" + n,
                                n + ".0", "1e3", "", "99999999999999999999", "18446744073709551615",
                                "18446744073709551616", "9223372036854775807", "9223372036854775808", "67108864",
                                "67108865", "4294967296", n + std::string("\0", 1)});
         }},
        {"content length and transfer encoding",
         [](Message& m, Rng& rng) {
             // Makes sure chunks exist, since both branches below write them out.
             if (m.framing != Framing::chunked) {
                 split_into_chunks(m, rng, 3);
             }
             std::size_t total = 0;
             for (const auto& chunk : m.chunks) {
                 total += chunk.data.size();
             }
             const std::vector<std::string> encodings = {"chunked", "Chunked", "CHUNKED", "chunked, chunked",
                                                         "gzip, chunked", "chunked, gzip", "identity",
                                                         "identity, chunked", " chunked", "chunked ", "x", ""};
             m.framing = Framing::chunked;
             // Sits beside Transfer-Encoding and holds either the true total or a random value
             // under 100.
             m.fields.push_back(fmt::format("Content-Length: {}", chance(rng, 0.5) ? total : below(rng, 100)));
             if (chance(rng, 0.6)) {
                 // Written by hand instead of the framing's own field.
                 std::string body;
                 for (const auto& chunk : m.chunks) {
                     body += chunk.size_line + "\r\n" + chunk.data + chunk.data_end;
                 }
                 body += "0\r\n\r\n";
                 m.chunks.clear();
                 m.framing = Framing::none;
                 m.body = body;
                 insert_field(m, rng, "Transfer-Encoding: " + one_of(rng, encodings));
             }
             // With both fields present, the receiver may wait or reject, so an answer cannot be
             // demanded.
             m.complete = false;
         }},
        {"many fields",
         [](Message& m, Rng& rng) {
             // Names are numbered so that none of them repeat; the counts climb into thousands to
             // reach any field-count limit.
             const std::vector<std::size_t> counts = {50, 100, 1000, 3000, 6000};
             for (std::size_t i = one_of(rng, counts); i > 0; --i) {
                 m.fields.push_back(fmt::format("X-Fuzz-{}: v", i));
             }
         }},
        {"long field",
         [](Message& m, Rng& rng) {
             // Lengths sit around 65536; 70% of the time the value is long, otherwise the name.
             const std::vector<std::size_t> lengths = {4096, 65000, 65500, 65534, 65536, 70000};
             const std::size_t n = one_of(rng, lengths);
             m.fields.push_back(chance(rng, 0.7) ? "X-Long: " + std::string(n, 'v') : std::string(n, 'N') + ": v");
         }},
        {"obs-fold",
         [](Message& m, Rng& rng) {
             if (m.fields.empty()) {
                 m.fields.push_back("X-A: a");
             }
             // The fold goes somewhere after the colon, or at the end when the field has none, and
             // uses the head's own eol so it matches the other lines.
             auto& field = m.fields[below(rng, m.fields.size())];
             const auto colon = field.find(':');
             const std::size_t at =
                 colon == std::string::npos ? field.size() : between(rng, colon + 1, field.size());
             field.insert(at, m.eol + (chance(rng, 0.5) ? " " : "\t"));
         }},
        {"bare line ends",
         [](Message& m, Rng& rng) {
             // Either every head line ends in a bare LF or CR, or one field gets a bare line end
             // with a second field after it.
             if (chance(rng, 0.5) || m.fields.empty()) {
                 // The head then never ends in CRLF CRLF, which a strict parser waits for.
                 m.eol = chance(rng, 0.8) ? "\n" : "\r";
                 m.complete = false;
             } else {
                 auto& field = m.fields[below(rng, m.fields.size())];
                 field += chance(rng, 0.8) ? "\nX-Bare: lf" : "\rX-Bare: cr";
             }
         }},
        {"nul in head",
         [](Message& m, Rng& rng) {
             // One NUL goes into the target, the method or a field, at any position including the
             // end.
             switch (below(rng, 3)) {
                 case 0:
                     m.target.insert(below(rng, m.target.size() + 1), 1, '\0');
                     break;
                 case 1:
                     m.method.insert(below(rng, m.method.size() + 1), 1, '\0');
                     break;
                 default:
                     if (m.fields.empty()) {
                         m.fields.push_back("X-A: a");
                     }
                     auto& field = m.fields[below(rng, m.fields.size())];
                     field.insert(below(rng, field.size() + 1), 1, '\0');
             }
         }},
        {"authorization",
         [](Message& m, Rng& rng) {
             std::string near_token(phone_token);
             // The last character is changed so that the result always differs from phone_token in
             // exactly one place.
             near_token.back() = near_token.back() == 'b' ? 'c' : 'b';
             const std::vector<std::string> values = {
                 bearer(), "Authorization: Bearer", "Authorization: Bearer ",
                 fmt::format("Authorization: bearer {}", phone_token),
                 fmt::format("Authorization: Bearer  {}", phone_token),
                 fmt::format("Authorization: Bearer {} ", phone_token), "Authorization: Bearer " + near_token,
                 bearer() + std::string("\0", 1),
                 fmt::format("Authorization: Basic {}", phone_token),
                 "Authorization: Bearer " + std::string(8000, 'A'),
                 bearer() + "\xff", "Authorization:"};
             // Replaces the Authorization field, adds a second one beside it, or removes it, with
             // equal chance.
             switch (below(rng, 3)) {
                 case 0:
                     remove_field(m, "Authorization");
                     m.fields.push_back(one_of(rng, values));
                     break;
                 case 1:
                     insert_field(m, rng, one_of(rng, values));
                     break;
                 default:
                     remove_field(m, "Authorization");
             }
         }},
        {"content type",
         [](Message& m, Rng& rng) {
             const std::vector<std::string> values = {
                 "application/json", "application/json; charset=utf-8", "Application/JSON",
                 "application/problem+json", "application/+json", "application/json\x01", "text/plain", "",
                 "multipart/form-data; boundary=", "multipart/form-data; boundary=" + std::string(2000, 'b'),
                 [] {
                     std::string many = "application/json";
                     for (int i = 0; i < 100; ++i) {
                         many += ";";
                     }
                     return many;
                 }()};
             // Removal and addition are drawn apart, so a request may end up with no Content-Type
             // or with two.
             if (chance(rng, 0.7)) {
                 remove_field(m, "Content-Type");
             }
             if (chance(rng, 0.9)) {
                 m.fields.push_back("Content-Type: " + one_of(rng, values));
             }
         }},
        {"connection fields",
         [](Message& m, Rng& rng) {
             // Lines that hold two fields join them with m.eol, so they follow the head's line
             // ends.
             const std::vector<std::string> lines = {
                 "Expect: 100-continue", "Expect: 100-Continue", "Expect: 200-ok", "Connection: close",
                 "Connection: keep-alive", "Connection: upgrade" + m.eol + "Upgrade: h2c",
                 "Connection: Upgrade, HTTP2-Settings", "Upgrade: websocket", "Host:",
                 "Host: a" + m.eol + "Host: b", "Host: " + std::string(5000, 'h'), "Keep-Alive: timeout=99999",
                 "Transfer-Encoding: identity", "Prefer: respond-async", "Idempotency-Key: " + std::string(3000, 'k'),
                 "Idempotency-Key: \x01\x7f", "Prefer: \xff"};
             if (chance(rng, 0.3)) {
                 remove_field(m, "Host");
             }
             for (std::size_t i = between(rng, 1, 2); i > 0; --i) {
                 m.fields.push_back(one_of(rng, lines));
             }
         }},
        {"body bytes",
         [](Message& m, Rng& rng) {
             std::string body = random_bytes(rng, between(rng, 0, 4096));
             // A chunked body is split again into up to five chunks; a body without framing gets
             // length framing so that its bytes are counted.
             if (m.framing == Framing::chunked) {
                 m.chunks.clear();
                 m.body = body;
                 split_into_chunks(m, rng, 5);
             } else {
                 m.body = body;
                 if (m.framing == Framing::none) {
                     m.framing = Framing::length;
                 }
             }
         }},
        {"large body",
         [](Message& m, Rng& rng) {
             m.chunks.clear();
             // 64 to 300 KiB, well past the one_byte_prefix of 8 KiB.
             m.body = random_bytes(rng, between(rng, 64 * 1024, 300 * 1024));
             if (m.framing == Framing::chunked) {
                 split_into_chunks(m, rng, 6);
             } else {
                 m.framing = Framing::length;
             }
         }},
        {"length mismatch",
         [](Message& m, Rng& rng) {
             // Left alone when chunked, since a length field would then fall under the mutation
             // for both fields.
             if (m.framing == Framing::chunked) {
                 return;
             }
             const std::vector<std::size_t> offsets = {1, 10, 1000};
             const std::size_t offset = one_of(rng, offsets);
             // longer is forced when the body is shorter than the offset so the subtraction cannot
             // wrap; a 5-byte body with offset 10 gets Content-Length 15.
             const bool longer = chance(rng, 0.5) || m.body.size() < offset;
             m.framing = Framing::none;
             m.fields.push_back(
                 fmt::format("Content-Length: {}", longer ? m.body.size() + offset : m.body.size() - offset));
             m.complete = false;
         }},
        {"pipelined",
         [](Message& m, Rng& rng) {
             const std::vector<std::string> next = {
                 "GET /mirelo/hello HTTP/1.1\r\nHost: x\r\n\r\n",
                 fmt::format("GET /v1/models HTTP/1.1\r\nHost: x\r\n{}\r\n\r\n", bearer()),
                 "GET /mirelo/hello HTTP/1.1\r\nHost: x\r\n\r\nGET /mirelo/hello HTTP/1.1\r\nHost: x\r\n\r\n",
                 "\r\n\r\n", "garbage\r\n\r\n", random_bytes(rng, between(rng, 1, 64))};
             // What follows the message is appended after anything already there, so a second
             // pipelined mutation adds to the first.
             m.after += one_of(rng, next);
         }},
    };
    return table;
}

const std::vector<std::pair<std::string, Mutation>>& chunk_mutations() {
    static const std::vector<std::pair<std::string, Mutation>> table = {
        {"chunk size",
         [](Message& m, Rng& rng) {
             // Makes sure there is a chunk to change, since the method expects at least one.
             if (m.chunks.empty()) {
                 m.chunks.push_back(Chunk{.size_line = "1", .data = "x"});
             }
             auto& chunk = m.chunks[below(rng, m.chunks.size())];
             const std::size_t n = chunk.data.size();
             // Hex values one more or one less than the data, and the n - 1 entry guards n of 0 or
             // 1 against wrapping.
             const std::vector<std::string> sizes = {
                 "g", "-1", "", " " + hex(n), hex(n) + " ", "0x" + hex(n), "+" + hex(n), hex(n) + "\t",
                 "ffffffffffffffff", "10000000000000000", "7fffffffffffffff",
                 std::string(between(rng, 10, 5000), '0') + hex(n), "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
                 hex(n + between(rng, 1, 100)), hex(n > 1 ? n - 1 : 0), hex(n) + " ;x"};
             chunk.size_line = one_of(rng, sizes);
             // A wrong size moves where the parser thinks the data ends, so the receiver may wait.
             m.complete = false;
         }},
        {"chunk extensions",
         [](Message& m, Rng& rng) {
             // Well-formed ones first.
             const std::vector<std::string> extensions = {
                 ";a=b", ";a=\"quoted\"", ";a",
                 ";" + std::string(one_of(rng, std::vector<std::size_t>{100, 4096, 65536, 70000}), 'e'),
                 [&] {
                     std::string many;
                     for (std::size_t i = between(rng, 100, 5000); i > 0; --i) {
                         many += ";e";
                     }
                     return many;
                 }(),
                 ";;", "; a = b", ";a=\"unterminated", std::string(";\0", 2), ";a=\xff"};
             const std::size_t which = below(rng, extensions.size());
             const std::string& extension = extensions[which];
             // Only the first five entries are well-formed, so the index decides completeness;
             // reordering the list would break this.
             m.complete = m.complete && which < 5;
             // With no data chunks, or in 30% of cases, the extension goes on the last chunk.
             if (m.chunks.empty() || chance(rng, 0.3)) {
                 m.last_chunk += extension;
             } else {
                 m.chunks[below(rng, m.chunks.size())].size_line += extension;
             }
         }},
        {"chunk line end",
         [](Message& m, Rng& rng) {
             m.complete = false;
             // Without data chunks there is no data end to change, so the trailer end is removed
             // instead.
             if (m.chunks.empty()) {
                 m.trailer_end = "";
                 return;
             }
             const std::vector<std::string> ends = {"", "\n", "\r", "XX", "\r\n\r\n"};
             auto& chunk = m.chunks[below(rng, m.chunks.size())];
             chunk.data_end = one_of(rng, ends);
         }},
        {"huge chunk",
         [](Message& m, Rng& rng) {
             const std::vector<std::size_t> sizes = {body_limit, body_limit + 1, 0x7fffffff, 0xffffffffULL,
                                                     0xfffffffffffffffULL};
             // The size line claims far more than the data that follows, and there is no data end,
             // so the receiver must stop reading or keep waiting.
             m.chunks.push_back(Chunk{.size_line = hex(one_of(rng, sizes)),
                                      .data = random_bytes(rng, between(rng, 0, 2048)),
                                      .data_end = ""});
             m.complete = false;
         }},
        {"many chunks",
         [](Message& m, Rng& rng) {
             std::string data;
             for (const auto& chunk : m.chunks) {
                 data += chunk.data;
             }
             // An empty body is replaced by 500 random bytes so that there is something to split;
             // at most 3000 one-byte chunks follow.
             if (data.empty()) {
                 data = random_bytes(rng, 500);
             }
             data = data.substr(0, 3000);
             m.chunks.clear();
             for (char c : data) {
                 m.chunks.push_back(Chunk{.size_line = "1", .data = std::string(1, c)});
             }
         }},
        {"last chunk",
         [](Message& m, Rng& rng) {
             const std::vector<std::string> lasts = {"00", "000000", "0;ext", "0 ", "0\t", " 0"};
             // In 30% of cases the final CRLF is dropped; otherwise the last chunk gets an odd
             // spelling of zero.
             if (chance(rng, 0.3)) {
                 m.trailer_end = "";
                 m.complete = false;
             } else {
                 m.last_chunk = one_of(rng, lasts);
             }
         }},
        {"many trailers",
         [](Message& m, Rng& rng) {
             const std::vector<std::size_t> counts = {10, 100, 1000, 5000, 10000};
             for (std::size_t i = one_of(rng, counts); i > 0; --i) {
                 m.trailers.push_back(fmt::format("X-T{}: v", i));
             }
         }},
        {"long trailer",
         [](Message& m, Rng& rng) {
             // Around the widest field the head parser keeps (a 16-bit length with its two
             // bytes of separator) and around the head limit.
             const std::vector<std::size_t> lengths = {1000, 8192, 65533, 65534, 65535, 65536, 70000, 131072};
             const std::size_t n = one_of(rng, lengths);
             m.trailers.push_back(chance(rng, 0.7) ? "X-Long: " + std::string(n, 'v') : std::string(n, 'N') + ": v");
             // The length goes into the steps so that a failing report shows which size broke.
             m.steps.push_back(fmt::format("of {} bytes", n));
         }},
        {"odd trailer",
         [](Message& m, Rng& rng) {
             const std::vector<std::string> lines = {
                 "X-T: a\r\n b", "X-T: a\nX-U: b", std::string("X-T: \0", 6), "NoColon", "Content-Length: 5",
                 "Transfer-Encoding: chunked", bearer(), ": empty name", "X-T:", "\xC3\x84: v"};
             m.trailers.push_back(one_of(rng, lines));
         }},
    };
    return table;
}

// ---------------------------------------------------------------------------------------------
// Bytes in place of a TLS ClientHello.

void put16(std::string& out, std::size_t n) {
    // Big-endian low 16 bits: 0x1234 writes the bytes 0x12 then 0x34.
    out.push_back(static_cast<char>((n >> 8) & 0xff));
    out.push_back(static_cast<char>(n & 0xff));
}

// "abc" becomes the bytes 0x00 0x03 then "abc".
std::string with_length16(std::string_view body) {
    std::string out;
    put16(out, body.size());
    return out + std::string(body);
}

// A two-byte type followed by the length-prefixed body.
std::string extension(std::uint16_t type, std::string_view body) {
    std::string out;
    put16(out, type);
    return out + with_length16(body);
}

// A ClientHello for TLS 1.3 and 1.2 with an X25519 key share, as a browser's would be, made
// from the generator so that it is the same in every run.
std::string client_hello(Rng& rng) {
    // Random and key bytes come from rng, so the hello depends only on the input's index.
    std::string hello = "\x03\x03" + random_bytes(rng, 32);
    hello += "\x20" + random_bytes(rng, 32);
    hello += with_length16(std::string("\x13\x01\x13\x02\x13\x03\xc0\x2b\xc0\x2f\xc0\x2c\xc0\x30\xcc\xa9\xcc\xa8", 18));
    hello += std::string("\x01\x00", 2);
    std::string extensions;
    extensions += extension(0x002b, std::string("\x04\x03\x04\x03\x03", 5));
    extensions += extension(0x000a, with_length16(std::string("\x00\x1d\x00\x17", 4)));
    extensions += extension(0x000d, with_length16(std::string("\x04\x03\x08\x04\x04\x01\x05\x03\x08\x05", 10)));
    extensions += extension(0x0033, with_length16(std::string("\x00\x1d", 2) + with_length16(random_bytes(rng, 32))));
    extensions += extension(0x0010, with_length16("\x08http/1.1"));
    extensions += extension(0x0000, with_length16(std::string("\x00", 1) + with_length16("mirelo.local")));
    hello += with_length16(extensions);
    // The handshake length takes three bytes: a zero byte, then put16 for the lower two.
    std::string handshake = "\x01";
    handshake.push_back('\0');
    put16(handshake, hello.size());
    handshake += hello;
    // The record header, then the handshake with its two-byte length.
    return std::string("\x16\x03\x01", 3) + with_length16(handshake);
}

// Declared ahead because plain_input uses it and it is defined further down.
std::string mutate_bytes(std::string bytes, Rng& rng, std::vector<std::string>& steps);

// Raw bytes on plain TCP, marked incomplete, so the receiver may wait for more without that
// counting as a failure.
Input plain_input(Rng& rng) {
    Input input;
    input.transport = Transport::plain;
    input.complete = false;
    const std::string hello = client_hello(rng);
    std::string bytes;
    switch (below(rng, 9)) {
        case 0:
            input.steps.push_back("client hello");
            bytes = hello;
            break;
        case 1:
            input.steps.push_back("client hello, bytes changed");
            bytes = mutate_bytes(hello, rng, input.steps);
            break;
        case 2:
            input.steps.push_back("client hello, cut");
            // Cut to a strictly shorter prefix, which can be empty.
            bytes = hello.substr(0, below(rng, hello.size()));
            break;
        case 3: {
            input.steps.push_back("client hello, a length changed");
            bytes = hello;
            // The record's, the handshake's, the session id's, the cipher suites', the
            // extensions' length.
            const std::vector<std::size_t> at = {3, 6, 43, 76, 98};
            const std::size_t where = one_of(rng, at);
            const std::vector<std::size_t> values = {0, 1, 0xff, 0xffff, below(rng, 0x10000)};
            const std::size_t value = one_of(rng, values);
            // At 43 a single byte is written; at the other offsets two bytes, high byte first.
            if (where == 43) {
                bytes[where] = static_cast<char>(value & 0xff);
            } else {
                bytes[where] = static_cast<char>((value >> 8) & 0xff);
                bytes[where + 1] = static_cast<char>(value & 0xff);
            }
            break;
        }
        case 4:
            input.steps.push_back("random bytes");
            bytes = random_bytes(rng, one_of(rng, std::vector<std::size_t>{between(rng, 1, 16), between(rng, 17, 512),
                                                                           between(rng, 513, 16384)}));
            break;
        case 5:
            input.steps.push_back("record longer than allowed");
            bytes = std::string("\x16\x03\x01\xff\xff", 5) + random_bytes(rng, between(rng, 100, 4000));
            break;
        case 6:
            input.steps.push_back("SSLv2 hello");
            bytes = std::string("\x80\x2e\x01\x03\x01\x00\x15\x00\x00\x00\x10", 11) + random_bytes(rng, 37);
            break;
        case 7:
            input.steps.push_back("HTTP in the clear");
            bytes = "GET /mirelo/hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            break;
        default: {
            input.steps.push_back("client hello in one-byte records");
            // The record header of 5 bytes is dropped, and each handshake byte goes into a record
            // of its own.
            const std::string_view handshake = std::string_view(hello).substr(5);
            for (char c : handshake) {
                bytes += std::string("\x16\x03\x01\x00\x01", 5) + c;
            }
        }
    }
    input.pieces = {bytes};
    // fin or keep_open; a TLS close has no meaning before TLS.
    input.end = chance(rng, 0.5) ? End::fin : End::keep_open;
    return input;
}

// ---------------------------------------------------------------------------------------------
// The whole input.

std::string mutate_bytes(std::string bytes, Rng& rng, std::vector<std::string>& steps) {
    // One to four edits at positions from 0 to the size. Each is written to steps, except a CR
    // removal that finds no CRLF at or after its position.
    for (std::size_t i = between(rng, 1, 4); i > 0; --i) {
        const std::size_t at = below(rng, bytes.size() + 1);
        switch (below(rng, 9)) {
            case 0:
                if (at < bytes.size()) {
                    bytes[at] = static_cast<char>(bytes[at] ^ (1 << below(rng, 8)));
                }
                steps.push_back(fmt::format("bit flipped at {}", at));
                break;
            case 1:
                if (at < bytes.size()) {
                    bytes[at] = static_cast<char>(below(rng, 256));
                }
                steps.push_back(fmt::format("byte set at {}", at));
                break;
            case 2:
                bytes.insert(at, random_bytes(rng, between(rng, 1, 16)));
                steps.push_back(fmt::format("bytes inserted at {}", at));
                break;
            case 3:
                // An erase at the very end removes nothing, since the count is clipped to what is
                // there.
                bytes.erase(at, between(rng, 1, 64));
                steps.push_back(fmt::format("bytes removed at {}", at));
                break;
            case 4:
                // Copies up to 64 bytes starting at at and inserts them right there, so they
                // appear twice in a row.
                bytes.insert(at, bytes.substr(at, between(rng, 1, 64)));
                steps.push_back(fmt::format("bytes repeated at {}", at));
                break;
            case 5:
                bytes.resize(at);
                steps.push_back(fmt::format("cut at {}", at));
                break;
            case 6:
                bytes.insert(at, 1, '\0');
                steps.push_back(fmt::format("NUL at {}", at));
                break;
            case 7:
                if (const auto crlf = bytes.find("\r\n", at); crlf != std::string::npos) {
                    bytes.erase(crlf, 1);
                    steps.push_back(fmt::format("CR removed at {}", crlf));
                }
                break;
            default:
                bytes.insert(at, "\r\n");
                steps.push_back(fmt::format("CRLF at {}", at));
        }
    }
    return bytes;
}

// Declared ahead because in_one_byte_records uses it.
Input make_input(std::size_t index);

// The input with every byte its own write (over TLS, a record of its own), up to one_byte_prefix.
Input in_one_byte_records(std::size_t index) {
    // Starts from the main run's input of the same index, keeping its transport, end and
    // completeness.
    Input input = make_input(index);
    const std::string bytes = input.bytes();
    input.pieces.clear();
    for (std::size_t i = 0; i < bytes.size() && i < one_byte_prefix; ++i) {
        input.pieces.emplace_back(1, bytes[i]);
    }
    if (bytes.size() > one_byte_prefix) {
        input.pieces.push_back(bytes.substr(one_byte_prefix));
    }
    input.steps.push_back("every byte of the first 8 KiB in a write of its own");
    return input;
}

Input make_input(std::size_t index) {
    // Each index gets its own generator, so input N comes out the same whatever thread or run
    // makes it; index 0 uses fuzz_seed itself.
    Rng rng(fuzz_seed ^ (index * 0x9e3779b97f4a7c15ULL));
    if (chance(rng, 0.1)) {
        return plain_input(rng);
    }
    Message m = seed(rng);
    if (m.target == "/mirelo/pair" && chance(rng, 0.7)) {
        mutate_json(m, rng);
        if (chance(rng, 0.2)) {
            mutate_json(m, rng);
        }
    }
    // Zero mutations 15% of the time, one 45%, two 25%, three 15%.
    const std::vector<double> weights = {0.15, 0.45, 0.25, 0.15};
    const std::size_t count = std::discrete_distribution<std::size_t>(weights.begin(), weights.end())(rng);
    for (std::size_t i = 0; i < count; ++i) {
        // Heads and bodies two times in three, chunks and trailers the third.
        if (chance(rng, 0.67)) {
            const auto& [name, change] = one_of(rng, head_mutations());
            m.steps.push_back(name);
            change(m, rng);
        } else {
            // Chunk mutations need chunked framing, so the body is split first and the step is
            // noted.
            if (m.framing != Framing::chunked) {
                split_into_chunks(m, rng, 3);
                m.steps.push_back("to chunked");
            }
            const auto& [name, change] = one_of(rng, chunk_mutations());
            m.steps.push_back(name);
            change(m, rng);
        }
    }

    Input input;
    std::string bytes = m.write();
    input.complete = m.complete;
    input.steps = std::move(m.steps);
    // In 20% of cases the raw bytes change too, and the input is then never held to an answer.
    if (chance(rng, 0.2)) {
        bytes = mutate_bytes(std::move(bytes), rng, input.steps);
        input.complete = false;
    }
    // Written in up to three pieces, so that the server's reads end in odd places.
    std::vector<std::size_t> cuts = {0, bytes.size()};
    for (std::size_t i = below(rng, 3); i > 0; --i) {
        cuts.push_back(below(rng, bytes.size() + 1));
    }
    std::ranges::sort(cuts);
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
        if (cuts[i + 1] > cuts[i]) {
            input.pieces.push_back(bytes.substr(cuts[i], cuts[i + 1] - cuts[i]));
        }
    }
    const std::size_t end = below(rng, 10);
    // keep_open 50%, fin 30%, close_notify 20%.
    input.end = end < 5 ? End::keep_open : end < 8 ? End::fin : End::close_notify;
    return input;
}

// ---------------------------------------------------------------------------------------------
// Reports.

std::string escaped(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte >= 0x20 && byte < 0x7f) {
            out.push_back(c);
        } else {
            out += fmt::format("\\x{:02x}", byte);
        }
    }
    return out;
}

// The start and the end of a long text, escaped.
std::string short_dump(std::string_view bytes, std::size_t head = 400, std::size_t tail = 160) {
    // Up to head + tail bytes, 560 by default, are shown whole; beyond that the middle is replaced
    // by its count. With head 200 and tail 0, 1000 bytes show 200 and then "[... 800 bytes ...]".
    if (bytes.size() <= head + tail) {
        return escaped(bytes);
    }
    return fmt::format("{} [... {} bytes ...] {}", escaped(bytes.substr(0, head)), bytes.size() - head - tail,
                       escaped(bytes.substr(bytes.size() - tail)));
}

std::string describe(std::size_t index, const Input& input) {
    const std::string bytes = input.bytes();
    return fmt::format("input #{} (seed {:#x}; {}, {}, {}, {} bytes in {} writes; {}):\n  {}", index, fuzz_seed,
                       input.transport == Transport::tls ? "over TLS" : "plain TCP",
                       input.end == End::keep_open ? "kept open"
                       : input.end == End::fin     ? "half-closed"
                                                   : "TLS close sent",
                       input.complete ? "complete" : "maybe incomplete", bytes.size(), input.pieces.size(),
                       fmt::join(input.steps, ", "), short_dump(bytes));
}

// ---------------------------------------------------------------------------------------------
// Sending one input and judging what came back.

// "HTTP/1.1 NNN reason" and its line end. A request that names HTTP/1.0 may get HTTP/1.0 back.
bool starts_with_status_line(std::string_view reply, bool request_says_1_0) {
    const auto end = reply.find("\r\n");
    if (end == std::string_view::npos) {
        return false;
    }
    const std::string_view line = reply.substr(0, end);
    const bool version = line.starts_with("HTTP/1.1 ") || (request_says_1_0 && line.starts_with("HTTP/1.0 "));
    if (!version || line.size() < 13 || line[12] != ' ') {
        return false;
    }
    const bool code = line[9] >= '1' && line[9] <= '9' && std::isdigit(static_cast<unsigned char>(line[10])) != 0 &&
                      std::isdigit(static_cast<unsigned char>(line[11])) != 0;
    // Tab and every byte from 0x20 up pass, except DEL; other control bytes fail.
    const bool reason = std::ranges::all_of(line.substr(13), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 0x20 && byte != 0x7f);
    });
    return code && reason;
}

bool says_http_1_0(std::string_view bytes) {
    // Only the first line counts, ending at the first CR or LF.
    const std::string_view line = bytes.substr(0, bytes.find_first_of("\r\n"));
    return line.ends_with(" HTTP/1.0");
}

// What went wrong with one input; empty when nothing did.
std::string try_input(std::uint16_t port, const Input& input) {
    TlsClient client(port, std::chrono::duration_cast<std::chrono::seconds>(answer_bound));
    if (!client.connect()) {
        return "could not connect";
    }
    bool sent = true;
    if (input.transport == Transport::tls) {
        if (const std::string failed = client.handshake(); !failed.empty()) {
            return "TLS handshake failed: " + failed;
        }
        for (const auto& piece : input.pieces) {
            // After the first failed send, no further piece is tried.
            sent = sent && client.send(piece);
        }
    } else {
        for (const auto& piece : input.pieces) {
            sent = sent && send_plain(client.fd(), piece);
        }
    }
    // A server that stopped taking bytes has answered or is closing; it may also have reset the
    // connection, so what it said cannot be demanded.
    const bool must_end = sent && (input.complete || input.end != End::keep_open);
    if (sent && input.end == End::fin) {
        ::shutdown(client.fd(), SHUT_WR);
    } else if (sent && input.end == End::close_notify) {
        client.close_notify();
    }
    const auto wait = must_end ? std::chrono::milliseconds(answer_bound) : short_wait;
    bool closed = false;
    const std::string reply = input.transport == Transport::tls
                                  ? client.read_answer(wait, quiet_after_answer, closed)
                                  : read_plain_answer(client.fd(), wait, quiet_after_answer, closed);
    if (input.transport == Transport::plain) {
        // Before TLS only TLS comes back: a handshake or an alert record, never HTTP.
        const bool tls_record = reply.size() >= 2 && (reply[0] == '\x15' || reply[0] == '\x16') && reply[1] == '\x03';
        if (!reply.empty() && !tls_record) {
            return "not TLS before the handshake: " + short_dump(reply, 200, 0);
        }
    } else if (!reply.empty() && !starts_with_status_line(reply, says_http_1_0(input.bytes()))) {
        return "the answer does not start with a status line: " + short_dump(reply, 200, 0);
    }
    // An answer that came without a close passes; only silence together with a still-open
    // connection fails.
    if (must_end && reply.empty() && !closed) {
        return fmt::format("neither answered nor closed within {} s", answer_bound.count());
    }
    return {};
}

// When error is set, the other two fields are empty.
struct Answer {
    std::string status_line;
    std::string body;
    std::string error;
};

Answer failed_answer(std::string error) {
    Answer answer;
    answer.error = std::move(error);
    return answer;
}

// One request on a connection of its own that the server closes after its answer.
Answer ask(std::uint16_t port, std::string_view request) {
    TlsClient client(port, 20s);
    if (!client.connect()) {
        return failed_answer("could not connect");
    }
    if (auto failed = client.handshake(); !failed.empty()) {
        return failed_answer("TLS handshake failed: " + failed);
    }
    if (!client.send(request)) {
        return failed_answer("could not send");
    }
    bool closed = false;
    // Reads until the server closes; the probes send Connection: close, so a connection left open
    // is a failure even when text came.
    const std::string reply = client.read_to_end(closed);
    const auto line_end = reply.find("\r\n");
    const auto head_end = reply.find("\r\n\r\n");
    if (!closed || line_end == std::string::npos || head_end == std::string::npos) {
        return failed_answer("no whole answer: " + short_dump(reply, 300, 0));
    }
    Answer answer;
    answer.status_line = reply.substr(0, line_end);
    // Everything after the blank line, compared raw, so chunked framing in the answer would not
    // match the expected body.
    answer.body = reply.substr(head_end + 4);
    return answer;
}

// The public greeting and the paired phone's model list, each on two connections in turn, so
// that each of the fixture's two connection loops serves one of them.
std::string check_alive(std::uint16_t port) {
    struct Probe {
        std::string request;
        std::string body;
    };
    const std::vector<Probe> probes = {
        {"GET /mirelo/hello HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", hello_body},
        {fmt::format("GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\n{}\r\nConnection: close\r\n\r\n", bearer()),
         models_body},
    };
    std::string failures;
    // Two rounds, so that each probe meets each of the fixture's two connection loops once.
    for (int round = 0; round < 2; ++round) {
        for (const Probe& probe : probes) {
            const Answer got = ask(port, probe.request);
            // Skips "GET " and stops before " HTTP", giving for example "/mirelo/hello".
            const std::string_view target = std::string_view(probe.request).substr(4, probe.request.find(" HTTP") - 4);
            if (!got.error.empty()) {
                failures += fmt::format("{}: {}\n", target, got.error);
            } else if (got.status_line != "HTTP/1.1 200 OK" || got.body != probe.body) {
                failures += fmt::format("{}: {} {} (wanted HTTP/1.1 200 OK {})\n", target, got.status_line,
                                        short_dump(got.body, 300, 0), probe.body);
            }
        }
    }
    return failures;
}

// ---------------------------------------------------------------------------------------------
// The run in a child process.

struct ChildFiles {
    fs::path progress;  // "b N" before input N is sent, "e N" once it is judged
    fs::path output;    // the child's standard error
    fs::path temp;      // the child's temporary folder, removed by the test
};

// In the child: runs inputs [first, last) against a receiver of its own, checks the phone
// after every `check_every` of them, and answers the failures as text.
using InputMaker = Input (*)(std::size_t index);

// Runs in the child: sends inputs from first up to last through parallel workers, checks the
// receiver at each multiple of check_every, and returns all failures as one text, which is empty
// when nothing failed.
std::string run_inputs(const std::string& engine_base, std::size_t first, std::size_t last, const ChildFiles& files,
                       InputMaker make, unsigned parallel) {
    // Standard error goes to files.output, so the parent can show the end of what the process
    // wrote.
    const int output = ::open(files.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (output >= 0) {
        ::dup2(output, STDERR_FILENO);
        ::close(output);
    }
    // Writing to a connection the server has closed is one of the things that happen here.
    std::signal(SIGPIPE, SIG_IGN);
    ::setenv("TMPDIR", files.temp.c_str(), 1);
    const int progress = ::open(files.progress.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // Each note is a single write of one "b N" or "e N" line; a failed or short write is ignored.
    const auto note = [progress](char what, std::size_t index) {
        const std::string line = fmt::format("{} {}\n", what, index);
        [[maybe_unused]] const ssize_t written = ::write(progress, line.data(), line.size());
    };

    // Made after the redirects above, so whatever the receiver writes to standard error goes to
    // the file.
    Receiver receiver(engine_link_text(engine_base));
    std::mutex failures_mutex;
    std::vector<std::string> failures;
    std::size_t failed_inputs = 0;
    // Counts every failing input but keeps the text of only the first max_reported_failures.
    const auto fail = [&](std::string text) {
        const std::lock_guard lock(failures_mutex);
        ++failed_inputs;
        if (failures.size() < max_reported_failures) {
            failures.push_back(std::move(text));
        }
    };
    std::vector<std::string> checks_failed;

    for (std::size_t batch = first; batch < last;) {
        // The next multiple of check_every, capped at last: a run resumed at 1234 checks after
        // 1249 and then every 250.
        const std::size_t batch_end = std::min(last, (batch / check_every + 1) * check_every);
        // Workers take indices from this shared counter; the jthreads join at the end of the
        // block, so check_alive runs only once the batch is done.
        std::atomic<std::size_t> next{batch};
        {
            std::vector<std::jthread> workers;
            for (unsigned w = 0; w < parallel; ++w) {
                workers.emplace_back([&] {
                    for (std::size_t i = next++; i < batch_end; i = next++) {
                        // b comes before the input is made and e after it is judged, so an index
                        // with b and no e was on its way.
                        note('b', i);
                        const Input input = make(i);
                        const std::string problem = try_input(receiver.port(), input);
                        note('e', i);
                        if (!problem.empty()) {
                            fail(fmt::format("{}\n  {}", describe(i, input), problem));
                        }
                    }
                });
            }
        }
        // On a failed check, later batches are not sent.
        if (const std::string problem = check_alive(receiver.port()); !problem.empty()) {
            checks_failed.push_back(
                fmt::format("after input #{} the receiver no longer serves as it should:\n{}", batch_end - 1, problem));
            // What follows would only wait on a receiver that is already broken.
            if (batch_end < last) {
                checks_failed.push_back(fmt::format("inputs from #{} on were not sent", batch_end));
            }
            break;
        }
        batch = batch_end;
    }
    ::close(progress);

    if (failed_inputs > failures.size()) {
        failures.push_back(fmt::format("... and {} more inputs", failed_inputs - failures.size()));
    }
    // Failed checks come after the input failures and their summary line.
    failures.insert(failures.end(), checks_failed.begin(), checks_failed.end());
    return fmt::format("{}", fmt::join(failures, "\n"));
}

// in_flight holds indices begun but not ended; last_begun holds the highest index begun.
struct Progress {
    std::set<std::size_t> in_flight;
    std::optional<std::size_t> last_begun;
};

Progress read_progress(const fs::path& file) {
    Progress progress;
    std::ifstream in(file);
    char what = 0;
    std::size_t index = 0;
    // Reads until the end or until a pair does not parse, such as a line the process left half
    // written.
    while (in >> what >> index) {
        if (what == 'b') {
            progress.in_flight.insert(index);
            progress.last_begun = std::max(progress.last_begun.value_or(0), index);
        } else {
            progress.in_flight.erase(index);
        }
    }
    return progress;
}

// The last n characters, marked with "..." when cut; a missing file gives an empty text.
std::string tail_of(const fs::path& file, std::size_t n = 3000) {
    const std::string text = fs::exists(file) ? mirelo::testing::read_text(file) : std::string();
    return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

// Runs inputs [0, count) as `make` makes them, in a child that is started again after an input
// ended it; each input that was on its way then is tried alone, to name the culprit.
void run_fuzz(std::size_t count, InputMaker make, unsigned parallel) {
    StandInEngine engine;
    TempDir dir;
    int runs = 0;
    // A shared counter keeps the file names apart: "run-0", "alone-1", "run-2" and so on.
    const auto files_for = [&](std::string_view name) {
        const int run = runs++;
        ChildFiles files{.progress = dir / fmt::format("{}-{}-progress.txt", name, run),
                         .output = dir / fmt::format("{}-{}-stderr.txt", name, run),
                         .temp = dir / fmt::format("{}-{}-tmp", name, run)};
        fs::create_directories(files.temp);
        return files;
    };

    int process_ends = 0;
    for (std::size_t first = 0; first < count;) {
        const ChildFiles files = files_for("run");
        const auto failures =
            mirelo::testing::in_child([&] { return run_inputs(engine.base(), first, count, files, make, parallel); });
        // A returned text means the child ran to count, so the loop is done whatever it says.
        if (failures) {
            EXPECT_TRUE(failures->empty()) << "inputs from #" << first << " on:\n" << *failures;
            if (const std::string output = tail_of(files.output); !output.empty()) {
                std::cerr << "The receiver's process wrote:\n" << output << "\n";
            }
            break;
        }

        // The receiver's process ended. Each input that was on its way then is tried alone.
        const Progress progress = read_progress(files.progress);
        // With no "b" line, the process ended before any input went out, so there is no index to
        // resume from.
        if (!progress.last_begun) {
            ADD_FAILURE() << "the receiver's process ended before the first input:\n" << tail_of(files.output);
            break;
        }
        bool found = false;
        // Each suspect runs in a child of its own with the range [index, index + 1).
        for (const std::size_t index : progress.in_flight) {
            const ChildFiles alone = files_for("alone");
            const auto alone_failures =
                mirelo::testing::in_child([&] { return run_inputs(engine.base(), index, index + 1, alone, make, parallel); });
            // No returned text means this child ended too, so this input alone is enough to end
            // the process.
            if (!alone_failures) {
                found = true;
                ADD_FAILURE() << "this input ends the receiver's process: " << describe(index, make(index))
                              << "\nThe process wrote:\n"
                              << tail_of(alone.output);
            }
        }
        // No input was on its way, so the process ended between inputs, as during check_alive.
        if (progress.in_flight.empty()) {
            ADD_FAILURE() << "the receiver's process ended while the phone was checked after input #"
                          << *progress.last_begun << ":\n"
                          << tail_of(files.output);
        } else if (!found) {
            std::vector<std::string> suspects;
            for (const std::size_t index : progress.in_flight) {
                suspects.push_back(describe(index, make(index)));
            }
            ADD_FAILURE() << "the receiver's process ended with these inputs on their way, none of which ends it "
                             "alone:\n"
                          << fmt::format("{}", fmt::join(suspects, "\n")) << "\nThe process wrote:\n"
                          << tail_of(files.output);
        }
        if (++process_ends == max_process_ends) {
            ADD_FAILURE() << "stopped after the receiver's process ended " << max_process_ends
                          << " times; inputs from #" << *progress.last_begun + 1 << " on were not sent";
            break;
        }
        // With last_begun 1210, the next child starts at 1211.
        first = *progress.last_begun + 1;
    }
}

// Runs input_count inputs made by make_input, parallel_connections at a time.
TEST(Fuzz, MutatedRequestsGetAStatusLineOrACloseAndTheReceiverKeepsServing) {
    run_fuzz(input_count, make_input, parallel_connections);
}

// Runs the first one_byte_input_count inputs again, each in one-byte pieces, with fewer
// connections at a time.
TEST(Fuzz, TheSameInOneByteRecords) {
    run_fuzz(one_byte_input_count, in_one_byte_records, one_byte_parallel_connections);
}

}  // namespace
}  // namespace mirelo::edge::testing
