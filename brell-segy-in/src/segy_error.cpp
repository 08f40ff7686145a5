/*
 * Builds the errors of SEG-Y reading and renders them as text. The factory functions store a kind
 * with up to three numbers, a double or a string, and message() turns them into a sentence only
 * when asked. What the shared number and text fields mean depends on the kind, so a factory and
 * its case in message() have to change together.
 */
#include "brell_segy_in/segy_error.hpp"

#include <fmt/format.h>

#include "brell_segy_in/convert_headers.hpp"
#include "tev_helper/number_text.hpp"

namespace brell_segy_in {

// The value is stored as a double and only narrowed when the message is made.
SegyError SegyError::float_conversion(double value, SampleFormatCode format) {
    SegyError e(Kind::FloatConversion);
    e.value_ = value;
    e.text_ = std::string(name(format));
    return e;
}

// The message prints a as the length of the data and b as the length of one datum, followed by the
// format's name.
SegyError SegyError::trace_divisibility(std::uint64_t a, std::uint64_t b, SampleFormatCode format) {
    SegyError e = with_numbers(Kind::TraceDivisibility, a, b);
    e.text_ = std::string(name(format));
    return e;
}

SegyError SegyError::parse_enum(std::string type_name, std::uint64_t code) {
    SegyError e = with_numbers(Kind::ParseEnum, code);
    e.text_ = std::move(type_name);
    return e;
}

// The inner error is flattened to its message here, so its kind and numbers can't be recovered
// from the result.
SegyError SegyError::bad_trace_header(std::uint64_t n, const SegyError& reason) {
    SegyError e = with_numbers(Kind::BadTraceHeader, n);
    e.text_ = reason.message();
    return e;
}

std::string SegyError::message() const {
    // There is no default case; a kind that isn't listed falls through to the general text after
    // the switch. Tests compare several of these sentences word for word.
    switch (kind_) {
    case Kind::TryFromSlice: return "could not convert slice to array";
    case Kind::TryFromUtf8:
    case Kind::StdIoError:
    case Kind::Unsupported:
    case Kind::JsonError: return text_;
    case Kind::BinHeaderLength: return fmt::format("Binary header length should be 400 but is {}", a_);
    case Kind::SEGYSettingsError: return "Error in settings: " + text_;
    case Kind::FileTooShort: return "File is too short to be SEG-Y";
    case Kind::FloatConversion:
        // Narrowing to float first makes the text show the value at the precision of a 32-bit
        // coordinate: 3.0e9 is printed as 3000000000.
        return fmt::format("Could not convert {} to {}.", tev_helper::number_text(static_cast<float>(value_)), text_);
    case Kind::IncompleteTrace: return "Last trace incomplete: File may be corrupt.";
    case Kind::TraceNotFound: return fmt::format("Trace  no. {} not found.", a_);
    case Kind::TracePointOutOfBounds:
        return fmt::format("Error getting trace: Idx ({}) trace point is out of bounds.", a_);
    case Kind::SEGYTooShort:
        return "Mapped file is too short to be a SEG-Y file, or too many Extended Text Headers are counted";
    case Kind::ShortSEGY:
        // The first number is the size found, the second the size needed.
        return fmt::format("Error getting trace: SEG-Y Mapping is too short (is {}-bytes, needs to be {}-bytes)", a_,
                           b_);
    case Kind::TraceDivisibility:
        return fmt::format(
            "Error getting trace: data binary length ({}) not divisible by datum length ({}-bit ({}))", a_, b_, text_);
    case Kind::TraceHeaderLength: return fmt::format("Trace header length should be 240 but is {}", a_);
    case Kind::BitConversionError: return "Bit conversion failed: " + text_;
    case Kind::InvalidHeader: return "Invalid header: " + text_;
    case Kind::LongDataVector: return fmt::format("Data vector has {} points, but max length is 65535.", a_);
    case Kind::BadDataVector:
        // In order: the length of the data, the binary header's count and the trace header's
        // count.
        return fmt::format("Data length is {}, but was declared as {} (binary header) or {} (trace header).", a_, b_,
                           c_);
    case Kind::ParseEnum: return fmt::format("Could not parse source ({}) to {}.", a_, text_);
    case Kind::MapFile: return "Could not create file map: " + text_;
    case Kind::FileChanged: return fmt::format("SEG-Y file {} changed while it was read (trace {})", text_, a_);
    case Kind::BadTraceHeader: return fmt::format("SEG-Y trace header {} could not be read: {}", a_, text_);
    }
    return "SEG-Y error";
}

} // namespace brell_segy_in
