// The staging steps of the feature copy: the transfer context, the
// attribute values, the sub-feature parts, the property columns and the
// checks of the downloaded texts. None of them touches a server.

#include "feature_copy_steps.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "feature_copy_headers.hpp"
#include "tev_helper/number_text.hpp"

namespace dak::add_feature {

namespace sa = tev3_api::stable_api;

namespace {

// These three are written by feature_attributes from the context's own colour, name and
// model_feature. Keeping them in the copied list as well would send two values for one attribute.
bool is_dropped_object_property(std::string_view name) {
    return name == "Color" || name == "oname" || name == "model_feature";
}

// Values the front end carries along for SEG-Y features; the destination
// gets them from the trace data, not as attributes.
bool is_segy_setting(std::string_view name) {
    // Checked by feature_attributes before the name is looked up, so a destination class without
    // these attributes is no error.
    return name == "m_text_header" || name == "m_binary_header" || name == "m_segy_settings" ||
           name == "m_sample_interval" || name == "m_trace_max_length";
}

// Returns the first attribute with exactly this name, upper and lower case told apart, or null.
// The pointer leads into the class's own list and is valid only while that list is alive and
// unchanged.
const fct::AttributeDescription* find_attribute(const fct::FeatureClass& c, std::string_view name) {
    for (const auto& a : c.attributes) {
        if (a.name == name) return &a;
    }
    return nullptr;
}

tev_helper::Error missing_attribute(std::string_view name) {
    return tev_helper::Error(fmt::format("Feature Attribute {} not found.", name));
}

// Takes an optional sign and then decimal digits only: "+5" gives 5, while "", "-", " 5" and "5.0"
// are refused. The whole text must be a number, so a stray character is never skipped.
tev_helper::Result<std::int64_t> parse_long(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return tev_helper::fail("invalid digit found in string");
    for (char c : digits) {
        if (c < '0' || c > '9') return tev_helper::fail("invalid digit found in string");
    }
    // Accumulate toward the sign so that the most negative value fits.
    std::int64_t value = 0;
    // The range is tested before each step, since signed overflow is undefined. With
    // 922337203685477580 read so far, a next digit 7 gives the largest value, and 8 is refused
    // because (max - 8) / 10 is 922337203685477579, below what was read.
    for (char c : digits) {
        const int d = c - '0';
        if (negative) {
            // Division rounds toward zero, which here rounds up. After -922337203685477580 a digit
            // 8 is allowed and gives exactly the minimum, while for 9 the bound becomes
            // -922337203685477579 and the number is refused.
            if (value < (std::numeric_limits<std::int64_t>::min() + d) / 10) {
                return tev_helper::fail("number too small to fit in target type");
            }
            value = value * 10 - d;
        } else {
            if (value > (std::numeric_limits<std::int64_t>::max() - d) / 10) {
                return tev_helper::fail("number too large to fit in target type");
            }
            value = value * 10 + d;
        }
    }
    return value;
}

// Folds only A to Z and so does not depend on the locale. The lengths are compared first, which
// makes it a match of the whole word: "info" is not "inf".
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The usual decimal notation, with an optional sign, and the words inf,
// infinity and nan in any case. from_chars alone would take "nan(...)" and
// refuse a leading "+".
tev_helper::Result<double> parse_double(std::string_view text) {
    std::string_view body = text;
    bool negative = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (body.empty()) return tev_helper::fail("invalid float literal");
    if (ascii_iequals(body, "inf") || ascii_iequals(body, "infinity")) {
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    // The sign is dropped for this word: "-nan" and "nan" give the same quiet NaN.
    if (ascii_iequals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
    const char c = body.front();
    // The sign is already gone, but from_chars would accept a minus of its own, so "+-5" would
    // pass as -5 without this test. It also stops "nan(1)" and other words that from_chars knows.
    if (!((c >= '0' && c <= '9') || c == '.')) return tev_helper::fail("invalid float literal");
    double value = 0;
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    // Tested before the error code so that trailing text is refused even behind a number out of
    // range, as in "1e999x". The general format knows no hexadecimal: "0x10" stops at the x and
    // ends here too.
    if (end != body.data() + body.size()) return tev_helper::fail("invalid float literal");
    if (ec == std::errc::result_out_of_range) {
        // from_chars leaves the value untouched out of range.
        value = tev_helper::out_of_range_decimal(body);
    } else if (ec != std::errc{}) {
        return tev_helper::fail("invalid float literal");
    }
    // The sign goes on last, also onto the out-of-range result, and "-0" keeps its negative zero.
    return negative ? -value : value;
}

// Decides where property ids are kept: per part when the class has sub-feature kinds, else once
// for the whole feature in build_upload_parts.
bool has_subfeature_kinds(const fct::FeatureClass& c) { return !c.sub_features.empty(); }

// The property text of part `i`, or none: the download leaves an empty text
// for a part without properties that comes before one with properties.
const std::string* property_text_of(const sa::SfsDownload& download, std::size_t i) {
    // The list may be shorter than the geometry list, so an index past its end means the same as
    // an empty text. The pointer leads into the download and must not be used after upload_content
    // has moved the texts out.
    if (i >= download.property_texts.size() || download.property_texts[i].empty()) return nullptr;
    return &download.property_texts[i];
}

} // namespace

// Gathers what later steps need from the source side, so they take only this context and the
// destination class. The two paths matter to the grid road.
TransferContext prepare_transfer(const FeatureDownloadInfo& info, const fct::FeatureClass& source_class,
                                 std::string staging_directory, std::string main_file) {
    TransferContext c;
    c.name = info.name;
    c.model_feature = info.model_feature;
    for (const auto& v : info.object_property_values) {
        if (!is_dropped_object_property(v.name)) c.object_property_values.push_back(v);
    }
    c.srs_code_type = source_class.srs.code_type();
    c.srs_code_name = source_class.srs.code_name();
    c.staging_directory = std::move(staging_directory);
    c.main_file = std::move(main_file);
    c.color = tev_network::AttributeColor{info.color.a, info.color.r, info.color.g, info.color.b};
    c.coordinate_system = source_class.coordinate_system;
    c.feature_kind = source_class.feature_type;
    return c;
}

// Parts are either absent or one per geometry text, while property texts may be fewer: 3
// geometries with 0 parts and 2 property texts pass, 3 with 2 parts do not. subfeature_parts
// indexes the geometry texts by part number and relies on this having passed.
tev_helper::Result<void> check_download_counts(const sa::SfsDownload& download) {
    const auto g = download.geometry_texts.size();
    const auto s = download.parts.size();
    if (s != 0 && s != g) {
        return tev_helper::fail("Mismatch between geometry and sub-feature information count in download result.");
    }
    if (download.property_texts.size() > g) {
        return tev_helper::fail("Mismatch between geometry and property values count in download result.");
    }
    return {};
}

// All geometry texts are looked at before the first property text. The part number in the message
// counts from 0 and does not tell which of the two texts was cut short. An empty property text
// passes, as it stands for a part without properties.
tev_helper::Result<void> check_download_complete(const sa::SfsDownload& download) {
    auto incomplete = [](std::size_t part) {
        return tev_helper::Error(fmt::format("Downloaded SFS text of part {} is incomplete", part));
    };
    for (std::size_t i = 0; i < download.geometry_texts.size(); ++i) {
        if (!text_is_complete(download.geometry_texts[i])) return std::unexpected(incomplete(i));
    }
    for (std::size_t i = 0; i < download.property_texts.size(); ++i) {
        if (!property_text_is_complete(download.property_texts[i])) return std::unexpected(incomplete(i));
    }
    return {};
}

tev_helper::Result<tev_network::ClientAttributeValue> convert_attribute_value(std::string_view text,
                                                                              fct::AttributeDataType type) {
    using T = fct::AttributeDataType;
    // Comes before the switch, so an empty text gives a value holding nothing for every type, also
    // for strings and for types the switch would refuse.
    if (text.empty()) return tev_network::ClientAttributeValue{};
    switch (type) {
    case T::Int: {
        auto v = parse_long(text);
        if (!v) return std::unexpected(std::move(v.error()));
        return tev_network::ClientAttributeValue{*v};
    }
    case T::Float: {
        auto v = parse_double(text);
        if (!v) return std::unexpected(std::move(v.error()));
        return tev_network::ClientAttributeValue{*v};
    }
    case T::Bool:
        // Only these exact lower-case words count; "True" and "1" are errors.
        if (text == "true") return tev_network::ClientAttributeValue{true};
        if (text == "false") return tev_network::ClientAttributeValue{false};
        return tev_helper::fail("provided string was not `true` or `false`");
    case T::String: return tev_network::ClientAttributeValue{std::string(text)};
    // feature_attributes compares this very text to tell an unsupported type from a bad value, so
    // the two strings have to change together.
    default: return tev_helper::fail("Unexpected feature attribute type");
    }
}

// Colour, name and model_feature come first, then the remaining values in the context's order. An
// attribute that the destination class lacks ends the whole list with an error, unlike the
// sub-feature attributes below, which are just left out.
tev_helper::Result<std::vector<NewAttributeValue>> feature_attributes(const TransferContext& context,
                                                                      const fct::FeatureClass& destination) {
    std::vector<NewAttributeValue> out;
    // Room for the three fixed values and at most all of the others; skipped SEG-Y settings merely
    // leave some of it unused.
    out.reserve(3 + context.object_property_values.size());
    const auto* color = find_attribute(destination, "Color");
    if (!color) return std::unexpected(missing_attribute("Color"));
    out.push_back({tev_network::ClientAttributeValue{context.color}, color->id});
    const auto* oname = find_attribute(destination, "oname");
    if (!oname) return std::unexpected(missing_attribute("oname"));
    out.push_back({tev_network::ClientAttributeValue{context.name}, oname->id});
    const auto* model = find_attribute(destination, "model_feature");
    if (!model) return std::unexpected(missing_attribute("model_feature"));
    out.push_back({tev_network::ClientAttributeValue{context.model_feature}, model->id});
    for (const auto& v : context.object_property_values) {
        if (is_segy_setting(v.name)) continue;
        const auto* a = find_attribute(destination, v.name);
        if (!a) return std::unexpected(missing_attribute(v.name));
        auto converted = convert_attribute_value(v.value, a->data_type);
        if (!converted) {
            const auto& text = converted.error().message();
            // An unsupported type is reported as it is. Other failures get a prefix, for example
            // "Failed to convert attribute value: invalid digit found in string.".
            if (text == "Unexpected feature attribute type") return std::unexpected(std::move(converted.error()));
            return tev_helper::failf("Failed to convert attribute value: {}.", text);
        }
        out.push_back({std::move(*converted), a->id});
    }
    return out;
}

// No result means "leave this value out" and is not a failure. Name and data type must both agree,
// so an attribute that is Int on one side and Float on the other is not carried over.
std::optional<NewAttributeValue> subfeature_attribute(const sa::AttributeValueRecord& value, std::string_view kind,
                                                      const fct::FeatureClass& destination) {
    for (const auto& list : destination.sub_feature_attributes) {
        if (list.sub_feature_kind != kind) continue;
        for (const auto& a : list.attributes) {
            if (a.name == value.description.name && a.data_type == value.description.data_type) {
                // A record without a value still gives an entry, holding an empty value for the
                // destination's attribute id.
                return NewAttributeValue{value.value.value_or(tev_network::ClientAttributeValue{}), a.id};
            }
        }
        // The first list for the kind decides; a later list with the same kind is not searched.
        return std::nullopt;
    }
    return std::nullopt;
}

namespace {

// The ids follow the order of the names, which is the column order of the text. Every name must be
// found: here a missing one is an error, while sgrid_property_ids leaves a gap for it.
tev_helper::Result<std::vector<std::int64_t>> ids_of_names(const std::vector<std::string>& names,
                                                           const std::vector<fct::PropertyDescription>& properties) {
    std::vector<std::int64_t> ids;
    ids.reserve(names.size());
    for (const auto& n : names) {
        const fct::PropertyDescription* found = nullptr;
        for (const auto& p : properties) {
            if (p.name == n) {
                found = &p;
                break;
            }
        }
        if (!found) return tev_helper::failf("Failed to find source property {}.", n);
        ids.push_back(found->id);
    }
    return ids;
}

// Takes the reader's result whole so that its error passes straight through. A count of 0 arises
// when the text's header is of another geometry kind than expected, since both readers leave such
// headers out.
tev_helper::Result<std::vector<std::int64_t>>
one_header(tev_helper::Result<std::vector<std::vector<std::string>>> headers,
           const std::vector<fct::PropertyDescription>& properties) {
    if (!headers) return std::unexpected(std::move(headers.error()));
    if (headers->size() != 1) {
        return tev_helper::failf("Expected exactly 1 parsed feature header, but got {}.", headers->size());
    }
    return ids_of_names(headers->front(), properties);
}

} // namespace

// Gives the destination ids of a text's columns. What is read depends on the kind: a separate
// property text, the head of the geometry text itself, or no text at all.
tev_helper::Result<std::vector<std::int64_t>>
parse_downloaded_files(std::string_view geometry, const std::string* property, ApiFeatureType kind,
                       const std::vector<fct::PropertyDescription>& properties) {
    using K = ApiFeatureType;
    switch (kind) {
    case K::PointSet:
    case K::Tin:
    case K::MultiLine:
    case K::Tetrahedral: {
        // Without a property text there are no columns to match, so the geometry's header is not
        // read and its kind is not compared here.
        if (!property) return std::vector<std::int64_t>{};
        return one_header(sfs_property_names(geometry, *property, kind), properties);
    }
    case K::Voxet:
    // An Isatis text names its properties in its own header, so the property argument plays no
    // part for these two kinds.
    case K::ElevationGrid: return one_header(isatis_property_names(geometry, kind), properties);
    case K::Segy2D:
    case K::Segy3D:
        // A SEG-Y feature has one column here, found by its fixed name; the text is not opened.
        for (const auto& p : properties) {
            if (p.name == "trace_data") return std::vector<std::int64_t>{p.id};
        }
        return tev_helper::fail("Missing trace_data property for SEG-Y.");
    // Structured grids end here as well: they are copied through the staging directory and not as
    // texts.
    default: return tev_helper::fail("Unexpected feature type.");
    }
}

// Builds one entry per downloaded part, in the same order, so entry i belongs to geometry text i.
// Call check_download_counts first, since the geometry texts are indexed without a test of their
// own.
tev_helper::Result<std::vector<SubfeaturePart>> subfeature_parts(const sa::SfsDownload& download,
                                                                 const fct::FeatureClass& destination) {
    std::vector<SubfeaturePart> out;
    out.reserve(download.parts.size());
    // Static so that the pointer set below always leads to a living list, even for a kind that has
    // no properties in the class.
    static const std::vector<fct::PropertyDescription> none;
    for (std::size_t i = 0; i < download.parts.size(); ++i) {
        const auto& record = download.parts[i];
        SubfeaturePart part;
        part.kind = record.subfeature_kind;
        for (const auto& v : record.attribute_values) {
            if (auto a = subfeature_attribute(v, record.subfeature_kind, destination)) {
                part.attribute_values.push_back(std::move(*a));
            }
        }
        // A kind without a property list is accepted as long as the part has no named columns;
        // with some, ids_of_names fails on the first of them.
        const std::vector<fct::PropertyDescription>* properties = &none;
        for (const auto& list : destination.sub_feature_properties) {
            if (list.sub_feature_kind == record.subfeature_kind) {
                properties = &list.properties;
                break;
            }
        }
        const fct::SubFeature* sub = nullptr;
        for (const auto& s : destination.sub_features) {
            if (s.name == record.subfeature_kind) {
                sub = &s;
                break;
            }
        }
        // The sub-feature is required because its feature type selects the way the text is read.
        // That type is the destination's, so a text of another kind yields no header and is
        // refused.
        if (!sub) return tev_helper::failf("Could not find sub-feature kind {} in Feature Class.", record.subfeature_kind);
        const std::string* property = property_text_of(download, i);
        auto ids = parse_downloaded_files(download.geometry_texts[i], property, sub->feature_type, *properties);
        if (!ids) return std::unexpected(std::move(ids.error()));
        part.property_ids = std::move(*ids);
        out.push_back(std::move(part));
    }
    return out;
}

// Only reads the download, so a failure at any step leaves the texts untouched; upload_content is
// the step that takes them away.
tev_helper::Result<UploadParts> build_upload_parts(const sa::SfsDownload& download, const TransferContext& context,
                                                   const fct::FeatureClass& destination) {
    UploadParts parts;
    auto attributes = feature_attributes(context, destination);
    if (!attributes) return std::unexpected(std::move(attributes.error()));
    parts.attribute_values = std::move(*attributes);
    auto sub = subfeature_parts(download, destination);
    if (!sub) return std::unexpected(std::move(sub.error()));
    parts.subfeature_parts = std::move(*sub);
    // With sub-feature kinds the ids already sit in the parts and the feature's own list stays
    // empty. Otherwise the first geometry text and its property text decide the ids for the whole
    // feature.
    if (!has_subfeature_kinds(destination)) {
        // Keeps front() below from being called on an empty list.
        if (download.geometry_texts.empty()) return tev_helper::fail("Missing geometry data.");
        const std::string* property = property_text_of(download, 0);
        auto ids = parse_downloaded_files(download.geometry_texts.front(), property, context.feature_kind,
                                          destination.properties);
        if (!ids) return std::unexpected(std::move(ids.error()));
        parts.property_ids = std::move(*ids);
    }
    return parts;
}

// Both arguments are emptied: texts and images are moved, not copied, because they can be very
// large. Nothing may read the download or the parts afterwards.
sa::SfsUploadContent upload_content(sa::SfsDownload&& download, UploadParts&& parts, std::int32_t srs_id) {
    sa::SfsUploadContent content;
    // Read before the geometry texts are moved out further down; after that their number would be
    // lost.
    const auto g = download.geometry_texts.size();
    content.property_texts.reserve(g);
    for (auto& p : download.property_texts) content.property_texts.emplace_back(std::move(p));
    // Gives each geometry text a partner: 3 geometries and 1 property text become that text and
    // two default entries. With more property texts than geometries this would cut the surplus, a
    // case check_download_counts refuses.
    content.property_texts.resize(g);
    content.part_texts = std::move(download.geometry_texts);
    content.images = std::move(download.images);
    content.attribute_values.reserve(parts.attribute_values.size());
    for (auto& a : parts.attribute_values) content.attribute_values.emplace_back(std::move(a.value), a.attribute_id);
    content.parts.reserve(parts.subfeature_parts.size());
    for (auto& p : parts.subfeature_parts) {
        fct::SubFeatureUpload up;
        up.subfeature_kind = std::move(p.kind);
        for (auto& a : p.attribute_values) up.attribute_values.emplace_back(std::move(a.value), a.attribute_id);
        up.property_ids = std::move(p.property_ids);
        content.parts.push_back(std::move(up));
    }
    // Filled only for a class without sub-feature kinds; the ids of sub-features travel in the
    // parts above.
    content.numbers = std::move(parts.property_ids);
    // The reference system is named by its database id alone, and the second field stays empty.
    content.srs = tev3_api::srs_api::SrsRequest{tev3_api::srs_api::DbId{srs_id}, std::nullopt};
    return content;
}

} // namespace dak::add_feature
