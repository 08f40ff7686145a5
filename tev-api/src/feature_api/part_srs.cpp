#include "tev3_api/feature_api/part_srs.hpp"

#include <memory>
#include <variant>

#include <fmt/format.h>
#include <ogr_srs_api.h>

#include "tev_geometry/transformator.hpp"

namespace tev3_api::feature_api::part_srs {

namespace wo = writer_options;
namespace srs = tev_geometry::transformator::srs;
using boxed_writer_helper::WriterSrsDefinition;
using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_helper::Result;

namespace {

srs::SrsDescription description_of(const WriterSrsDefinition& d) {
    srs::SrsDescription out{d.name, d.code_type, d.code_name, d.proj_4_param, std::nullopt};
    if (d.id) out.id = static_cast<std::int32_t>(*d.id);
    return out;
}

// One system named twice (an authority code beside a stored definition of
// the same code) is still one system.
bool same_description(const srs::SrsDescription& a, const srs::SrsDescription& b) {
    auto ra = srs::spatial_ref_from_definition(a);
    auto rb = srs::spatial_ref_from_definition(b);
    if (!ra || !rb) return false;
    return OSRIsSame(static_cast<OGRSpatialReferenceH>(ra->get()), static_cast<OGRSpatialReferenceH>(rb->get())) != 0;
}

bool same_system(const std::optional<WriterSrsDefinition>& a, const std::optional<WriterSrsDefinition>& b) {
    if (!a || !b) return !a && !b;
    if (*a == *b) return true;
    return same_description(description_of(*a), description_of(*b));
}

std::string system_text(const srs::SrsDescription& d) {
    if (!d.code_type.empty() && !d.code_value.empty()) return fmt::format("{}:{}", d.code_type, d.code_value);
    if (!d.name.empty()) return d.name;
    if (d.proj4_param) return *d.proj4_param;
    return "no SRS";
}

bool regular_grid(GeometryKind k) {
    return k == GeometryKind::Voxet || k == GeometryKind::ElevationGrid || k == GeometryKind::Segy3D;
}

} // namespace

bool transforms_positions(const WriterOptions& options) {
    return std::holds_alternative<wo::KmlOptions>(options) || std::holds_alternative<wo::GeoJsonOptions>(options) ||
           std::holds_alternative<wo::Tiles3dOptions>(options) || std::holds_alternative<wo::I3sOptions>(options) ||
           std::holds_alternative<wo::GltfOptions>(options);
}

PartSrsLedger::PartSrsLedger(const WriterOptions& options, const StreamHeader& feature)
    : writer_(wo::variant_name(options)), feature_name_(feature.name()), transforms_(transforms_positions(options)),
      collection_(feature.feature_type() == ::FeatureType_SubdividedGeometry ||
                  feature.feature_type() == ::FeatureType_Profile) {
    // A header whose SRS cannot be read is refused where the writer reads
    // it; here it only counts as no system.
    if (auto r = boxed_writer_helper::resolve_feature_srs(feature); r) feature_srs_ = std::move(*r);
    if (feature.has_srs()) feature_message_ = feature.srs();
}

std::string PartSrsLedger::describe(const Part& p) const {
    std::string what = "no SRS";
    if (p.srs) {
        if (!p.srs->code_type.empty() && !p.srs->code_name.empty()) {
            what = fmt::format("{}:{}", p.srs->code_type, p.srs->code_name);
        } else if (!p.srs->name.empty()) {
            what = p.srs->name;
        } else if (p.srs->proj_4_param) {
            what = *p.srs->proj_4_param;
        }
    }
    return fmt::format("part {} \"{}\" ({})", &p - parts_.data() + 1, p.name, what);
}

Result<void> PartSrsLedger::check(const StreamHeader& part, std::size_t number) {
    if (!collection_ || number != parts_.size() + 1) return {};
    Part p;
    p.name = part.name();
    if (part.has_srs()) {
        auto r = boxed_writer_helper::resolve_feature_srs(part);
        if (!r) return std::unexpected(std::move(r.error()).context(fmt::format("the SRS of part {} \"{}\"", number, p.name)));
        p.srs = std::move(*r);
        p.message = part.srs();
        p.has_message = true;
    } else {
        p.srs = feature_srs_;
        if (feature_message_) {
            p.message = *feature_message_;
            p.has_message = true;
        }
    }
    if (!parts_.empty()) {
        // Parts that name the first part's system in the same words need
        // no spatial references of their own: a collection of many parts
        // costs one comparison of bytes each.
        const Part& first = parts_.front();
        const bool same_words = p.has_message == first.has_message &&
                                (!p.has_message || p.message.SerializeAsString() == first_words_);
        p.same_as_first = same_words || same_system(p.srs, first.srs);
    } else if (p.has_message) {
        first_words_ = p.message.SerializeAsString();
    }
    parts_.push_back(std::move(p));
    const Part& added = parts_.back();
    if (added.same_as_first || transforms_) return {};
    return tev_helper::failf("{} writes the parts' own coordinates, and the parts of {} are in different coordinate "
                             "systems: {}, {}",
                             writer_, feature_name_, describe(parts_.front()), describe(added));
}

Result<void> PartSrsLedger::move_part(BufferedGeometry& g, const Part& p, const srs::SrsDescription& target,
                                      const std::string& target_text) const {
    if (regular_grid(g.kind())) {
        return tev_helper::failf("{} places every part in one coordinate system, and {} is a regular grid ({}) "
                                 "that would bend in {}: a grid keeps straight axes in its own system only",
                                 writer_, describe(p), tev_geometry::kind_name(g.kind()), target_text);
    }
    auto to = srs::spatial_ref_from_definition(target);
    if (!to) return std::unexpected(std::move(to.error()));
    auto made = tev_geometry::transformation_from_definitions(description_of(*p.srs), std::move(*to),
                                                               g.metadata().temporal_z_axis);
    if (!made) return std::unexpected(std::move(made.error()).context(fmt::format("while placing {}", describe(p))));
    tev_geometry::GeometryTransformation t{std::make_shared<tev_geometry::GdalTransformation>(std::move(*made))};
    if (auto r = tev_geometry::transform_geometry(t, g); !r) {
        return std::unexpected(std::move(r.error()).context(fmt::format("while placing {}", describe(p))));
    }
    return {};
}

Result<void> PartSrsLedger::resolve(BufferedGeometry& feature) const {
    if (!collection_ || parts_.size() < 2) return {};
    auto* collection = feature.get_if<GeometryKind::SubdividedGeometry>();
    if (collection == nullptr) collection = feature.get_if<GeometryKind::Profile>();
    if (collection == nullptr || collection->parts.size() != parts_.size()) return {};
    const Part& first = parts_.front();
    for (std::size_t i = 1; i < parts_.size(); ++i) {
        const Part& p = parts_[i];
        if (p.same_as_first) continue;
        if (!p.srs || !first.srs) {
            return tev_helper::failf("{} places every part in one coordinate system, and {} cannot be placed beside {}",
                                     writer_, describe(p), describe(first));
        }
        if (auto r = move_part(collection->parts[i], p, description_of(*first.srs), describe(first)); !r) return r;
    }
    return {};
}

Result<void> PartSrsLedger::resolve_into(BufferedGeometry& feature, const srs::SrsDescription& target) const {
    if (!transforms_) return resolve(feature);
    if (!collection_ || parts_.empty()) return {};
    auto* collection = feature.get_if<GeometryKind::SubdividedGeometry>();
    if (collection == nullptr) collection = feature.get_if<GeometryKind::Profile>();
    if (collection == nullptr || collection->parts.size() != parts_.size()) return {};
    const std::string target_text = fmt::format("the writer's system ({})", system_text(target));
    const auto in_target = [&](const Part& p) {
        if (!p.srs) return true;
        const auto own = description_of(*p.srs);
        return own == target || same_description(own, target);
    };
    // The parts in the first part's system share its verdict: one
    // comparison of spatial references for all of them.
    const bool first_in_target = in_target(parts_.front());
    for (std::size_t i = 0; i < parts_.size(); ++i) {
        const Part& p = parts_[i];
        if (p.same_as_first ? first_in_target : in_target(p)) continue;
        if (auto r = move_part(collection->parts[i], p, target, target_text); !r) return r;
    }
    return {};
}

bool PartSrsLedger::renames_system() const {
    return !parts_.empty() && parts_.front().has_message && !same_system(parts_.front().srs, feature_srs_);
}

StreamHeader PartSrsLedger::writer_header(const StreamHeader& feature) const {
    StreamHeader out = feature;
    if (!parts_.empty() && parts_.front().has_message) *out.mutable_srs() = parts_.front().message;
    return out;
}

} // namespace tev3_api::feature_api::part_srs
