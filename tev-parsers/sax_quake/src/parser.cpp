/*
 * Builds the empty per-event columns and runs the file read behind parse. parse gives parse_file a
 * fresh MemoryPointSink by reference and, once the read has succeeded, takes the finished output
 * from it. event_properties stands apart from that path and turns a fixed table of names and types
 * into vertex properties, in table order.
 */
#include "tev_parsers/sax_quake/parser.hpp"

#include "tev_parsers/sax_quake/read_impl.hpp"

namespace tev_parsers::sax_quake {

tev_geometry::PropertyList event_properties() {
    using T = tev_geometry::PropertyType;
    static constexpr std::pair<const char*, T> kColumns[] = {
        {"ERG_ID", T::Integer},        {"ERGTIME_UTC", T::Timestamp}, {"ERGTIME_MEZ", T::Timestamp},
        {"MAG_ML", T::Float64},        {"FEHLER_MAG", T::Float64},    {"FEHLER_HW", T::Float64},
        {"FEHLER_RW", T::Float64},     {"FEHLER_TIEFE_IN_M", T::Float64}, {"NAME", T::String},
        {"URSACHE", T::String},        {"MELDETYP", T::String},
    };
    tev_geometry::PropertyList out;
    for (const auto& [name, type] : kColumns) {
        // Timestamp columns are built from a prepared container instead of new_empty, so they
        // leave the loop body before the general case.
        if (type == T::Timestamp) {
            // Times keep their nanoseconds.
            tev_geometry::RawProperty times{name, tev_geometry::PropertyData(tev_geometry::CachedPropertyContainer<tev_geometry::Timestamp>(
                                                      tev_geometry::new_datetime_timestamp_column()))};
            out.push_back(tev_geometry::Property::vertex(std::move(times)));
            continue;
        }
        out.push_back(tev_geometry::Property::vertex(tev_geometry::RawProperty::new_empty(type, name)));
    }
    return out;
}

template asio::awaitable<tev_helper::Result<void>> parse_file<MemoryPointSink>(std::filesystem::path, std::string,
                                                                               MemoryPointSink&);

asio::awaitable<tev_helper::Result<SaxonQuakeParser::Output>> SaxonQuakeParser::parse(std::filesystem::path input_dir,
                                                                                      std::string file_name,
                                                                                      MemorySink /*sink*/) const {
    // The sink lives in this coroutine's frame, so the reference stays valid while parse_file is
    // suspended. After a failed read it is dropped and no output is returned.
    MemoryPointSink sink;
    auto read = co_await parse_file(std::move(input_dir), std::move(file_name), sink);
    if (!read) co_return std::unexpected(std::move(read.error()));
    co_return sink.take();
}

} // namespace tev_parsers::sax_quake
