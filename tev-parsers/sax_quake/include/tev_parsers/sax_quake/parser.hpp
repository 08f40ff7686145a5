#pragma once

// SaxonQuake earthquake catalogues: JSON text holding one flat object per
// event, read as one point set (one point per event, eleven value columns).
//
// The file is not parsed as one JSON document: it is cut at every "{"
// outside a string, and each piece's record text ("{" and the piece up to
// its first "}" outside a string) is decoded on its own by our flat-object
// reader, whose error texts are fixed. A bare run of objects, an array of
// them, and an array inside an outer object therefore read alike. Pieces
// that fail before the first event are skipped, those that hold an event's
// key counted in the read's one WARN; a failure after it ends the read.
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

#include <asio/awaitable.hpp>

#include "tev_geometry/common/property.hpp"
#include "tev_helper/error.hpp"
#include "tev_parsers/reader_interface.hpp"
#include "tev_parsers/point_sink.hpp"

namespace tev_parsers::sax_quake {

// A record text is held whole while it is decoded; a longer one is a
// decoding failure.
inline constexpr std::size_t kMaxRecord = std::size_t{1} << 20;

// One event, field for field as its JSON keys.
struct SaxonQuake {
    std::int64_t erg_id = 0;
    std::string ergtime_utc;
    std::string ergtime_mez;
    double koordx = 0.0;  // latitude
    double koordy = 0.0;  // longitude
    double tiefe_in_m = 0.0;
    std::string name;
    std::string ursache;
    std::string meldetyp;
    std::optional<double> rechts4;
    std::optional<double> hoch4;
    std::optional<double> utm_east;
    std::optional<double> utm_north;
    std::optional<double> mag_ml;
    std::optional<double> fehler_mag;
    std::optional<double> fehler_hw;
    std::optional<double> fehler_rw;
    std::optional<double> fehler_tiefe_in_m;

    // Decodes one record text: a JSON object with all eighteen keys (others
    // are skipped, a known one twice is refused), whitespace only around
    // it. Errors end in " at line {} column {}", counted in the text.
    static tev_helper::Result<SaxonQuake> from_json(std::string_view text);
};

// The value rule of the optional numbers, on one JSON value's text: a
// number gives its value, a string the number it holds or nothing; other
// values fail (the message without its position).
tev_helper::Result<std::optional<double>> deserialize_optional_number(std::string_view json_value);

// The eleven columns, empty, in their fixed order.
tev_geometry::PropertyList event_properties();

// Reads the catalogue into the sink: one point-set part named as the file.
template <PointPartSink Sink>
asio::awaitable<tev_helper::Result<void>> parse_file(std::filesystem::path directory, std::string file_name,
                                                     Sink& sink);

// Appends one event: the point (koordy, koordx, tiefe_in_m negated), then
// the eleven values in column order.
template <PointPartSink Sink>
asio::awaitable<tev_helper::Result<void>> push_event(Sink& sink, SaxonQuake event);

extern template asio::awaitable<tev_helper::Result<void>> parse_file<MemoryPointSink>(std::filesystem::path,
                                                                                      std::string, MemoryPointSink&);

class SaxonQuakeParser final : public Parser<MemorySink> {
public:
    asio::awaitable<tev_helper::Result<Output>> parse(std::filesystem::path input_dir, std::string file_name,
                                                      MemorySink sink) const override;
};

} // namespace tev_parsers::sax_quake
