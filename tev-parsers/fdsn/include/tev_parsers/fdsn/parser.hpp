#pragma once

// FDSN event text files: one seismic event per line, fields separated by
// "|", read as one point set (one point per event, its other fields as
// value columns). Lines beginning with "#" are comments; the first data
// line decides whether the optional event-type column exists (12 or 13
// separators).
//
// The reader is a template over its sink (tev_parsers/point_sink.hpp),
// defined in read_impl.hpp and instantiated once per sink: in memory here,
// and in upload.cpp for the upload (upload.hpp).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "tev_geometry/common/property.hpp"
#include "tev_helper/error.hpp"
#include "tev_helper/time.hpp"
#include "tev_parsers/header.hpp"
#include "tev_parsers/reader_interface.hpp"
#include "tev_parsers/point_sink.hpp"

namespace tev_parsers::fdsn {

// A line is held whole while it is read; a longer one ends the read.
inline constexpr std::size_t kMaxLine = std::size_t{1} << 20;

struct FdsnEvent {
    std::string event_id;
    tev_helper::UtcDateTime time;
    double latitude = 0.0;
    double longitude = 0.0;
    double depth = 0.0;  // kilometres, positive downwards
    std::string author;
    std::string catalog;
    std::string contributor;
    std::string contributor_id;
    std::string mag_type;
    std::optional<double> magnitude;
    std::string mag_author;
    std::string event_location_name;
    std::optional<std::string> event_type;
};

// One data line (without its line end): an event, nothing when the line
// gives none (empty, or its time, latitude, longitude or depth unreadable;
// the reader counts such data lines in one WARN), or "Aborting due to malformed line: "<line>"" when it has
// neither 12 nor 13 separators.
tev_helper::Result<std::optional<FdsnEvent>> parse_line(std::string_view line);

// The ten columns, and "EventType" when the first data line has 13
// separators, empty, in their fixed order.
tev_geometry::PropertyList event_properties(std::size_t separators);

// One header: the file name, a point set, the columns the first data line
// decides, WGS 84 longitude and latitude. Reads up to the first data line.
tev_helper::Result<std::vector<ModelHeader>> parse_header(const std::filesystem::path& directory,
                                                          const std::string& file_name);

// Reads the file into the sink: one point-set part named as the file.
template <PointPartSink Sink>
asio::awaitable<tev_helper::Result<void>> parse(std::filesystem::path directory, std::string file_name, Sink& sink);

// Appends one event: the point (longitude, latitude, depth in metres
// negated), then one value per column in column order.
template <PointPartSink Sink>
asio::awaitable<tev_helper::Result<void>> push_event(Sink& sink, std::size_t columns, FdsnEvent event);

extern template asio::awaitable<tev_helper::Result<void>> parse<MemoryPointSink>(std::filesystem::path, std::string,
                                                                                 MemoryPointSink&);

// The reader the format dispatch makes for an FDSN file read into memory.
class FdsnParser final : public Parser<MemorySink> {
public:
    asio::awaitable<tev_helper::Result<Output>> parse(std::filesystem::path input_dir, std::string file_name,
                                                      MemorySink sink) const override;
};

} // namespace tev_parsers::fdsn
