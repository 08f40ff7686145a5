#include "tev3_api/feature_api/part_srs.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <variant>

#include <fmt/format.h>
#include <ogr_srs_api.h>

#include "tev_geometry/transformator.hpp"
#include "tev_geometry/transformator/srs_compare.hpp"
#include "tev3_api/feature_api/writer_descriptor.hpp"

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

bool same_system(const std::optional<WriterSrsDefinition>& a, const std::optional<WriterSrsDefinition>& b) {
    if (!a || !b) return !a && !b;
    if (*a == *b) return true;
    return srs::same_system(description_of(*a), description_of(*b));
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

bool regular_grid_type(::FeatureType t) {
    return t == ::FeatureType_Voxet || t == ::FeatureType_ElevationGrid || t == ::FeatureType_Segy3d;
}

// The system a writer turns the positions into after the one it is built
// for (the writer's own step), where that is another: moving a part there
// from its own system and back through the inverse of the writer's step
// puts it where a direct transformation would, whichever system the writer
// was built for. None: the writer writes in the system it is built for.
std::optional<srs::SrsDescription> final_system(const WriterOptions& options) {
    const auto system = wo::descriptor_of(options).final_system;
    if (system == nullptr) return std::nullopt;
    return system(options);
}

// The writers that take the parts while they arrive (those with a download
// form): a refusal cannot wait for the last part's header there.
bool writes_while_parts_arrive(const WriterOptions& options) { return wo::descriptor_of(options).download != nullptr; }

bool has_system(const srs::SrsDescription& d) {
    return !d.code_type.empty() || !d.code_value.empty() || d.proj4_param.has_value();
}

Result<void> apply(const srs::SrsDescription& from, srs::SpatialRef to, BufferedGeometry& g) {
    auto made = tev_geometry::transformation_from_definitions(from, std::move(to), g.metadata().temporal_z_axis);
    if (!made) return std::unexpected(std::move(made.error()));
    tev_geometry::GeometryTransformation t{std::make_shared<tev_geometry::GdalTransformation>(std::move(*made))};
    return tev_geometry::transform_geometry(t, g);
}

} // namespace

bool transforms_positions(const WriterOptions& options) { return wo::descriptor_of(options).transforms_positions; }

PartSrsLedger::PartSrsLedger(const WriterOptions& options, const StreamHeader& feature)
    : writer_(wo::variant_name(options)), feature_name_(feature.name()), transforms_(transforms_positions(options)),
      collection_(feature.feature_type() == ::FeatureType_SubdividedGeometry ||
                  feature.feature_type() == ::FeatureType_Profile),
      refuse_early_(writes_while_parts_arrive(options)), final_system_(final_system(options)) {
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

std::size_t PartSrsLedger::system_of(const Part& p) {
    // Parts that name a system in the same words as an earlier part need
    // no spatial references of their own: a collection of many parts
    // costs one lookup of its bytes each.
    std::string words = p.has_message ? "m" + p.message.SerializeAsString() : std::string("f");
    if (auto it = systems_by_words_.find(words); it != systems_by_words_.end()) return it->second;
    std::size_t found = systems_.size();
    for (std::size_t s = 0; s < systems_.size(); ++s) {
        if (same_system(p.srs, parts_[systems_[s]].srs)) {
            found = s;
            break;
        }
    }
    if (found == systems_.size()) systems_.push_back(parts_.size());
    systems_by_words_.emplace(std::move(words), found);
    return found;
}

Result<void> PartSrsLedger::check(const StreamHeader& part, std::size_t number) {
    if (!collection_ || number != parts_.size() + 1) return {};
    Part p;
    p.name = part.name();
    p.grid = regular_grid_type(part.feature_type());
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
    p.system = system_of(p);
    parts_.push_back(std::move(p));
    // A writer of the parts' own coordinates that takes the parts as they
    // arrive refuses before the odd part's data is read (the download then
    // reads on for the later headers, refusal_of_all); every other one
    // refuses once it has seen every part's header. Both name every part.
    if (transforms_ || systems_.size() < 2 || !refuse_early_) return {};
    return refusal();
}

Result<void> PartSrsLedger::refusal() const {
    // Every part named up to a bound: a collection of 100,000 parts is not
    // listed in one message.
    constexpr std::size_t kNamed = 50;
    std::string list;
    for (std::size_t i = 0; i < parts_.size() && i < kNamed; ++i) {
        if (i > 0) list += ", ";
        list += describe(parts_[i]);
    }
    if (parts_.size() > kNamed) list += fmt::format(" and {} more parts", parts_.size() - kNamed);
    return tev_helper::failf("{} writes the parts' own coordinates, and the parts of {} are in different coordinate "
                             "systems: {}",
                             writer_, feature_name_, list);
}

std::optional<tev_helper::Error> PartSrsLedger::refusal_of_all() const {
    if (!collection_ || transforms_ || !refuse_early_ || systems_.size() < 2) return std::nullopt;
    return refusal().error();
}

std::optional<std::size_t> PartSrsLedger::writer_part() const {
    if (parts_.empty()) return std::nullopt;
    if (systems_.size() < 2) return 0;
    // Parts in several systems: the one a regular grid is in (a grid is not
    // moved without bending its axes), else the feature's own, else the
    // first part's that names one; never a choice the order of the parts
    // makes alone where the feature names a system.
    for (std::size_t i = 0; i < parts_.size(); ++i) {
        if (parts_[i].grid && parts_[i].srs) return i;
    }
    if (feature_srs_) return std::nullopt;
    for (std::size_t i = 0; i < parts_.size(); ++i) {
        if (parts_[i].srs) return i;
    }
    return 0;
}

Result<void> PartSrsLedger::move_part(BufferedGeometry& g, const Part& p, const srs::SrsDescription& target,
                                      const std::string& target_text) const {
    if (regular_grid(g.kind())) {
        return tev_helper::failf("{} places every part in one coordinate system, and {} is a regular grid ({}) "
                                 "that would bend in {}: a grid keeps straight axes in its own system only",
                                 writer_, describe(p), tev_geometry::kind_name(g.kind()), target_text);
    }
    const auto own = description_of(*p.srs);
    auto placed = [&]() -> Result<void> {
        if (!final_system_ || !has_system(target)) {
            auto to = srs::spatial_ref_from_definition(target);
            if (!to) return std::unexpected(std::move(to.error()));
            return apply(own, std::move(*to), g);
        }
        // Into the writer's final system directly, then back through the
        // inverse of the writer's own step: the writer's step puts the part
        // where the direct transformation did, also where the system the
        // writer is built for lacks the datum link between the two.
        auto final_ref = srs::spatial_ref_from_definition(*final_system_);
        if (!final_ref) return std::unexpected(std::move(final_ref.error()));
        if (auto r = apply(own, std::move(*final_ref), g); !r) return r;
        auto again = srs::spatial_ref_from_definition(*final_system_);
        if (!again) return std::unexpected(std::move(again.error()));
        auto step = tev_geometry::transformation_from_definitions(target, std::move(*again), g.metadata().temporal_z_axis);
        if (!step) return std::unexpected(std::move(step.error()));
        auto back = step->inverse();
        if (!back) return std::unexpected(std::move(back.error()));
        tev_geometry::GeometryTransformation t{std::move(*back)};
        return tev_geometry::transform_geometry(t, g);
    }();
    if (!placed) return std::unexpected(std::move(placed.error()).context(fmt::format("while placing {}", describe(p))));
    return {};
}

Result<void> PartSrsLedger::place_all(BufferedGeometry& feature, const srs::SrsDescription& target,
                                      const std::string& target_text, std::optional<std::size_t> target_part,
                                      bool unplaced_in_target) const {
    auto* collection = feature.get_if<GeometryKind::SubdividedGeometry>();
    if (collection == nullptr) collection = feature.get_if<GeometryKind::Profile>();
    if (collection == nullptr || collection->parts.size() != parts_.size()) return {};
    // One verdict a system: one comparison of spatial references for all
    // the parts of a system.
    std::vector<std::optional<bool>> in_target(systems_.size());
    if (target_part) in_target[parts_[*target_part].system] = true;
    for (std::size_t i = 0; i < parts_.size(); ++i) {
        const Part& p = parts_[i];
        if (!p.srs) {
            if (unplaced_in_target) continue;
            return tev_helper::failf("{} places every part in one coordinate system, and {} cannot be placed in {}",
                                     writer_, describe(p), target_text);
        }
        auto& verdict = in_target[p.system];
        if (!verdict) {
            const auto own = description_of(*p.srs);
            verdict = own == target || srs::same_system(own, target);
        }
        if (*verdict) continue;
        if (auto r = move_part(collection->parts[i], p, target, target_text); !r) return r;
    }
    return {};
}

Result<void> PartSrsLedger::resolve(BufferedGeometry& feature) const {
    if (!collection_ || systems_.size() < 2) return {};
    if (!transforms_) return refusal();
    const auto chosen = writer_part();
    const auto& target = chosen ? parts_[*chosen].srs : feature_srs_;
    if (!target) return {};
    const std::string text = chosen ? describe(parts_[*chosen])
                                    : fmt::format("the system of {} ({})", feature_name_, system_text(description_of(*target)));
    return place_all(feature, description_of(*target), text, chosen, false);
}

Result<void> PartSrsLedger::resolve_into(BufferedGeometry& feature, const srs::SrsDescription& target) const {
    if (!transforms_) return resolve(feature);
    if (!collection_ || parts_.empty()) return {};
    const std::string target_text = fmt::format("the writer's system ({})", system_text(target));
    return place_all(feature, target, target_text, std::nullopt, true);
}

bool PartSrsLedger::renames_system() const {
    const auto chosen = writer_part();
    return chosen && parts_[*chosen].has_message && !same_system(parts_[*chosen].srs, feature_srs_);
}

StreamHeader PartSrsLedger::writer_header(const StreamHeader& feature) const {
    StreamHeader out = feature;
    const auto chosen = writer_part();
    if (chosen && parts_[*chosen].has_message) *out.mutable_srs() = parts_[*chosen].message;
    return out;
}

} // namespace tev3_api::feature_api::part_srs
