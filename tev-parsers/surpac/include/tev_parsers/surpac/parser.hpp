#pragma once

// Surpac text files: string files (".str"), whose point rows become one
// point set, and DTM files (".dtm"), whose triangle rows name 1-based point
// rows of the string file the DTM file names; read as one TIN.
//
// Lines are cut at every comma and each field is trimmed of Unicode white
// space before use. The reader is a template over its sink
// (tev_parsers/point_sink.hpp), defined in read_impl.hpp and instantiated
// once per sink: in memory here, and in upload.cpp for the upload
// (upload.hpp).

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "tev_helper/error.hpp"
#include "tev_parsers/header.hpp"
#include "tev_parsers/reader_interface.hpp"
#include "tev_parsers/point_sink.hpp"

namespace tev_parsers::surpac {

inline constexpr std::size_t kMaxLine = std::size_t{1} << 20;

// ---- string-file records ----

struct StrHeader {
    std::array<std::string, 4> fields;
};
struct StrAxis {
    std::uint32_t string_number = 0;
    std::array<double, 6> values{};
};
struct StrPoint {
    std::uint32_t string_number = 0;
    double y = 0.0;
    double x = 0.0;
    double z = 0.0;
    std::vector<std::string> descriptions;
};
struct StrSeparator : StrPoint {};
struct StrEnd {
    std::uint32_t string_number = 0;
    double y = 0.0;
    double x = 0.0;
    double z = 0.0;
    std::string text;
};
using StrLine = std::variant<StrHeader, StrAxis, StrPoint, StrSeparator, StrEnd>;

// The record of one string-file line by its 0-based index (0: header, 1:
// axis, then end records, separators and point rows); nothing when the
// line holds no readable record. An end record has string number 0 and a
// fifth field of exactly "END"; a point row a string number from 1 to
// 32000. A line of neither kind logs "Encountered unknown line" (debug).
std::optional<StrLine> parse_str_line(std::string_view line, std::uint64_t index);

// Whether a line no record was read of starts as a row does (its first
// field a number; above 0 with `zero_too` false, as a DTM's triangles are
// numbered while its axis line starts with 0): a row cut short, or with a
// field that is no number, which the read leaves out and counts.
bool starts_as_row(std::string_view line, bool zero_too);

// The rows a read leaves out: how many, and the line of the first.
struct LeftOutRows {
    std::uint64_t count = 0;
    std::uint64_t first_line = 0;
    void add(std::uint64_t line) {
        if (count++ == 0) first_line = line;
    }
    // One WARN of the read, when there were any.
    void warn(std::string_view file_name) const;
};

// ---- DTM records ----

struct DtmStrReference {
    std::string name;
};
struct DtmObject {
    std::string text;
    std::uint32_t number = 0;
};
struct DtmTrisolation {
    std::string text;
    std::uint32_t number = 0;
};
struct DtmTriangle {
    std::uint64_t number = 0;
    std::array<std::uint64_t, 3> vertices{};  // 1-based point rows
    std::array<std::uint64_t, 3> extra{};
};
using DtmLine = std::variant<DtmStrReference, DtmObject, DtmTrisolation, DtmTriangle>;

std::optional<DtmLine> parse_dtm_line(std::string_view line);

// ---- files ----

enum class SurpacKind : std::uint8_t { Strings, Dtm };

// The kind by the last path component's extension, exactly "str" or
// "dtm"; else "Unknown file type {name}".
tev_helper::Result<SurpacKind> file_kind(std::string_view file_name);

// One header named after the path's last component: a point set for a
// string file, a TIN for a DTM file. The file is not opened.
tev_helper::Result<std::vector<ModelHeader>> parse_header(const std::filesystem::path& directory,
                                                          std::string_view path);

// Reads the file (and, for a DTM file, the string file it names, from the
// same directory) into the sink: one part named as the file given. A
// triangle that names point 0 or a point past the string file's point rows
// fails the read with "DTM triangle {} refers to point {} of {}".
template <PointPartSink Sink>
asio::awaitable<tev_helper::Result<void>> parse(std::filesystem::path directory, std::string file_name, Sink& sink);

extern template asio::awaitable<tev_helper::Result<void>> parse<MemoryPointSink>(std::filesystem::path, std::string,
                                                                                 MemoryPointSink&);

class SurpacParser final : public Parser<MemorySink> {
public:
    asio::awaitable<tev_helper::Result<Output>> parse(std::filesystem::path input_dir, std::string file_name,
                                                      MemorySink sink) const override;
};

} // namespace tev_parsers::surpac
