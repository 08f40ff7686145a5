/*
 * Writes TINs and multi-lines as numbered entity lines of an IFC4 text file. IfcArchiveWriter
 * holds one file's state: begin_archive writes the header and shared context, grow adds one
 * geometry, close writes the trailer, and the calls must come in that order. Each grow sends its
 * geometry through writable, which checks and merges it, then to write_tin or write_multi_line. A
 * Lines object numbers the entities of one call, and Persistent carries the next number to the
 * following call. write_single_file runs the same sequence for one geometry.
 */
#include "tev_writers/ifc.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <ogr_srs_api.h>

#include "tev_geometry/collection.hpp"
#include "tev_geometry/grid_parts.hpp"
#include "tev_helper/floats.hpp"
#include "tev_helper/time.hpp"
#include "tev_helper/utf8.hpp"
#include "tev_helper/uuid.hpp"
#include "tev_writers/writer_helper/colour_helper.hpp"

namespace tev_writers::ifc {

namespace {

using tev_geometry::BufferedGeometry;
using tev_geometry::Color;
using tev_geometry::GeometryKind;
using tev_geometry::Point;
using file_writer::OutputStream;

// Unicode white space rather than ASCII alone, so that encode_step_string also drops a trailing
// no-break space (U+00A0) or ideographic space (U+3000).
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code points of valid UTF-8.
std::vector<char32_t> code_points(std::string_view s) {
    std::vector<char32_t> out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        // The lead byte alone decides the length, and nothing here rejects a malformed sequence,
        // so the text must have gone through utf8_lossy first. "é" is the bytes C3 A9: n is 2, C3
        // & 1F is 3, and (3 << 6) | 29 gives E9.
        std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
        for (std::size_t k = 1; k < n && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(c);
        i += n;
    }
    return out;
}

// Compares with the truncation, not the nearest integer: 3.0000000000001 counts as 3, while
// 2.9999999999999 truncates to 2 and is written with all its digits.
bool is_integral(double v) {
    const double t = std::trunc(v);
    return tev_helper::floats::approx_ge(t, v) && tev_helper::floats::approx_ge(v, t);
}

// A template so that a float is shortened as a float: 0.8f gives "0.8", where the same value
// widened to double would need "0.800000011920929".
template <typename F>
std::string shortest_fixed(F v) {
    // Fixed notation takes 309 digits for the largest double and under 330 characters for the
    // smallest ones, so 400 holds any finite value.
    std::array<char, 400> buf{};
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
    if (ec != std::errc{}) return fmt::format("{}", v);
    return std::string(buf.data(), end);
}

std::string special_text(double v) {
    if (std::isnan(v)) return "NaN";
    return v > 0 ? "inf" : "-inf";
}

// Lines of one file: "#n=" + text + ";\n", numbered without gaps.
class Lines {
public:
    // The first number to hand out is 1 for a new file and Persistent::next_id for one already
    // begun.
    Lines(OutputStream* out, std::uint64_t next) : out_(out), next_(next) {}

    // Builds the whole entity in buf_, writes it in one call and returns its number. Later lines
    // need that number to refer to it, which is why an entity is written before those that point
    // at it.
    template <typename... Args>
    Result<std::uint64_t> line(fmt::format_string<Args...> format, Args&&... args) {
        buf_.clear();
        // Taken before the write, so a failed line uses up its number too and no later line can
        // repeat it.
        const std::uint64_t id = next_++;
        fmt::format_to(std::back_inserter(buf_), "#{}=", id);
        fmt::format_to(std::back_inserter(buf_), format, std::forward<Args>(args)...);
        buf_.append(std::string_view(";\n"));
        if (auto r = out_->write(std::string_view(buf_.data(), buf_.size())); !r) return std::unexpected(std::move(r).error());
        return id;
    }
    // A line assembled by the caller in `text()` (without "#n=" and ";\n").
    Result<std::uint64_t> raw_line(std::string_view body) {
        const std::uint64_t id = next_++;
        // Room for "#", the 20 digits of the largest 64-bit number and "=". to_chars is given one
        // byte less than the rest, which leaves the place for the "=".
        std::array<char, 24> head{};
        head[0] = '#';
        auto [end, ec] = std::to_chars(head.data() + 1, head.data() + head.size() - 1, id);
        *end++ = '=';
        if (auto r = out_->write(std::string_view(head.data(), static_cast<std::size_t>(end - head.data()))); !r) {
            return std::unexpected(std::move(r).error());
        }
        if (auto r = out_->write(body); !r) return std::unexpected(std::move(r).error());
        if (auto r = out_->write(";\n"); !r) return std::unexpected(std::move(r).error());
        return id;
    }
    Result<void> write(std::string_view text) { return out_->write(text); }
    // A long line in pieces: "#n=" now, the body through write(), then end().
    std::uint64_t begin() {
        // begin() returns a number, not a Result, so a failed write of "#n=" is kept here until
        // end() reports it. No other line may be started before end(), or its text would land
        // inside the open one.
        pending_ = out_->print("#{}=", next_);
        return next_++;
    }
    Result<void> end() {
        // Hands over the failure kept by begin() and clears it; the line is then not terminated.
        if (!pending_) return std::exchange(pending_, Result<void>{});
        return out_->write(";\n");
    }
    [[nodiscard]] std::uint64_t next() const { return next_; }

private:
    OutputStream* out_;
    std::uint64_t next_;
    fmt::memory_buffer buf_;
    Result<void> pending_;
};

// Runs a step that returns a Result, leaves the enclosing function or lambda on failure, and
// otherwise declares `var` with the value. It expands to several statements, so it cannot be the
// unbraced body of an `if`, and `var` must be new in its scope. The attribute is there for
// relation lines, whose number nothing refers to.
#define IFC_TRY(var, expr)                                             \
    auto var##_r = (expr);                                             \
    if (!var##_r) return std::unexpected(std::move(var##_r).error()); \
    [[maybe_unused]] const auto var = *var##_r

// The state of one open file.
struct Persistent {
    // next_id and site last as long as the file; colour, name and attributes belong to the
    // geometry being written, and grow replaces them each time.
    std::uint64_t next_id = 1;
    std::uint64_t site = 0;
    Color colour = writer_helper::colour_helper::kGrey80;
    std::string name;
    tev_geometry::AttributeList attributes;
};

// Places of three entities in kContextLines, counted from 1: the owner history is the 6th line,
// the site's placement the 19th and the representation context the 21st. A line added or removed
// before them must change these numbers too.
constexpr std::uint64_t kOwnerHistory = 6;
constexpr std::uint64_t kSitePlacement = 19;
constexpr std::uint64_t kContext = 21;

// real_text appended without a string of its own: the hot path of long
// point lists.
void append_real(std::string& out, double v) {
    std::array<char, 400> buf{};
    char* end = buf.data();
    if (!std::isfinite(v)) {
        out += special_text(v);
        return;
    }
    // The same cases as real_text, and the two must stay alike: 12 gives "12.0" and 0.25 gives
    // "0.25". The forced decimal matters because a real in this format needs its point, and the
    // shortest text of 12 would be "12".
    if (is_integral(v)) {
        end = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, 1).ptr;
    } else {
        end = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed).ptr;
    }
    out.append(buf.data(), end);
}



// Without brackets, since the map conversion takes the three numbers as separate arguments while a
// point wraps them in a list.
std::string triple(const Point& p) {
    std::string out;
    append_real(out, p.x);
    out += ',';
    append_real(out, p.y);
    out += ',';
    append_real(out, p.z);
    return out;
}

std::string timestamp_now() {
    const auto now = std::chrono::system_clock::now();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    auto t = tev_helper::utc_from_unix(seconds, 0);
    if (!t) return "1970-01-01T00:00:00Z";
    // The time is split from the seconds of the day: 45296 gives 45296 / 3600 = 12, 754 % 60 = 34
    // and 45296 % 60 = 56, so "12:34:56".
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", t->year, t->month, t->day, t->second_of_day / 3600,
                       t->second_of_day / 60 % 60, t->second_of_day % 60);
}

// "$" marks an unset attribute in the exchange format, so a node missing from the SRS stays
// distinct from an empty string.
std::string quoted_or_unset(const char* value) {
    if (value == nullptr) return "$";
    return fmt::format("'{}'", encode_step_string(value));
}

// The projected CRS lines, when the SRS is an EPSG code of a projected
// system; nothing otherwise.
Result<void> write_crs(Lines& lines, const IfcWriterSettings& settings) {
    // None of these early returns is an error: the file then carries no CRS and no map conversion,
    // and the site takes the number the CRS would have had.
    if (!settings.srs || settings.srs->code_type != "EPSG") return {};
    auto ref = tev_geometry::transformator::srs::spatial_ref_from_definition(*settings.srs);
    if (!ref) return {};
    // The handle is borrowed from `ref`, which must live until the last OSR call; the texts taken
    // from it are copied into strings.
    auto* h = static_cast<OGRSpatialReferenceH>(ref->get());
    if (OSRIsProjected(h) != 1) return {};
    const std::string geodetic = quoted_or_unset(OSRGetAttrValue(h, "GEOGCS", 0));
    const std::string spheroid = quoted_or_unset(OSRGetAttrValue(h, "SPHEROID", 0));
    std::string projection = "$";
    std::string zone = "$";
    if (const char* name = OSRGetName(h); name != nullptr) {
        const std::string_view n(name);
        const auto at = n.find("zone");
        // Splits only a name that has "zone" exactly once: "WGS 84 / UTM zone 33N" gives the
        // projection 'WGS 84 / UTM' and the zone '33N'. With none or two, both stay "$", as the
        // place to cut would be unclear.
        if (at != std::string_view::npos && n.find("zone", at + 4) == std::string_view::npos) {
            auto trim = [](std::string_view s) {
                while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())) != 0) s.remove_prefix(1);
                while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())) != 0) s.remove_suffix(1);
                return s;
            };
            projection = fmt::format("'{}'", encode_step_string(trim(n.substr(0, at))));
            zone = fmt::format("'{}'", encode_step_string(trim(n.substr(at + 4))));
        }
    }
    IFC_TRY(crs, lines.line("IFCPROJECTEDCRS('{}:{}','{}',{},{},{},{},#7)", encode_step_string(settings.srs->code_type),
                            encode_step_string(settings.srs->code_value), encode_step_string(settings.srs->name),
                            geodetic, spheroid, projection, zone));
    // The last three arguments, rotation and scale, stay unset, so the conversion is a plain shift
    // by the translation.
    IFC_TRY(conversion, lines.line("IFCMAPCONVERSION(#{},#{},{},$,$,$)", kContext, crs, triple(settings.translation)));
    return {};
}

// Writes everything that comes before the first geometry and returns the state the geometries
// continue from: the next free number and the site that buildings are attached to.
Result<Persistent> write_header_and_context(OutputStream* out, const IfcWriterSettings& settings,
                                            std::string_view file_name, std::string_view name) {
    const std::string header = fmt::format(
        "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION(('Description [{}]'),'2;1');\n"
        "FILE_NAME('{}','{}',(''),(''),'','TEV3','');\nFILE_SCHEMA(('IFC4'));\nENDSEC;\nDATA;\n",
        encode_step_string(name), encode_step_string(file_name), timestamp_now());
    if (auto r = out->write(header); !r) return std::unexpected(std::move(r).error());
    // Must start at 1, because the context lines below refer to each other by fixed numbers.
    Lines lines(out, 1);
    // The order is part of the data: "#7" or "#18" in a text means the 7th or 18th line here. The
    // project and site lines below use such numbers as well.
    static constexpr std::array<std::string_view, 21> kContextLines{
        "IFCORGANIZATION($,'Brellworks',$,$,$)",
        "IFCORGANIZATION($,'',$,$,$)",
        "IFCAPPLICATION(#1,'3.18.1','TEV','3')",
        "IFCPERSON($,'','',$,$,$,$,$)",
        "IFCPERSONANDORGANIZATION(#4,#2,$)",
        "IFCOWNERHISTORY(#5,#3,$,$,$,$,$,0)",
        "IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.)",
        "IFCSIUNIT(*,.AREAUNIT.,$,.SQUARE_METRE.)",
        "IFCSIUNIT(*,.VOLUMEUNIT.,$,.CUBIC_METRE.)",
        "IFCSIUNIT(*,.PLANEANGLEUNIT.,$,.RADIAN.)",
        "IFCDIMENSIONALEXPONENTS(0,0,0,0,0,0,0)",
        "IFCMEASUREWITHUNIT(IFCPLANEANGLEMEASURE(0.017453292519943295),#10)",
        "IFCCONVERSIONBASEDUNIT(#11,.PLANEANGLEUNIT.,'DEGREE',#12)",
        "IFCUNITASSIGNMENT((#7,#8,#9,#13))",
        "IFCCARTESIANPOINT((0.,0.,0.))",
        "IFCDIRECTION((0.,0.,1.))",
        "IFCDIRECTION((1.,0.,0.))",
        "IFCAXIS2PLACEMENT3D(#15,#16,#17)",
        "IFCLOCALPLACEMENT($, #18)",
        "IFCDIRECTION((0., 1.))",
        "IFCGEOMETRICREPRESENTATIONCONTEXT($,'Model',3,2.22045E-12,#18,#20)",
    };
    for (const auto text : kContextLines) {
        if (auto r = lines.raw_line(text); !r) return std::unexpected(std::move(r).error());
    }
    // The name goes into LongName, which our reader names the collection
    // after, so that a round trip keeps it.
    IFC_TRY(project, lines.line("IFCPROJECT('{}',#6,'Undefined project exported from TEV',$,$,'{}',$,(#21),#14)",
                                new_global_id(), encode_step_string(name)));
    // Takes two numbers if a CRS is written and none otherwise. The project is #22, so the site
    // becomes #25 or #23; this is why its number is kept in Persistent and not as a constant.
    if (auto r = write_crs(lines, settings); !r) return std::unexpected(std::move(r).error());
    IFC_TRY(site, lines.line("IFCSITE('{}',#6,'Undefined site exported from TEV',$,$,#19,$,$,.ELEMENT.,$,$,$,$,$)",
                             new_global_id()));
    IFC_TRY(aggregate, lines.line("IFCRELAGGREGATES('{}',#6,$,$,#{},(#{}))", new_global_id(), project, site));
    Persistent p;
    // 25 without a CRS: 21 context lines, project, site and their aggregate. With a CRS it is 27.
    p.next_id = lines.next();
    p.site = site;
    p.name = std::string(name);
    return p;
}

// Writes one line per attribute, then the set that lists them, then the relation that ties the set
// to `element`.
Result<void> write_property_set(Lines& lines, const Persistent& p, std::uint64_t element) {
    std::string refs;
    for (const auto& [key, value] : p.attributes) {
        // Colours have no measure text, and attribute_value_text would fail its invariant on one.
        // The geometry's colour goes into the style lines.
        if (std::holds_alternative<Color>(value)) continue;
        const std::string k = encode_step_string(key.to_string());
        IFC_TRY(v, lines.line("IFCPROPERTYSINGLEVALUE('{}','{}',{},$)", k, k, ifc::attribute_value_text(value)));
        refs += fmt::format("{}#{}", refs.empty() ? "" : ",", v);
    }
    // IFC wants at least one property in a set, so a geometry with no attributes, or with colours
    // alone, gets neither set nor relation.
    if (refs.empty()) return {};
    IFC_TRY(set, lines.line("IFCPROPERTYSET('{}',#{},'Attributes-{}',$,({}))", new_global_id(), kOwnerHistory,
                            encode_step_string(p.name), refs));
    IFC_TRY(rel, lines.line("IFCRELDEFINESBYPROPERTIES('{}',#{},$,$,(#{}),#{})", new_global_id(), kOwnerHistory,
                            element, set));
    return {};
}

Result<std::uint64_t> write_placement_point(Lines& lines, const Point& p) {
    return lines.line("IFCCARTESIANPOINT(({}))", triple(p));
}

// Writes the mesh relative to its lowest corner and puts that corner into the placement. After the
// shape and its style come the building, the proxy inside it and the proxy's attributes.
Result<void> write_tin(Lines& lines, const Persistent& p, const tev_geometry::TinMesh& tin, bool closed) {
    const auto& points = tin.points.get();
    const auto& triangles = tin.primitives.get();
    Point origin;
    if (!points.empty()) {
        origin = points.front();
        // The minimum is taken for each axis separately, so the origin need not be a point of the
        // mesh. With x values 500010 and 500012.5 the origin's x is 500010, and the list holds 0.0
        // and 2.5.
        for (const auto& q : points) {
            origin.x = std::min(origin.x, q.x);
            origin.y = std::min(origin.y, q.y);
            origin.z = std::min(origin.z, q.z);
        }
    }
    const std::string name = encode_step_string(p.name);
    std::string representation = "$";
    // A mesh without triangles keeps "$" as its representation: no points, shape or colour are
    // written, but its building, proxy and attributes still are.
    if (!triangles.empty()) {
        // The point list and the face set are long lines, written in pieces.
        std::string piece;
        auto flush_if_full = [&](bool force) -> Result<void> {
            // Checked after each point or triangle, so `piece` stays near 8 KiB however large the
            // mesh is.
            if (!force && piece.size() < 8192) return {};
            auto r = lines.write(piece);
            piece.clear();
            return r;
        };
        const std::uint64_t list = lines.begin();
        piece = "IFCCARTESIANPOINTLIST3D((";
        for (std::size_t i = 0; i < points.size(); ++i) {
            const auto& q = points[i];
            piece += i == 0 ? "(" : ",(";
            append_real(piece, q.x - origin.x);
            piece += ',';
            append_real(piece, q.y - origin.y);
            piece += ',';
            append_real(piece, q.z - origin.z);
            piece += ')';
            if (auto r = flush_if_full(false); !r) return r;
        }
        piece += "))";
        // The rest must go out before lines.end(), or the closing ";" would come ahead of it. This
        // also empties `piece` for the face set.
        if (auto r = flush_if_full(true); !r) return r;
        if (auto r = lines.end(); !r) return r;
        const std::uint64_t face_set = lines.begin();
        piece = fmt::format("IFCTRIANGULATEDFACESET(#{},$,{},(", list, closed ? ".T." : "$");
        for (std::size_t i = 0; i < triangles.size(); ++i) {
            const auto& v = triangles[i].vertices;
            // Vertices count from 0 here and from 1 in an IFC index list, so the triangle 0, 1, 2
            // is written as (1,2,3).
            fmt::format_to(std::back_inserter(piece), "{}({},{},{})", i == 0 ? "" : ",", v[0] + 1, v[1] + 1, v[2] + 1);
            if (auto r = flush_if_full(false); !r) return r;
        }
        piece += "),$)";
        if (auto r = flush_if_full(true); !r) return r;
        if (auto r = lines.end(); !r) return r;
        IFC_TRY(rep, lines.line("IFCSHAPEREPRESENTATION(#{},'Body','Tessellation',(#{}))", kContext, face_set));
        IFC_TRY(shape, lines.line("IFCPRODUCTDEFINITIONSHAPE($,$,(#{}))", rep));
        IFC_TRY(colour, lines.line("IFCCOLOURRGB($,{},{},{})", colour_component_text(p.colour.r),
                                   colour_component_text(p.colour.g), colour_component_text(p.colour.b)));
        IFC_TRY(shading, lines.line("IFCSURFACESTYLESHADING(#{},$)", colour));
        IFC_TRY(style, lines.line("IFCSURFACESTYLE('RGBColor',.BOTH.,(#{}))", shading));
        IFC_TRY(assignment, lines.line("IFCPRESENTATIONSTYLEASSIGNMENT((#{}))", style));
        // The colour is attached to the face set itself, through shading, style and assignment;
        // the shape does not mention it.
        IFC_TRY(styled, lines.line("IFCSTYLEDITEM(#{},(#{}),$)", face_set, assignment));
        representation = fmt::format("#{}", shape);
    }
    IFC_TRY(at, write_placement_point(lines, origin));
    IFC_TRY(z, lines.line("IFCDIRECTION((0.,0.,1.))"));
    IFC_TRY(x, lines.line("IFCDIRECTION((1.,0.,0.))"));
    IFC_TRY(axes, lines.line("IFCAXIS2PLACEMENT3D(#{},#{},#{})", at, z, x));
    // Relative to the site's placement. Building and proxy share this one line, so the origin is
    // stored once.
    IFC_TRY(placement, lines.line("IFCLOCALPLACEMENT(#{},#{})", kSitePlacement, axes));
    IFC_TRY(building, lines.line("IFCBUILDING('{}',#{},'{}',$,$,#{},$,$,.ELEMENT.,$,$,$)", new_global_id(),
                                 kOwnerHistory, name, placement));
    // Hangs the building under the site; the relation further down puts the proxy into the
    // building. Without the two, the element would have no place in the project tree.
    IFC_TRY(aggregate, lines.line("IFCRELAGGREGATES('{}',#{},$,$,#{},(#{}))", new_global_id(), kOwnerHistory, p.site,
                                  building));
    IFC_TRY(proxy, lines.line("IFCBUILDINGELEMENTPROXY('{}',#{},'{}',$,$,#{},{},$,$)", new_global_id(), kOwnerHistory,
                              name, placement, representation));
    IFC_TRY(contained, lines.line("IFCRELCONTAINEDINSPATIALSTRUCTURE('{}',#{},$,$,(#{}),#{})", new_global_id(),
                                  kOwnerHistory, proxy, building));
    return write_property_set(lines, p, proxy);
}

// Joins consecutive segments into strings and writes each as a curve of its own, all gathered in
// one curve set. Coordinates are written as they are, with no shift to a local origin as in
// write_tin.
Result<void> write_multi_line(Lines& lines, const Persistent& p, const tev_geometry::LineMesh& mesh) {
    const auto& points = mesh.points.get();
    const auto& segments = mesh.primitives.get();
    const std::string name = encode_step_string(p.name);
    std::string representation = "$";
    if (!segments.empty()) {
        std::string curves;
        std::string refs;
        std::uint64_t last = 0;
        // Ends the string held in `refs`: polyline, segment and curve are written, the curve's
        // number is added to `curves`, and `refs` is emptied so that the next segment starts anew.
        auto close_string = [&]() -> Result<void> {
            IFC_TRY(polyline, lines.line("IFCPOLYLINE(({}))", refs));
            IFC_TRY(segment, lines.line("IFCCOMPOSITECURVESEGMENT(.CONTINUOUS.,.T.,#{})", polyline));
            IFC_TRY(curve, lines.line("IFCCOMPOSITECURVE((#{}),.F.)", segment));
            curves += fmt::format("{}#{}", curves.empty() ? "" : ",", curve);
            refs.clear();
            return {};
        };
        for (std::size_t i = 0; i < segments.size(); ++i) {
            const auto& v = segments[i].vertices;
            // A string goes on while a segment starts at the vertex where the previous one ended.
            // Segments (0,1), (1,2), (5,6) give two strings, over the points 0, 1, 2 and 5, 6. The
            // test on i is needed because `last` holds no vertex yet at the first segment.
            if (i > 0 && v[0] != last) {
                if (auto r = close_string(); !r) return r;
            }
            // Only the first segment of a string writes its start point; for the others it is the
            // end point already listed.
            if (refs.empty()) {
                IFC_TRY(first, write_placement_point(lines, points[v[0]]));
                refs = fmt::format("#{}", first);
            }
            // Points are written per use, not shared by vertex: a loop (0,1), (1,2), (2,0) writes
            // point 0 twice. The lookup has no bounds check of its own and relies on
            // check_element_points in writable.
            IFC_TRY(second, write_placement_point(lines, points[v[1]]));
            refs += fmt::format(",#{}", second);
            last = v[1];
        }
        // The loop closes a string only when another one begins, so the last is still open here.
        if (auto r = close_string(); !r) return r;
        IFC_TRY(set, lines.line("IFCGEOMETRICCURVESET(({}))", curves));
        IFC_TRY(rep, lines.line("IFCSHAPEREPRESENTATION(#{},'Body','GeometricCurveSet',(#{}))", kContext, set));
        IFC_TRY(shape, lines.line("IFCPRODUCTDEFINITIONSHAPE($,$,(#{}))", rep));
        IFC_TRY(colour, lines.line("IFCCOLOURRGB($,{},{},{})", colour_component_text(p.colour.r),
                                   colour_component_text(p.colour.g), colour_component_text(p.colour.b)));
        IFC_TRY(pattern, lines.line("IFCCURVESTYLEFONTPATTERN(650.,1.)"));
        IFC_TRY(font, lines.line("IFCCURVESTYLEFONT('',(#{}))", pattern));
        IFC_TRY(style, lines.line("IFCCURVESTYLE('RGBColor',#{},$,#{},.T.)", font, colour));
        IFC_TRY(styled, lines.line("IFCSTYLEDITEM(#{},(#{}),$)", set, style));
        representation = fmt::format("#{}", shape);
    }
    // The points already hold full coordinates, so the placement is the zero point with no parent;
    // an origin here would shift them a second time.
    IFC_TRY(at, lines.line("IFCCARTESIANPOINT((0.,0.,0.))"));
    IFC_TRY(axes, lines.line("IFCAXIS2PLACEMENT3D(#{},$,$)", at));
    IFC_TRY(placement, lines.line("IFCLOCALPLACEMENT($,#{})", axes));
    IFC_TRY(proxy, lines.line("IFCBUILDINGELEMENTPROXY('{}',#{},'{}',$,$,#{},{},$,$)", new_global_id(), kOwnerHistory,
                              name, placement, representation));
    return write_property_set(lines, p, proxy);
}

// A coordinate that is not finite cannot be written so that it reads back.
template <typename Mesh>
Result<void> check_finite(const std::string& name, const Mesh& mesh) {
    const auto& points = mesh.points.get();
    for (std::size_t i = 0; i < points.size(); ++i) {
        const auto& q = points[i];
        // Without this test append_real would put "NaN" or "inf" into the file. Points that no
        // triangle or segment uses are tested too, and the first bad one is reported, counted from
        // 0.
        if (!std::isfinite(q.x) || !std::isfinite(q.y) || !std::isfinite(q.z)) {
            return tev_helper::failf("Geometry {} has a non-finite coordinate at point {}", name, i);
        }
    }
    return {};
}

// The geometry as the one TIN or multi-line that is written.
Result<BufferedGeometry> writable(BufferedGeometry geometry, tev_geometry::ColumnLedger* ledger = nullptr) {
    // A corner beyond the points would be written as an index our reader
    // refuses; parts are checked before they merge, so that the text names
    // the part and its own numbering.
    if (auto r = tev_geometry::check_element_points(geometry); !r) return std::unexpected(std::move(r).error());
    // Both kinds hold a list of parts. They are merged before the checks below, so that those see
    // the one mesh that will be written.
    if (geometry.kind() == GeometryKind::Profile || geometry.kind() == GeometryKind::SubdividedGeometry) {
        auto* c = geometry.kind() == GeometryKind::Profile ? geometry.get_if<GeometryKind::Profile>()
                                                            : geometry.get_if<GeometryKind::SubdividedGeometry>();
        // The file holds a TIN or a multi-line: those are merged whatever
        // comes first, points beside them named as left out.
        auto merged = tev_geometry::merge_parts_preferring(std::move(*c), {"IFC", "ifc", ledger},
                                                           {GeometryKind::Tin, GeometryKind::MultiLine});
        if (!merged) return std::unexpected(std::move(merged).error());
        geometry = std::move(*merged);
    }
    // Past this point only two kinds can leave the function with success, which grow relies on
    // when it picks between write_tin and write_multi_line.
    if (geometry.kind() == GeometryKind::Tin) {
        const auto& tin = *geometry.get_if<GeometryKind::Tin>();
        if (auto r = check_finite(geometry.metadata().name, tin); !r) return std::unexpected(std::move(r).error());
        return geometry;
    }
    if (geometry.kind() == GeometryKind::MultiLine) {
        const auto& lines = *geometry.get_if<GeometryKind::MultiLine>();
        if (auto r = check_finite(geometry.metadata().name, lines); !r) return std::unexpected(std::move(r).error());
        return geometry;
    }
    // Named with what it was given: a collection's parts merge into their
    // first kind, so the kind refused is the merged one.
    auto refused = tev_helper::fail("The IFC writer supports only Tins, Multilines.");
    // The kind goes into the error's context, so that the message itself stays the same for any
    // geometry.
    refused.error().context(
        fmt::format("{} is a {}", geometry.metadata().name, tev_geometry::kind_name(geometry.kind())));
    return refused;
}

#undef IFC_TRY

} // namespace

std::string encode_step_string(std::string_view text) {
    const std::string valid = tev_helper::utf8_lossy(text);
    std::vector<char32_t> cps = code_points(valid);
    while (!cps.empty() && is_white_space(cps.back())) cps.pop_back();
    std::string out;
    out.reserve(cps.size());
    // The order of the tests matters: quote and backslash are printable ASCII too and must be
    // caught before the branch that copies it. Each character opens and closes its own escape, so
    // no state passes from one to the next.
    for (const char32_t c : cps) {
        if (c == '\'') {
            out += "''";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c <= 0x7E) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0xFF && !(c >= 0x80 && c <= 0x9F)) {
            out += fmt::format("\\X\\{:02X}", static_cast<unsigned>(c));
        } else if (c <= 0xFFFF) {
            out += fmt::format("\\X2\\{:04X}\\X0\\", static_cast<unsigned>(c));
        } else {
            out += fmt::format("\\X4\\{:08X}\\X0\\", static_cast<unsigned>(c));
        }
    }
    return out;
}

// For single values; append_real does the same for long lists, and a change to one must be made in
// the other.
std::string real_text(double v) {
    if (!std::isfinite(v)) return special_text(v);
    if (is_integral(v)) return fmt::format("{:.1f}", v);
    return shortest_fixed(v);
}

// The test for a whole number runs on the widened value, but the digits come from the float
// itself, which keeps 0.8f at "0.8".
std::string colour_component_text(float v) {
    const double wide = v;
    if (!std::isfinite(wide)) return special_text(wide);
    if (is_integral(wide)) return fmt::format("{:.1f}", wide);
    return shortest_fixed(v);
}

// Picks the IFC measure by the stored type, so the integer 5 gives IFCINTEGER(5) and the double 5
// gives IFCREAL(5.0). An attribute without a value gives "$".
std::string attribute_value_text(const tev_geometry::ObjectAttributeValue& v) {
    return std::visit(
        [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return "$";
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                return fmt::format("IFCINTEGER({})", x);
            } else if constexpr (std::is_same_v<T, double>) {
                return fmt::format("IFCREAL({})", real_text(x));
            } else if constexpr (std::is_same_v<T, std::string>) {
                return fmt::format("IFCTEXT('{}')", encode_step_string(x));
            } else if constexpr (std::is_same_v<T, bool>) {
                return x ? "IFCBOOLEAN(.T.)" : "IFCBOOLEAN(.F.)";
            } else if constexpr (std::is_same_v<T, tev_helper::UtcDateTime>) {
                const std::int64_t days = tev_helper::days_from_civil(x.year, x.month, x.day);
                // Whole days turned into seconds plus the seconds of the day: day 1 at 01:00:00 is
                // 1 * 86400 + 3600 = 90000.
                return fmt::format("IFCTIMESTAMP({})", days * 86400 + x.second_of_day);
            } else {
                // Reached for a type not handled above, such as a colour; callers must leave those
                // out, as write_property_set does.
                tev_helper::invariant(false, "Color is converted to `Float` at a higher level.");
                return "$";
            }
        },
        v);
}

// The digits follow IFC's own order, 0-9, A-Z, a-z, "_" and "$", which differs from common Base64.
// With all bytes 0xFF the result is "3" followed by 21 times "$".
std::string compressed_guid(const std::array<std::uint8_t, 16>& bytes) {
    static constexpr std::string_view kDigits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_$";
    // 128 bits as 22 base-64 digits, most significant first: 2 + 21·6.
    std::string out(22, '0');
    // Digit i (from the right) holds bits 6i to 6i+5 of the number.
    auto bit = [&](std::size_t k) {  // bit k from the least significant
        // The bytes are read as one big-endian number: bit 0 is the lowest of bytes[15], and bit 8
        // the lowest of bytes[14].
        return (bytes[15 - k / 8] >> (k % 8)) & 1U;
    };
    for (std::size_t i = 0; i < 22; ++i) {
        unsigned d = 0;
        for (std::size_t b = 0; b < 6; ++b) {
            const std::size_t k = 6 * i + b;
            // 22 digits of 6 bits cover 132 bits, 4 more than there are. For the leftmost digit, i
            // = 21, only the bits 126 and 127 exist, so it is at most 3.
            if (k < 128) d |= bit(k) << b;
        }
        out[21 - i] = kDigits[d];
    }
    return out;
}

// Random, not derived from the content, so writing the same geometry twice gives different
// identifiers.
std::string new_global_id() {
    auto id = tev_helper::new_uuid_v4();
    tev_helper::invariant(id.has_value(), "the system's random source failed");
    return compressed_guid(id->bytes);
}

// With "Layer" listed under "Site" and "Hole" under "Layer", the name "Hole" gives
// "Hole/Layer/Site". If the ancestry start is "Layer", the result is "Hole/Site": the start is
// where the walk begins and is not added itself.
std::string full_path(const std::string& name, const tev_geometry::AttributeList& attributes,
                      const tev_helper::node_tree::NodeTree& hierarchy, const std::optional<std::string>& ancestry_start) {
    using Key = tev_geometry::ObjectAttributeKey;
    std::vector<std::string> parts{name};
    bool class_label = false;
    const std::string* colour_map = nullptr;
    const std::string* object_name = nullptr;
    for (const auto& [key, value] : attributes) {
        const auto* text = std::get_if<std::string>(&value);
        // Its presence is enough, whatever the type of its value; the colour-map and object names
        // count only as text, and the first of each is taken.
        if (key.kind() == Key::Kind::Custom && key.custom_text() == "class label") class_label = true;
        if (text != nullptr && colour_map == nullptr && key.kind() == Key::Kind::Custom &&
            key.custom_text() == "colormap name") {
            colour_map = text;
        }
        if (text != nullptr && object_name == nullptr && key.kind() == Key::Kind::Oname) object_name = text;
    }
    if (class_label && colour_map != nullptr) parts.push_back(*colour_map);
    if (object_name != nullptr && *object_name != name) parts.push_back(*object_name);
    // Each name's parent, found once; with several parents the first the
    // map yields counts.
    std::unordered_map<std::string_view, std::string_view> parent;
    // The views point into the keys and children of `hierarchy`, which the caller keeps alive for
    // the whole call. try_emplace leaves a parent already found in place.
    for (const auto& [key, children] : hierarchy) {
        for (const auto& child : children) parent.try_emplace(child, key);
    }
    std::unordered_set<std::string_view> seen;
    std::string_view current = ancestry_start ? std::string_view(*ancestry_start) : std::string_view(name);
    // The start counts as seen, so a cycle that leads back to it ends there: with A under B and B
    // under A, the name A gives "A/B".
    seen.insert(current);
    for (auto it = parent.find(current); it != parent.end(); it = parent.find(current)) {
        current = it->second;
        if (!seen.insert(current).second) break;  // a cycle ends the walk
        parts.emplace_back(current);
    }
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += '/';
        out += parts[i];
    }
    return out;
}

namespace {

std::optional<GeometryKindCode> code_of(tev_geometry::GeometryKind kind) { return geometry_kind_code(kind); }

// Begun, grown and closed once per object. `archive_` doubles as the sign that a file has been
// begun, and `persistent_` has meaning only from then on.
class IfcArchiveWriter final : public MultigeometryWriter {
public:
    explicit IfcArchiveWriter(IfcWriterSettings settings) : settings_(std::move(settings)) {}

    [[nodiscard]] std::type_index type_id() const override { return typeid(IfcArchiveWriter); }

    // Takes any kind without complaint; begin_archive decides whether it can be written. It must
    // be called before that, as a kind set later is not looked at.
    Result<void> set_geometry_kind(tev_geometry::GeometryKind kind) override {
        settings_.geometry_kind = code_of(kind);
        kind_ = kind;
        return {};
    }

    Result<FileWriter> begin_archive(FileWriter files, std::string_view name) override {
        // A second start keeps the archive already begun.
        if (archive_) return files;
        // A collection first: its parts merge into a TIN or a multi-line as
        // each geometry is written (writable), which refuses what cannot.
        const bool collection = kind_ && (*kind_ == tev_geometry::GeometryKind::Profile ||
                                          *kind_ == tev_geometry::GeometryKind::SubdividedGeometry);
        // A collection passes even if its kind has no code. For other kinds this test guarantees
        // the code that the next one dereferences.
        if (!settings_.geometry_kind && !collection) {
            return tev_helper::fail("Geometry kind must be set in multigeometry writer");
        }
        if (!collection && *settings_.geometry_kind != GeometryKindCode::Tin && *settings_.geometry_kind != GeometryKindCode::MultiLine) {
            // kind_ is set by the setter alone. A code that came in through the settings is
            // refused without naming the kind.
            if (!kind_) return tev_helper::fail("Only Tins and MultiLines can be written by IFC writer");
            return tev_helper::failf("Only Tins and MultiLines can be written by IFC writer (a {} given)",
                                     tev_geometry::kind_name(*kind_));
        }
        auto file = files.file_for_single_extension(name, "ifc");
        if (!file) return std::unexpected(std::move(file).error());
        auto persistent = write_header_and_context(file->stream.get(), settings_, file->file_name, name);
        if (!persistent) {
            persistent.error().context(fmt::format("while writing {}", file->file_name));
            return std::unexpected(std::move(persistent).error());
        }
        // State and name are stored after the header has been written, so a begin that failed
        // leaves the writer not begun and grow refuses to go on.
        persistent_ = std::move(*persistent);
        archive_ = std::string(name);
        return files;
    }

    // Awaits nothing: grow does the work, and the FileWriter is handed back on success only.
    asio::awaitable<Result<FileWriter>> write_boxed(FileWriter files, BufferedGeometry geometry) override {
        if (auto r = grow(files, std::move(geometry)); !r) co_return std::unexpected(std::move(r).error());
        co_return std::move(files);
    }

    // Takes the FileWriter by reference, so that write_single_file still holds it after a failure
    // and can remove the file.
    Result<void> grow(FileWriter& files, BufferedGeometry geometry) {
        if (!archive_) return tev_helper::fail("Archive name not present when writing muligeometry IFC file.");
        report_no_place(files, "IFC holds each geometry's faces or curves with its attributes as a property set, "
                               "not its vertex or cell values");
        auto g = writable(std::move(geometry), files.column_ledger());
        if (!g) return std::unexpected(std::move(g).error());
        // Looked up by the archive's name, not the geometry's, so that all geometries go to the
        // file begin_archive started.
        auto file = files.file_for_single_extension(*archive_, "ifc");
        if (!file) return std::unexpected(std::move(file).error());
        static constexpr std::array kSources{writer_helper::colour_helper::PreferredColor::Move,
                                             writer_helper::colour_helper::PreferredColor::Constrained,
                                             writer_helper::colour_helper::PreferredColor::Feature};
        const auto& meta = g->metadata();
        // Colour, name and attributes are replaced for each geometry, so nothing of the previous
        // one carries over.
        persistent_.colour = writer_helper::colour_helper::pick_preferred_color(std::span(kSources), meta.attributes);
        persistent_.name = meta.name;
        persistent_.attributes = meta.attributes;
        if (!settings_.hierarchy.empty()) {
            // Added to the copy in persistent_, from which write_property_set writes it like any
            // other attribute. It is left out if there is no hierarchy, even when an ancestry
            // start is set.
            persistent_.attributes.emplace_back(
                tev_geometry::ObjectAttributeKey::custom("fullpath"),
                tev_geometry::ObjectAttributeValue(
                    full_path(meta.name, meta.attributes, settings_.hierarchy, settings_.ancestry_start)));
        }
        Lines lines(file->stream.get(), persistent_.next_id);
        // writable has let through nothing but a TIN or a multi-line, so the second branch can
        // dereference its pointer without a test.
        Result<void> written = g->kind() == GeometryKind::Tin
                                   ? write_tin(lines, persistent_, *g->get_if<GeometryKind::Tin>(), settings_.closed)
                                   : write_multi_line(lines, persistent_, *g->get_if<GeometryKind::MultiLine>());
        // Stored before the failure is looked at: numbers already in the file must not be given
        // out again.
        persistent_.next_id = lines.next();
        if (!written) {
            written.error().context(fmt::format("while writing {}", file->file_name));
            return std::unexpected(std::move(written).error());
        }
        return {};
    }

    asio::awaitable<Result<void>> finish(FileWriter& files) override { co_return close(files); }

    // The last call on the object: archive_ stays set, so begin_archive would return at once and
    // not start another file.
    Result<void> close(FileWriter& files) {
        if (!archive_) return tev_helper::fail("Archive name not present when writing multigeometry IFC file.");
        auto file = files.file_for_single_extension(*archive_, "ifc");
        if (!file) return std::unexpected(std::move(file).error());
        if (auto r = file->stream->write("ENDSEC;\nEND-ISO-10303-21;\n"); !r) return r;
        // Lets go of the stream before its entry is closed.
        file = {};
        // The archive is one whole file: a later archive of the same name
        // gets a file of its own.
        return files.close_entry(*archive_, "ifc");
    }

private:
    IfcWriterSettings settings_;
    // The kind set, for the refusal's text.
    std::optional<tev_geometry::GeometryKind> kind_;
    // The name given to begin_archive; grow and close find the file by it.
    std::optional<std::string> archive_;
    Persistent persistent_;
};

} // namespace

std::unique_ptr<MultigeometryWriter> ifc_archive_writer(IfcWriterSettings settings) {
    return std::make_unique<IfcArchiveWriter>(std::move(settings));
}

// Runs begin, grow and close of a local IfcArchiveWriter. Unlike that writer, which merges a
// Profile, this function refuses one.
asio::awaitable<Result<FileWriter>> write_single_file(IfcWriterSettings settings, FileWriter files,
                                                      BufferedGeometry geometry) {
    auto leaf = leaf_kind(geometry);
    if (!leaf) co_return std::unexpected(std::move(leaf).error());
    // A profile is not looked into; a collection's kind is that of what it
    // merges into (its TINs or lines, whichever part comes first).
    const auto* parts = geometry.get_if<GeometryKind::SubdividedGeometry>();
    // Looks at the direct parts only. If none is a TIN or a multi-line, the leaf kind decides
    // below, as for a plain geometry.
    const bool collection = parts != nullptr && std::any_of(parts->parts.begin(), parts->parts.end(), [](const auto& p) {
        return p.kind() == GeometryKind::Tin || p.kind() == GeometryKind::MultiLine;
    });
    GeometryKind kind = geometry.kind() == GeometryKind::Profile ? GeometryKind::Profile : *leaf;
    if (!collection && kind != GeometryKind::Tin && kind != GeometryKind::MultiLine) {
        co_return tev_helper::failf("Only Tins and MultiLines can be written by IFC writer (a {} given)",
                                    tev_geometry::kind_name(kind));
    }
    // Copied now, because the geometry is moved away on the next step and the name is still needed
    // for the file and for the clean-up.
    const std::string name = geometry.metadata().name;
    // Everything that can refuse the geometry runs before the file exists.
    auto g = writable(std::move(geometry), files.column_ledger());
    if (!g) co_return std::unexpected(std::move(g).error());
    // Which of the two kinds a collection becomes is known only after the merge.
    if (collection) kind = g->kind();
    // Puts the original name back, so that the entities carry the name the file is called by,
    // whatever the merge left in the metadata.
    g->metadata().name = name;
    // Stands in for set_geometry_kind: begin_archive refuses to start without a code.
    settings.geometry_kind = code_of(kind);
    IfcArchiveWriter writer(std::move(settings));
    auto begun = writer.begin_archive(std::move(files), name);
    if (!begun) co_return begun;
    FileWriter out = std::move(*begun);
    // grow runs writable once more; the geometry is already a single mesh by now, so only the
    // checks are repeated. close follows on success alone, and a failure of either leads to the
    // clean-up.
    auto done = writer.grow(out, std::move(*g));
    if (done) done = writer.close(out);
    if (!done) {
        // A file that failed half way is not left behind.
        if (auto file = out.file_for_single_extension(name, "ifc")) {
            // The path is built before the handle is reset, since file_name is read through it.
            // The entry is then closed before the removal, because some platforms do not delete an
            // open file.
            const auto path = out.output_directory() / file->file_name;
            file = {};
            (void)out.close_entry(name, "ifc");
            std::error_code ec;
            // The overload with an error code does not throw, and its result is ignored, so the
            // caller gets the error that stopped the write.
            std::filesystem::remove(path, ec);
        }
        co_return std::unexpected(std::move(done).error());
    }
    co_return std::move(out);
}

// Wraps the settings in a shared constant object, so copies of the returned writer can share it
// and no write changes it.
BoxedWriter<BufferedGeometry> boxed_ifc_writer(IfcWriterSettings settings) {
    struct Boxed : BoxedWriter<BufferedGeometry>::Interface {
        explicit Boxed(IfcWriterSettings s) : settings(std::move(s)) {}
        [[nodiscard]] std::type_index type_id() const override { return typeid(Boxed); }
        asio::awaitable<Result<FileWriter>> write_boxed(FileWriter files, BufferedGeometry geometry) const override {
            // write_single_file uses up its settings, so each write works on a copy. The copy is
            // made when the coroutine first runs, so this object must still exist then.
            IfcWriterSettings copy = settings;
            co_return co_await write_single_file(std::move(copy), std::move(files), std::move(geometry));
        }
        IfcWriterSettings settings;
    };
    return BoxedWriter<BufferedGeometry>(std::make_shared<const Boxed>(std::move(settings)));
}

} // namespace tev_writers::ifc
