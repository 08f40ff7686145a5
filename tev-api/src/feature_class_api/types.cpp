/*
 * Converts feature class messages between their protobuf form and the client's own types. Incoming
 * messages are taken by value and their strings moved out, so a nested description travels down
 * through the helpers without being copied. Unknown enum numbers mostly become an Unknown value
 * with a warning, while an absent required submessage fails the whole conversion. In the other
 * direction Unknown is refused, so a value that was not understood on reading cannot be sent back
 * as something else.
 */
#include "tev3_api/feature_class_api/types.hpp"

#include "tev3_api/parser_api/types.hpp"
#include "tev_helper/log.hpp"

namespace tev3_api::feature_class_api::types {

namespace {

constexpr std::string_view kTarget = "tev3_api::feature_class_api::types";

// A value the client cannot put on the wire.
std::unexpected<tev_helper::Error> send_refusal(std::string_view value_name) {
    // Returned as a bare unexpected, so it converts to the Result of whichever to_proto_number
    // overload gives up.
    return tev_helper::failf("Sending a {} value is not supported", value_name);
}

// Moves every element out even when the container is passed as an lvalue, as the callers here do
// with a message's mutable fields. The source keeps its length but its elements are spent, so
// don't read them afterwards. Order is kept, and an empty list gives an empty vector.
template <typename Rep, typename F>
auto convert_all(Rep&& items, F&& convert) {
    using Out = std::remove_cvref_t<decltype(convert(std::move(*items.begin())))>;
    std::vector<Out> out;
    out.reserve(static_cast<std::size_t>(items.size()));
    for (auto& item : items) out.push_back(convert(std::move(item)));
    return out;
}

// Like convert_all for conversions that can fail: the first failure ends it.
template <typename Rep, typename F>
auto try_convert_all(Rep&& items, F&& convert)
    -> tev_helper::Result<std::vector<typename decltype(convert(std::move(*items.begin())))::value_type>> {
    using Out = typename decltype(convert(std::move(*items.begin())))::value_type;
    // On a failure this vector is dropped with everything converted so far; elements after the
    // failing one are not touched. The caller gets either the full list or the first error, not a
    // shortened list.
    std::vector<Out> out;
    out.reserve(static_cast<std::size_t>(items.size()));
    for (auto& item : items) {
        auto converted = convert(std::move(item));
        if (!converted) return std::unexpected(std::move(converted).error());
        out.push_back(std::move(*converted));
    }
    return out;
}

FeatureClassOwner owner_from_proto(::User user) {
    // The access level here is a plain value, so an owner cannot fail to convert, unlike the web
    // access levels of the aliases below, which come back as a Result.
    return FeatureClassOwner{std::move(*user.mutable_name()), user.id(), user_api::access_level_from_i32(user.right())};
}

SubFeature sub_feature_from_proto(::SubFeatureDefinition d) {
    return SubFeature{std::move(*d.mutable_name()), d.is_required(), d.is_position_line(), d.allow_image(),
                      from_i32<FeatureType>(d.feature_type())};
}

// Order and duplicates are kept, and an unknown number still takes a place in the list: 5, 0, 3
// gives SHPCollection, Unknown, TexturedGeometry.
tev_helper::Result<std::vector<FeatureClassTag>> tags_from_proto(const google::protobuf::RepeatedField<int>& tags) {
    std::vector<FeatureClassTag> out;
    out.reserve(static_cast<std::size_t>(tags.size()));
    for (int t : tags) {
        auto tag = feature_class_tag_from_i32(t);
        if (!tag) return std::unexpected(std::move(tag).error());
        out.push_back(*tag);
    }
    return out;
}

tev_helper::Result<AttributeAlias> attribute_alias_from_proto(::FeatureAttributeAlias a) {
    // An error for the access level fails the alias instead of falling back to a default. Through
    // try_convert_all it then fails the entire feature class answer that contains the alias.
    auto level = web_api::web_user::web_access_level_from_i32(a.web_access_level());
    if (!level) return std::unexpected(std::move(level).error());
    return AttributeAlias{std::move(*a.mutable_alias()), a.feature_attribute_id(), a.is_constraint(), *level};
}

tev_helper::Result<PropertyAlias> property_alias_from_proto(::FeaturePropertyAlias a) {
    auto level = web_api::web_user::web_access_level_from_i32(a.web_access_level());
    if (!level) return std::unexpected(std::move(level).error());
    return PropertyAlias{std::move(*a.mutable_alias()), a.feature_property_id(), *level};
}

FeaturePoint point_from_proto(const ::Point& p) { return FeaturePoint{p.x(), p.y(), p.z()}; }

} // namespace

// The number is cast straight to the enumerator, so the enumerators 0 to 10 must keep the
// protocol's numbers. 11 and -1 both end up as Unknown with a warning. A new feature type needs
// the upper bound raised here and an entry in the name table below, or it keeps arriving as
// Unknown.
template <>
FeatureType from_i32<FeatureType>(std::int32_t value) {
    if (value >= 0 && value <= 10) return static_cast<FeatureType>(value);
    TEV_WARN(kTarget, "Unknown enum variant for FeatureType", tev_helper::log::field("value", value));
    return FeatureType::Unknown;
}

template <>
AdditionalConstrainedInfo from_i32<AdditionalConstrainedInfo>(std::int32_t value) {
    // Same scheme as for FeatureType, with 0 to 5 as the known range; the cast relies on the
    // enumerators having the protocol's numbers.
    if (value >= 0 && value <= 5) return static_cast<AdditionalConstrainedInfo>(value);
    TEV_WARN(kTarget, "Unknown enum variant for AdditionalConstrainedInfo", tev_helper::log::field("value", value));
    return AdditionalConstrainedInfo::Unknown;
}

tev_helper::Result<FeatureClassTag> feature_class_tag_from_i32(std::int32_t value) {
    // The known tag numbers have gaps, so they are matched one by one instead of being range
    // checked and cast.
    switch (value) {
    case 3: return FeatureClassTag::TexturedGeometry;
    case 5: return FeatureClassTag::SHPCollection;
    // 0 is the protocol's deprecated default tag: a tag like any other this
    // client does not know. Failing the conversion here would fail every
    // listing of the server for the one class that carries it.
    default:
        TEV_WARN(kTarget, "Received unknown feature class tag", tev_helper::log::field("value", value));
        return FeatureClassTag::Unknown;
    }
}

namespace {

// The size N is deduced from the table, so the bound follows when entries are added. An enum value
// past the end gives "?", and so does a negative one, because the cast to size_t turns it into a
// huge index.
template <std::size_t N>
std::string_view name_of(const std::string_view (&names)[N], std::size_t index) {
    return index < N ? names[index] : std::string_view("?");
}

} // namespace

// The table is indexed by the enumerator's number, so its order must follow the enumeration. Wire
// number 4, cast by from_i32, reads entry 4 and prints as Voxet. An entry inserted in the middle
// would shift every name after it.
std::string_view name(FeatureType v) {
    static constexpr std::string_view names[] = {"PointSet", "Tin",     "MultiLine",     "Tetrahedral", "Voxet",  "SubdividedGeometry",
                                                 "SGrid",    "Profile", "ElevationGrid", "Segy2D",      "Segy3D", "Unknown"};
    return name_of(names, static_cast<std::size_t>(v));
}

std::string_view name(FeatureClassTag v) {
    static constexpr std::string_view names[] = {"TexturedGeometry", "SHPCollection", "Unknown"};
    return name_of(names, static_cast<std::size_t>(v));
}

std::string_view name(AdditionalConstrainedInfo v) {
    static constexpr std::string_view names[] = {"NoInfo", "ColorR", "ColorG", "ColorB", "ColorA", "ColorHex", "Unknown"};
    return name_of(names, static_cast<std::size_t>(v));
}

// A constraint must name its table, while an empty column list is accepted. Unknown column infos
// do not fail here, they are kept as Unknown.
tev_helper::Result<AttributeConstraint> constraint_from_proto(::ConstraintData message) {
    AttributeConstraint out;
    out.columns = convert_all(*message.mutable_fields(), [](::ConstraintAttributeDescription c) {
        return ConstraintColumn{std::move(*c.mutable_column_name()), c.id(), c.is_nullable(),
                                from_i32<AdditionalConstrainedInfo>(c.info()), from_i32<AttributeDataType>(c.datatype())};
    });
    if (!message.has_table()) return tev_helper::fail("table field is set");
    // In protobuf, mutable_table creates an empty table when none was sent, so presence has to be
    // tested before this call. The same order holds for the other required submessages in these
    // conversions.
    auto& t = *message.mutable_table();
    out.table = ConstraintTable{std::move(*t.mutable_schema_name()), std::move(*t.mutable_table_name()),
                                std::move(*t.mutable_key_column_name()), t.database_id(),
                                from_i32<AttributeDataType>(t.key_datatype())};
    return out;
}

// The constraint is optional, but one that is present and broken fails the attribute, and with it
// the class that lists it.
tev_helper::Result<AttributeDescription> attribute_description_from_proto(::FeatureAttributeDescription message) {
    AttributeDescription out;
    out.data_type = from_i32<AttributeDataType>(message.type());
    if (message.has_constrained_data()) {
        auto constraint = constraint_from_proto(std::move(*message.mutable_constrained_data()));
        if (!constraint) return std::unexpected(std::move(constraint).error());
        out.constraint = std::move(*constraint);
    }
    out.name = std::move(*message.mutable_name());
    out.id = message.id();
    // Presence is tested, not the value, so an ordering of 0 that was sent is told apart from no
    // ordering at all; in the second case the field keeps its default.
    if (message.has_ordering()) out.ordering = message.ordering();
    return out;
}

PropertyDescription property_description_from_proto(::FeaturePropertyDescription message) {
    return PropertyDescription{std::move(*message.mutable_name()), message.id(), message.dimension(),
                               from_i32<FeaturePropertyKind>(message.kind()), from_i32<PropertyDataType>(message.type())};
}

// All or nothing: owner and srs must be present, and one attribute that cannot be converted
// anywhere in the class, sub features included, fails the class. Each submessage is moved out
// once, so a field must not be read from the message again after its conversion.
tev_helper::Result<FeatureClass> feature_class_from_proto(::FeatureClassDescription message) {
    FeatureClass out;
    out.feature_type = from_i32<FeatureType>(message.type());
    if (!message.has_owner()) return tev_helper::fail("owner field is set");
    out.owner = owner_from_proto(std::move(*message.mutable_owner()));
    if (!message.has_srs()) return tev_helper::fail("srs field is set");
    out.srs = std::move(*message.mutable_srs());

    auto attributes = try_convert_all(*message.mutable_feature_attribute_descriptions(), attribute_description_from_proto);
    if (!attributes) return std::unexpected(std::move(attributes).error());
    out.attributes = std::move(*attributes);
    // Property descriptions cannot fail, since their unknown kinds and types are plain from_i32
    // results, so the simpler convert_all is enough. Attributes need try_convert_all because of
    // their constraint.
    out.properties = convert_all(*message.mutable_feature_property_descriptions(), property_description_from_proto);
    auto tags = tags_from_proto(message.tags());
    if (!tags) return std::unexpected(std::move(tags).error());
    out.tags = std::move(*tags);
    // Two levels of the same rule: the inner call converts the attributes of one sub feature kind,
    // and its first error leaves the lambda as the failure of that element, which ends the outer
    // call too.
    auto sub_attributes = try_convert_all(
        *message.mutable_sub_feature_attribute_descriptions(),
        [](::SubFeatureAttributeDescription d) -> tev_helper::Result<SubFeatureAttributes> {
            auto list = try_convert_all(*d.mutable_feature_attribute_descriptions(), attribute_description_from_proto);
            if (!list) return std::unexpected(std::move(list).error());
            return SubFeatureAttributes{std::move(*d.mutable_sub_feature_kind()), std::move(*list)};
        });
    if (!sub_attributes) return std::unexpected(std::move(sub_attributes).error());
    out.sub_feature_attributes = std::move(*sub_attributes);
    out.sub_features = convert_all(*message.mutable_subfeatures(), sub_feature_from_proto);
    out.sub_feature_properties =
        convert_all(*message.mutable_sub_feature_property_descriptions(), [](::SubFeaturePropertyDescription d) {
            return SubFeatureProperties{std::move(*d.mutable_sub_feature_kind()),
                                        convert_all(*d.mutable_feature_property_descriptions(),
                                                    property_description_from_proto)};
        });
    out.id = message.id();
    out.name = std::move(*message.mutable_name());
    out.coordinate_system = message.coordinatesystem();
    out.is_protected = message.is_protected();
    return out;
}

// The reduced description has the same required owner and srs as the full one, but fills no
// attributes, properties or aliases. Changes to the shared fields have to be made in both
// functions.
tev_helper::Result<SimpleFeatureClass> simple_feature_class_from_proto(::SimpleFeatureClassDescription message) {
    SimpleFeatureClass out;
    out.feature_type = from_i32<FeatureType>(message.type());
    if (!message.has_owner()) return tev_helper::fail("owner field is set");
    out.owner = owner_from_proto(std::move(*message.mutable_owner()));
    if (!message.has_srs()) return tev_helper::fail("srs field is set");
    out.srs = std::move(*message.mutable_srs());
    auto tags = tags_from_proto(message.tags());
    if (!tags) return std::unexpected(std::move(tags).error());
    out.tags = std::move(*tags);
    out.sub_features = convert_all(*message.mutable_subfeatures(), sub_feature_from_proto);
    out.id = message.id();
    out.name = std::move(*message.mutable_name());
    out.coordinate_system = message.coordinatesystem();
    out.is_protected = message.is_protected();
    return out;
}

tev_helper::Result<FeatureClassWithAliases> feature_class_data_from_proto(::FeatureClassData message) {
    // Without the class itself the aliases have nothing to refer to, so this is tested before
    // anything is converted.
    if (!message.has_feature_class_description()) return tev_helper::fail("feature_class_description field is set");
    auto feature_class = feature_class_from_proto(std::move(*message.mutable_feature_class_description()));
    if (!feature_class) return std::unexpected(std::move(feature_class).error());
    FeatureClassWithAliases out;
    out.feature_class = std::move(*feature_class);
    auto attribute_aliases = try_convert_all(*message.mutable_attribute_aliases(), attribute_alias_from_proto);
    if (!attribute_aliases) return std::unexpected(std::move(attribute_aliases).error());
    out.attribute_aliases = std::move(*attribute_aliases);
    auto property_aliases = try_convert_all(*message.mutable_property_aliases(), property_alias_from_proto);
    if (!property_aliases) return std::unexpected(std::move(property_aliases).error());
    out.property_aliases = std::move(*property_aliases);
    // Aliases of sub features are grouped by kind. One bad access level in a group fails the group
    // and so the whole answer, as with the class's own aliases.
    auto sub_aliases = try_convert_all(
        *message.mutable_subfeature_attribute_aliases(),
        [](::SubFeatureAttributeAliasList l) -> tev_helper::Result<SubFeatureAttributeAliases> {
            auto aliases = try_convert_all(*l.mutable_aliases(), attribute_alias_from_proto);
            if (!aliases) return std::unexpected(std::move(aliases).error());
            return SubFeatureAttributeAliases{std::move(*l.mutable_subfeature_kind()), std::move(*aliases)};
        });
    if (!sub_aliases) return std::unexpected(std::move(sub_aliases).error());
    out.sub_feature_attribute_aliases = std::move(*sub_aliases);
    out.feature_count = message.feature_count();
    return out;
}

tev_helper::Result<FeatureDesc> feature_description_from_proto(::FeatureDescription message) {
    if (!message.has_box()) return tev_helper::fail("bbox field is set");
    // This reference points into the message, so the message must stay alive and its box untouched
    // until the bounding box is built below. Moving the name out in between is harmless because it
    // is a separate field.
    const auto& box = message.box();
    if (!box.has_o()) return tev_helper::fail("`o` is set");
    if (!box.has_u()) return tev_helper::fail("`u` is set");
    if (!box.has_v()) return tev_helper::fail("`v` is set");
    if (!box.has_w()) return tev_helper::fail("`w` is set");
    FeatureDesc out;
    out.id = message.id();
    out.name = std::move(*message.mutable_name());
    out.feature_type = from_i32<FeatureType>(message.type());
    out.feature_class_id = message.feature_class_id();
    out.bbox = FeatureBox{point_from_proto(box.o()), point_from_proto(box.u()), point_from_proto(box.v()),
                          point_from_proto(box.w())};
    out.lock_state = from_i32<FeatureLockState>(message.lock_state());
    out.feature_is_linked = message.feature_is_linked();
    // Both metadata blocks are optional and stay at their defaults when not sent; reading them
    // without this test would give zeros that look like real data.
    if (message.has_additional_metadata()) {
        const auto& m = message.additional_metadata();
        out.additional_metadata = FeatureAdditionalMetadata{m.feature_id(), m.is_up_to_date(), m.vertex_count()};
    }
    if (message.has_texture_metadata()) {
        auto& m = *message.mutable_texture_metadata();
        out.texture_metadata = FeatureTextureMetadata{m.stored_file_size(), std::move(*m.mutable_original_file_name())};
    }
    return out;
}

// The wire numbers are written out instead of cast, so reordering the enumeration does not change
// what is sent. Note that VecFloat64 is 6 and VecBool is 7, which is not the order of the cases.
tev_helper::Result<std::int32_t> to_proto_number(PropertyDataType v) {
    switch (v) {
    case PropertyDataType::Int: return 0;
    case PropertyDataType::Float64: return 1;
    case PropertyDataType::Bool: return 2;
    case PropertyDataType::String: return 3;
    case PropertyDataType::Float32: return 4;
    case PropertyDataType::VecInt: return 5;
    case PropertyDataType::VecBool: return 7;
    case PropertyDataType::VecFloat64: return 6;
    case PropertyDataType::VecFloat32: return 8;
    case PropertyDataType::Timestamp: return 9;
    case PropertyDataType::Unknown: break;
    }
    return send_refusal(name(v));
}

tev_helper::Result<std::int32_t> to_proto_number(FeaturePropertyKind v) {
    if (v == FeaturePropertyKind::Vertex) return 0;
    if (v == FeaturePropertyKind::Primitive) return 1;
    return send_refusal(name(v));
}

tev_helper::Result<std::int32_t> to_proto_number(AttributeDataType v) {
    // Unknown has to be caught before the cast, which would otherwise send its own number. All
    // other enumerators go out unchanged, so they must be numbered as in the protocol.
    if (v == AttributeDataType::Unknown) return send_refusal(name(v));
    return static_cast<std::int32_t>(v);
}

tev_helper::Result<std::int32_t> to_proto_number(AdditionalConstrainedInfo v) {
    // Known infos make the round trip: 3 is read as ColorB and sent as 3 again. A 9 is read as
    // Unknown, its number is lost, and sending it is refused here.
    if (v == AdditionalConstrainedInfo::Unknown) return send_refusal(name(v));
    return static_cast<std::int32_t>(v);
}

// Both enums are checked before the message is built. A VecFloat64 property on vertices goes out
// as type 6 with alignment 0.
tev_helper::Result<::FeaturePropertyDefinition> new_property_to_proto(NewProperty property) {
    auto type = to_proto_number(property.data_type);
    if (!type) return std::unexpected(std::move(type).error());
    auto alignment = to_proto_number(property.alignment);
    if (!alignment) return std::unexpected(std::move(alignment).error());
    ::FeaturePropertyDefinition out;
    out.set_type(static_cast<::PropertyDataTypeProto>(*type));
    out.set_alignment(static_cast<::FeaturePropertyKindProto>(*alignment));
    out.set_name(std::move(property.name));
    // The kind is set only when given, so that a property of the feature itself is not sent with a
    // sub feature kind.
    if (property.sub_feature_kind) out.set_sub_feature_kind(std::move(*property.sub_feature_kind));
    return out;
}

tev_helper::Result<::FeatureAttributeDefinition> new_attribute_to_proto(NewAttribute attribute) {
    auto type = to_proto_number(attribute.data_type);
    if (!type) return std::unexpected(std::move(type).error());
    ::FeatureAttributeDefinition out;
    out.set_type(static_cast<::AttributeDataTypeProto>(*type));
    if (attribute.constraint) {
        auto& c = *attribute.constraint;
        auto key_type = to_proto_number(c.key_datatype);
        if (!key_type) return std::unexpected(std::move(key_type).error());
        // This call alone marks the constraint as present, even if no columns follow. An error in
        // a later column returns without the half-filled message, so the caller never sees a
        // partial definition.
        auto* definition = out.mutable_constraint();
        for (auto& column : c.columns) {
            auto info = to_proto_number(column.info);
            // One column with an Unknown info refuses the whole attribute; the column is not
            // skipped.
            if (!info) return std::unexpected(std::move(info).error());
            auto* col = definition->add_columns();
            col->set_column_name(std::move(column.column_name));
            col->set_info(static_cast<::AdditionalConstrainedInfoProto>(*info));
        }
        auto* table = definition->mutable_table();
        table->set_schema_name(std::move(c.schema_name));
        table->set_table_name(std::move(c.table_name));
        table->set_key_column_name(std::move(c.key_column_name));
        table->set_database_id(c.database_id);
        table->set_key_datatype(static_cast<::AttributeDataTypeProto>(*key_type));
    }
    out.set_name(std::move(attribute.name));
    if (attribute.sub_feature_kind) out.set_sub_feature_kind(std::move(*attribute.sub_feature_kind));
    if (attribute.ordering) out.set_ordering(*attribute.ordering);
    return out;
}

namespace {

tev_helper::Result<void> set_image_coords(::ImageCoordinates& out, const ImageCoords& in, std::string_view which) {
    // The check comes before the casts because a negative number would wrap: -1 would be sent as
    // 4294967295. x is tested first, so for x = -1 and y = -2 the error names only x, as in
    // begin_image_coords.x is -1.
    for (const auto& [axis, v] : {std::pair{"x", in.x}, std::pair{"y", in.y}}) {
        if (v < 0) {
            return tev_helper::failf("Image coordinates cannot be negative: {}.{} is {}", which, axis, v);
        }
    }
    out.set_x(static_cast<std::uint32_t>(in.x));
    out.set_y(static_cast<std::uint32_t>(in.y));
    return {};
}

} // namespace

// Takes the upload by value and moves its strings out, while the attribute values go through the
// network layer's own conversion. A negative image coordinate is what can make it fail.
tev_helper::Result<::SubFeatureInfo> sub_feature_upload_to_proto(SubFeatureUpload upload) {
    ::SubFeatureInfo out;
    for (auto& [value, id] : upload.attribute_values) {
        auto* attribute = out.add_feature_attribute_values();
        attribute->set_id(id);
        *attribute->mutable_value() = tev_network::attribute_value_to_proto(value);
    }
    out.set_subfeature_kind(std::move(upload.subfeature_kind));
    out.mutable_property_ids()->Add(upload.property_ids.begin(), upload.property_ids.end());
    if (upload.image_metadata) {
        auto& image = *upload.image_metadata;
        auto* m = out.mutable_image_metadata();
        // Pixel positions go out as the protocol's unsigned numbers.
        if (image.begin_image_coords) {
            // The mutable call creates the coordinates, so it must stay behind the test; calling
            // it without a begin position would send one at 0, 0. On failure the whole message is
            // dropped, along with the attribute values already added.
            auto set = set_image_coords(*m->mutable_begin_image_coords(), *image.begin_image_coords, "begin_image_coords");
            if (!set) return std::unexpected(std::move(set.error()));
        }
        if (image.end_image_coords) {
            auto set = set_image_coords(*m->mutable_end_image_coords(), *image.end_image_coords, "end_image_coords");
            if (!set) return std::unexpected(std::move(set.error()));
        }
        m->set_depth_extension(image.depth_extension);
        m->set_original_filename(std::move(image.original_filename));
    }
    return out;
}

// Maps the server's property type to the one the file parser should produce. Int and VecInt become
// 64-bit integers, the others keep their width. Unknown is an error, since the parser needs a
// definite type to read the column.
tev_helper::Result<parser_api::types::ParserPropertyDeclaration> property_type_to_parser_type(
    parser_api::types::PropertyCrossParseRequest request) {
    using parser_api::types::ParserPropertyType;
    ParserPropertyType type{};
    switch (request.requested_type) {
    case PropertyDataType::Int: type = ParserPropertyType::Int64; break;
    case PropertyDataType::Float32: type = ParserPropertyType::Float32; break;
    case PropertyDataType::Float64: type = ParserPropertyType::Float64; break;
    case PropertyDataType::Bool: type = ParserPropertyType::Bool; break;
    case PropertyDataType::String: type = ParserPropertyType::String; break;
    case PropertyDataType::VecInt: type = ParserPropertyType::VecInt64; break;
    case PropertyDataType::VecFloat32: type = ParserPropertyType::VecFloat32; break;
    case PropertyDataType::VecFloat64: type = ParserPropertyType::VecFloat64; break;
    case PropertyDataType::VecBool: type = ParserPropertyType::VecBool; break;
    case PropertyDataType::Timestamp: type = ParserPropertyType::Timestamp; break;
    case PropertyDataType::Unknown:
        return tev_helper::fail("Cannot convert a unknown property data type to a parser property type");
    }
    // The time format, day.month.year and then a 24-hour time, is attached to every declaration,
    // whatever its type. The property is looked up under the name it has in the file.
    return parser_api::types::ParserPropertyDeclaration{std::move(request.prop_name_in_file), "%d.%m.%Y %H:%M:%S", type};
}

} // namespace tev3_api::feature_class_api::types
