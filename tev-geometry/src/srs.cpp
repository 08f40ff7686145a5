/*
 * Converts between SrsDescription records and GDAL spatial reference handles, and measures how far
 * apart two systems place coordinates. spatial_ref_from_definition builds a handle from a record
 * and definition_from_spatial_ref reads one back; the definition_from_* functions for PROJ, WKT,
 * EPSG and ESRI input load a handle and finish through the latter. The distance functions send
 * points through geocentric into one common metric frame and take the straight line between them.
 * SpatialRef owns its handle and releases it, so early returns need no cleanup of their own.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <cctype>

#include <cpl_error.h>
#include <cpl_conv.h>
#include <ogr_srs_api.h>
#include <fmt/format.h>

#include "tev_geometry/transformator/srs.hpp"
#include "tev_geometry/transformator/srs_compare.hpp"
#include "quiet_gdal_errors.hpp"
#include "tev_helper/gdal_helper.hpp"
#include "tev_helper/log.hpp"
#include "tev_helper/utf8.hpp"

namespace tev_geometry::transformator::srs {

namespace log = tev_helper::log;

namespace {

std::unexpected<tev_helper::Error> ogr_error(const char* method, OGRErr code) {
    return tev_helper::failf("OGR method '{}' returned error: '{}'", method, code);
}

// Reads GDAL's last error message, so it must be called right after the failed call, before
// another GDAL call can replace the text.
std::unexpected<tev_helper::Error> null_error(const char* method) {
    return std::unexpected(tev_helper::gdal_helper::null_pointer_error(method, CPLGetLastErrorMsg()));
}

// GDAL's texts as UTF-8; a missing text is empty.
std::string lossy_utf8(const char* s) { return s == nullptr ? std::string() : tev_helper::utf8_lossy(s); }

// Unsigned 32-bit decimal: optional "+", digits only.
tev_helper::Result<std::uint32_t> parse_u32(std::string_view s) {
    if (s.empty()) return tev_helper::fail("cannot parse integer from empty string");
    std::string_view body = s;
    if (body[0] == '+') body.remove_prefix(1);
    if (body.empty()) return tev_helper::fail("invalid digit found in string");
    std::uint64_t v = 0;
    for (char c : body) {
        if (c < '0' || c > '9') return tev_helper::fail("invalid digit found in string");
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        // Tested after every digit, so v is at most 4294967295 before the next multiplication and
        // the 64-bit sum cannot overflow. "4294967295" passes, "4294967296" is refused at its last
        // digit.
        if (v > UINT32_MAX) return tev_helper::fail("number too large to fit in target type");
    }
    return static_cast<std::uint32_t>(v);
}

tev_helper::Result<SpatialRef> new_empty() {
    OGRSpatialReferenceH h = OSRNewSpatialReference(nullptr);
    if (h == nullptr) return null_error("OSRNewSpatialReference");
    return SpatialRef(h);
}

// Takes the reference by value so that its handle is released once the description has been built;
// the description holds its own strings and needs nothing from the handle afterwards.
tev_helper::Result<SrsDescription> describe_temporary(tev_helper::Result<SpatialRef> ref) {
    if (!ref) return std::unexpected(ref.error());
    return definition_from_spatial_ref(*ref);
}

} // namespace

// The own handle is released before the other is taken over, and the source is left null so that
// its destructor releases nothing. Without the self test, an object assigned to itself would
// release the handle and then keep using it.
SpatialRef& SpatialRef::operator=(SpatialRef&& o) noexcept {
    if (this != &o) {
        if (handle_ != nullptr) OSRRelease(static_cast<OGRSpatialReferenceH>(handle_));
        handle_ = std::exchange(o.handle_, nullptr);
    }
    return *this;
}

SpatialRef::~SpatialRef() {
    if (handle_ != nullptr) OSRRelease(static_cast<OGRSpatialReferenceH>(handle_));
}

// Gives a form such as "EPSG:4326" when both authority and code are known, otherwise the PROJ
// text, and an empty string for a null handle or a failed export.
std::string SpatialRef::describe() const {
    auto h = static_cast<OGRSpatialReferenceH>(handle_);
    if (h == nullptr) return "";
    const char* auth = OSRGetAuthorityName(h, nullptr);
    const char* code = OSRGetAuthorityCode(h, nullptr);
    if (auth != nullptr && code != nullptr) return fmt::format("{}:{}", auth, code);
    char* proj = nullptr;
    std::string out;
    if (OSRExportToProj4(h, &proj) == OGRERR_NONE && proj != nullptr) out = proj;
    CPLFree(proj);
    return out;
}

// PROJ text wins over the code unless the record has a negative id. A record with id 7, EPSG code
// 25832 and a PROJ text is built from the text; with id -1 the same record is built from the code.
// A record without an id counts as non-negative. Authorities outside the listed ones can be
// expressed through PROJ text only. has_code_and_text repeats this precedence and must change with
// it.
tev_helper::Result<SpatialRef> spatial_ref_from_definition(const SrsDescription& d) {
    std::string auth = d.code_type;
    // The lambda takes unsigned char because std::toupper is undefined for negative values, which
    // plain char can hold for non-ASCII bytes.
    std::transform(auth.begin(), auth.end(), auth.begin(), [](unsigned char c) { return std::toupper(c); });
    // A placeholder, since Result needs a value or an error; every branch that reaches the end
    // replaces it.
    tev_helper::Result<SpatialRef> ref = std::unexpected(tev_helper::Error());
    if (d.proj4_param && !(d.id && *d.id < 0)) {
        // c_str() would end at an embedded NUL and GDAL would silently load only the part before
        // it, so such text is refused.
        if (d.proj4_param->find('\0') != std::string::npos) {
            return tev_helper::fail("nul byte found in provided data");
        }
        ref = new_empty();
        if (!ref) return ref;
        if (OGRErr e = OSRImportFromProj4(static_cast<OGRSpatialReferenceH>(ref->get()), d.proj4_param->c_str()); e != OGRERR_NONE) {
            return ogr_error("OSRImportFromProj4", e);
        }
    } else if (auth == "EPSG") {
        auto code = parse_u32(d.code_value);
        if (!code) return std::unexpected(code.error());
        ref = new_empty();
        if (!ref) return ref;
        if (OGRErr e = OSRImportFromEPSG(static_cast<OGRSpatialReferenceH>(ref->get()), static_cast<int>(*code));
            e != OGRERR_NONE) {
            return ogr_error("OSRImportFromEPSG", e);
        }
    } else if (auth == "ESRI" || auth == "IGNF" || auth == "IAU_2015" || auth == "NKG" || auth == "OGC") {
        const std::string input = auth + ":" + d.code_value;
        if (input.find('\0') != std::string::npos) return tev_helper::fail("nul byte found in provided data");
        ref = new_empty();
        if (!ref) return ref;
        if (OGRErr e = OSRSetFromUserInput(static_cast<OGRSpatialReferenceH>(ref->get()), input.c_str());
            e != OGRERR_NONE) {
            return ogr_error("OSRSetFromUserInput", e);
        }
    } else {
        TEV_ERROR("tev_geometry::transformator::srs", "Unknown SRS definition", log::field("auth", auth),
                  log::field("code", d.code_value));
        return tev_helper::fail(
            "Any custom SRS authority needs to use `proj4_param` to define how the SRS actually looks like");
    }
    // Makes x the easting or longitude and y the northing or latitude, whatever order the
    // authority defines. EPSG:4326 is defined latitude first, so without this call geocentric
    // would read its coordinates swapped.
    OSRSetAxisMappingStrategy(static_cast<OGRSpatialReferenceH>(ref->get()), OAMS_TRADITIONAL_GIS_ORDER);
    return ref;
}

// A system with an authority is described by name, authority and code, with no PROJ text; one
// without is described by its PROJ text alone. The code has to be a whole number in the signed
// 32-bit range, so one with letters in it ends in an error rather than falling back to the text.
tev_helper::Result<SrsDescription> definition_from_spatial_ref(const SpatialRef& s) {
    auto h = static_cast<OGRSpatialReferenceH>(s.get());
    if (h == nullptr) return null_error("OSRNewSpatialReference");
    const char* auth = OSRGetAuthorityName(h, nullptr);
    if (auth != nullptr) {
        const char* name = OSRGetName(h);
        if (name == nullptr) return tev_helper::fail("Failed to get SRS name");
        const char* code = OSRGetAuthorityCode(h, nullptr);
        std::int64_t v = 0;
        bool ok = code != nullptr && *code != '\0';
        if (ok) {
            std::string_view c(code);
            std::size_t i = (c[0] == '-' || c[0] == '+') ? 1 : 0;
            ok = i < c.size();
            for (; ok && i < c.size(); ++i) ok = c[i] >= '0' && c[i] <= '9';
            if (ok) {
                // The digits are already checked, but their number is not: std::stoll throws when
                // the value exceeds 64 bits, and that is treated like any other unusable code.
                try {
                    v = std::stoll(std::string(c));
                } catch (...) {
                    ok = false;
                }
                ok = ok && v >= INT32_MIN && v <= INT32_MAX;
            }
        }
        if (!ok) return ogr_error("OSRGetAuthorityCode", OGRERR_UNSUPPORTED_SRS);
        // Formatting the parsed number normalises the code: "+0123" is stored as "123".
        return SrsDescription{lossy_utf8(name), lossy_utf8(auth), fmt::format("{}", v), std::nullopt, std::nullopt};
    }
    char* proj = nullptr;
    const OGRErr e = OSRExportToProj4(h, &proj);
    std::string text = proj != nullptr ? lossy_utf8(proj) : "";
    // The text is copied and GDAL's buffer freed before the error test, so both outcomes release
    // it. CPLFree accepts null.
    CPLFree(proj);
    if (e != OGRERR_NONE) return ogr_error("OSRExportToProj4", e);
    return SrsDescription{"", "", "", text, std::nullopt};
}

// Cannot report an error: whenever GDAL does not accept the text, the result is a record carrying
// the text exactly as given. On success the description comes from GDAL, so its PROJ text can be
// written differently from the input.
SrsDescription definition_from_proj4(std::string_view text) {
    SrsDescription fallback{"", "", "", std::string(text), std::nullopt};
    if (text.find('\0') != std::string_view::npos) return fallback;
    auto ref = new_empty();
    if (!ref) return fallback;
    const std::string t(text);
    if (OSRImportFromProj4(static_cast<OGRSpatialReferenceH>(ref->get()), t.c_str()) != OGRERR_NONE) return fallback;
    auto d = definition_from_spatial_ref(*ref);
    return d ? *d : fallback;
}

tev_helper::Result<SrsDescription> definition_from_wkt(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return tev_helper::fail("nul byte found in provided data");
    // The copy supplies the terminating NUL that GDAL needs and a string_view does not promise.
    const std::string t(text);
    OGRSpatialReferenceH h = OSRNewSpatialReference(t.c_str());
    if (h == nullptr) return null_error("OSRNewSpatialReference");
    return describe_temporary(SpatialRef(h));
}

namespace {

// Whether the system of EPSG `code` counts in the units `h` counts in (its
// linear unit where projected, its angular unit where geographic). GDAL's
// identification matches a projection's parameters whatever its unit: a
// UTM zone in kilometres is not that zone's code, which counts metres.
bool same_units_as_code(OGRSpatialReferenceH h, int code) {
    const QuietErrors quiet;
    // A code GDAL does not hold is left as it was named: there is nothing
    // to compare.
    OGRSpatialReferenceH coded = OSRNewSpatialReference(nullptr);
    if (coded == nullptr) return true;
    const SpatialRef held(coded);
    if (code <= 0 || OSRImportFromEPSG(coded, code) != OGRERR_NONE) return true;
    // The tolerance is relative to the larger unit. Metre against kilometre (1 and 1000) differs
    // clearly, and so does the international foot (0.3048) against the US survey foot (about
    // 0.3048006), where only about 3e-13 is allowed.
    const auto agree = [](double a, double b) { return std::abs(a - b) <= 1e-12 * std::max(std::abs(a), std::abs(b)); };
    // If just one of the two is projected the units cannot agree and the result is false. The
    // geographic case below works the same way; systems that are neither are accepted without
    // comparison.
    if (OSRIsProjected(h) != 0 || OSRIsProjected(coded) != 0) {
        return OSRIsProjected(h) != 0 && OSRIsProjected(coded) != 0 &&
               agree(OSRGetLinearUnits(h, nullptr), OSRGetLinearUnits(coded, nullptr));
    }
    if (OSRIsGeographic(h) != 0 || OSRIsGeographic(coded) != 0) {
        return OSRIsGeographic(h) != 0 && OSRIsGeographic(coded) != 0 &&
               agree(OSRGetAngularUnits(h, nullptr), OSRGetAngularUnits(coded, nullptr));
    }
    return true;
}

} // namespace

// Returns nothing only for text with a NUL or text GDAL cannot parse. Otherwise proj4 and epsg are
// filled independently, and either can stay unset.
std::optional<WktIdentity> identify_wkt(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string t(text);
    OGRSpatialReferenceH h = OSRNewSpatialReference(t.c_str());
    if (h == nullptr) return std::nullopt;
    const SpatialRef ref(h);
    // Best effort: a definition GDAL cannot match keeps what it names.
    (void)OSRAutoIdentifyEPSG(h);
    WktIdentity out;
    char* proj4 = nullptr;
    if (OSRExportToProj4(h, &proj4) == OGRERR_NONE && proj4 != nullptr) out.proj4 = lossy_utf8(proj4);
    CPLFree(proj4);
    // Read after the identification above, which can add a code the text itself did not name.
    if (const char* code = OSRGetAuthorityCode(h, nullptr)) {
        std::string_view c(code);
        bool negative = false;
        if (!c.empty() && (c.front() == '+' || c.front() == '-')) {
            negative = c.front() == '-';
            c.remove_prefix(1);
        }
        std::int64_t v = 0;
        bool ok = !c.empty();
        for (char d : c) {
            // Stopping once v exceeds 2^31 keeps the next multiplication far inside 64 bits.
            // 2147483648 itself still passes the loop, because with a minus sign it is a valid
            // 32-bit value; the range test below refuses it without one.
            if (d < '0' || d > '9' || v > (std::int64_t{1} << 31)) {
                ok = false;
                break;
            }
            v = v * 10 + (d - '0');
        }
        if (negative) v = -v;
        if (ok && v >= INT32_MIN && v <= INT32_MAX && same_units_as_code(h, static_cast<int>(v))) {
            out.epsg = static_cast<std::int32_t>(v);
        }
    }
    return out;
}

tev_helper::Result<SrsDescription> definition_from_epsg(std::uint32_t code) {
    auto ref = new_empty();
    if (!ref) return std::unexpected(ref.error());
    if (OGRErr e = OSRImportFromEPSG(static_cast<OGRSpatialReferenceH>(ref->get()), static_cast<int>(code));
        e != OGRERR_NONE) {
        return ogr_error("OSRImportFromEPSG", e);
    }
    return definition_from_spatial_ref(*ref);
}

tev_helper::Result<SrsDescription> definition_from_esri(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return tev_helper::fail("nul byte found in provided data");
    auto ref = new_empty();
    if (!ref) return std::unexpected(ref.error());
    std::string t(text);
    // GDAL expects a null-terminated array of mutable lines; the whole text is handed over as a
    // single line, which is why t is not const.
    char* lines[2] = {t.data(), nullptr};
    if (OGRErr e = OSRImportFromESRI(static_cast<OGRSpatialReferenceH>(ref->get()), lines); e != OGRERR_NONE) {
        return ogr_error("OSRImportFromESRI", e);
    }
    return definition_from_spatial_ref(*ref);
}

tev_helper::Result<SrsDescription> srs_definition_from_user_input(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return tev_helper::fail("nul byte found in provided data");
    auto ref = new_empty();
    if (!ref) return std::unexpected(ref.error());
    const std::string t(text);
    if (OGRErr e = OSRSetFromUserInput(static_cast<OGRSpatialReferenceH>(ref->get()), t.c_str()); e != OGRERR_NONE) {
        return ogr_error("OSRSetFromUserInput", e);
    }
    return definition_from_spatial_ref(*ref);
}

GdalSpatialRefWrapper::GdalSpatialRefWrapper(SpatialRef ref) : inner_(std::make_unique<Inner>()) {
    inner_->ref = std::move(ref);
}

// Clones the system while holding the other wrapper's mutex, so the two wrappers share neither
// handle nor lock afterwards. The new object needs no locking, as nobody else can see it yet.
GdalSpatialRefWrapper::GdalSpatialRefWrapper(const GdalSpatialRefWrapper& other) : inner_(std::make_unique<Inner>()) {
    std::lock_guard lock(other.inner_->mutex);
    inner_->ref = SpatialRef(OSRClone(static_cast<OGRSpatialReferenceH>(other.inner_->ref.get())));
}

GdalSpatialRefWrapper& GdalSpatialRefWrapper::operator=(const GdalSpatialRefWrapper& other) {
    if (this != &other) {
        // The copy is completed first, so if it throws this wrapper keeps its old state.
        GdalSpatialRefWrapper copy(other);
        inner_ = std::move(copy.inner_);
    }
    return *this;
}

std::string GdalSpatialRefWrapper::debug() const {
    std::lock_guard lock(inner_->mutex);
    // Prints the handle's address and not the system, so two equal systems print differently.
    return fmt::format("GdalSpatialRefWrapper(InnerSpatialRefWrapper({}))", fmt::ptr(inner_->ref.get()));
}

namespace {

// The point (x, y, 0) of `ref` in EPSG:4978; none where it does not go.
std::optional<std::array<double, 3>> geocentric(const SpatialRef& ref, double x, double y) {
    OGRSpatialReferenceH target = OSRNewSpatialReference(nullptr);
    if (target == nullptr) return std::nullopt;
    const SpatialRef held(target);
    if (OSRImportFromEPSG(target, 4978) != OGRERR_NONE) return std::nullopt;
    // Set on the target as well, so that both ends of the transformation use the same axis
    // convention.
    OSRSetAxisMappingStrategy(target, OAMS_TRADITIONAL_GIS_ORDER);
    OGRCoordinateTransformationH ct =
        OCTNewCoordinateTransformation(static_cast<OGRSpatialReferenceH>(ref.get()), target);
    if (ct == nullptr) return std::nullopt;
    std::array<double, 3> p{x, y, 0.0};
    const int ok = OCTTransform(ct, 1, &p[0], &p[1], &p[2]);
    // Destroyed before the result is examined, so failure and success both release it.
    OCTDestroyCoordinateTransformation(ct);
    // A success flag alone is not enough: infinite or NaN coordinates are also treated as a point
    // that cannot be placed, which keeps them out of the distances.
    if (ok == 0 || !std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) return std::nullopt;
    return p;
}

// True for exactly those EPSG records where spatial_ref_from_definition uses the text although a
// code is present too. A negative id is excluded because the code is used there.
bool has_code_and_text(const SrsDescription& d) {
    std::string auth = d.code_type;
    std::transform(auth.begin(), auth.end(), auth.begin(), [](unsigned char c) { return std::toupper(c); });
    return auth == "EPSG" && !d.code_value.empty() && d.proj4_param && !d.proj4_param->empty() &&
           !(d.id && *d.id < 0);
}

} // namespace

// Reads the same numbers x and y in both systems and returns how many metres apart the two places
// are, as a straight line through space and not along the ground.
std::optional<double> placement_distance(const SrsDescription& first, const SrsDescription& second, double x,
                                         double y) {
    if (!std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
    const QuietErrors quiet;
    auto ra = spatial_ref_from_definition(first);
    auto rb = spatial_ref_from_definition(second);
    if (!ra || !rb) return std::nullopt;
    return placement_distance(*ra, *rb, x, y);
}

std::optional<double> placement_distance(const SpatialRef& first, const SpatialRef& second, double x, double y) {
    if (!std::isfinite(x) || !std::isfinite(y) || first.get() == nullptr || second.get() == nullptr) {
        return std::nullopt;
    }
    const QuietErrors quiet;
    const auto a = geocentric(first, x, y);
    const auto b = geocentric(second, x, y);
    if (!a || !b) return std::nullopt;
    return std::hypot((*a)[0] - (*b)[0], (*a)[1] - (*b)[1], (*a)[2] - (*b)[2]);
}

// Unlike placement_distance, each point has its own coordinates in its own system, so the result
// is near zero when both name the same place.
std::optional<double> points_distance(const SrsDescription& first, double ax, double ay, const SrsDescription& second,
                                      double bx, double by) {
    if (!std::isfinite(ax) || !std::isfinite(ay) || !std::isfinite(bx) || !std::isfinite(by)) return std::nullopt;
    const QuietErrors quiet;
    auto ra = spatial_ref_from_definition(first);
    auto rb = spatial_ref_from_definition(second);
    if (!ra || !rb || ra->get() == nullptr || rb->get() == nullptr) return std::nullopt;
    const auto a = geocentric(*ra, ax, ay);
    const auto b = geocentric(*rb, bx, by);
    if (!a || !b) return std::nullopt;
    return std::hypot((*a)[0] - (*b)[0], (*a)[1] - (*b)[1], (*a)[2] - (*b)[2]);
}

std::optional<double> distance_from_own_degrees(const SrsDescription& d, double x, double y, double longitude,
                                                double latitude) {
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(longitude) || !std::isfinite(latitude)) {
        return std::nullopt;
    }
    const QuietErrors quiet;
    auto ref = spatial_ref_from_definition(d);
    if (!ref || ref->get() == nullptr) return std::nullopt;
    // The geographic system underlying d, with the same datum, so the distance reflects the
    // projection and not a datum difference. For a d that is already geographic, both points are
    // read in equivalent systems.
    const SpatialRef degrees(OSRCloneGeogCS(static_cast<OGRSpatialReferenceH>(ref->get())));
    if (degrees.get() == nullptr) return std::nullopt;
    OSRSetAxisMappingStrategy(static_cast<OGRSpatialReferenceH>(degrees.get()), OAMS_TRADITIONAL_GIS_ORDER);
    const auto a = geocentric(*ref, x, y);
    const auto b = geocentric(degrees, longitude, latitude);
    if (!a || !b) return std::nullopt;
    return std::hypot((*a)[0] - (*b)[0], (*a)[1] - (*b)[1], (*a)[2] - (*b)[2]);
}

std::optional<double> record_disagreement(const SrsDescription& d, double x, double y) {
    if (!has_code_and_text(d)) return std::nullopt;
    // Splits the record in two. The first half has no PROJ text and so is built from its code; the
    // second has neither code nor id and so is built from the text.
    return placement_distance(SrsDescription{d.name, d.code_type, d.code_value, std::nullopt, std::nullopt},
                              SrsDescription{{}, {}, {}, d.proj4_param, std::nullopt}, x, y);
}

namespace {

// Codes are compared as text and authorities without regard to case: "epsg" 4326 equals "EPSG"
// 4326, but "04326" does not equal "4326". Empty fields never match, so two records with only PROJ
// text are left to the comparison in same_system.
bool same_code(const SrsDescription& a, const SrsDescription& b) {
    if (a.code_type.empty() || a.code_value.empty() || a.code_value != b.code_value) return false;
    return std::equal(a.code_type.begin(), a.code_type.end(), b.code_type.begin(), b.code_type.end(),
                      [](unsigned char x, unsigned char y) { return std::toupper(x) == std::toupper(y); });
}

} // namespace

// Equal codes answer at once without building either system, so the result is true even for a code
// GDAL does not hold. Otherwise both must build, and a failure on either side counts as different.
bool same_system(const SrsDescription& a, const SrsDescription& b) {
    if (same_code(a, b)) return true;
    const QuietErrors quiet;
    auto ra = spatial_ref_from_definition(a);
    auto rb = spatial_ref_from_definition(b);
    if (!ra || !rb) return false;
    return OSRIsSame(static_cast<OGRSpatialReferenceH>(ra->get()), static_cast<OGRSpatialReferenceH>(rb->get())) != 0;
}

std::optional<Point> extent_centre(const BufferedGeometry& geometry) {
    auto box = geometry.extent_box();
    if (!box || !*box) return std::nullopt;
    const auto& b = **box;
    // Half the sum of three components is added to the origin: an o.x of 10 with components 4, 0
    // and 2 gives 13. The third coordinate is fixed at 0, matching the height that geocentric
    // uses.
    return Point{b.o.x + 0.5 * (b.u.u + b.v.u + b.w.u), b.o.y + 0.5 * (b.u.v + b.v.v + b.w.v), 0.0};
}

// Also false when the system cannot be built, so false does not prove that it is geographic.
bool is_projected(const SrsDescription& d) {
    const QuietErrors quiet;
    auto r = spatial_ref_from_definition(d);
    return r && OSRIsProjected(static_cast<OGRSpatialReferenceH>(r->get())) != 0;
}

void warn_when_record_disagrees(const SrsDescription& d, double x, double y) {
    constexpr double kTolerance = 1.0;
    const auto distance = record_disagreement(d, x, y);
    // No distance means there is nothing to compare or a point could not be placed, and both stay
    // silent, as does a distance of exactly 1 m. Past this line the record is known to have an
    // EPSG code and a PROJ text, which is what allows proj4_param to be dereferenced in the
    // message.
    if (!distance || *distance <= kTolerance) return;
    const std::string record =
        d.id ? fmt::format("SRS {} \"{}\"", *d.id, d.name) : fmt::format("SRS \"{}\"", d.name);
    TEV_WARN("tev_geometry::transformator::srs",
             fmt::format("{} places ({}, {}) {:.2f} m from where its code EPSG:{} puts it with its PROJ text \"{}\", "
                         "which is used (the record does not prefer its authority definition)",
                         record, x, y, *distance, d.code_value, *d.proj4_param),
             log::field("desktop", true));
}

} // namespace tev_geometry::transformator::srs
