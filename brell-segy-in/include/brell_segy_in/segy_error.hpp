#pragma once

// The one error type of SEG-Y reading (and of the SEG-Y output writer): a
// kind, the values its text shows, and the display text users read inside
// a reader's or writer's message.

#include <cstdint>
#include <expected>
#include <string>

#include "tev_helper/error.hpp"

namespace brell_segy_in {

enum class SampleFormatCode : std::uint16_t;

class SegyError {
public:
    enum class Kind : std::uint8_t {
        TryFromSlice,
        TryFromUtf8,
        StdIoError,
        BinHeaderLength,
        SEGYSettingsError,
        FileTooShort,
        FloatConversion,
        IncompleteTrace,
        TraceNotFound,
        TracePointOutOfBounds,
        SEGYTooShort,
        ShortSEGY,
        TraceDivisibility,
        TraceHeaderLength,
        BitConversionError,
        InvalidHeader,
        LongDataVector,
        BadDataVector,
        ParseEnum,
        MapFile,
        JsonError,
        // A layout this package does not read; the text says which.
        Unsupported,
        // A trace header that could not be read (its number and the reason).
        BadTraceHeader,
        // The mapped file shrank under the reader (its name, the trace).
        FileChanged,
    };

    static SegyError try_from_slice() { return SegyError(Kind::TryFromSlice); }
    static SegyError std_io(std::string text) { return with_text(Kind::StdIoError, std::move(text)); }
    static SegyError bin_header_length(std::uint64_t l) { return with_numbers(Kind::BinHeaderLength, l); }
    static SegyError settings(std::string msg) { return with_text(Kind::SEGYSettingsError, std::move(msg)); }
    static SegyError file_too_short() { return SegyError(Kind::FileTooShort); }
    static SegyError float_conversion(double value, SampleFormatCode format);
    static SegyError incomplete_trace() { return SegyError(Kind::IncompleteTrace); }
    static SegyError trace_not_found(std::uint64_t i) { return with_numbers(Kind::TraceNotFound, i); }
    static SegyError trace_point_out_of_bounds(std::uint64_t idx) {
        return with_numbers(Kind::TracePointOutOfBounds, idx);
    }
    static SegyError segy_too_short() { return SegyError(Kind::SEGYTooShort); }
    static SegyError short_segy(std::uint64_t a, std::uint64_t b) { return with_numbers(Kind::ShortSEGY, a, b); }
    static SegyError trace_divisibility(std::uint64_t a, std::uint64_t b, SampleFormatCode format);
    static SegyError trace_header_length(std::uint64_t l) { return with_numbers(Kind::TraceHeaderLength, l); }
    static SegyError bit_conversion(std::string msg) { return with_text(Kind::BitConversionError, std::move(msg)); }
    static SegyError invalid_header(std::string msg) { return with_text(Kind::InvalidHeader, std::move(msg)); }
    static SegyError long_data_vector(std::uint64_t n) { return with_numbers(Kind::LongDataVector, n); }
    static SegyError bad_data_vector(std::uint64_t data, std::uint64_t bin, std::uint64_t trace) {
        return with_numbers(Kind::BadDataVector, data, bin, trace);
    }
    static SegyError parse_enum(std::string type_name, std::uint64_t code);
    static SegyError map_file(std::string text) { return with_text(Kind::MapFile, std::move(text)); }
    static SegyError json(std::string text) { return with_text(Kind::JsonError, std::move(text)); }
    static SegyError unsupported(std::string text) { return with_text(Kind::Unsupported, std::move(text)); }
    // "SEG-Y trace header {n} could not be read: {reason}" (n from 1).
    static SegyError bad_trace_header(std::uint64_t n, const SegyError& reason);
    // "SEG-Y file {name} changed while it was read (trace {n})" (n from 1).
    static SegyError file_changed(std::string name, std::uint64_t n) {
        SegyError e = with_numbers(Kind::FileChanged, n);
        e.text_ = std::move(name);
        return e;
    }

    [[nodiscard]] Kind kind() const { return kind_; }
    // The display text.
    [[nodiscard]] std::string message() const;
    // The program's error value, with this one as its typed cause.
    [[nodiscard]] tev_helper::Error into_error() const { return tev_helper::Error::with_cause(*this, message()); }

    friend bool operator==(const SegyError& a, const SegyError& b) { return a.message() == b.message() && a.kind_ == b.kind_; }

private:
    explicit SegyError(Kind k) : kind_(k) {}
    static SegyError with_text(Kind k, std::string text) {
        SegyError e(k);
        e.text_ = std::move(text);
        return e;
    }
    static SegyError with_numbers(Kind k, std::uint64_t a, std::uint64_t b = 0, std::uint64_t c = 0) {
        SegyError e(k);
        e.a_ = a;
        e.b_ = b;
        e.c_ = c;
        return e;
    }

    Kind kind_;
    std::string text_;
    std::uint64_t a_ = 0, b_ = 0, c_ = 0;
    double value_ = 0;
};

template <typename T>
using SegyResult = std::expected<T, SegyError>;

} // namespace brell_segy_in
