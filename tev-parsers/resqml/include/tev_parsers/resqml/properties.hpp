#pragma once

// Which property objects of a package a representation carries, and how
// each is announced: its alignment (nodes to vertices, cells and triangles
// to cells) and its value type.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "tev_helper/error.hpp"
#include "tev_parsers/property_type.hpp"
#include "tev_parsers/resqml/epc.hpp"

namespace tev_parsers::resqml {

enum class PropertyRefKind : std::uint8_t { Categorical = 0, Continuous = 1, Discrete = 2 };

struct PropertyRef {
    PropertyRefKind kind = PropertyRefKind::Continuous;
    Uuid uuid;
    const StoredObject* property = nullptr;
};

// Vertex (0) for nodes, cell (1) for cells and triangles, none otherwise.
std::optional<std::uint8_t> alignment_of(const IndexableElement& element);

// The related objects of a relationship list, in order (none where a
// relationship names no object).
std::vector<std::optional<Uuid>> relationship_targets(std::span<const Relationship> relationships);

// The property objects among `refs`, in their order, that have an alignment.
std::vector<PropertyRef> collect_property_alignments(std::span<const std::optional<Uuid>> refs,
                                                     const ObjectStore& store);

struct ResqmlPropertyHeader {
    std::string name;
    std::uint8_t alignment = 0;
    ParserPropertyType type = ParserPropertyType::Int64;
};

// Continuous: Float64; discrete: Int64; categorical: String when its
// Lookup names a string lookup table of the store, else Int64.
tev_helper::Result<ResqmlPropertyHeader> property_header(const PropertyRef& ref, const ObjectStore& store);

// Whether a representation of the kind has a column for properties on the
// element: point sets, polyline sets and 2-D grids hold node values only,
// triangulated sets node and triangle (or cell) values; other kinds, and
// an unknown representation, are not judged here.
bool element_has_column(std::optional<ResqmlKind> representation, IndexableKind element);

// The properties of each representation named by their
// SupportingRepresentation, in package order.
class PropertyIndex {
public:
    explicit PropertyIndex(const ObjectStore& store);
    [[nodiscard]] std::span<const Uuid> supported_by(const Uuid& representation) const;

private:
    std::unordered_map<Uuid, std::vector<Uuid>, tev_helper::UuidHash> by_representation_;
};

// The properties a representation is listed and read with: those its
// relationships name, in their order, then every other whose
// SupportingRepresentation is the representation, in package order, each
// once. Properties of more than one value per element, those on elements
// without an alignment, and those on elements the representation has no
// column for, are left out with a warning.
std::vector<PropertyRef> representation_properties(const Uuid& representation,
                                                   std::span<const Relationship> relationships,
                                                   const ObjectStore& store, const PropertyIndex& index);

} // namespace tev_parsers::resqml
