#pragma once

// Spatial references: the storage's SRS description, its conversion to and
// from GDAL spatial references, and the locked wrapper through which one is
// shared. GDAL stays behind this header: handles are opaque here.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tev_helper/error.hpp"

namespace tev_geometry::transformator::srs {

struct SrsDescription {
    std::string name;
    std::string code_type;   // authority, compared without regard to case
    std::string code_value;
    std::optional<std::string> proj4_param;
    std::optional<std::int32_t> id;
    friend bool operator==(const SrsDescription&, const SrsDescription&) = default;
};

// One owned GDAL spatial reference (released with OSRRelease).
class SpatialRef {
public:
    SpatialRef() = default;
    explicit SpatialRef(void* handle) : handle_(handle) {}
    SpatialRef(SpatialRef&& o) noexcept : handle_(std::exchange(o.handle_, nullptr)) {}
    SpatialRef& operator=(SpatialRef&& o) noexcept;
    SpatialRef(const SpatialRef&) = delete;
    SpatialRef& operator=(const SpatialRef&) = delete;
    ~SpatialRef();

    [[nodiscard]] void* get() const { return handle_; }
    void* release() { return std::exchange(handle_, nullptr); }
    // "EPSG:25832" when it has authority and code, else its PROJ.4 text.
    [[nodiscard]] std::string describe() const;

private:
    void* handle_ = nullptr;
};

// Authority codes via OSRImportFromEPSG / OSRSetFromUserInput, or the
// PROJ.4 text when present (unless `id` is negative); traditional GIS
// axis order always.
tev_helper::Result<SpatialRef> spatial_ref_from_definition(const SrsDescription& d);
tev_helper::Result<SrsDescription> definition_from_spatial_ref(const SpatialRef& s);
// Never fails: an unreadable text becomes a description holding the text.
SrsDescription definition_from_proj4(std::string_view text);
tev_helper::Result<SrsDescription> definition_from_wkt(std::string_view text);
tev_helper::Result<SrsDescription> definition_from_epsg(std::uint32_t code);
tev_helper::Result<SrsDescription> definition_from_esri(std::string_view text);
// What GDAL makes of a WKT definition: its PROJ.4 text and the EPSG code
// of its root authority (identified where the text names none; a code that
// is not a signed 32-bit decimal is left out). Nothing when GDAL does not
// read the text or the text holds a NUL.
struct WktIdentity {
    std::optional<std::string> proj4;
    std::optional<std::int32_t> epsg;
};
std::optional<WktIdentity> identify_wkt(std::string_view text);
// Any text OSRSetFromUserInput reads ("EPSG:4326", WKT, PROJ strings).
tev_helper::Result<SrsDescription> srs_definition_from_user_input(std::string_view text);

// Where a record holds both an EPSG code and a PROJ text: how far apart,
// in metres, the two definitions place the point (x, y) of the record's
// system (each taken to geocentric EPSG:4978 at height 0). None where the
// record lacks either or one of them does not place the point.
std::optional<double> record_disagreement(const SrsDescription& d, double x, double y);

// The warning that a record whose PROJ text a writer uses places the
// point (x, y) of its data more than 1 m from where its EPSG code puts it:
// the record, both definitions and the distance. Nothing where they agree.
void warn_when_record_disagrees(const SrsDescription& d, double x, double y);

// What a system's x and y count in: degrees of a geographic system, or a
// length of so many metres. None where GDAL does not read the definition.
struct AxisUnits {
    bool geographic = false;
    double metres = 1.0;
};
std::optional<AxisUnits> axis_units(const SrsDescription& d);

// The names a CF grid mapping gives its system by (any of them empty):
// PROJ's database knows the datums and systems by these names.
struct SystemNames {
    std::string geographic_crs;
    std::string datum;
    std::string projected_crs;
};
// The system of a PROJ text (a CF grid mapping's projection and ellipsoid)
// on the geographic system `names` give (its own name, else its datum's):
// the code of the projected system named where it places points as the
// text on that datum does (the geographic system's code for a geographic
// text), else the PROJ text on that datum with its shift to WGS 84 where
// PROJ holds one. None where PROJ knows neither name, or the named system's
// ellipsoid is not the text's (more than 1 m apart in either axis).
std::optional<WktIdentity> identify_by_names(std::string_view proj_text, const SystemNames& names);
// The same, and why the names are not used where they are not (PROJ does
// not know them, or the named datum's ellipsoid is not the text's): `why`
// is left empty where no name was given. A datum is found by its name, an
// alias, its ESRI form or its name spelled with underscores; a projected
// system on it by the code of the system PROJ matches it to.
std::optional<WktIdentity> identify_by_names(std::string_view proj_text, const SystemNames& names, std::string* why);

// The names the client library uses for the same conversions.
inline tev_helper::Result<SrsDescription> srs_definition_from_spatial_ref(const SpatialRef& s) {
    return definition_from_spatial_ref(s);
}
inline SrsDescription spatial_ref_from_proj4(std::string_view text) { return definition_from_proj4(text); }
inline tev_helper::Result<SrsDescription> srs_definition_from_esri(std::string_view text) {
    return definition_from_esri(text);
}
inline tev_helper::Result<SrsDescription> srs_definition_from_epsg(std::uint32_t code) {
    return definition_from_epsg(code);
}

// A spatial reference used only under its lock. Copies are deep (cloned
// under the source's lock), so every wrapper is the only holder of its
// handle.
class GdalSpatialRefWrapper {
public:
    explicit GdalSpatialRefWrapper(SpatialRef ref);
    GdalSpatialRefWrapper(const GdalSpatialRefWrapper& other);
    GdalSpatialRefWrapper& operator=(const GdalSpatialRefWrapper& other);
    GdalSpatialRefWrapper(GdalSpatialRefWrapper&&) noexcept = default;
    GdalSpatialRefWrapper& operator=(GdalSpatialRefWrapper&&) noexcept = default;
    ~GdalSpatialRefWrapper() = default;

    // Runs `f(const SpatialRef&)` under the lock.
    template <typename F>
    decltype(auto) with_locked(F&& f) const {
        std::lock_guard lock(inner_->mutex);
        return f(inner_->ref);
    }
    [[nodiscard]] std::mutex& mutex() const { return inner_->mutex; }
    // The handle; only while holding `mutex()`.
    [[nodiscard]] const SpatialRef& locked_ref() const { return inner_->ref; }
    [[nodiscard]] std::string debug() const;

private:
    struct Inner {
        std::mutex mutex;
        SpatialRef ref;
    };
    std::unique_ptr<Inner> inner_;
};

} // namespace tev_geometry::transformator::srs
