/*
 * Plain value structs hold the data of a request, and the traits specialisations in the second
 * half tie them to their text form. For a struct, the traits list pairs of a camelCase key and a
 * pointer to member; for an enumeration, they list the names. The entry structs nest as lists
 * inside the two payloads, so describing a payload relies on the traits of its entries and
 * enumerations too. The structs hold no rules of their own beyond member types and defaults, and
 * everything in the traits is a compile-time constant. A new member or enumerator therefore has to
 * be added in both halves.
 */
#pragma once

// Payloads of add_feature_class and edit_feature_class, the property,
// attribute, rename, deletion and alias entries they carry, and the
// enumerations of the command records.
//
// Object properties of a class are its attributes (one value per feature);
// simplex properties are its properties (values per vertex or per cell).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "dak/records/reader.hpp"

namespace dak {

// Geometry kind of a feature class as the front end names it; not the
// server's feature type numbering.
enum class FeatureType {
    // Enumerators count up from 0 and their order is matched by the name table in EnumTraits, so
    // Segy2D is 7 here and names[7] there. Insert, remove or reorder in both places together.
    Multipoint,
    Multilinestring,
    Tin,
    Multipolygon,
    RegularGrid,
    StructuredGrid,
    Profile,
    Segy2D,
    Segy3D,
    ElevationGrid,
};

enum class ZAxisDomain { Height, Time };

enum class FeatureClassTag { Default, TexturedGeometry, SHPCollection };

// Value type of a new property; not the geometry model's property type.
enum class PropertyType { Bool, Long, Float, Double, Text, VecFloat, Timestamp };

// The numbering differs from PropertyType, which also has Float and VecFloat: Double is 2 here but
// 3 there, and Text is 3 here but 4 there. Convert between the two by enumerator, not by casting
// the number.
enum class AttributeType { Bool, Long, Double, Text, Timestamp };

enum class FeaturePropertyAlignment { Vertex, Cell };

struct SubFeatureDefinition {
    std::string name;
    // The empty braces give the first enumerator, Multipoint, so a record built in code without
    // setting this field looks like a deliberate choice of Multipoint.
    FeatureType feature_type{};
    bool is_required = false;
    bool allow_image = false;

    friend bool operator==(const SubFeatureDefinition&, const SubFeatureDefinition&) = default;
};

struct NewFeatureProperty {
    std::string name;
    PropertyType type{};
    std::optional<std::string> alias;
    // No value is distinct from level 0, so test for presence before reading the number.
    std::optional<std::int32_t> access_level_id;
    // Unlike a NewFeatureAttribute, a property says where its values sit; the key is required, and
    // Vertex is merely what a record built in code starts with.
    FeaturePropertyAlignment alignment{};
    std::optional<std::string> sub_feature_kind;

    friend bool operator==(const NewFeatureProperty&, const NewFeatureProperty&) = default;
};

struct NewFeatureAttribute {
    std::string name;
    AttributeType type{};
    std::optional<std::string> alias;
    std::optional<std::int32_t> access_level_id;
    std::optional<std::string> sub_feature_kind;
    std::optional<std::int32_t> ordering;

    friend bool operator==(const NewFeatureAttribute&, const NewFeatureAttribute&) = default;
};

// One shape serves both object and simplex properties; which kind is meant follows only from the
// list of EditFeatureClassPayload that holds the entry.
struct RenamePropOrAtt {
    std::int64_t id = 0;
    std::string name;
    std::string new_name;

    friend bool operator==(const RenamePropOrAtt&, const RenamePropOrAtt&) = default;
};

// Used for object properties, which are deleted by id and name together; simplex properties are
// deleted by a bare id.
struct DeleteAtt {
    std::int64_t id = 0;
    std::string name;

    friend bool operator==(const DeleteAtt&, const DeleteAtt&) = default;
};

struct AddUpdAlias {
    std::string alias;
    // Required here, while the access level of a new property or attribute may be left out.
    std::int32_t access_level_id = 0;
    std::int64_t id = 0;

    friend bool operator==(const AddUpdAlias&, const AddUpdAlias&) = default;
};

struct AddFeatureClassPayload {
    std::string name;
    std::string owner;
    std::int32_t srs_id = 0;
    FeatureType feature_type{};
    ZAxisDomain z_axis_domain{};
    // A vector keeps order and duplicates, so two payloads with the same tags in a different order
    // compare unequal.
    std::vector<FeatureClassTag> tags;
    std::vector<NewFeatureAttribute> object_properties;
    std::vector<NewFeatureProperty> simplex_properties;
    std::vector<SubFeatureDefinition> sub_feature_kinds;

    friend bool operator==(const AddFeatureClassPayload&, const AddFeatureClassPayload&) = default;
};

// Every field but `id` is a change that may be left out; a list that is not
// given changes nothing, like an empty one.
struct EditFeatureClassPayload {
    std::int64_t id = 0;
    std::optional<std::string> new_name;
    std::optional<std::vector<NewFeatureAttribute>> new_object_properties;
    std::optional<std::vector<NewFeatureProperty>> new_simplex_properties;
    std::optional<std::vector<RenamePropOrAtt>> ren_object_properties;
    std::optional<std::vector<RenamePropOrAtt>> ren_simplex_properties;
    std::optional<std::vector<DeleteAtt>> del_object_properties;
    // Bare ids, unlike del_object_properties just above, whose entries also carry the name.
    std::optional<std::vector<std::int64_t>> del_simplex_properties;
    std::optional<std::vector<AddUpdAlias>> add_upd_object_property_aliases;
    std::optional<std::vector<AddUpdAlias>> add_upd_simplex_property_aliases;
    std::optional<std::vector<std::int64_t>> del_object_property_aliases;
    std::optional<std::vector<std::int64_t>> del_simplex_property_aliases;

    // Compares the optionals as they are: a list not given and an empty list are unequal, although
    // both change nothing.
    friend bool operator==(const EditFeatureClassPayload&, const EditFeatureClassPayload&) = default;
};

} // namespace dak

namespace dak::records {

// These specialisations must be visible before anything instantiates the traits for their type,
// which is why they stand in the same header as the types.
template <>
struct EnumTraits<FeatureType> {
    // Position is the only link between a name and its enumerator. The array size is written out:
    // an extra name fails to compile, but a missing one leaves an empty string at the end without
    // an error.
    static constexpr std::array<std::string_view, 10> names{
        "Multipoint", "Multilinestring", "Tin",    "Multipolygon", "RegularGrid",
        "StructuredGrid", "Profile",     "Segy2D", "Segy3D",       "ElevationGrid"};
};
template <>
struct EnumTraits<ZAxisDomain> {
    static constexpr std::array<std::string_view, 2> names{"Height", "Time"};
};
template <>
struct EnumTraits<FeatureClassTag> {
    static constexpr std::array<std::string_view, 3> names{"Default", "TexturedGeometry", "SHPCollection"};
};
template <>
struct EnumTraits<PropertyType> {
    static constexpr std::array<std::string_view, 7> names{"Bool", "Long",     "Float",    "Double",
                                                           "Text", "VecFloat", "Timestamp"};
};
template <>
struct EnumTraits<AttributeType> {
    static constexpr std::array<std::string_view, 5> names{"Bool", "Long", "Double", "Text", "Timestamp"};
};
template <>
struct EnumTraits<FeaturePropertyAlignment> {
    static constexpr std::array<std::string_view, 2> names{"Vertex", "Cell"};
};

template <>
struct RecordTraits<SubFeatureDefinition> {
    static constexpr std::string_view name = "SubFeatureDefinition";
    static constexpr auto fields = std::tuple{
        required("name", &SubFeatureDefinition::name),
        required("featureType", &SubFeatureDefinition::feature_type),
        required("isRequired", &SubFeatureDefinition::is_required),
        required("allowImage", &SubFeatureDefinition::allow_image),
    };
};

template <>
struct RecordTraits<NewFeatureProperty> {
    static constexpr std::string_view name = "NewFeatureProperty";
    static constexpr auto fields = std::tuple{
        required("name", &NewFeatureProperty::name),
        required("type", &NewFeatureProperty::type),
        optional("alias", &NewFeatureProperty::alias),
        optional("accessLevelId", &NewFeatureProperty::access_level_id),
        required("alignment", &NewFeatureProperty::alignment),
        optional("subFeatureKind", &NewFeatureProperty::sub_feature_kind),
    };
};

template <>
struct RecordTraits<NewFeatureAttribute> {
    static constexpr std::string_view name = "NewFeatureAttribute";
    // Order matters as well as the keys, because a record also has an array form. An array for
    // this record has six entries, or five when ordering is left off; ordering stays last so that
    // leaving it off does not shift another field.
    static constexpr auto fields = std::tuple{
        required("name", &NewFeatureAttribute::name),
        required("type", &NewFeatureAttribute::type),
        optional("alias", &NewFeatureAttribute::alias),
        optional("accessLevelId", &NewFeatureAttribute::access_level_id),
        optional("subFeatureKind", &NewFeatureAttribute::sub_feature_kind),
        // The only field the array form may leave off.
        defaulted("ordering", &NewFeatureAttribute::ordering),
    };
};

template <>
struct RecordTraits<RenamePropOrAtt> {
    static constexpr std::string_view name = "RenamePropOrAtt";
    static constexpr auto fields = std::tuple{
        required("id", &RenamePropOrAtt::id),
        required("name", &RenamePropOrAtt::name),
        required("newName", &RenamePropOrAtt::new_name),
    };
};

template <>
struct RecordTraits<DeleteAtt> {
    static constexpr std::string_view name = "DeleteAtt";
    static constexpr auto fields = std::tuple{
        required("id", &DeleteAtt::id),
        required("name", &DeleteAtt::name),
    };
};

template <>
struct RecordTraits<AddUpdAlias> {
    static constexpr std::string_view name = "AddUpdAlias";
    static constexpr auto fields = std::tuple{
        required("alias", &AddUpdAlias::alias),
        required("accessLevelId", &AddUpdAlias::access_level_id),
        required("id", &AddUpdAlias::id),
    };
};

template <>
struct RecordTraits<AddFeatureClassPayload> {
    static constexpr std::string_view name = "AddFeatureClassPayload";
    // Every key is required, the four lists included, so a class without properties or tags still
    // gives them as empty lists.
    static constexpr auto fields = std::tuple{
        required("name", &AddFeatureClassPayload::name),
        required("owner", &AddFeatureClassPayload::owner),
        required("srsId", &AddFeatureClassPayload::srs_id),
        required("featureType", &AddFeatureClassPayload::feature_type),
        required("zAxisDomain", &AddFeatureClassPayload::z_axis_domain),
        required("tags", &AddFeatureClassPayload::tags),
        required("objectProperties", &AddFeatureClassPayload::object_properties),
        required("simplexProperties", &AddFeatureClassPayload::simplex_properties),
        required("subFeatureKinds", &AddFeatureClassPayload::sub_feature_kinds),
    };
};

template <>
struct RecordTraits<EditFeatureClassPayload> {
    using P = EditFeatureClassPayload;
    static constexpr std::string_view name = "EditFeatureClassPayload";
    // Only the id is required, so a payload with nothing else is well formed and carries no
    // change. A member added to the struct but not listed here still compiles, yet has no key.
    static constexpr auto fields = std::tuple{
        required("id", &P::id),
        optional("newName", &P::new_name),
        optional("newObjectProperties", &P::new_object_properties),
        optional("newSimplexProperties", &P::new_simplex_properties),
        optional("renObjectProperties", &P::ren_object_properties),
        optional("renSimplexProperties", &P::ren_simplex_properties),
        optional("delObjectProperties", &P::del_object_properties),
        optional("delSimplexProperties", &P::del_simplex_properties),
        optional("addUpdObjectPropertyAliases", &P::add_upd_object_property_aliases),
        optional("addUpdSimplexPropertyAliases", &P::add_upd_simplex_property_aliases),
        optional("delObjectPropertyAliases", &P::del_object_property_aliases),
        optional("delSimplexPropertyAliases", &P::del_simplex_property_aliases),
    };
};

} // namespace dak::records
