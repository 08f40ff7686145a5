/*
 * Turns a geometry into KML documents, with COLLADA models and binary column files beside them.
 * write_kml sorts its input into grids and other parts, write_leaf or write_collection_document
 * picks a form by kind, and a KmlContext made about the geometry's centre carries the coordinate
 * transformations. Point sets, SGrids and voxets without elevation become Point elements;
 * surfaces, hulls and lone line meshes are cut into tiles, each a dae file in local metres that a
 * placemark links to. Text gathers in a string and leaves in blocks, so code that writes to the
 * stream directly needs that string emptied first. In write_kml one MadeFiles covers the whole
 * write and is told to keep its files after the file set has closed.
 */
#include "tev_writers/kml.hpp"
#include "tev_writers/writer_error.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include <fmt/format.h>

#include "tev_geometry/buffered_geometry.hpp"
#include "tev_geometry/collection.hpp"
#include "tev_geometry/grids.hpp"
#include "tev_geometry/s_grid_ops.hpp"
#include "tev_helper/file.hpp"
#include "tev_helper/log.hpp"
#include "tev_helper/number_text.hpp"
#include "tev_helper/time.hpp"
#include "tev_helper/wide_count.hpp"
#include "tev_writers/writer_helper.hpp"
#include "tev_writers/writer_helper/colour_helper.hpp"
#include "tev_writers/writer_helper/mesh_operations.hpp"
#include "tev_writers/writer_helper/output_file.hpp"
#include "tev_writers/writer_helper/rings.hpp"
#include "tev_writers/writer_helper/xml_text.hpp"

namespace tev_writers::kml {

namespace {

constexpr const char* kTarget = "tev_writers::kml";
namespace srs = tev_geometry::transformator::srs;
namespace xml = writer_helper::xml_text;
namespace tiling = writer_helper::tiling_helper;
using tev_geometry::GeometryKind;
using tev_geometry::PropertyType;
using file_writer::FileStream;
using file_writer::OutputStream;

// Leaves kml and Document open, so a document begun with it must end with kKmlTail. The tev prefix
// declared here is what the side file elements of append_property and append_properties use;
// without it those elements would make the XML invalid under namespaces.
constexpr std::string_view kKmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                      "<kml xmlns=\"http://www.opengis.net/kml/2.2\" "
                                      "xmlns:tev=\"urn:tev:kml-properties\">\n"
                                      "<Document>\n";
constexpr std::string_view kKmlTail = "</Document>\n</kml>\n";
// Text waits in memory up to this size before it goes to the file.
constexpr std::size_t kBlock = 64 * 1024;
// Points transformed per call of a transformation.
constexpr std::size_t kPointBatch = 65536;

// Two overloads, so that a float reaches tev_helper::append_number as a float. Through the double
// form alone a colour channel of 0.1F would first be widened to 0.10000000149011612.
void append_number(std::string& out, double v) { tev_helper::append_number(out, v); }
void append_number(std::string& out, float v) { tev_helper::append_number(out, v); }

// The files one write made, removed again unless the write succeeds.
class MadeFiles {
public:
    // Names given to add() are file names relative to this directory, which has to be the output
    // directory of the FileWriter that made them.
    explicit MadeFiles(std::filesystem::path directory) : directory_(std::move(directory)) {}
    // A copy would hold the same names with a kept_ of its own, and its destructor could remove
    // files that the original had kept.
    MadeFiles(const MadeFiles&) = delete;
    MadeFiles& operator=(const MadeFiles&) = delete;
    // Runs on early error returns too, which is why the functions here can return at once on
    // failure without removing files themselves.
    ~MadeFiles() {
        if (kept_) return;
        for (const auto& name : names_) {
            // The guard lives for one turn of the loop, so each name is dealt with before the next
            // one is looked at.
            writer_helper::TempOutputGuard remove(directory_ / name, "KML output");
        }
    }
    // Takes the lock because the tiles of one mesh share a single MadeFiles and may add names from
    // different threads. The destructor and keep() take no lock: they belong after the tile work
    // has ended.
    void add(const std::string& file_name) {
        std::lock_guard lock(mutex_);
        names_.push_back(file_name);
    }
    // The last step of a write. In write_kml it follows close_files(), so a failure while closing
    // still counts as a failed write.
    void keep() { kept_ = true; }

private:
    std::filesystem::path directory_;
    std::mutex mutex_;
    std::vector<std::string> names_;
    bool kept_ = false;
};

// Opens a file of the set and records its name at once, before a byte is written, so that a write
// failing halfway still knows about it. The recorded name is the one the file set chose, which
// need not be base plus extension.
Result<FileStream> open_file(FileWriter& files, std::string_view base, std::string_view extension, MadeFiles& made) {
    auto file = files.file_for_single_extension(base, extension);
    if (!file) return file;
    made.add(file->file_name);
    return file;
}

// Writes the text out once it has reached kBlock and empties it; shorter text is left alone.
// Callers call it once per element and must write what remains themselves at the end. The text is
// emptied even when the write failed, so the caller has to pass the error on rather than try
// again.
Result<void> flush_if_full(OutputStream& out, std::string& text) {
    if (text.size() < kBlock) return {};
    auto r = out.write(text);
    text.clear();
    return r;
}

// The three types write_property_file has a branch for. Its last branch takes the column as float
// without asking, so a type added here needs a branch there.
bool numeric(PropertyType t) {
    return t == PropertyType::Integer || t == PropertyType::Float64 || t == PropertyType::Float32;
}

// Called before a document is opened, so that a column of an unsupported type is refused before
// the document exists. The first such column names the error; an empty list passes.
Result<void> check_columns(const tev_geometry::PropertyList& columns) {
    for (const auto& c : columns) {
        if (!numeric(c.type())) return std::unexpected(column_type_refused("KML writer", c.name(), c.type()));
    }
    return {};
}

// ---------------------------------------------------------------- no-data values

// The first of the candidates c_0, c_1, ... that no present value equals.
// Among n + 1 candidates at least one is free, so a bitmap of n + 1 marks
// finds it in one pass. `step(v)` answers k when v is candidate k.
template <typename V, typename Step>
std::uint64_t first_free_candidate(const tev_geometry::PropertyContainer<V>& column, Step&& step) {
    // One more mark than there are rows: n rows can take at most n candidates, so one of 0 to n
    // stays free.
    const std::uint64_t n = column.len();
    std::vector<bool> taken(n + 1, false);
    auto rows = column.iter();
    tev_geometry::Row<V> row;
    while (rows->next(row)) {
        // Rows without a value take no candidate; they are the ones the result will stand for.
        if (!row) continue;
        // A candidate beyond n need not be marked, since the answer lies at n or below. With three
        // rows holding candidates 0, 1 and 7, the marks are 0 and 1 and the answer is 2.
        if (auto k = step(*row); k && *k <= n) taken[*k] = true;
    }
    // Needs no bound check: at least one of the n + 1 marks is false. An empty column has one free
    // mark and gives 0.
    std::uint64_t k = 0;
    while (taken[k]) ++k;
    return k;
}

// Candidate 0 for whole numbers and doubles, -2^31. Candidate k is this plus k, so a column that
// already holds -2147483648 but not the next number gets -2147483647.
constexpr std::int64_t kNoDataStart = -2147483648LL;

// Appends the value's bytes with the highest first, whatever the byte order of the machine,
// because the shifts work on the value and not on its place in memory. 1.0F has the bits 3F800000
// and gives the bytes 3F 80 00 00. A value takes eight bytes or four, by the size of V.
template <typename V>
void append_big_endian(std::string& out, V value) {
    using U = std::conditional_t<sizeof(V) == 8, std::uint64_t, std::uint32_t>;
    // The bits are taken as they are, with no numeric conversion, so a negative number or a
    // fraction reads back exactly.
    auto bits = std::bit_cast<U>(value);
    char bytes[sizeof(U)];
    // Takes the lowest byte first and fills the array from its end.
    for (std::size_t i = 0; i < sizeof(U); ++i) {
        bytes[sizeof(U) - 1 - i] = static_cast<char>(bits & 0xFF);
        bits >>= 8;
    }
    out.append(bytes, sizeof(U));
}

// Writes a column as bare values in row order, without a header: its file is the row count times
// the size of V. A row without a value takes its place with no_data, so a reader finds row i at i
// times the value size. no_data must be a value the column does not hold, or real rows would read
// as missing.
template <typename V>
Result<void> write_values(OutputStream& out, const tev_geometry::PropertyContainer<V>& column, V no_data) {
    std::string text;
    // Leaves room for the value that carries the text up to the block size, so the string need not
    // grow.
    text.reserve(kBlock + 16);
    auto rows = column.iter();
    tev_geometry::Row<V> row;
    while (rows->next(row)) {
        append_big_endian(text, row ? *row : no_data);
        if (auto r = flush_if_full(out, text); !r) return r;
    }
    // The rest below one block. It is empty for a column without rows or one whose bytes fill
    // whole blocks.
    return out.write(text);
}

// ---------------------------------------------------------------- transformations

Result<srs::SpatialRef> reference_of_proj_text(const std::string& text) {
    // Fills in the PROJ text and leaves the name, authority and code empty, the opposite of the
    // WGS 84 description in KmlContext::make.
    return srs::spatial_ref_from_definition(srs::SrsDescription{{}, {}, {}, text, std::nullopt});
}

// Takes the target as a Result so that a definition can be passed in directly: a definition that
// failed comes back as this function's error. The result is shared because contexts are copied and
// moved while their transformations are used by several tiles.
Result<std::shared_ptr<tev_geometry::PointTransformation>> transformation(const srs::SrsDescription& source,
                                                                          Result<srs::SpatialRef> target) {
    if (!target) return std::unexpected(std::move(target.error()));
    auto made = tev_geometry::transformation_from_definitions(source, std::move(*target), false);
    if (!made) return std::unexpected(std::move(made.error()));
    return std::make_shared<tev_geometry::GdalTransformation>(std::move(*made));
}

// The one-point form of to_geographic. The transformation works in place on columns, so the
// coordinates are copied into locals and handed over as spans of length one; p itself stays in the
// feature's system.
Result<Point> geographic(const KmlContext& context, const Point& p) {
    double x = p.x;
    double y = p.y;
    double z = p.z;
    if (auto r = context.to_geographic({&x, 1}, {&y, 1}, {&z, 1}); !r) return std::unexpected(std::move(r.error()));
    return Point{x, y, z};
}

// A block of points in longitude, latitude and height, one column each
// (the columns reused from block to block).
Result<void> geographic_columns(const KmlContext& context, std::span<const Point> points, std::vector<double>& x,
                                std::vector<double>& y, std::vector<double>& z) {
    // The three columns take the length of this block, since the transformation expects one entry
    // per point and the last block of a feature is usually shorter than the ones before.
    x.resize(points.size());
    y.resize(points.size());
    z.resize(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        x[i] = points[i].x;
        y[i] = points[i].y;
        z[i] = points[i].z;
    }
    return context.to_geographic(x, y, z);
}

// A longitude in [-180°, 180°], as KML takes it (a grid on 0–360°
// longitudes comes out of its system beyond 180°).
double wrapped_longitude(double lon) {
    // Values already in range come back bit for bit. The negated comparison also lets NaN through,
    // and infinities are returned as they are, because fmod of an infinity would turn them into
    // NaN.
    if (!(std::abs(lon) > 180.0) || !std::isfinite(lon)) return lon;
    // Shifts the range to start at 0 and takes the remainder. 190 becomes 370, then 10, then -170.
    const double w = std::fmod(lon + 180.0, 360.0);
    // fmod keeps the sign of its first argument, so a negative remainder is lifted by a full turn:
    // -190 gives -10, then 350, then 170. 540 gives 0 and so -180.
    return (w < 0 ? w + 360.0 : w) - 180.0;
}

} // namespace

// Builds the transformations and places the centre with them once, so that models and placemarks
// share one origin. The main transformation goes from the settings' system to the global one; the
// geoid step is optional and works on the main one's output. An unusable definition or a centre
// that does not transform ends in an error, not in a half-filled context.
Result<KmlContext> KmlContext::make(const KmlSettings& settings, Point centre) {
    KmlContext c;
    c.centre = centre;
    c.a = settings.radius_a.value_or(kDefaultRadiusA);
    // Divides by c.a, so the line above has to come first. local_coordinates derives the
    // eccentricity from this ratio.
    c.b_over_a = settings.radius_b.value_or(kDefaultRadiusB) / c.a;
    // The user's PROJ text as given; else WGS 84 by its code, so that the
    // source datum's shift is applied.
    auto global = settings.alt_global_projection
                      ? reference_of_proj_text(*settings.alt_global_projection)
                      : srs::spatial_ref_from_definition(srs::SrsDescription{
                            "WGS 84", "EPSG", std::string(kDefaultGlobalReference.substr(5)), std::nullopt, std::nullopt});
    // A failed target definition is still inside global here; transformation() hands its error
    // back.
    auto main = transformation(settings.srs, std::move(global));
    if (!main) return std::unexpected(std::move(main.error()));
    c.main = std::move(*main);
    if (settings.geoid_correction) {
        // Both ends come from the user's pair of PROJ texts: the first describes what the main
        // transformation gives out, the second what the heights should refer to.
        auto geoid = transformation(srs::definition_from_proj4(settings.geoid_correction->first),
                                    reference_of_proj_text(settings.geoid_correction->second));
        if (!geoid) return std::unexpected(std::move(geoid.error()));
        c.geoid = std::move(*geoid);
    }
    // Copies, since the transformations overwrite their input and c.centre must keep the source
    // coordinates.
    double x = centre.x;
    double y = centre.y;
    double z = centre.z;
    if (auto r = c.main->transform_points({&x, 1}, {&y, 1}, {&z, 1}); !r) return std::unexpected(std::move(r.error()));
    // The wrapped longitude goes into the context only; x stays unwrapped, because the geoid step
    // below continues from it.
    c.longitude = wrapped_longitude(x);
    c.latitude = y;
    c.height = z;
    // Without a geoid both heights are equal, which makes the shift in local_coordinates zero.
    c.geoid_height = z;
    if (c.geoid) {
        if (auto r = c.geoid->transform_points({&x, 1}, {&y, 1}, {&z, 1}); !r) {
            return std::unexpected(std::move(r.error()));
        }
        // Of the second step only the height is kept here. The longitude and latitude stay those
        // of the main transformation.
        c.geoid_height = z;
    }
    return c;
}

// Works in place on three columns, which must have the same length, one entry per point. The order
// matters: the geoid step takes the main transformation's output, and wrapping comes last so that
// neither step sees a changed longitude. Callers that need the source coordinates afterwards must
// have copied them.
Result<void> KmlContext::to_geographic(std::span<double> x, std::span<double> y, std::span<double> z) const {
    if (auto r = main->transform_points(x, y, z); !r) return r;
    if (geoid) {
        if (auto r = geoid->transform_points(x, y, z); !r) return r;
    }
    for (double& lon : x) lon = wrapped_longitude(lon);
    return {};
}

// ---------------------------------------------------------------- property files

// The names of a part's columns in their side files' names: as a file
// name keeps them (characters a file name cannot hold replaced), an empty
// name, or one that meets another column's, numbered, and the write's WARN
// (when `files` keeps its ledger) says what each changed one became.
std::vector<std::string> side_file_names(const tev_geometry::PropertyList& columns, const FileWriter& files) {
    // Views into the columns' own names, so the list must stay unchanged until column_names has
    // returned its strings.
    std::vector<std::string_view> names;
    names.reserve(columns.size());
    for (const auto& column : columns) names.push_back(column.name());
    // Returns one name per column in the same order; the callers pair names and columns by index.
    auto written = writer_helper::column_names(names, {}, false, [](std::string_view name) {
        // An empty name stays empty: it is numbered after its place.
        return name.empty() ? std::string() : tev_helper::file::sanitize_file_name(std::string(name));
    });
    // No ledger means nobody collects renames, and the names are simply returned.
    if (auto* ledger = files.column_ledger()) {
        for (std::size_t k = 0; k < columns.size(); ++k) {
            if (written[k] != columns[k].name()) {
                ledger->renamed(columns[k].name(), written[k], "each column is a side file named after it");
            }
        }
    }
    return written;
}

// Writes one column as a big-endian binary file and returns what a document needs to refer to it:
// name, URL, kind and no-data text. The no-data value is picked from the data before the values
// are written, so the column is read through twice. written_name replaces the column's name in the
// file name where side_file_names had to change it.
Result<PropertyFile> write_property_file(FileWriter& files, std::string_view owner,
                                         const tev_geometry::Property& column,
                                         std::optional<std::string_view> written_name) {
    // Checked here as well because the function can be called without check_columns, and the float
    // branch below would throw on another type.
    if (!numeric(column.type())) {
        return std::unexpected(column_type_refused("KML writer", column.name(), column.type()));
    }
    report_column(files, column.name());
    PropertyFile out;
    // Owner "fault_0" and column "depth" give "fault_0_property_depth".
    out.name = fmt::format("{}_property_{}", owner, written_name.value_or(column.name()));
    auto file = files.file_for_single_extension(out.name, "bin");
    if (!file) return std::unexpected(std::move(file.error()));
    // The name the file set settled on, perhaps numbered, rather than one rebuilt from out.name. A
    // link made from out.name could point at another file.
    out.url = file->file_name;
    OutputStream& stream = *file->stream;
    Result<void> written;
    if (const auto* c = std::get_if<tev_geometry::CachedPropertyContainer<std::int64_t>>(&column.data())) {
        const auto k = first_free_candidate(c->get(), [](std::int64_t v) -> std::optional<std::uint64_t> {
            // Values below the start equal no candidate, since the candidates only go up from it.
            if (v < kNoDataStart) return std::nullopt;
            return static_cast<std::uint64_t>(v - kNoDataStart);
        });
        const std::int64_t no_data = kNoDataStart + static_cast<std::int64_t>(k);
        // Kind and number text together tell a reader how to take the file: "long" and "double"
        // are eight bytes a value, "float" is four.
        out.kind = "long";
        out.no_data_value = tev_helper::integer_text(no_data);
        written = write_values(stream, c->get(), no_data);
    } else if (const auto* d = std::get_if<tev_geometry::CachedPropertyContainer<double>>(&column.data())) {
        const auto k = first_free_candidate(d->get(), [](double v) -> std::optional<std::uint64_t> {
            // How many steps of one the value lies above candidate 0.
            const double steps = v - static_cast<double>(kNoDataStart);
            // The negated comparison also turns NaN away. Fractions equal no candidate, and the
            // upper limit stays below 2^53, where doubles still hold whole numbers exactly and the
            // cast below is in range. A tiny fraction such as 1e-20 is lost in the subtraction and
            // marks a candidate it does not equal; that costs one candidate, and a row still marks
            // no more than one.
            if (!(steps >= 0.0) || steps > 9.0e15 || steps != std::floor(steps)) return std::nullopt;
            return static_cast<std::uint64_t>(steps);
        });
        const double no_data = static_cast<double>(kNoDataStart) + static_cast<double>(k);
        out.kind = "double";
        out.no_data_value = tev_helper::number_text(no_data);
        written = write_values(stream, d->get(), no_data);
    } else {
        // The type left over once numeric() has passed and the two branches above have not
        // matched.
        const auto& f = std::get<tev_geometry::CachedPropertyContainer<float>>(column.data());
        // Adding one leaves a float of this size unchanged: the candidates
        // are the floats below -2^31 one after another.
        constexpr float start = -2147483648.0F;
        // For negative floats a larger bit pattern means a lower number, so counting the pattern
        // up walks downwards. The start has the bits CF000000, and the next candidate, CF000001,
        // is -2147483904, 256 lower.
        const auto base = std::bit_cast<std::uint32_t>(start);
        const auto k = first_free_candidate(f.get(), [base](float v) -> std::optional<std::uint64_t> {
            const auto bits = std::bit_cast<std::uint32_t>(v);
            // Positive floats have the sign bit clear, so their patterns are below the base and
            // drop out as well. FF800000 is negative infinity, and the negative NaNs lie above it.
            if (bits < base || bits >= 0xFF800000U) return std::nullopt; // not below the start, or -inf / NaN
            return bits - base;
        });
        // The inverse of the step above: adding k to the pattern gives the float that the bitmap
        // found free.
        const float no_data = std::bit_cast<float>(base + static_cast<std::uint32_t>(k));
        out.kind = "float";
        out.no_data_value = tev_helper::number_text(no_data);
        written = write_values(stream, f.get(), no_data);
    }
    if (!written) return std::unexpected(std::move(written.error()));
    // The file is this column's alone: another part of this name, or a grid
    // of it, asks for its own file (numbered).
    file->stream.reset();
    if (auto closed = files.close_entry(out.name, "bin"); !closed) return std::unexpected(std::move(closed.error()));
    return out;
}

// ---------------------------------------------------------------- elements

namespace kml_element {

// The plain text of an attribute value, not yet escaped for XML. A missing value gives an empty
// text, so its Data element stays with an empty value. The last branch takes the remaining
// alternative as a time; a new alternative in the variant would land there too and need a branch
// of its own.
std::string attribute_value_text(const tev_geometry::ObjectAttributeValue& value) {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::monostate>) {
                return {};
            } else if constexpr (std::is_same_v<V, std::int64_t>) {
                return tev_helper::integer_text(v);
            } else if constexpr (std::is_same_v<V, double>) {
                return tev_helper::number_text(v);
            } else if constexpr (std::is_same_v<V, std::string>) {
                return v;
            } else if constexpr (std::is_same_v<V, bool>) {
                return v ? "true" : "false";
            } else if constexpr (std::is_same_v<V, tev_geometry::Color>) {
                return writer_helper::colour_helper::hex_colour_text(v);
            } else {
                return tev_helper::format_iso_utc(v) + "Z";
            }
        },
        value);
}

// Writes nothing for an empty list, not even an empty element. The key appears twice, as the name
// attribute and as the displayed name, and goes through a different escape in each place because
// quotes matter inside an attribute.
void append_extended_data(std::string& out, const tev_geometry::AttributeList& attributes) {
    if (attributes.empty()) return;
    out += "<ExtendedData>\n";
    for (const auto& [key, value] : attributes) {
        const std::string name = key.to_string();
        out += "<Data name=\"";
        xml::append_attribute(out, name);
        out += "\">\n<displayName>";
        xml::append_content(out, name);
        out += "</displayName>\n<value>";
        xml::append_content(out, kml_element::attribute_value_text(value));
        out += "</value>\n</Data>\n";
    }
    out += "</ExtendedData>\n";
}

// The name and URL come from user text and are escaped. The kind and the no-data value are a fixed
// word and a number's text from write_property_file, so they go in as they are.
void append_property(std::string& out, const PropertyFile& file) {
    out += "<tev:Property>\n<tev:name>";
    xml::append_content(out, file.name);
    out += "</tev:name>\n<tev:url>";
    // Two steps in this order: the file name is made into a URL first, and the URL is then escaped
    // as XML text.
    xml::append_content(out, xml::url_of_file_name(file.url));
    out += "</tev:url>\n<tev:kind>";
    out += file.kind;
    out += "</tev:kind>\n<tev:noDataValue>";
    out += file.no_data_value;
    out += "</tev:noDataValue>\n</tev:Property>\n";
}

} // namespace kml_element

// The elements in the order KML 2.2 gives them: the placemark's own data
// before its geometry; in the model, Location, Orientation, Scale and Link,
// then the side files as the model's extension.
std::string model_placemark(const dae_element::ModelFile& model, const KmlContext& context,
                            const tev_geometry::AttributeList& attributes, std::uint64_t first_id) {
    std::string out = "<Placemark><name>";
    // The same text as the stem of the dae file: base name "fault" and index 2 give "fault_2".
    xml::append_content(out, fmt::format("{}_{}", model.base_name, model.index));
    out += "</name>\n";
    kml_element::append_extended_data(out, attributes);
    // Tile numbers restart at 0 in each mesh, so the first id is added. If a document's first mesh
    // had three tiles, tile 0 of the next one is model_3.
    out += fmt::format("<Model id=\"model_{}\">\n<altitudeMode>absolute</altitudeMode>\n", first_id + model.index);
    out += "<Location>\n<longitude>";
    // The centre's position, which is also the origin that local_coordinates subtracts. Both must
    // come from the same context, or the model would be shown away from its place.
    append_number(out, context.longitude);
    out += "</longitude>\n<latitude>";
    append_number(out, context.latitude);
    out += "</latitude>\n<altitude>0</altitude>\n</Location>\n";
    // The models are in east-north-up metres (local_coordinates): their
    // north is true north already.
    out += "<Orientation>\n<heading>0</heading>\n<tilt>0</tilt>\n<roll>0</roll>\n</Orientation>\n";
    // No scaling, because the vertices are already in metres and the dae file declares the metre
    // as its unit.
    out += "<Scale>\n<x>1</x>\n<y>1</y>\n<z>1</z>\n</Scale>\n";
    out += "<Link><href>";
    // Just the file name, so the document and its models have to stay in one directory.
    xml::append_content(out, xml::url_of_file_name(model.href));
    out += "</href></Link>\n";
    if (!model.property_files.empty()) {
        out += "<tev:Properties>\n";
        for (const auto& f : model.property_files) kml_element::append_property(out, f);
        out += "</tev:Properties>\n";
    }
    out += "</Model></Placemark>\n";
    return out;
}

// ---------------------------------------------------------------- COLLADA

namespace dae_element {

// Grid metres of a projected reference are ground metres times the
// projection's scale (0.9996 on a UTM central meridian, more away from it):
// each vertex goes to its geodetic position, then to geocentric
// coordinates, then to east, north and up about the ellipsoid point under
// the centre (the Location of the model, at altitude 0).
Result<void> local_coordinates(const KmlContext& context, std::span<Point> points) {
    // Heights keep the centre's geoid shift out, as the Location's
    // altitude 0 does.
    const double shift = context.geoid_height - context.height;
    // The ellipsoid by its larger radius and the squared eccentricity: with b as the smaller
    // radius, e2 is 1 - (b/a)^2, and equal radii give a sphere with e2 = 0.
    const double a = context.a;
    const double e2 = 1.0 - context.b_over_a * context.b_over_a;
    constexpr double kRadians = std::numbers::pi / 180.0;
    const auto geocentric = [&](double lon_deg, double lat_deg, double height) {
        const double phi = lat_deg * kRadians;
        const double lambda = lon_deg * kRadians;
        const double sp = std::sin(phi);
        const double cp = std::cos(phi);
        // The distance from the surface to the polar axis along the vertical at this latitude. On
        // the equator at longitude 0 it equals a, which gives the point (a, 0, 0) for height 0; at
        // the pole the z below comes to a times b/a, that is b.
        const double nu = a / std::sqrt(1.0 - e2 * sp * sp);
        return Point{(nu + height) * cp * std::cos(lambda), (nu + height) * cp * std::sin(lambda),
                     (nu * (1.0 - e2) + height) * sp};
    };
    // At height 0, to agree with the altitude 0 in the model's Location. Vertex heights above the
    // ellipsoid thus stay in the model's z.
    const Point origin = geocentric(context.longitude, context.latitude, 0.0);
    // Sines and cosines of the origin, fixed for the whole model: they make up the rotation from
    // geocentric axes to east, north and up.
    const double sl = std::sin(context.longitude * kRadians);
    const double cl = std::cos(context.longitude * kRadians);
    const double sp0 = std::sin(context.latitude * kRadians);
    const double cp0 = std::cos(context.latitude * kRadians);
    // In blocks, through three fixed coordinate lists: every
    // transformation works point by point, so the blocks give the
    // coordinates one call over all points gives.
    const std::size_t block = std::min(points.size(), kPointBatch);
    std::vector<double> lon(block), lat(block), h(block);
    for (std::size_t start = 0; start < points.size(); start += block) {
        // The last block may be shorter; the columns keep their length, and just their first n
        // entries are used.
        const std::size_t n = std::min(block, points.size() - start);
        const std::span<Point> part = points.subspan(start, n);
        for (std::size_t i = 0; i < n; ++i) {
            lon[i] = part[i].x;
            lat[i] = part[i].y;
            h[i] = part[i].z;
        }
        // On failure the blocks before this one already hold local coordinates, so the caller must
        // drop the points rather than use them further.
        if (auto r = context.to_geographic({lon.data(), n}, {lat.data(), n}, {h.data(), n}); !r) return r;
        for (std::size_t i = 0; i < n; ++i) {
            // Takes the centre's geoid shift off again. With a centre at 100 before and 147 after
            // the geoid step the shift is 47, and a vertex that comes out at 150 enters with 103.
            const Point g = geocentric(lon[i], lat[i], h[i] - shift);
            const double dx = g.x - origin.x;
            const double dy = g.y - origin.y;
            const double dz = g.z - origin.z;
            // The difference to the origin turned into east, north and up. At longitude 0 and
            // latitude 0 the sines are 0 and the cosines 1, so east is dy, north is dz and up is
            // dx.
            part[i] = Point{-sl * dx + cl * dy, -sp0 * cl * dx - sp0 * sl * dy + cp0 * dz,
                            cp0 * cl * dx + cp0 * sl * dy + sp0 * dz};
        }
    }
    return {};
}

namespace {

void append_float_list(std::string& out, double v) {
    append_number(out, v);
    out += ' ';
}

// The model's triangle normals; a degenerate triangle's is zero.
std::vector<Point> triangle_normals(std::span<const Point> points, std::span<const tev_geometry::Triangle> triangles,
                                    std::uint64_t& degenerate) {
    // One normal per triangle in the same order. The dae file uses the triangle's number as its
    // normal index, so no triangle may be left out.
    std::vector<Point> out;
    out.reserve(triangles.size());
    // The spacing of doubles at 1. It is compared with the components of the cross product, whose
    // length is twice the triangle's area, and is an absolute bound in the units of the points.
    constexpr double kEpsilon = 2.220446049250313e-16;
    for (const auto& t : triangles) {
        const Point& a = points[t.vertices[0]];
        const Point& b = points[t.vertices[1]];
        const Point& c = points[t.vertices[2]];
        const double ux = b.x - a.x, uy = b.y - a.y, uz = b.z - a.z;
        const double vx = c.x - a.x, vy = c.y - a.y, vz = c.z - a.z;
        // The cross product of the edges from a to b and from a to c. For corners (0,0,0), (1,0,0)
        // and (0,1,0) it is (0,0,1): corners that run anticlockwise seen from above give a normal
        // that points up.
        const double nx = uy * vz - uz * vy, ny = uz * vx - ux * vz, nz = ux * vy - uy * vx;
        // Keeps the division below away from a length of zero, which would put NaN into the file.
        if (std::abs(nx) < kEpsilon && std::abs(ny) < kEpsilon && std::abs(nz) < kEpsilon) {
            ++degenerate;
            // A zero normal holds the triangle's place, so the numbers of the triangles after it
            // still match.
            out.push_back(Point{0.0, 0.0, 0.0});
            continue;
        }
        const double length = std::sqrt(nx * nx + ny * ny + nz * nz);
        out.push_back(Point{nx / length, ny / length, nz / length});
    }
    return out;
}

// Closes the float_array that the caller has opened and filled, then describes how to read it.
// `what` must be the word used in that array's id, or the source link points nowhere. The count is
// in tuples, while the array's own count is in numbers: 10 points with "XYZ" have a count of 10
// here, a stride of 3 and an array count of 30.
void append_accessor(std::string& out, const std::string& id, std::string_view what, std::size_t count,
                     std::string_view params) {
    out += fmt::format("</float_array>\n<technique_common>\n<accessor source=\"#{}-mesh-{}-array\" count=\"{}\" "
                       "stride=\"{}\">\n",
                       id, what, count, params.size());
    for (const char p : params) out += fmt::format("<param name=\"{}\" type=\"float\"/>\n", p);
    out += "</accessor>\n</technique_common>\n</source>\n";
}

// In whole seconds: a fraction's digits would make the file's length vary
// from one write of the same data to the next.
std::string now_text() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
    auto t = tev_helper::utc_from_unix(seconds.count(), 0);
    // A time that cannot be expressed falls back to a fixed text of the same form, so the asset
    // element stays well formed.
    return t ? tev_helper::format_iso_utc(*t) + "Z" : std::string("1970-01-01T00:00:00Z");
}

// Writes one tile as its side files and one dae file, and returns what the placemark needs. The
// steps depend on each other: normals before the points are made local, local points before the
// positions are written. The tile comes by value because its points are overwritten. Closing the
// file set is left to the caller, as is the decision whether to keep the files recorded in `made`.
Result<ModelFile> write_collada_to(const KmlContext& context, tiling::TileGeometry tile, const std::string& base_name,
                                   std::uint64_t index, const tev_geometry::Color& colour, FileWriter& files,
                                   MadeFiles& made) {
    const auto* triangles = std::get_if<std::vector<tev_geometry::Triangle>>(&tile.primitives);
    const auto* segments = std::get_if<std::vector<tev_geometry::LineSegment>>(&tile.primitives);
    // The primitives must be triangles or segments. From here on a null `triangles` means that
    // `segments` is set.
    tev_helper::invariant(triangles != nullptr || segments != nullptr,
                          "We do not write 'dae' file for Pointsets.");
    ModelFile model;
    model.base_name = base_name;
    model.index = index;
    // Base name and tile number form the stem of the dae file, of its side files and of its ids,
    // so tiles of one mesh do not collide.
    const std::string name = fmt::format("{}_{}", base_name, index);
    const auto file_names = side_file_names(tile.properties, files);
    for (std::size_t k = 0; k < tile.properties.size(); ++k) {
        const auto& column = tile.properties[k];
        auto written = write_property_file(files, name, column, file_names[k]);
        if (!written) return std::unexpected(std::move(written.error()));
        // Side files do not go through open_file, so their names are recorded here.
        made.add(written->url);
        model.property_files.push_back(std::move(*written));
    }
    // The normals from the points as given, then the points made local in
    // place: the tile is this write's own.
    std::uint64_t degenerate = 0;
    std::vector<Point> normals;
    // Has to run before local_coordinates overwrites the points. A line model keeps the list empty
    // and gets a normals source with a count of 0.
    if (triangles != nullptr) normals = triangle_normals(tile.points, *triangles, degenerate);
    if (auto r = local_coordinates(context, tile.points); !r) return std::unexpected(std::move(r.error()));
    if (degenerate > 0) {
        TEV_WARN(kTarget, fmt::format("{} degenerate triangles of {} get a zero normal", degenerate, name));
    }

    auto file = open_file(files, name, "dae", made);
    if (!file) return std::unexpected(std::move(file.error()));
    // The placemark links to this name, which the file set may have changed.
    model.href = file->file_name;
    OutputStream& out = *file->stream;
    // Ids and names in COLLADA are NCNames.
    const std::string id = "_" + xml::id_part(name);
    const std::size_t v = tile.points.size();
    std::string text;
    text.reserve(kBlock + 1024);
    text += "<COLLADA xmlns=\"http://www.collada.org/2005/11/COLLADASchema\" "
            "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" version=\"1.4.1\">\n";
    // Taken once, so that created and modified agree.
    const std::string now = now_text();
    text += fmt::format("<asset>\n<contributor>\n<author>TEV</author>\n<authoring_tool>TEV</authoring_tool>\n"
                        "</contributor>\n<created>{0}</created>\n<modified>{0}</modified>\n"
                        "<unit name=\"meter\" meter=\"1\"/>\n<up_axis>Z_UP</up_axis>\n</asset>\n",
                        now);
    text += "<library_effects>\n<effect id=\"mtl-effect\">\n<profile_COMMON> \n<technique sid=\"common\">\n<lambert>\n"
            "<emission>\n<color sid=\"emission\">0 0 0 1</color>\n</emission>\n<diffuse>\n<color sid=\"diffuse\">";
    // Three channels with a blank after each, then alpha without one, so that the list ends
    // cleanly before the closing tag.
    for (const float c : {colour.r, colour.g, colour.b}) {
        append_number(text, c);
        text += ' ';
    }
    append_number(text, colour.a);
    text += "</color>\n</diffuse>\n<index_of_refraction>\n<float sid=\"ior\">1.45</float>\n</index_of_refraction>\n"
            "</lambert>\n</technique>\n</profile_COMMON>\n</effect>\n</library_effects>\n"
            "<library_materials>\n<material id=\"mtl-material\" name=\"mtl\">\n"
            "<instance_effect url=\"#mtl-effect\"/>\n</material>\n</library_materials>\n";
    // The count is of numbers, three a vertex; append_accessor below is given the vertices
    // themselves.
    text += fmt::format("<library_geometries><geometry id=\"{0}-mesh\" name=\"{0}\"><mesh>\n"
                        "<source id=\"{0}-mesh-positions\">\n<float_array id=\"{0}-mesh-positions-array\" "
                        "count=\"{1}\">",
                        id, 3 * v);
    for (const auto& p : tile.points) {
        append_float_list(text, p.x);
        append_float_list(text, p.y);
        append_float_list(text, p.z);
        if (auto r = flush_if_full(out, text); !r) return std::unexpected(std::move(r.error()));
    }
    // Closes the array opened above. Text from here on stays in the buffer until a later flush or
    // the final write.
    append_accessor(text, id, "positions", v, "XYZ");
    text += fmt::format("<source id=\"{0}-mesh-normals\">\n<float_array id=\"{0}-mesh-normals-array\" count=\"{1}\">",
                        id, 3 * normals.size());
    // One normal per triangle, not per vertex, which gives flat shading and is why the index list
    // needs a second offset for them.
    for (const auto& n : normals) {
        append_float_list(text, n.x);
        append_float_list(text, n.y);
        append_float_list(text, n.z);
        if (auto r = flush_if_full(out, text); !r) return std::unexpected(std::move(r.error()));
    }
    append_accessor(text, id, "normals", normals.size(), "XYZ");
    text += fmt::format("<source id=\"{0}-mesh-colours\">\n<float_array id=\"{0}-mesh-colours-array\" count=\"{1}\">",
                        id, 4 * v);
    // A vertex has the same colour as the rest of the model, so its four numbers are formatted
    // once and repeated.
    std::string one_colour;
    for (const float c : {colour.r, colour.g, colour.b, colour.a}) {
        append_number(one_colour, c);
        one_colour += ' ';
    }
    for (std::size_t i = 0; i < v; ++i) {
        text += one_colour;
        if (auto r = flush_if_full(out, text); !r) return std::unexpected(std::move(r.error()));
    }
    append_accessor(text, id, "colours", v, "RGBA");
    text += fmt::format("<vertices id=\"{0}-mesh-vertices\">\n<input semantic=\"POSITION\" "
                        "source=\"#{0}-mesh-positions\"/>\n</vertices>\n",
                        id);
    if (triangles != nullptr) {
        // Position and colour share offset 0 because both are stored per vertex; the normal has
        // offset 1. A corner therefore takes two indices in the list.
        text += fmt::format("<triangles material=\"mtl-material\" count=\"{1}\">\n"
                            "<input semantic=\"VERTEX\" source=\"#{0}-mesh-vertices\" offset=\"0\"/>\n"
                            "<input semantic=\"NORMAL\" source=\"#{0}-mesh-normals\" offset=\"1\"/>\n"
                            "<input semantic=\"COLOR\" source=\"#{0}-mesh-colours\" offset=\"0\"/>\n<p>",
                            id, triangles->size());
        std::uint64_t t = 0;
        for (const auto& triangle : *triangles) {
            // Vertex index and triangle number for each corner: triangle 5 with vertices 7, 8 and
            // 9 gives "7 5 8 5 9 5 ".
            for (const auto corner : triangle.vertices) fmt::format_to(std::back_inserter(text), "{} {} ", corner, t);
            ++t;
            if (auto r = flush_if_full(out, text); !r) return std::unexpected(std::move(r.error()));
        }
        text += "</p></triangles>\n";
    } else {
        // Without a normal input there is a single offset, so a segment is just its two vertex
        // indices.
        text += fmt::format("<lines material=\"mtl-material\" count=\"{1}\">\n"
                            "<input semantic=\"VERTEX\" source=\"#{0}-mesh-vertices\" offset=\"0\"/>\n"
                            "<input semantic=\"COLOR\" source=\"#{0}-mesh-colours\" offset=\"0\"/>\n<p>",
                            id, segments->size());
        for (const auto& segment : *segments) {
            fmt::format_to(std::back_inserter(text), "{} {} ", segment.vertices[0], segment.vertices[1]);
            if (auto r = flush_if_full(out, text); !r) return std::unexpected(std::move(r.error()));
        }
        text += "</p></lines>\n";
    }
    text += "</mesh></geometry></library_geometries>\n";
    // The matrix is the identity since the vertices are already local. The material symbol must
    // repeat the name used on the triangles or lines element, or the binding finds nothing.
    text += fmt::format("<library_visual_scenes>\n<visual_scene id=\"Scene\" name=\"Scene\">\n"
                        "<node id=\"{0}\" name=\"{0}\" type=\"NODE\">\n"
                        "<matrix sid=\"transform\">1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1</matrix>\n"
                        "<instance_geometry url=\"#{0}-mesh\" name=\"{0}\">\n<bind_material>\n<technique_common>\n"
                        "<instance_material symbol=\"mtl-material\" target=\"#mtl-material\"/>\n"
                        "</technique_common>\n</bind_material>\n</instance_geometry>\n</node>\n</visual_scene>\n"
                        "</library_visual_scenes>\n",
                        id);
    text += "<scene><instance_visual_scene url=\"#Scene\"/></scene>\n</COLLADA>\n";
    // The rest of the buffer, which for a small tile is the whole file.
    if (auto r = out.write(text); !r) return std::unexpected(std::move(r.error()));
    return model;
}

} // namespace

// The form for a single model outside a tiled mesh. It has its own MadeFiles, so a failure affects
// the files of this model and leaves others in `files` alone. The caller still has to close the
// file set.
Result<ModelFile> write_collada(const KmlContext& context, tiling::TileGeometry tile, const std::string& base_name,
                                std::uint64_t index, const tev_geometry::Color& colour, FileWriter& files) {
    MadeFiles made(files.output_directory());
    auto model = write_collada_to(context, std::move(tile), base_name, index, colour, files, made);
    if (model) made.keep();
    return model;
}

} // namespace dae_element

// ---------------------------------------------------------------- documents

namespace {

// The ids one document has given: every element's id is its own in the
// document, whatever the number of placemarks.
struct DocumentIds {
    // Counters run on from placemark to placemark, so one DocumentIds must be passed through a
    // whole document. A new document starts again at 0.
    std::uint64_t geometries = 0;
    std::uint64_t points = 0;
    std::uint64_t models = 0;
};

// What the tiles of one mesh have in common. It is filled before tiling starts and then shared as
// const, so tiles can read it at the same time; the shared pointer keeps it alive until the last
// tile has finished. The exception to plain reading is `made`, which has its own lock.
struct TileRun {
    KmlContext context;
    std::string base_name;
    tev_geometry::AttributeList attributes; // of the mesh, on each of its placemarks
    tev_geometry::Color colour;
    std::filesystem::path directory;
    std::shared_ptr<tev_writers::file_writer::FileLedger> ledger;  // the write's, for the tiles' sets
    std::shared_ptr<MadeFiles> made;
    // The id of the mesh's first model: the models before it in the
    // document hold the ones below.
    std::uint64_t first_model_id = 0;
};

// A tile's result: the placemark text, which is not yet in the document, and the file set that
// holds the tile's files. append_mesh takes both over when all tiles are done.
struct TileWritten {
    std::string placemark;
    FileWriter files;
};

using IndexedTile = std::pair<std::uint64_t, tiling::TileGeometry>;

// Writes one tile with a file set of its own, so that tiles do not share open files. The run is
// passed by value, which keeps it alive in the coroutine's frame across suspensions.
asio::awaitable<Result<TileWritten>> write_tile(std::shared_ptr<const TileRun> run, IndexedTile tile) {
    FileWriter files(run->directory, run->ledger);
    auto model = dae_element::write_collada_to(run->context, std::move(tile.second), run->base_name, tile.first,
                                               run->colour, files, *run->made);
    if (!model) co_return std::unexpected(std::move(model.error()));
    // Closed before the placemark is made, so a failed close is reported in place of a link to an
    // unfinished file.
    if (auto closed = files.close_files(); !closed) co_return std::unexpected(std::move(closed.error()));
    TileWritten out{model_placemark(*model, run->context, run->attributes, run->first_model_id), std::move(files)};
    co_return out;
}

// One placemark per tile of a mesh's models, each with the mesh's
// attributes (a placemark without geometry is no feature a KML reader
// takes), into `out`.
template <typename P>
asio::awaitable<Result<void>> append_mesh(tev_geometry::BufferedMesh<P> mesh, KmlContext context, FileWriter& files,
                                          std::shared_ptr<MadeFiles> made, OutputStream& out, DocumentIds& ids) {
    if (auto r = check_columns(mesh.metadata.properties); !r) co_return r;
    // Copied because the mesh is moved into the tiling below; its colour and attributes are taken
    // out beforehand for the same reason.
    const std::string name = mesh.metadata.name;
    // Every tile's model carries every column in side files of its own
    // (written by the tiles' own file sets, hence told here).
    for (const auto& p : mesh.metadata.properties) report_column(files, p.name());
    (void)side_file_names(mesh.metadata.properties, files);

    using writer_helper::colour_helper::PreferredColor;
    auto run = std::make_shared<TileRun>();
    // The colours are listed in order of preference; the same one is used in each tile of the
    // mesh.
    run->colour = writer_helper::colour_helper::pick_preferred_color(
        {PreferredColor::Move, PreferredColor::Constrained, PreferredColor::Feature}, mesh.metadata);
    run->context = std::move(context);
    run->base_name = name;
    run->attributes = mesh.metadata.attributes;
    run->directory = files.output_directory();
    run->ledger = files.ledger();
    run->made = made;
    // The count before this mesh. It is raised after the tiles are done, so their ids can be
    // formed while their number is still unknown.
    run->first_model_id = ids.models;

    tiling::TilingSettings<IndexedTile, TileWritten> settings;
    // Splits along the three axes, with a limit on the primitives that one model may hold.
    settings.mode = tiling::KdTreeMode{kMaxPrimitivesPerTile, {0, 1, 2}};
    settings.property_selection = tiling::PropertySelection::All;
    // Held by pointer, so copies of the callback go on with one count. It is a plain integer, so
    // the callback must not run twice at the same time.
    auto counter = std::make_shared<std::uint64_t>(0);
    settings.tile_callback = [counter](tiling::TileGeometry tile) -> Result<IndexedTile> {
        // Numbers the tiles 0, 1, 2 in the order they are handed out. The number goes into file
        // names and ids, so two tiles must not get the same one.
        return IndexedTile{(*counter)++, std::move(tile)};
    };
    std::shared_ptr<const TileRun> shared_run = run;
    settings.tile_sink = [shared_run](IndexedTile tile) { return write_tile(shared_run, std::move(tile)); };
    // Resumes when the tiles have been written. Their placemarks are held in memory until then,
    // and none is in the document yet.
    auto tiles = co_await tiling::write_mesh_tiles<IndexedTile, TileWritten, P>(std::move(settings), std::move(mesh));
    if (!tiles) co_return std::unexpected(std::move(tiles.error()));
    // The next mesh of the document starts its model ids here.
    ids.models += tiles->size();
    std::string tail;
    for (auto& t : *tiles) {
        tail += t.placemark;
        // Moves the tile's files into the document's file set, so that they belong to the result
        // of the whole write.
        if (auto joined = files.join(std::move(t.files)); !joined) co_return joined;
        if (auto r = flush_if_full(out, tail); !r) co_return r;
    }
    // Writes what is left straight to the stream, which leaves nothing pending for the caller.
    co_return out.write(tail);
}

// A document for a single mesh: head, name, the placemarks of its tiles, tail. The columns are
// checked before the document is opened, so a refused column leaves no empty document behind.
template <typename P>
asio::awaitable<Result<void>> write_mesh(tev_geometry::BufferedMesh<P> mesh, KmlContext context, FileWriter& files,
                                         std::shared_ptr<MadeFiles> made) {
    if (auto r = check_columns(mesh.metadata.properties); !r) co_return r;
    auto kml = open_file(files, mesh.metadata.name, "kml", *made);
    if (!kml) co_return std::unexpected(std::move(kml.error()));
    std::string head(kKmlHead);
    head += "<name>";
    xml::append_content(head, mesh.metadata.name);
    head += "</name>\n";
    // Must be out before append_mesh runs, because that writes to the stream itself.
    if (auto r = kml->stream->write(head); !r) co_return r;
    DocumentIds ids;
    auto body = co_await append_mesh(std::move(mesh), std::move(context), files, made, *kml->stream, ids);
    if (!body) co_return body;
    co_return kml->stream->write(kKmlTail);
}

// The document of a placemark of points: `visit(f)` calls f with blocks of
// points in the feature's reference system, in order.
// The side files of the columns, named after their owner.
Result<std::vector<PropertyFile>> property_files_of(const tev_geometry::CommonData& metadata, FileWriter& files,
                                                    MadeFiles& made) {
    // Writes the columns of a feature that is not tiled, named after the feature itself. The
    // results keep the order of the columns; the first failure ends the loop.
    if (auto r = check_columns(metadata.properties); !r) return std::unexpected(std::move(r.error()));
    const auto file_names = side_file_names(metadata.properties, files);
    std::vector<PropertyFile> property_files;
    for (std::size_t k = 0; k < metadata.properties.size(); ++k) {
        const auto& column = metadata.properties[k];
        auto written = write_property_file(files, metadata.name, column, file_names[k]);
        if (!written) return std::unexpected(std::move(written.error()));
        made.add(written->url);
        property_files.push_back(std::move(*written));
    }
    return property_files;
}

// Wraps the side files in one extension element, or writes nothing where there are no columns.
void append_properties(std::string& text, const std::vector<PropertyFile>& property_files) {
    if (property_files.empty()) return;
    text += "<tev:Properties>\n";
    for (const auto& f : property_files) kml_element::append_property(text, f);
    text += "</tev:Properties>\n";
}

// The placemark of points (after `text`, which it empties into `out`).
template <typename Visit>
Result<void> append_point_placemark(std::string& text, OutputStream& out, const tev_geometry::CommonData& metadata,
                                    const KmlContext& context, std::optional<Point> look_at, FileWriter& files,
                                    MadeFiles& made, DocumentIds& ids, Visit&& visit) {
    // The side files come first because the placemark quotes their URLs and no-data values, and a
    // failure then leaves `text` untouched.
    auto property_files = property_files_of(metadata, files, made);
    if (!property_files) return std::unexpected(std::move(property_files.error()));
    // A feature without points has no place to look at and keeps the zeros.
    Point at{0.0, 0.0, 0.0};
    if (look_at) {
        // look_at comes in the feature's own system, as the points do, and is transformed like
        // them.
        auto g = geographic(context, *look_at);
        if (!g) return std::unexpected(std::move(g.error()));
        at = *g;
    }
    text += "<Placemark><name>";
    xml::append_content(text, metadata.name);
    text += "</name>\n<LookAt>\n<longitude>";
    append_number(text, at.x);
    text += "</longitude>\n<latitude>";
    append_number(text, at.y);
    text += "</latitude>\n<altitude>";
    append_number(text, at.z);
    text += "</altitude>\n</LookAt>\n";
    kml_element::append_extended_data(text, metadata.attributes);
    // Each point carries its altitude mode: KML's MultiGeometry has none.
    fmt::format_to(std::back_inserter(text), "<MultiGeometry id=\"geometry_{}\">\n", ids.geometries++);
    // A reference into the document's counters, so a second point set in a collection continues
    // the ids of the first.
    std::uint64_t& id = ids.points;
    // Shared by the blocks of this placemark, so that their memory is reused.
    std::vector<double> x, y, z;
    Result<void> failed;
    // Receives the points block by block from `visit`. `text` may still hold the document's head;
    // the first flush sends it out ahead of the points, which keeps the order.
    auto block = [&](std::span<const Point> points) -> Result<void> {
        if (auto r = geographic_columns(context, points, x, y, z); !r) return r;
        for (std::size_t i = 0; i < points.size(); ++i) {
            fmt::format_to(std::back_inserter(text),
                           "<Point id=\"point_{}\">\n<extrude>0</extrude>\n<altitudeMode>absolute</altitudeMode>\n"
                           "<coordinates>",
                           id++);
            // Longitude, latitude and height joined by commas without blanks, since a blank in KML
            // coordinates begins a new position.
            append_number(text, x[i]);
            text += ',';
            append_number(text, y[i]);
            text += ',';
            append_number(text, z[i]);
            text += "</coordinates>\n</Point>\n";
            if (auto r = flush_if_full(out, text); !r) return r;
        }
        return {};
    };
    // A visit that hands out no points leaves an empty MultiGeometry, and the placemark is still
    // written.
    if (auto r = visit(block); !r) return r;
    text += "</MultiGeometry>\n";
    // The side files as the placemark's extension, after its geometry.
    append_properties(text, *property_files);
    text += "</Placemark>\n";
    auto written = out.write(text);
    // Left empty, so that the caller can go on with the next placemark or write the tail.
    text.clear();
    return written;
}

// A document that holds one placemark of points. The columns are checked before the file is
// opened, and the head travels in `text`, so it reaches the file together with the first points.
template <typename Visit>
Result<void> write_point_document(const tev_geometry::CommonData& metadata, const KmlContext& context,
                                  std::optional<Point> look_at, FileWriter& files, MadeFiles& made, Visit&& visit) {
    if (auto r = check_columns(metadata.properties); !r) return r;
    auto kml = open_file(files, metadata.name, "kml", made);
    if (!kml) return std::unexpected(std::move(kml.error()));
    std::string text(kKmlHead);
    DocumentIds ids;
    if (auto r = append_point_placemark(text, *kml->stream, metadata, context, look_at, files, made, ids,
                                        std::forward<Visit>(visit));
        !r) {
        return r;
    }
    return kml->stream->write(kKmlTail);
}

// The least value along each axis, which need not be one of the points: (1,5,0) and (2,3,4) give
// (1,3,0). An empty set gives no corner.
std::optional<Point> min_corner(std::span<const Point> points) {
    if (points.empty()) return std::nullopt;
    Point m = points.front();
    for (const auto& p : points) {
        m.x = std::min(m.x, p.x);
        m.y = std::min(m.y, p.y);
        m.z = std::min(m.z, p.z);
    }
    return m;
}

Result<void> write_points(const tev_geometry::BufferedPointSet& set, const KmlContext& context, FileWriter& files,
                          MadeFiles& made) {
    const auto& points = set.points;
    return write_point_document(set.metadata, context, min_corner(points), files, made, [&](auto&& block) -> Result<void> {
        // Hands out views of at most kPointBatch points, without copying them. 150000 points go as
        // 65536, 65536 and 18928, so the coordinate columns stay small however large the set is.
        for (std::size_t i = 0; i < points.size(); i += kPointBatch) {
            const auto n = std::min(kPointBatch, points.size() - i);
            if (auto r = block(std::span<const Point>(points.data() + i, n)); !r) return r;
        }
        return Result<void>{};
    });
}

// Longitude, latitude and height of each position of `lists`, in place,
// in one call per transformation.
Result<void> lists_to_geographic(const KmlContext& context, std::vector<std::vector<Point>>& lists) {
    // Joins the lists into three columns, so a feature of many short lines costs one
    // transformation call instead of one a line.
    std::vector<double> x, y, z;
    for (const auto& list : lists) {
        for (const auto& p : list) {
            x.push_back(p.x);
            y.push_back(p.y);
            z.push_back(p.z);
        }
    }
    if (auto r = context.to_geographic(x, y, z); !r) return r;
    // Goes through the lists in the same order as above; k is what ties a position to its place in
    // the columns. Empty lists take part in neither pass.
    std::size_t k = 0;
    for (auto& list : lists) {
        for (auto& p : list) {
            p = Point{x[k], y[k], z[k]};
            ++k;
        }
    }
    return {};
}

// Positions are parted by blanks and their numbers by commas. They must have been through
// lists_to_geographic already.
void append_coordinates(std::string& text, const std::vector<Point>& positions) {
    text += "<coordinates>";
    bool first = true;
    for (const auto& p : positions) {
        if (!first) text += ' ';
        first = false;
        append_number(text, p.x);
        text += ',';
        append_number(text, p.y);
        text += ',';
        append_number(text, p.z);
    }
    text += "</coordinates>";
}

// The boundary is the element's name and is used for both tags; callers pass outerBoundaryIs for a
// polygon's first ring and innerBoundaryIs for its holes.
void append_ring(std::string& text, std::string_view boundary, const std::vector<Point>& ring) {
    fmt::format_to(std::back_inserter(text), "<{}><LinearRing>", boundary);
    append_coordinates(text, ring);
    fmt::format_to(std::back_inserter(text), "</LinearRing></{}>\n", boundary);
}

// A multi-line part of a collection document as KML geometry: its line
// strings, or, marked as polygons, the polygons its rings make (as the
// GeoJSON writer makes them).
Result<void> append_line_placemark(std::string& text, OutputStream& out, const tev_geometry::LineMesh& lines,
                                   const KmlContext& context, FileWriter& files, MadeFiles& made) {
    auto property_files = property_files_of(lines.metadata, files, made);
    if (!property_files) return std::unexpected(std::move(property_files.error()));
    // Still in the feature's system. The rings are put together there, before the transformation.
    auto strings = tev_geometry::buffered_geometry::mesh::linestrings(lines);
    const auto& shape = tev_geometry::attribute_lookup(lines.metadata.attributes,
                                                       tev_geometry::ObjectAttributeKey::Kind::ShapeType);
    // Null when the attribute is missing or holds something other than text; the part is then
    // drawn as lines.
    const auto* shape_text = std::get_if<std::string>(&shape);
    std::vector<writer_helper::rings::Polygon> polygons;
    if (shape_text != nullptr && *shape_text == "polygon") {
        // A copy, because the search for rings takes strings out of it, and the original is needed
        // when no polygon comes out.
        std::vector<std::vector<Point>> taken = strings;
        std::vector<writer_helper::rings::Ring> closed;
        std::size_t cursor = 0;
        while (auto ring = writer_helper::rings::next_closed_ring(taken, cursor)) closed.push_back(std::move(*ring));
        if (!closed.empty()) polygons = writer_helper::rings::organise_rings(std::move(closed)).polygons;
    }
    text += "<Placemark><name>";
    xml::append_content(text, lines.metadata.name);
    text += "</name>\n";
    kml_element::append_extended_data(text, lines.metadata.attributes);
    text += "<MultiGeometry>\n";
    // A part marked as polygon but without a closed ring falls through to the lines, so it is
    // still drawn.
    if (!polygons.empty()) {
        for (auto& polygon : polygons) {
            // The rings of one polygon are transformed together, and the text is flushed polygon
            // by polygon.
            if (auto r = lists_to_geographic(context, polygon); !r) return r;
            text += "<Polygon><altitudeMode>absolute</altitudeMode>\n";
            // organise_rings puts the outer ring first; the ones after it are holes.
            for (std::size_t k = 0; k < polygon.size(); ++k) {
                append_ring(text, k == 0 ? "outerBoundaryIs" : "innerBoundaryIs", polygon[k]);
            }
            text += "</Polygon>\n";
            if (auto r = flush_if_full(out, text); !r) return r;
        }
    } else {
        if (auto r = lists_to_geographic(context, strings); !r) return r;
        for (const auto& line : strings) {
            text += "<LineString><altitudeMode>absolute</altitudeMode>";
            append_coordinates(text, line);
            text += "</LineString>\n";
            if (auto r = flush_if_full(out, text); !r) return r;
        }
    }
    text += "</MultiGeometry>\n";
    append_properties(text, *property_files);
    text += "</Placemark>\n";
    auto written = out.write(text);
    // The caller's text ends empty, as after append_point_placemark, so placemarks of both sorts
    // can follow each other.
    text.clear();
    return written;
}

// A sample sits at the centre of its cell, half a step along each axis
// from the cell's corner.
Point grid_position(const tev_geometry::BufferedVoxet& grid, const tev_geometry::IndexPoint& at) {
    return tev_geometry::sample_position(grid.metadata.origin, grid.orientation, at);
}

// The bytes of a point's element besides its id and its three numbers.
constexpr std::size_t kPointElementTags =
    std::string_view("<Point id=\"point_\">\n<extrude>0</extrude>\n<altitudeMode>absolute</altitudeMode>\n"
                     "<coordinates>,,</coordinates>\n</Point>\n")
        .size();

// The bytes of the point elements that append_point_placemark writes for
// the points `visit` hands out, exactly: the points are transformed and
// their numbers measured, nothing is kept.
template <typename Visit>
Result<tev_helper::WideCount> point_element_bytes(const KmlContext& context, Visit&& visit) {
    // Has to mirror the Point element of append_point_placemark: a change to its tags or numbers
    // needs the same change here and in kPointElementTags.
    tev_helper::WideCount bytes = 0;
    // The ids' digits, counted as the ids pass each power of ten.
    std::uint64_t id = 0;
    std::uint64_t id_digits = 1;
    std::uint64_t next_power = 10;
    std::vector<double> x, y, z;
    // Scratch room for one number. Its text is formed and measured but not kept.
    char number[tev_helper::kNumberRoom];
    const auto length = [&number](double v) {
        return static_cast<std::uint64_t>(tev_helper::format_number(number, v) - number);
    };
    auto block = [&](std::span<const Point> points) -> Result<void> {
        if (auto r = geographic_columns(context, points, x, y, z); !r) return r;
        std::uint64_t numbers = 0;
        for (std::size_t i = 0; i < points.size(); ++i) numbers += length(x[i]) + length(y[i]) + length(z[i]);
        // The tag length is made wide before it is multiplied, so the product is not formed in 64
        // bits.
        bytes += tev_helper::WideCount{numbers} + tev_helper::WideCount{kPointElementTags} * points.size();
        // Counts the digits of the ids in runs of equal length. From id 0 with 25 points, the
        // first run is 10 ids of one digit and the second is 15 ids of two, 40 digits in total.
        for (std::uint64_t end = id + points.size(); id < end;) {
            const std::uint64_t run = std::min(end, next_power) - id;
            bytes += tev_helper::WideCount{run} * id_digits;
            id += run;
            if (id == next_power) {
                ++id_digits;
                // Stays at the greatest 64-bit number where ten times more would wrap round; a
                // wrapped limit would fall below the ids already counted.
                next_power = next_power > std::numeric_limits<std::uint64_t>::max() / 10
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : next_power * 10;
            }
        }
        return {};
    };
    if (auto r = visit(block); !r) return std::unexpected(std::move(r.error()));
    return bytes;
}

// An upper bound of a point document's bytes besides its point elements:
// the document's frame, the placemark's name, view and data, and each
// column's side file with its element (names escaped at most six bytes a
// byte, a side file's URL sixteen).
tev_helper::WideCount point_document_frame_bytes(const tev_geometry::CommonData& metadata) {
    constexpr std::uint64_t kTags = 1024;
    tev_helper::WideCount bytes = kKmlHead.size() + kKmlTail.size() + kTags + 6 * metadata.name.size() +
                                  3 * tev_helper::kNumberRoom;
    std::string data;
    // Built as it will be written and then just measured, so its size is exact.
    kml_element::append_extended_data(data, metadata.attributes);
    bytes += data.size();
    for (const auto& column : metadata.properties) {
        // The size of one value in the side file, as append_big_endian writes it.
        const std::uint64_t size = column.type() == PropertyType::Float32 ? 4 : 8;
        // The 40 covers the fixed "_property_" and ".bin", 14 bytes, and leaves room for a number
        // added to the name.
        const std::uint64_t named = metadata.name.size() + column.name().size() + 40;
        // The values themselves, then the element about the file. 22 is the six for the name as
        // text plus the sixteen for it as URL. A Float32 column of 1000 rows counts 4000 bytes of
        // values.
        bytes += tev_helper::WideCount{column.len()} * size + kTags + 22 * named + tev_helper::kNumberRoom;
    }
    return bytes;
}

Result<void> write_voxet_points(const tev_geometry::BufferedVoxet& grid, const KmlContext& context,
                                FileWriter& files, MadeFiles& made) {
    // No count means the product of the extents is beyond 64 bits, and neither the loop below nor
    // the ids could number the samples.
    const auto count = grid.bounds.count();
    if (!count) return tev_helper::failf("The voxet {} has more samples than 64 bits count", grid.metadata.name);
    // A placemark per sample follows from the header alone: refused at once
    // when even the fewest bytes a point's element takes cannot fit.
    constexpr std::uint64_t kMinPointBytes = 120;
    // The tags of an element are 118 bytes. With one digit of id and three numbers of one
    // character it has 122, so 120 is a floor and does not refuse a document that would fit.
    if (auto room = writer_helper::check_output_room(files.output_directory(), grid.metadata.name, *count, kMinPointBytes);
        !room) {
        return room;
    }
    // Works out the sample positions from the index instead of storing them all, with one block in
    // memory at a time. It can be run twice, once to measure and once to write, and gives the same
    // points in the same order, which the measured size relies on.
    const auto visit = [&](auto&& block) -> Result<void> {
        std::vector<Point> points;
        points.reserve(std::min<std::uint64_t>(*count, kPointBatch));
        for (std::uint64_t k = 0; k < *count; ++k) {
            // Samples go out in index order, the order in which a column's values must be matched
            // to the points.
            const auto at = grid.bounds.uvw_of_index(k);
            if (!at) return tev_helper::failf("The voxet {} has a sample beyond 64-bit indices", grid.metadata.name);
            points.push_back(grid_position(grid, *at));
            if (points.size() == kPointBatch) {
                if (auto r = block(std::span<const Point>(points)); !r) return r;
                points.clear();
            }
        }
        // The remaining samples. The block is empty when the count is a multiple of the batch, and
        // the receivers accept that.
        return block(std::span<const Point>(points));
    };
    // What lets the document through is an upper bound of what it will
    // hold. A point's element takes at most its tags, twenty digits of id
    // and three numbers of the longest text a double has: where the room
    // holds that for every point, the document fits whatever the points
    // are. Else its point elements are measured in a pass that writes
    // nothing; the rest is bounded from above either way.
    const auto frame = point_document_frame_bytes(grid.metadata);
    // Twenty digits are enough for a 64-bit id: the greatest, 18446744073709551615, has exactly
    // twenty.
    constexpr std::uint64_t kMostPointBytes = kPointElementTags + 20 + 3 * tev_helper::kNumberRoom;
    // A failed check is no refusal yet. It just leads to the exact measurement, which transforms
    // each sample one extra time and is skipped when the rough bound already fits.
    if (!writer_helper::check_output_room_bytes(files.output_directory(), grid.metadata.name, *count,
                                                tev_helper::WideCount{*count} * kMostPointBytes + frame)) {
        auto points = point_element_bytes(context, visit);
        if (!points) return std::unexpected(std::move(points.error()));
        // This answer is final: the measured points and the bounded frame do not fit, and the
        // error is returned before a file is opened.
        if (auto room = writer_helper::check_output_room_bytes(files.output_directory(), grid.metadata.name, *count,
                                                               *points + frame);
            !room) {
            return room;
        }
    }
    std::optional<Point> look_at;
    // The sample at the lower index corner, not the least coordinates: finding those would mean
    // going through the samples.
    if (*count > 0) look_at = grid_position(grid, grid.bounds.lower);
    return write_point_document(grid.metadata, context, look_at, files, made, visit);
}

Result<void> write_sgrid_points(const tev_geometry::BufferedSGrid& grid, const KmlContext& context,
                                FileWriter& files, MadeFiles& made) {
    std::optional<Point> look_at;
    // Finds the least coordinates of the grid's nodes, as min_corner does for a list; here the
    // nodes come one at a time through a callback. Both forms below look at this corner.
    grid.for_each_node_point([&](const Point& p) {
        if (!look_at) {
            look_at = p;
            return;
        }
        look_at->x = std::min(look_at->x, p.x);
        look_at->y = std::min(look_at->y, p.y);
        look_at->z = std::min(look_at->z, p.z);
    });
    const auto& points = grid.points.get();
    const auto e = grid.bounds.extents();
    const auto cells = grid.cell_count();
    // Cell centres need values per cell and at least two nodes along each axis. Where either is
    // missing, or a count does not fit, the nodes themselves are written.
    if (grid.prop_alignment == tev_geometry::GridPropertyAlignment::Cell && e && cells && *cells > 0 && (*e)[0] > 1 &&
        (*e)[1] > 1 && (*e)[2] > 1) {
        // Cell columns hold one value a cell: each cell is a point at the
        // centre of its eight corners (split corners where they are), not
        // the grid's nodes, which have other columns.
        const std::vector<std::uint8_t> live(static_cast<std::size_t>(*cells), 0);
        return write_point_document(grid.metadata, context, look_at, files, made, [&](auto&& block) -> Result<void> {
            std::vector<Point> centres;
            centres.reserve(std::min<std::uint64_t>(*cells, kPointBatch));
            // In cell order, so that point i belongs to row i of the cell columns.
            for (std::uint64_t c = 0; c < *cells; ++c) {
                const auto corners = tev_geometry::buffered_geometry::s_grid::cell_corners(grid, c, live);
                Point centre{0.0, 0.0, 0.0};
                for (const auto& q : *corners) {
                    // An eighth of each of the eight corners adds up to their mean.
                    centre.x += q.x * 0.125;
                    centre.y += q.y * 0.125;
                    centre.z += q.z * 0.125;
                }
                centres.push_back(centre);
                if (centres.size() == kPointBatch) {
                    if (auto r = block(std::span<const Point>(centres)); !r) return r;
                    centres.clear();
                }
            }
            // Hands over the last, shorter block, which may be empty.
            return block(std::span<const Point>(centres));
        });
    }
    return write_point_document(grid.metadata, context, look_at, files, made, [&](auto&& block) -> Result<void> {
        // The nodes as they are stored, again in views of at most one batch.
        for (std::size_t i = 0; i < points.size(); i += kPointBatch) {
            const auto n = std::min(kPointBatch, points.size() - i);
            if (auto r = block(std::span<const Point>(points.data() + i, n)); !r) return r;
        }
        return Result<void>{};
    });
}

// The middle of the bounding box as the mean of its eight corners. Along x a box from 0 to 10 has
// four corners at each end: four times 10 times 0.125 gives 5. A geometry without a box, such as
// one whose bounds cannot be formed, passes its error on.
Result<Point> centre_of(const BufferedGeometry& geometry) {
    auto box = geometry.bounding_box();
    if (!box) return std::unexpected(std::move(box.error()));
    Point centre{0.0, 0.0, 0.0};
    for (const auto& corner : box->vertices()) {
        centre.x += corner.x * 0.125;
        centre.y += corner.y * 0.125;
        centre.z += corner.z * 0.125;
    }
    return centre;
}

// Writes one geometry as a document of its own. The context is built about the centre of the
// geometry as it came in, before a hull or surface is derived from it. Closing the file set and
// keeping the files is left to write_kml.
asio::awaitable<Result<void>> write_leaf(BufferedGeometry geometry, KmlSettings settings, FileWriter& files,
                                         std::shared_ptr<MadeFiles> made) {
    const auto kind = geometry.kind();
    // Refused before the bounding box is asked for and before a file is opened.
    if (kind == GeometryKind::ElevationGrid || kind == GeometryKind::Segy2D || kind == GeometryKind::Segy3D) {
        co_return tev_helper::failf("KML writer does not support {} geometries", tev_geometry::kind_name(kind));
    }
    auto centre = centre_of(geometry);
    if (!centre) co_return std::unexpected(std::move(centre.error()));
    auto context = KmlContext::make(settings, *centre);
    if (!context) co_return std::unexpected(std::move(context.error()));
    switch (kind) {
    case GeometryKind::PointSet:
        co_return write_points(*geometry.get_if<GeometryKind::PointSet>(), *context, files, *made);
    case GeometryKind::Tin: {
        // Moved out, so that the tiling can take the mesh apart without a second copy in memory.
        // `geometry` must not be used for it afterwards.
        auto tin = std::move(*geometry.get_if<GeometryKind::Tin>());
        co_return co_await write_mesh(std::move(tin), std::move(*context), files, made);
    }
    // A lone line mesh is written as COLLADA line models; in a collection document it becomes KML
    // line strings or polygons through append_line_placemark instead.
    case GeometryKind::MultiLine: {
        auto lines = std::move(*geometry.get_if<GeometryKind::MultiLine>());
        co_return co_await write_mesh(std::move(lines), std::move(*context), files, made);
    }
    case GeometryKind::Tetrahedral: {
        // The solid's hull, without its columns (they belong to the volume).
        auto hull = tev_geometry::buffered_geometry::mesh::extract_hull_surface(*geometry.get_if<GeometryKind::Tetrahedral>(), true, false);
        if (!hull) co_return std::unexpected(std::move(hull.error()));
        co_return co_await write_mesh(std::move(*hull), std::move(*context), files, made);
    }
    case GeometryKind::Voxet: {
        auto& grid = *geometry.get_if<GeometryKind::Voxet>();
        // Without an elevation the samples become points. With one, the voxet stands for a surface
        // and is written as a TIN.
        if (!grid.elevation) co_return write_voxet_points(grid, *context, files, *made);
        auto surface = tev_geometry::buffered_geometry::convert_to_tin(std::move(grid));
        if (!surface) co_return std::unexpected(std::move(surface.error()));
        auto* tin = surface->get_if<GeometryKind::Tin>();
        // The conversion returns a general geometry, so its kind is checked before it is taken as
        // a mesh.
        if (tin == nullptr) co_return tev_helper::fail("The voxet's elevation did not give a TIN");
        auto mesh = std::move(*tin);
        co_return co_await write_mesh(std::move(mesh), std::move(*context), files, made);
    }
    case GeometryKind::SGrid:
        co_return write_sgrid_points(*geometry.get_if<GeometryKind::SGrid>(), *context, files, *made);
    default: break;
    }
    co_return tev_helper::failf("KML writer does not support {} geometries", tev_geometry::kind_name(kind));
}

// A collection of parts of several kinds: one document named after it,
// one placemark per part (points, lines and polygons as KML geometry,
// surfaces as their models), each placed about its own centre.
asio::awaitable<Result<void>> write_collection_document(tev_geometry::ReadableSubdividedGeometry collection,
                                                        KmlSettings settings, FileWriter& files,
                                                        std::shared_ptr<MadeFiles> made) {
    // Goes over the parts before the document is opened, so that an unsupported part at the end
    // does not come to light after the others have been written.
    for (const auto& part : collection.parts) {
        const auto kind = part.kind();
        if (kind != GeometryKind::PointSet && kind != GeometryKind::MultiLine && kind != GeometryKind::Tin &&
            kind != GeometryKind::Tetrahedral) {
            co_return tev_helper::failf("KML writer does not support {} geometries", tev_geometry::kind_name(kind));
        }
        if (auto r = check_columns(part.metadata().properties); !r) co_return r;
    }
    // The document takes the collection's name, which write_kml keeps free from the grids' own
    // documents.
    auto kml = open_file(files, collection.metadata.name, "kml", *made);
    if (!kml) co_return std::unexpected(std::move(kml.error()));
    OutputStream& out = *kml->stream;
    std::string text(kKmlHead);
    text += "<name>";
    xml::append_content(text, collection.metadata.name);
    text += "</name>\n";
    kml_element::append_extended_data(text, collection.metadata.attributes);
    // One set of counters for the whole document, handed to the parts in turn.
    DocumentIds ids;
    for (auto& part : collection.parts) {
        // A centre for each part rather than one for the collection: a model's plane touches the
        // ellipsoid at its own centre, so parts far apart stay close to theirs.
        auto centre = centre_of(part);
        if (!centre) co_return std::unexpected(std::move(centre.error()));
        auto context = KmlContext::make(settings, *centre);
        if (!context) co_return std::unexpected(std::move(context.error()));
        switch (part.kind()) {
        case GeometryKind::PointSet: {
            const auto& set = *part.get_if<GeometryKind::PointSet>();
            const auto& points = set.points;
            // Takes `text` along with whatever is still pending, such as the head before the first
            // part, and leaves it empty.
            auto r = append_point_placemark(text, out, set.metadata, *context, min_corner(points), files, *made, ids,
                                            [&](auto&& block) -> Result<void> {
                                                for (std::size_t i = 0; i < points.size(); i += kPointBatch) {
                                                    const auto n = std::min(kPointBatch, points.size() - i);
                                                    if (auto b = block(std::span<const Point>(points.data() + i, n)); !b) {
                                                        return b;
                                                    }
                                                }
                                                return Result<void>{};
                                            });
            if (!r) co_return r;
            break;
        }
        case GeometryKind::MultiLine: {
            auto r = append_line_placemark(text, out, *part.get_if<GeometryKind::MultiLine>(), *context, files, *made);
            if (!r) co_return r;
            break;
        }
        case GeometryKind::Tin: {
            // append_mesh writes to the stream itself. Text left waiting here would end up behind
            // the models, and for a first part that is the document's head.
            if (auto r = out.write(text); !r) co_return r;
            text.clear();
            auto tin = std::move(*part.get_if<GeometryKind::Tin>());
            auto r = co_await append_mesh(std::move(tin), std::move(*context), files, made, out, ids);
            if (!r) co_return r;
            break;
        }
        // Tetrahedral is the one kind left, since the loop at the top has refused the others. Its
        // hull is written like a TIN.
        default: {
            if (auto r = out.write(text); !r) co_return r;
            text.clear();
            auto hull = tev_geometry::buffered_geometry::mesh::extract_hull_surface(
                *part.get_if<GeometryKind::Tetrahedral>(), true, false);
            if (!hull) co_return std::unexpected(std::move(hull.error()));
            auto r = co_await append_mesh(std::move(*hull), std::move(*context), files, made, out, ids);
            if (!r) co_return r;
            break;
        }
        }
    }
    // `text` holds the tail alone after a part, or the head as well when the collection has no
    // parts.
    text += kKmlTail;
    co_return out.write(text);
}

// Each object is a document of its own file named after it: objects of
// one name (a server names parts after their feature), or of the name of
// the collection's own document, are numbered "_2", "_3", ..., so that no
// two documents share a file.
void name_documents_apart(std::vector<BufferedGeometry>& objects, std::optional<std::string_view> taken) {
    // Views of the names about to be replaced. column_names returns strings of its own, and the
    // views must not be read once the loop below has begun.
    std::vector<std::string_view> names;
    names.reserve(objects.size());
    for (const auto& o : objects) names.push_back(o.metadata().name);
    std::vector<std::string_view> reserved;
    if (taken) reserved.push_back(*taken);
    auto apart = writer_helper::column_names(names, reserved, false);
    for (std::size_t k = 0; k < objects.size(); ++k) {
        // An unnamed object stays unnamed; the name worked out for it is not used.
        if (!objects[k].metadata().name.empty()) objects[k].metadata().name = std::move(apart[k]);
    }
}

// Whether every part is a grid.
bool only_grids(const tev_geometry::ReadableSubdividedGeometry& collection) {
    // True for an empty collection. The same four kinds are listed again in write_kml where the
    // parts are split, and the two lists must agree.
    for (const auto& part : collection.parts) {
        const auto k = part.kind();
        if (k != GeometryKind::Voxet && k != GeometryKind::SGrid && k != GeometryKind::ElevationGrid &&
            k != GeometryKind::Segy3D) {
            return false;
        }
    }
    return true;
}

} // namespace

// The entry point: it decides how many documents there are and gives the file set back closed.
// Collections of several parts that are not all grids take the first path, with one shared
// document and the grids beside it; the rest go through write_leaf, one document an object. On an
// error the coroutine returns before keep(), so MadeFiles removes what it has recorded.
asio::awaitable<Result<FileWriter>> write_kml(BufferedGeometry geometry, KmlSettings settings, FileWriter files) {
    tev_geometry::ReadableSubdividedGeometry* parts = geometry.get_if<GeometryKind::SubdividedGeometry>();
    // Profiles are handled like subdivided geometries, through the same pointer into `geometry`,
    // which must therefore stay in place while `parts` is used.
    if (parts == nullptr) parts = geometry.get_if<GeometryKind::Profile>();
    // Grids alone go part by part below, each its own document.
    if (parts != nullptr && parts->parts.size() > 1 && !only_grids(*parts)) {
        // The meshes are placemarks of one document, one a part under its
        // own name with its own columns; grids beside them are documents
        // of their own, as a grid alone is, whatever the order.
        tev_geometry::ReadableSubdividedGeometry meshes{parts->metadata, {}};
        // Both halves carry the collection's metadata, so the grids keep its name and attributes
        // even though they leave its document.
        tev_geometry::ReadableSubdividedGeometry grids{parts->metadata, {}};
        for (auto& part : parts->parts) {
            const auto k = part.kind();
            const bool grid = k == GeometryKind::Voxet || k == GeometryKind::SGrid || k == GeometryKind::ElevationGrid ||
                              k == GeometryKind::Segy3D;
            (grid ? grids : meshes).parts.push_back(std::move(part));
        }
        auto made = std::make_shared<MadeFiles>(files.output_directory());
        std::vector<BufferedGeometry> grid_objects;
        if (!grids.parts.empty()) {
            auto objects = tev_geometry::objects_to_write(std::move(grids), {"KML", "kml", files.column_ledger()});
            if (!objects) co_return std::unexpected(std::move(objects.error()));
            grid_objects = std::move(*objects);
            // The collection's name is reserved, because its document is named after it and would
            // meet a grid of the same name.
            name_documents_apart(grid_objects, meshes.metadata.name);
        }
        auto written = co_await write_collection_document(std::move(meshes), settings, files, made);
        if (!written) co_return std::unexpected(std::move(written.error()));
        for (auto& object : grid_objects) {
            // `files` and `made` are shared by the documents of this write, so a grid that fails
            // takes the collection document with it.
            auto leaf = co_await write_leaf(std::move(object), settings, files, made);
            if (!leaf) co_return std::unexpected(std::move(leaf.error()));
        }
        // Closed first and kept afterwards, since closing can still fail and the files then have
        // to go.
        if (auto closed = files.close_files(); !closed) co_return std::unexpected(std::move(closed.error()));
        made->keep();
        co_return std::move(files);
    }
    std::vector<BufferedGeometry> objects;
    // Collections of grids and collections of a single part arrive here. objects_to_write decides
    // which objects they become.
    if (parts != nullptr) {
        // Different grids are written part by part, a document each.
        auto written = tev_geometry::objects_to_write(std::move(*parts), {"KML", "kml", files.column_ledger()});
        if (!written) co_return std::unexpected(std::move(written.error()));
        objects = std::move(*written);
        name_documents_apart(objects, std::nullopt);
    } else {
        // A geometry that is no collection is one object and keeps its name as it is.
        objects.push_back(std::move(geometry));
    }
    auto made = std::make_shared<MadeFiles>(files.output_directory());
    for (auto& object : objects) {
        auto written = co_await write_leaf(std::move(object), settings, files, made);
        if (!written) co_return std::unexpected(std::move(written.error()));
    }
    if (auto closed = files.close_files(); !closed) co_return std::unexpected(std::move(closed.error()));
    made->keep();
    co_return std::move(files);
}

BoxedWriter<BufferedGeometry> boxed_kml_writer(KmlSettings settings) {
    // Ties the settings to the general writer interface. The instance is held as shared const, so
    // one writer can serve several writes without changing.
    struct KmlWriter : BoxedWriter<BufferedGeometry>::Interface {
        explicit KmlWriter(KmlSettings s) : settings(std::move(s)) {}
        [[nodiscard]] std::type_index type_id() const override { return typeid(KmlWriter); }
        asio::awaitable<Result<FileWriter>> write_boxed(FileWriter files, BufferedGeometry geometry) const override {
            // write_kml takes its settings by value and moves them along, so each write gets a
            // copy and the writer's own stay as they were.
            KmlSettings copy = settings;
            co_return co_await write_kml(std::move(geometry), std::move(copy), std::move(files));
        }
        KmlSettings settings;
    };
    return BoxedWriter<BufferedGeometry>(std::make_shared<const KmlWriter>(std::move(settings)));
}

} // namespace tev_writers::kml
