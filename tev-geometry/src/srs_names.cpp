// Systems by what they count in and by the names a file gives them: the
// units of a definition's axes, and a CF grid mapping's datum and system
// names looked up in PROJ's database.

#include <array>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <cctype>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include <cpl_conv.h>
#include <cpl_error.h>
#include <ogr_srs_api.h>
#include <proj.h>
#include <proj_experimental.h>

#include "tev_geometry/transformator/srs.hpp"

#include "quiet_gdal_errors.hpp"

namespace tev_geometry::transformator::srs {

namespace {

struct ContextFree {
    void operator()(PJ_CONTEXT* c) const { proj_context_destroy(c); }
};
struct ListFree {
    void operator()(PJ_OBJ_LIST* l) const { proj_list_destroy(l); }
};
struct ObjectFree {
    void operator()(PJ* p) const { proj_destroy(p); }
};
using Context = std::unique_ptr<PJ_CONTEXT, ContextFree>;
using List = std::unique_ptr<PJ_OBJ_LIST, ListFree>;
using Object = std::unique_ptr<PJ, ObjectFree>;

// The EPSG code of the first object of a kind PROJ's database holds under
// this name (PROJ compares names regardless of case, spaces and
// underscores); none where it holds none.
std::optional<std::string> code_by_name(PJ_CONTEXT* ctx, const std::string& name, PJ_TYPE type) {
    if (name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
    const PJ_TYPE types[] = {type};
    List found(proj_create_from_name(ctx, "EPSG", name.c_str(), types, 1, 0, 1, nullptr));
    if (!found || proj_list_get_count(found.get()) < 1) return std::nullopt;
    Object first(proj_list_get(ctx, found.get(), 0));
    if (!first) return std::nullopt;
    const char* code = proj_get_id_code(first.get(), 0);
    if (code == nullptr) return std::nullopt;
    return std::string(code);
}

// A name as PROJ compares names: letters and digits only, lower case.
std::string folded_name(std::string_view name) {
    std::string out;
    for (const unsigned char c : name) {
        if (std::isalnum(c) != 0) out.push_back(static_cast<char>(std::tolower(c)));
    }
    return out;
}

// The datum PROJ's database holds under a name as files write it: its own
// name or an alias ("Ordnance Survey of Great Britain 1936"), the ESRI
// form of the name ("OSGB_1936" as "D_OSGB_1936"), or the name spelled with
// underscores for spaces ("Deutsches_Hauptdreiecksnetz"). None where it
// holds none.
Object datum_by_name(PJ_CONTEXT* ctx, const std::string& datum) {
    if (datum.empty() || datum.find('\0') != std::string::npos) return nullptr;
    const PJ_TYPE types[] = {PJ_TYPE_GEODETIC_REFERENCE_FRAME};
    for (const std::string& name : {datum, "D_" + datum}) {
        List found(proj_create_from_name(ctx, "EPSG", name.c_str(), types, 1, 0, 1, nullptr));
        if (found && proj_list_get_count(found.get()) > 0) return Object(proj_list_get(ctx, found.get(), 0));
    }
    List near(proj_create_from_name(ctx, "EPSG", datum.c_str(), types, 1, 1, 10, nullptr));
    if (!near) return nullptr;
    const std::string wanted = folded_name(datum);
    for (int i = 0; i < proj_list_get_count(near.get()); ++i) {
        Object one(proj_list_get(ctx, near.get(), i));
        const char* name = one ? proj_get_name(one.get()) : nullptr;
        if (name != nullptr && folded_name(name) == wanted) return one;
    }
    return nullptr;
}

// The geographic 2-D system of a datum PROJ's database names: the system
// PROJ identifies a longitude/latitude system on that datum as.
std::optional<std::string> geographic_of_datum(PJ_CONTEXT* ctx, const std::string& datum) {
    Object frame = datum_by_name(ctx, datum);
    // Latitude first, as the database's systems are: PROJ identifies a
    // system of the other order as none.
    Object cs(proj_create_ellipsoidal_2D_cs(ctx, PJ_ELLPS2D_LATITUDE_LONGITUDE, nullptr, 0));
    if (!frame || !cs) return std::nullopt;
    Object crs(proj_create_geographic_crs_from_datum(ctx, "", frame.get(), cs.get()));
    if (!crs) return std::nullopt;
    int* confidence = nullptr;
    List matches(proj_identify(ctx, crs.get(), "EPSG", nullptr, &confidence));
    std::optional<std::string> out;
    if (matches) {
        for (int i = 0; i < proj_list_get_count(matches.get()) && !out; ++i) {
            if (confidence[i] < 70) continue;
            Object one(proj_list_get(ctx, matches.get(), i));
            if (!one || proj_get_type(one.get()) != PJ_TYPE_GEOGRAPHIC_2D_CRS) continue;
            if (const char* c = proj_get_id_code(one.get(), 0)) out = std::string(c);
        }
    }
    proj_int_list_destroy(confidence);
    return out;
}

OGRSpatialReferenceH new_ref() {
    OGRSpatialReferenceH h = OSRNewSpatialReference(nullptr);
    if (h != nullptr) OSRSetAxisMappingStrategy(h, OAMS_TRADITIONAL_GIS_ORDER);
    return h;
}

std::optional<std::int32_t> as_code(const std::string& text) {
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0' || v <= 0 || v > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(v);
}

// Whether two projected systems on one datum place the first's false
// origin and a point 100 km east and north of it alike (to 1e-9 degrees in
// their geographic system).
bool places_alike(OGRSpatialReferenceH a, OGRSpatialReferenceH b) {
    OGRSpatialReferenceH geographic = OSRCloneGeogCS(a);
    if (geographic == nullptr) return false;
    const SpatialRef held(geographic);
    OSRSetAxisMappingStrategy(geographic, OAMS_TRADITIONAL_GIS_ORDER);
    const double x0 = OSRGetProjParm(a, SRS_PP_FALSE_EASTING, 0, nullptr);
    const double y0 = OSRGetProjParm(a, SRS_PP_FALSE_NORTHING, 0, nullptr);
    std::array<std::array<double, 4>, 2> placed{};
    for (int k = 0; k < 2; ++k) {
        OGRCoordinateTransformationH ct = OCTNewCoordinateTransformation(k == 0 ? a : b, geographic);
        if (ct == nullptr) return false;
        double x[2] = {x0, x0 + 100000};
        double y[2] = {y0, y0 + 100000};
        const int ok = OCTTransform(ct, 2, x, y, nullptr);
        OCTDestroyCoordinateTransformation(ct);
        if (ok == 0) return false;
        placed[k] = {x[0], y[0], x[1], y[1]};
    }
    for (std::size_t i = 0; i < 4; ++i) {
        if (!(std::abs(placed[0][i] - placed[1][i]) < 1e-9)) return false;
    }
    return true;
}

} // namespace

std::optional<AxisUnits> axis_units(const SrsDescription& d) {
    const QuietErrors quiet;
    auto ref = spatial_ref_from_definition(d);
    if (!ref) return std::nullopt;
    const auto h = static_cast<OGRSpatialReferenceH>(ref->get());
    AxisUnits out;
    out.geographic = OSRIsGeographic(h) != 0;
    if (!out.geographic) out.metres = OSRGetLinearUnits(h, nullptr);
    if (!(out.metres > 0) || !std::isfinite(out.metres)) out.metres = 1.0;
    return out;
}

std::optional<WktIdentity> identify_by_names(std::string_view proj_text, const SystemNames& names) {
    return identify_by_names(proj_text, names, nullptr);
}

std::optional<WktIdentity> identify_by_names(std::string_view proj_text, const SystemNames& names, std::string* why) {
    if (proj_text.find('\0') != std::string_view::npos) return std::nullopt;
    const QuietErrors quiet;
    Context ctx(proj_context_create());
    if (!ctx) return std::nullopt;
    auto geographic = code_by_name(ctx.get(), names.geographic_crs, PJ_TYPE_GEOGRAPHIC_2D_CRS);
    if (!geographic) geographic = geographic_of_datum(ctx.get(), names.datum);
    if (!geographic) {
        if (why != nullptr) {
            *why = !names.geographic_crs.empty()
                       ? fmt::format("it names the geographic system \"{}\"{}, which PROJ does not know",
                                     names.geographic_crs,
                                     names.datum.empty() ? "" : fmt::format(" and the datum \"{}\"", names.datum))
                       : fmt::format("it names the datum \"{}\", which PROJ does not know", names.datum);
        }
        return std::nullopt;
    }
    const auto geographic_code = as_code(*geographic);
    if (!geographic_code) return std::nullopt;
    OGRSpatialReferenceH ours = new_ref();
    if (ours == nullptr) return std::nullopt;
    const SpatialRef held(ours);
    const std::string text(proj_text);
    if (OSRImportFromProj4(ours, text.c_str()) != OGRERR_NONE) return std::nullopt;
    OGRSpatialReferenceH datum = new_ref();
    if (datum == nullptr) return std::nullopt;
    const SpatialRef held_datum(datum);
    if (OSRImportFromEPSG(datum, *geographic_code) != OGRERR_NONE) return std::nullopt;
    // The file's ellipsoid is the named system's, or the names do not hold.
    OGRErr e = OGRERR_NONE;
    const double a_ours = OSRGetSemiMajor(ours, &e), b_ours = OSRGetSemiMinor(ours, &e);
    const double a_named = OSRGetSemiMajor(datum, &e), b_named = OSRGetSemiMinor(datum, &e);
    if (std::abs(a_ours - a_named) > 1.0 || std::abs(b_ours - b_named) > 1.0) {
        if (why != nullptr) {
            *why = fmt::format("it names the datum \"{}\", whose ellipsoid ({:.3f} m, {:.3f} m) is not its own "
                               "({:.3f} m, {:.3f} m)",
                               names.datum.empty() ? names.geographic_crs : names.datum, a_named, b_named, a_ours,
                               b_ours);
        }
        return std::nullopt;
    }
    WktIdentity out;
    if (OSRIsGeographic(ours) != 0) {
        out.epsg = *geographic_code;
        return out;
    }
    if (OSRCopyGeogCSFrom(ours, datum) != OGRERR_NONE) return std::nullopt;
    if (const auto projected = code_by_name(ctx.get(), names.projected_crs, PJ_TYPE_PROJECTED_CRS)) {
        OGRSpatialReferenceH named = new_ref();
        if (named != nullptr) {
            const SpatialRef held_named(named);
            if (const auto code = as_code(*projected);
                code && OSRImportFromEPSG(named, *code) == OGRERR_NONE && places_alike(ours, named)) {
                out.epsg = *code;
                return out;
            }
        }
    }
    // A system of PROJ's database that is this projection on this datum,
    // named by its code, as PROJ identifies it (its transformations are
    // then the code's).
    {
        int count = 0;
        int* confidence = nullptr;
        OGRSpatialReferenceH* matches = OSRFindMatches(ours, nullptr, &count, &confidence);
        std::optional<std::int32_t> found;
        for (int i = 0; i < count && !found; ++i) {
            if (confidence[i] < 90 || OSRIsProjected(matches[i]) == 0) continue;
            const char* authority = OSRGetAuthorityName(matches[i], nullptr);
            const char* code = OSRGetAuthorityCode(matches[i], nullptr);
            if (authority == nullptr || code == nullptr || std::string_view(authority) != "EPSG") continue;
            OSRSetAxisMappingStrategy(matches[i], OAMS_TRADITIONAL_GIS_ORDER);
            if (places_alike(ours, matches[i])) found = as_code(code);
        }
        OSRFreeSRSArray(matches);
        CPLFree(confidence);
        if (found) {
            out.epsg = *found;
            return out;
        }
    }
    // The text on the named datum, with its shift to WGS 84 where PROJ
    // holds a single one.
    (void)OSRAddGuessedTOWGS84(ours);
    char* proj4 = nullptr;
    if (OSRExportToProj4(ours, &proj4) == OGRERR_NONE && proj4 != nullptr) out.proj4 = std::string(proj4) + " +type=crs";
    CPLFree(proj4);
    if (!out.proj4) return std::nullopt;
    return out;
}

} // namespace tev_geometry::transformator::srs
