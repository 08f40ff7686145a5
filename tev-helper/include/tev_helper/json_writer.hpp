#pragma once

// JSON writing: strings with the standard escapes (valid multi-byte UTF-8
// copied as it is, every ill-formed byte sequence as one U+FFFD), floats in
// the shortest form of their own width (an f32 0.8 is 0.8), non-finite
// floats as null.
//
// `write_json` writes the standard types (texts, booleans, numbers,
// optionals, vectors, maps of text keys, variants as the alternative they
// hold); any other type is written by a specialisation of `JsonWriter`,
// which a module provides for its own records. These write compact text
// into memory.
//
// `JsonTextWriter` writes a document token by token in one of three modes:
// pretty (line breaks, two blanks of indent per level) or compact into a
// byte sink such as an output file, or compact into memory. Text reaches
// the sink in blocks; the first failing write of the sink ends the run, and
// `finish` reports it wrapped as a JSON-writer error.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "tev_helper/error.hpp"
#include "tev_helper/number_text.hpp"

namespace tev_helper {

// A JSON string literal: `"` and `\` escaped, \b \f \n \r \t, every other
// byte below 0x20 as \u00XX (lower-case hex), well-formed UTF-8 and 0x7F
// unchanged; every maximal ill-formed sequence becomes one U+FFFD, so a
// reader never meets bytes that are not text.
void append_json_string(std::string& out, std::string_view text);

// How the exponent of a JSON number is written: 1e16 or 1e+16.
enum class JsonExponent : std::uint8_t { bare, signed_plus };

// A JSON number: the shortest digits, positional for a first-digit exponent
// from -5 to 15 (f64) or -6 to 12 (f32) with ".0" on whole values (100.0,
// 0.00001), otherwise the exponent form (1e16, 1.5e-6, or 1e+16); zero as
// 0.0 and -0.0; NaN and the infinities as null.
void append_json_number(std::string& out, double value, JsonExponent exponent = JsonExponent::bare);
void append_json_number(std::string& out, float value, JsonExponent exponent = JsonExponent::bare);

void append_json_unsigned(std::string& out, std::uint64_t value);
void append_json_signed(std::string& out, std::int64_t value);

// Specialise to write a type that is not a standard one: a static
// `write(std::string&, const T&)`.
template <typename T>
struct JsonWriter;

template <typename T>
void write_json(std::string& out, const T& value);

namespace json_detail {

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

template <typename T>
struct is_vector : std::false_type {};
template <typename T, typename A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <typename T>
struct is_string_map : std::false_type {};
template <typename V, typename C, typename A>
struct is_string_map<std::map<std::string, V, C, A>> : std::true_type {};

template <typename T>
struct is_variant : std::false_type {};
template <typename... A>
struct is_variant<std::variant<A...>> : std::true_type {};

template <typename T>
inline constexpr bool dependent_false = false;

} // namespace json_detail

template <typename T>
void write_json(std::string& out, const T& value) {
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
        append_json_string(out, value);
    } else if constexpr (std::is_same_v<T, bool>) {
        out += value ? "true" : "false";
    } else if constexpr (std::is_floating_point_v<T>) {
        append_json_number(out, value);
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        append_json_unsigned(out, value);
    } else if constexpr (std::is_integral_v<T>) {
        append_json_signed(out, value);
    } else if constexpr (json_detail::is_optional<T>::value) {
        if (value) {
            write_json(out, *value);
        } else {
            out += "null";
        }
    } else if constexpr (json_detail::is_vector<T>::value) {
        out += '[';
        bool first = true;
        for (const auto& element : value) {
            if (!first) out += ',';
            first = false;
            write_json(out, element);
        }
        out += ']';
    } else if constexpr (json_detail::is_string_map<T>::value) {
        out += '{';
        bool first = true;
        for (const auto& [key, element] : value) {
            if (!first) out += ',';
            first = false;
            append_json_string(out, key);
            out += ':';
            write_json(out, element);
        }
        out += '}';
    } else if constexpr (json_detail::is_variant<T>::value) {
        std::visit([&](const auto& alternative) { write_json(out, alternative); }, value);
    } else if constexpr (requires { JsonWriter<T>::write(out, value); }) {
        JsonWriter<T>::write(out, value);
    } else {
        static_assert(json_detail::dependent_false<T>, "no JSON writer for this type");
    }
}

template <typename T>
std::string to_json(const T& value) {
    std::string out;
    write_json(out, value);
    return out;
}

// ---------------------------------------------------------------- token writer

enum class JsonMode : std::uint8_t { pretty, compact };

// Receives the text in blocks, in order; a failure is the sink's own error.
using JsonSink = std::function<Result<void>(std::string_view)>;

// The message every failed sink write is wrapped in.
inline constexpr std::string_view kJsonWriterError = "JSON writer error";

class JsonTextWriter {
public:
    // Into memory: `text()` holds the document.
    explicit JsonTextWriter(JsonMode mode = JsonMode::compact, JsonExponent exponent = JsonExponent::bare)
        : mode_(mode), exponent_(exponent) {}
    // Into `sink`, in blocks of about `block` bytes.
    JsonTextWriter(JsonMode mode, JsonExponent exponent, JsonSink sink, std::size_t block = 64 * 1024)
        : mode_(mode), exponent_(exponent), sink_(std::move(sink)), block_(block) {}

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    // The key of the next member of the open object.
    void key(std::string_view name);

    void string(std::string_view text) {
        before_value();
        append_json_string(out_, text);
        after_value();
    }
    void number(double value) {
        before_value();
        append_json_number(out_, value, exponent_);
        after_value();
    }
    void number(float value) {
        before_value();
        append_json_number(out_, value, exponent_);
        after_value();
    }
    void integer(std::int64_t value) {
        before_value();
        append_json_signed(out_, value);
        after_value();
    }
    void unsigned_integer(std::uint64_t value) {
        before_value();
        append_json_unsigned(out_, value);
        after_value();
    }
    void boolean(bool value) {
        before_value();
        out_ += value ? "true" : "false";
        after_value();
    }
    void null() {
        before_value();
        out_ += "null";
        after_value();
    }

    // Hands what is buffered to the sink; the run's outcome so far.
    Result<void> flush();
    // Flushes; the first failure of the run, if any. The document itself is
    // not completed: open containers stay open.
    Result<void> finish() { return flush(); }
    [[nodiscard]] bool failed() const { return failure_.has_value(); }

    // The memory mode's text (and, with a sink, what is not yet handed on).
    [[nodiscard]] const std::string& text() const { return out_; }
    std::string take_text() { return std::move(out_); }

private:
    void open(char bracket);
    void close(char bracket);
    void before_value() {
        if (pending_key_) {
            pending_key_ = false;
            return;
        }
        separate();
    }
    void separate();
    void after_value() {
        if (sink_ && out_.size() >= block_) [[unlikely]] (void)flush();
    }
    void newline_indent(std::size_t depth);

    JsonMode mode_;
    JsonExponent exponent_;
    JsonSink sink_;
    std::size_t block_ = 0;
    std::string out_;
    // One flag per open container: has it a member yet.
    std::vector<bool> has_value_;
    bool pending_key_ = false;
    std::optional<Error> failure_;
};

} // namespace tev_helper
