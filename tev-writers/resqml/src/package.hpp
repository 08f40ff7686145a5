#pragma once

// The package side of a write: the archive built in memory, the common XML
// elements (citation, references, dataset references), the local CRS, the
// HDF proxy, relationships, content types and property objects.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tev_geometry/grids.hpp"
#include "tev_helper/error.hpp"
#include "tev_helper/uuid.hpp"
#include "tev_writers/enum_texts.hpp"
#include "tev_writers/resqml/xml_writer.hpp"

namespace tev_writers::resqml::package {

using tev_helper::Result;
using tev_helper::Uuid;

inline constexpr std::string_view kResqmlNs = "http://www.energistics.org/energyml/data/resqmlv2";
inline constexpr std::string_view kEmlNs = "http://www.energistics.org/energyml/data/commonv2";
inline constexpr std::string_view kXsiNs = "http://www.w3.org/2001/XMLSchema-instance";
inline constexpr std::string_view kXsdNs = "http://www.w3.org/2001/XMLSchema";

Result<Uuid> new_uuid();
std::int64_t now_seconds();

struct WrittenObject {
    ResqmlObjectKind kind;
    Uuid uuid;
};

// The parts of one package, kept in memory until the archive is made once.
class Package {
public:
    void add(std::string name, std::string text);
    // A zip archive of the parts in their order (deflate).
    [[nodiscard]] Result<std::string> archive() const;
    [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& parts() const { return parts_; }

    std::vector<WrittenObject> written;
    bool package_rels_written = false;

private:
    std::vector<std::pair<std::string, std::string>> parts_;
};

struct Citation {
    std::string originator;
    std::string creation;
    std::string format;
};
Citation citation_info(const std::optional<std::string>& originator);

// What the output's spatial reference gives the local CRS objects: the
// EPSG code of a projected CRS with its name, the unit texts, and the title
// of the references.
struct CrsInfo {
    std::string name = "Unnamed local CRS";
    std::optional<std::string> epsg_code;
    std::string unit = "m";
    std::string reference_title = "Unnamed local CRS";
};
CrsInfo resolve_crs(const std::optional<std::string>& srs_code);

std::string part_name(ResqmlObjectKind kind, const Uuid& uuid);
std::string content_type(ResqmlObjectKind kind);
std::string dataset_path(const Uuid& owner, std::string_view dataset);

// Whether the cell axes u, v, w (I, J, K) are right-handed: (u × v) · w > 0,
// as GridIsRighthanded states it.
inline bool right_handed(const tev_geometry::Vec3& u, const tev_geometry::Vec3& v, const tev_geometry::Vec3& w) {
    const double cx = u.v * v.w - u.w * v.v;
    const double cy = u.w * v.u - u.u * v.w;
    const double cz = u.u * v.v - u.v * v.u;
    return cx * w.u + cy * w.v + cz * w.w > 0;
}

// The root of an object part, with the citation as its first child.
void open_object(XmlWriter& xml, ResqmlObjectKind kind, std::string_view element, const Uuid& uuid,
                 std::string_view title, const Citation& citation);
void write_citation(XmlWriter& xml, std::string_view title, const Citation& citation);
void write_reference(XmlWriter& xml, std::string_view role, bool declare_eml, ResqmlObjectKind kind,
                     std::string_view title, const Uuid& uuid);
void write_hdf_proxy_reference(XmlWriter& xml, const Uuid& proxy);
void write_dataset(XmlWriter& xml, std::string_view role, const std::string& path, const Uuid& proxy);
void text_xsd(XmlWriter& xml, std::string_view name, std::string_view type, std::string_view content);

enum class Relation : std::uint8_t { Destination, Source, MlToProxy, ProxyToMl };
struct Target {
    std::string part;
    Uuid uuid;
    Relation relation;
};
// "_rels/<part>.rels", the HDF5 file first when given.
void write_relationships(Package& package, const std::string& part, const std::optional<std::string>& hdf5_file,
                         const std::vector<Target>& targets);
// "_rels/.rels", once per package.
void write_package_relationships(Package& package);
void write_content_types(Package& package);

// The local CRS and the HDF proxy of one representation.
struct Frame {
    Citation citation;
    bool time = false;
    ResqmlObjectKind crs_kind = ResqmlObjectKind::LocalDepth3dCrs;
    Uuid crs;
    Uuid proxy;
    const CrsInfo* crs_info = nullptr;
};
Result<Frame> begin_frame(Package& package, const CrsInfo& crs, const std::optional<std::string>& originator, bool time);
void write_local_crs_reference(XmlWriter& xml, const Frame& frame);

enum class PropertyClass : std::uint8_t { Continuous, Discrete, Categorical };

// One property's array in the HDF5 file and what its object says of it.
struct PropertyRecord {
    std::string name;
    Uuid uuid;
    PropertyClass property_class = PropertyClass::Continuous;
    IndexableElementKind element = IndexableElementKind::Nodes;
    // A discrete property with missing values declares its null value.
    bool has_missing = false;
    // Categories by key; key 0 is the missing entry.
    std::vector<std::string> table;
};

// The relationships, properties and own relationships of a representation
// whose part `document` is: the common end of every object writer.
struct Representation {
    ResqmlObjectKind kind;
    Uuid uuid;
    std::string document;
    std::string title;
    // The title the property objects give their supporting representation.
    std::string property_title;
    // Relationships parts of objects written beside the representation
    // (a horizon's feature and interpretation), after the CRS's.
    std::vector<std::pair<std::string, std::vector<Target>>> side_relationships;
    std::vector<PropertyRecord> properties;
    // Further parts the representation names (split faces), after its
    // properties.
    std::vector<Target> extra_targets;
    // Writes the parts of `extra_targets`, before the representation's own
    // relationships.
    std::function<Result<void>(Package&)> extra_parts;
};
Result<void> finish_representation(Package& package, const Frame& frame, Representation rep,
                                   const std::string& hdf5_file);

} // namespace tev_writers::resqml::package
