#pragma once

// Typed access to the groups, attributes and data sets of a geoh5 file:
// the value type of a stored datatype, single values, string attributes,
// integer data, and what an object is and carries (its geometry kind, its
// attributes, its data members). Every library call goes through tev-hdf5
// (its lock, its hard-link walks); hdf5.h stays in the sources.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tev_geometry/attributes.hpp"
#include "tev_hdf5/hdf5.hpp"
#include "tev_helper/error.hpp"
#include "tev_parsers/header.hpp"
#include "tev_parsers/property_type.hpp"

namespace tev_parsers::geoh5::helper {

using tev_parsers::kind_name;

inline constexpr std::string_view kHelperTarget = "tev_parsers::geoh5::helper";

// The value types of stored attributes and data sets. U64 and Isize are
// never the result of a classification (Usize and I64 match first).
enum class H5ValueType : std::uint8_t {
    U8 = 0,
    U16 = 1,
    U32 = 2,
    U64 = 3,
    Usize = 4,
    I8 = 5,
    I16 = 6,
    I32 = 7,
    I64 = 8,
    Isize = 9,
    F32 = 10,
    F64 = 11,
    Bool = 12,
    StringUnicode = 13,
    StringAscii = 14,
    H5Color = 15,
    Unsupported = 16,
};
using Geoh5ValueType = H5ValueType;

std::string_view name(H5ValueType t);
constexpr bool is_integer(H5ValueType t) { return static_cast<std::uint8_t>(t) <= 9; }

// One geoh5 data member that can become a property.
struct Geoh5DataDescriptor {
    std::string id;
    std::string name;
    bool cell_aligned = false;
    ParserPropertyType data_type = ParserPropertyType::Int64;
    friend bool operator==(const Geoh5DataDescriptor&, const Geoh5DataDescriptor&) = default;
};

// An open group with the path it was opened at.
struct Group {
    tev_hdf5::Handle handle;
    std::string path;
};

// The group at `path`, reached over hard links only.
tev_helper::Result<Group> open_group(const tev_hdf5::File& file, std::string path);
// The member groups of `group`, in the library's native name order;
// members that are not groups are passed over, a member reached over a
// soft or external link is refused.
tev_helper::Result<std::vector<Group>> member_groups(const tev_hdf5::File& file, const Group& group);
// The member groups of the group at `path`.
tev_helper::Result<std::vector<Group>> member_groups(const tev_hdf5::File& file, std::string path);
// The member groups of a workspace's objects group for a listing: a member
// reached over a soft link is passed over with a WARN naming it, so that one
// alias does not hide the workspace (reading through it stays refused).
tev_helper::Result<std::vector<Group>> listed_member_groups(const tev_hdf5::File& file, std::string path);

// The value type of a datatype (borrowed); "Unrecognised attribute type: "
// (INFO) when none matches.
H5ValueType dataset_value_type(std::int64_t datatype);

// Runs `read` (an H5Aread or H5Dread of values that may be variable-length
// strings, whose lengths the library learns only as it reads them) inside a
// tev_helper::RefusingLibraryCall: a string past the read's budget is
// refused at its first buffer, before the library reads it whole. A failed
// read answers with that refusal (the budget's text, the library's error
// stack cleared), else with the library's error of `what`. `read` answers
// the library's status (negative: failed).
tev_helper::Result<void> read_within_budget(const std::function<int()>& read, std::string_view what);

// One value of an attribute or data set (borrowed): a scalar's value, else
// the first element ("Empty attribute container." when there is none).
// Unsupported: no value.
tev_helper::Result<std::optional<tev_geometry::ObjectAttributeValue>> read_single_value(std::int64_t container,
                                                                                        H5ValueType type);
// A named scalar attribute as an attribute entry; not scalar: no value and
// an INFO event.
tev_helper::Result<std::optional<tev_geometry::AttributeEntry>> read_attribute_value(std::int64_t location,
                                                                                     std::string_view name);
// A scalar variable-length string attribute (UTF-8, else ASCII).
tev_helper::Result<std::string> read_string_attribute(std::int64_t location, std::string_view name);
// The first of `names` that the object has, its value; none when it has
// none of them; a read error ends the search.
tev_helper::Result<std::optional<tev_geometry::ObjectAttributeValue>> first_present_attribute(
    std::int64_t location, std::span<const std::string_view> names);

// Integer elements [first, first + out.size()) of a one-dimensional data
// set as 64-bit signed integers (unsigned 64-bit bit for bit); any other
// type: "Expected an integer property, got: \"{}\"".
tev_helper::Result<void> read_integer_values(H5ValueType type, const tev_hdf5::Dataset& dataset, std::uint64_t first,
                                             std::span<std::int64_t> out);

// The object's kind from "Vertices" and "Cells": Undefined, PointSet,
// MultiLine or Tin. Never fails.
ReaderGeometryKind detect_geometry_type(const tev_hdf5::File& file, const Group& object);

// The object's own attributes (by name, increasing), then its data of
// association "Object" (first value each).
tev_helper::Result<tev_geometry::AttributeList> read_object_attributes(const tev_hdf5::File& file, const Group& object);
// The member groups of the object's "Data" group.
tev_helper::Result<std::vector<Group>> list_data_groups(const tev_hdf5::File& file, const Group& object);
// The descriptor of one data group, or none for data that cannot be a
// property (object data, no values, colour or unknown types).
tev_helper::Result<std::optional<Geoh5DataDescriptor>> read_object_property(const tev_hdf5::File& file, Group data);

} // namespace tev_parsers::geoh5::helper
