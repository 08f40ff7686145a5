#include "tev3_api/feature_api/boxed_writer_helper.hpp"
#include "tev3_api/feature_api/write_ledger.hpp"
#include "tev_helper/guard.hpp"
#include "tev_helper/log.hpp"
#include "tev_writers/file_writer.hpp"
#include "tev_writers/writer_helper/output_file.hpp"

#include <fmt/format.h>
#include <cpl_conv.h>
#include <ogr_srs_api.h>

#include "tev3_api/srs_api/proj4.hpp"
#include "tev3_api/stable_api/feature_classes.hpp"
#include "tev3_api/stable_api/features.hpp"
#include "tev3_api/stable_api/srs.hpp"
#include "tev3_api/tev_api.hpp"
#include "tev_geometry/transformator.hpp"
#include "tev_geometry/transformator/srs_compare.hpp"
#include "tev_writers/dxf/dxf.hpp"
#include "tev_writers/geojson/geojson.hpp"
#include "tev_writers/gltf/gltf.hpp"
#include "tev_writers/gltf/tiles3d/tiles3d.hpp"
#include "tev_writers/filtered/filtered.hpp"
#include "tev_writers/gocad/gocad.hpp"
#include "tev_writers/csv.hpp"
#include "tev_writers/isatis.hpp"
#include "tev_writers/kml.hpp"
#include "tev_writers/netcdf.hpp"
#include "tev_writers/obj.hpp"
#include "tev_writers/resqml/resqml.hpp"
#include "tev_writers/ifc.hpp"
#include "tev_writers/stl.hpp"
#include "tev_writers/i3s.hpp"
#include "tev_writers/usd.hpp"
#include "tev_writers/paraview.hpp"
#include "tev_writers/gdal_based/geotiff.hpp"
#include "tev_writers/gdal_based/point_cloud.hpp"
#include "tev_writers/multigeometry.hpp"
#include "tev_writers/profile/profile_writer.hpp"
#include "tev_writers/segy.hpp"
#include "tev_writers/sfs.hpp"
#include "tev_writers/svg/writers.hpp"
#include "tev_writers/tev_web/tev_web.hpp"

namespace tev3_api::feature_api::boxed_writer_helper {

namespace srs = tev_geometry::transformator::srs;
namespace wo = writer_options;
using feature_class_api::types::FeatureType;
using tev_helper::Result;

// ---------------------------------------------------------------- SRS

namespace {

WriterSrsDefinition from_description(srs::SrsDescription d) {
    WriterSrsDefinition out{std::move(d.name), std::move(d.code_type), std::move(d.code_value),
                            std::move(d.proj4_param), std::nullopt};
    if (d.id) out.id = static_cast<std::uint32_t>(*d.id);
    return out;
}

srs::SrsDescription to_description(const WriterSrsDefinition& d) {
    srs::SrsDescription out{d.name, d.code_type, d.code_name, d.proj_4_param, std::nullopt};
    if (d.id) out.id = static_cast<std::int32_t>(*d.id);
    return out;
}

Result<std::optional<WriterSrsDefinition>> resolved(Result<srs::SrsDescription> d) {
    if (!d) return std::unexpected(std::move(d.error()));
    return std::optional<WriterSrsDefinition>(from_description(std::move(*d)));
}

// The storage's SRS record as the multi-geometry writers take it: the
// PROJ.4 text only when the authority definition is not preferred.
SrsInfo srs_info_from_definition(const ::SrsDefinition& d) {
    SrsInfo out{d.name(), d.code_type(), d.code_name(), std::nullopt, d.id()};
    if (!d.prefer_authority_definition()) out.proj4_param = d.proj_4_param();
    return out;
}

} // namespace

std::string_view name(srs_api::SrsParamType type) {
    switch (type) {
    case srs_api::SrsParamType::Esri: return "Esri";
    case srs_api::SrsParamType::Wkt: return "Wkt";
    case srs_api::SrsParamType::Proj4: return "Proj4";
    case srs_api::SrsParamType::Epsg: return "Epsg";
    }
    return "Unknown";
}

std::string debug(const TargetSrs& target) {
    if (const auto* id = std::get_if<srs_api::DbId>(&target)) return fmt::format("DbId({})", id->id);
    const auto& p = std::get<srs_api::RequestSrsParam>(target);
    return fmt::format("Param(RequestSrsParam {{ param_type: {}, definition: {:?} }})", name(p.param_type), p.definition);
}

Result<std::optional<WriterSrsDefinition>> resolve_feature_srs(const StreamHeader& header) {
    if (!header.has_srs()) return std::optional<WriterSrsDefinition>{};
    const auto& s = header.srs();
    switch (s.srs_case()) {
    case ::ResponseSrs::kSrsDef: {
        const auto& d = s.srs_def();
        WriterSrsDefinition out{d.name(), d.code_type(), d.code_name(), std::nullopt,
                                static_cast<std::uint32_t>(d.id())};
        if (!d.prefer_authority_definition()) out.proj_4_param = d.proj_4_param();
        return std::optional<WriterSrsDefinition>(std::move(out));
    }
    case ::ResponseSrs::kProj4: return std::optional<WriterSrsDefinition>(from_description(srs::definition_from_proj4(s.proj4())));
    case ::ResponseSrs::kWkt: return resolved(srs::srs_definition_from_user_input(s.wkt()));
    case ::ResponseSrs::kEsriWkt: return resolved(srs::definition_from_esri(s.esri_wkt()));
    case ::ResponseSrs::kEpsg: return resolved(srs::definition_from_epsg(s.epsg()));
    case ::ResponseSrs::SRS_NOT_SET: break;
    }
    return std::optional<WriterSrsDefinition>{};
}

Result<std::string> segy_srs_text(const std::optional<TargetSrs>& target_srs, const StreamHeader& header) {
    if (header.has_srs()) {
        const auto& s = header.srs();
        switch (s.srs_case()) {
        case ::ResponseSrs::kProj4: return fmt::format("proj4:{}", s.proj4());
        case ::ResponseSrs::kSrsDef: return fmt::format("{}:{}", s.srs_def().code_type(), s.srs_def().code_name());
        case ::ResponseSrs::kWkt: return fmt::format("wkt:{}", s.wkt());
        case ::ResponseSrs::kEsriWkt: return fmt::format("esri:{}", s.esri_wkt());
        case ::ResponseSrs::kEpsg: return fmt::format("epsg:{}", s.epsg());
        case ::ResponseSrs::SRS_NOT_SET: break;
        }
    }
    if (target_srs) {
        if (const auto* p = std::get_if<srs_api::RequestSrsParam>(&*target_srs)) {
            return fmt::format("{}: {}", name(p->param_type), p->definition);
        }
        return tev_helper::failf("Malconfigured SRS request: {}", debug(*target_srs));
    }
    return tev_helper::fail("Impossible to determine SRS.");
}

Result<I3sSrsSettings> i3s_writer_settings(std::optional<std::uint64_t> first_feature_id, const StreamHeader& header) {
    WriterSrsDefinition definition;
    if (auto r = resolve_feature_srs(header); r && *r) definition = std::move(**r);
    auto ref = srs::spatial_ref_from_definition(to_description(definition));
    if (!ref) return std::unexpected(std::move(ref.error()));
    char* wkt = nullptr;
    const OGRErr e = OSRExportToWkt(static_cast<OGRSpatialReferenceH>(ref->get()), &wkt);
    std::string text = wkt != nullptr ? std::string(wkt) : std::string();
    CPLFree(wkt);
    if (e != OGRERR_NONE) return tev_helper::failf("OSRExportToWkt failed with OGRErr {}", static_cast<int>(e));
    if (!first_feature_id) return tev_helper::fail("Expected a feature id");
    return I3sSrsSettings{std::move(text), static_cast<std::uint32_t>(*first_feature_id & 0xFFFF'FFFFULL)};
}

// ---------------------------------------------------------------- web-viewer tables

Result<std::vector<ConstrainedAttributeItem>> constrained_attribute_items(
    const google::protobuf::RepeatedPtrField<::FeatureAttributeValue>& messages) {
    std::vector<ConstrainedAttributeItem> out;
    for (const auto& m : messages) {
        if (m.constraint_values().empty()) continue;
        if (!m.has_description()) return tev_helper::fail("description field is set");
        ConstrainedAttributeItem item;
        item.name = m.description().name();
        item.constraint_values.reserve(static_cast<std::size_t>(m.constraint_values_size()));
        for (const auto& v : m.constraint_values()) {
            auto c = tev_network::attribute_value_from_proto(v);
            if (!c) return std::unexpected(std::move(c.error()));
            item.constraint_values.push_back(std::move(*c));
        }
        auto v = tev_network::attribute_value_from_proto(m.has_value() ? &m.value() : nullptr);
        if (!v) return std::unexpected(std::move(v.error()));
        item.value = std::move(*v);
        out.push_back(std::move(item));
    }
    return out;
}

void insert_kind_entries(const google::protobuf::RepeatedPtrField<::AttributeAliasMap>& entries, KindTable& table) {
    for (const auto& e : entries) {
        const int k = static_cast<int>(e.web_access_level());
        const std::uint8_t kind = k == 1 ? 1 : k == 2 ? 2 : 0;
        table.insert_or_assign(e.attribute_name(), KindEntry{e.alias(), kind});
    }
}

Result<WebViewerConfig> web_viewer_config(const StreamHeader& header, std::string position_line_kind_name,
                                          std::optional<ProfileSettings> profile_settings) {
    ConstraintTable constraints;
    for (const auto& extras : header.per_geometry_attribute_mappings()) {
        auto items = constrained_attribute_items(extras.constrained_attribute_mapping());
        if (!items) return std::unexpected(std::move(items.error()));
        // Only entries with items are kept; a later kept entry of the same
        // geometry replaces an earlier one.
        if (!items->empty()) constraints.insert_or_assign(extras.geom_id(), std::move(*items));
    }
    KindTable kinds;
    insert_kind_entries(header.simple_attribute_mapping(), kinds);
    if (header.geom_is_profile()) {
        return WebViewerConfig(WebViewerProfile{std::move(position_line_kind_name), std::move(constraints),
                                                std::move(kinds), profile_settings.value_or(ProfileSettings{})});
    }
    if (header.has_fc_tags()) {
        for (int tag : header.fc_tags().tags()) {
            if (tag == ::FeatureClassTag_ShpCollection) {
                return WebViewerConfig(WebViewerShpCollection{std::move(constraints), std::move(kinds)});
            }
        }
    }
    return WebViewerConfig(WebViewerPlain{});
}

Result<std::int64_t> DownloadRequest::first_id() const {
    if (feature_ids.empty()) return tev_helper::fail("Expected at least one id when downloading feature.");
    return feature_ids.front();
}

// ---------------------------------------------------------------- writer factory

tev_helper::Error writer_not_built(std::string_view variant) {
    return tev_helper::Error(fmt::format("The writer for {} files is not part of this build.", variant));
}

namespace {

// Each writer's SRS rule is its descriptor's: a writer that needs an SRS
// says so in its own words, and an options type without its descriptor
// does not compile.
wo::SrsRule srs_rule(const WriterOptions& options) { return wo::descriptor_of(options).srs; }

} // namespace

SrsPolicy srs_policy(const WriterOptions& options) { return srs_rule(options).policy; }

namespace {

// The SRS a writer gets under its policy: absent for NotUsed, Segy and I3s
// (those run their own rule in their construction).
Result<std::optional<WriterSrsDefinition>> writer_srs(const WriterConstructionArgs& args) {
    switch (srs_policy(args.writer_options)) {
    case SrsPolicy::Required: {
        auto r = resolve_feature_srs(args.header);
        if (!r) return r;
        if (!*r) return tev_helper::fail(std::string(srs_rule(args.writer_options).missing_message));
        return r;
    }
    case SrsPolicy::Optional: return resolve_feature_srs(args.header);
    case SrsPolicy::Tolerant: {
        auto r = resolve_feature_srs(args.header);
        if (r && *r) return r;
        return std::optional<WriterSrsDefinition>(WriterSrsDefinition{});
    }
    case SrsPolicy::NotUsed:
    case SrsPolicy::Segy:
    case SrsPolicy::I3s: break;
    }
    return std::optional<WriterSrsDefinition>{};
}

WriterConstructionArgs inner_args(const WriterConstructionArgs& args, std::optional<std::uint64_t> first_feature_id,
                                  const WriterOptions& options) {
    return WriterConstructionArgs{first_feature_id, args.texture_file, options,      args.header,
                                  args.target_srs,  args.transform,    std::nullopt, std::nullopt};
}

// The composite profile's inner writers. The position-line writer and every
// sub-feature writer are built first, so that their refusals come before
// the profile writer's own.
Result<std::shared_ptr<tev_writers::profile::ProfileWriter>> composite_profile_writer_state(
    const WriterConstructionArgs& args, const wo::CompositeProfileWriterOptions& o, const WriterSrsDefinition& srs) {
    namespace pw = tev_writers::profile;
    if (!o.position_line_writer) return tev_helper::fail("The composite profile writer has no position-line writer");
    auto position_line = construct_writer(inner_args(args, args.first_feature_id, *o.position_line_writer));
    if (!position_line) return std::unexpected(std::move(position_line.error()));
    auto state = std::make_shared<pw::ProfileWriter>(std::move(*position_line), o.position_line_kind_name);
    for (const auto& sub : o.subfeature_writers) {
        const std::string kind_text = sub.kind.named() ? *sub.kind.named() : std::string("additional lines");
        if (!sub.writer_options) return tev_helper::failf("The sub-feature kind {} has no writer", kind_text);
        const pw::CoordinateSpace space = sub.coordinate_space == parser_api::types::CoordinateSpace::RealWorld3d
                                              ? pw::CoordinateSpace::RealWorld3d
                                              : pw::CoordinateSpace::Paper2d;
        // A multi-geometry writer is preferred; its refusal is never
        // reported and the plain writer of the same options is used, each
        // part then an output of its own.
        auto multi = construct_multigeometry_writer(*sub.writer_options, FeatureType::Unknown, std::string(),
                                                    to_description(srs), args.transform, args.colormaps.value_or(
                                                        std::vector<std::optional<std::int64_t>>{}));
        if (multi) {
            state->register_writer(sub.kind, std::move(*multi), space, sub.layer_options);
            continue;
        }
        auto plain = construct_writer(inner_args(args, std::nullopt, *sub.writer_options));
        if (!plain) return std::unexpected(std::move(plain.error()));
        state->register_writer(sub.kind, std::make_unique<tev_writers::SingleWriterAdapter>(std::move(*plain), true),
                               space);
    }
    return state;
}

} // namespace

// The id index of the web-viewer writer: aliases and access levels by
// attribute name, style entries by feature id.
static std::shared_ptr<const tev_writers::tev_web::IdIndex> web_id_index(const ConstraintTable& constraints,
                                                                         const KindTable& kinds) {
    namespace tw = tev_writers::tev_web;
    auto index = std::make_shared<tw::IdIndex>();
    for (const auto& [name, entry] : kinds) {
        index->aliases.insert_or_assign(name, tw::AttributeAlias{entry.text, static_cast<tw::AccessLevel>(entry.kind)});
    }
    // The client's attribute values and the model's share their layout
    // alternative by alternative, a colour's components too.
    const auto to_model = [](const tev_network::ClientAttributeValue& value) -> tev_geometry::ObjectAttributeValue {
        return std::visit(
            [](const auto& v) -> tev_geometry::ObjectAttributeValue {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, tev_network::AttributeColor>) {
                    return tev_geometry::Color{v.a, v.r, v.g, v.b};
                } else {
                    return v;
                }
            },
            value);
    };
    for (const auto& [id, items] : constraints) {
        auto& entries = index->styles[id];
        for (const auto& item : items) {
            tw::StyleEntry entry{item.name, to_model(item.value), {}};
            for (const auto& v : item.constraint_values) entry.style_values.push_back(to_model(v));
            entries.push_back(std::move(entry));
        }
    }
    return index;
}

static Writer tev_web_writer(const wo::TevWebOptions& options, WebViewerConfig config,
                             const std::optional<WriterSrsDefinition>& srs, const std::optional<std::string>& texture) {
    namespace tw = tev_writers::tev_web;
    tw::TevWebWriter writer;
    if (options.default_surface_sections_count && *options.default_surface_sections_count >= 0) {
        writer.surface_section_count = static_cast<std::uint64_t>(*options.default_surface_sections_count);
    }
    if (srs) writer.srs_code = tw::srs_code_text(srs->code_type, srs->code_name);
    writer.texture_path = texture;
    writer.uvw_slice_config = options.uvw_slice_config;
    if (auto* profile = std::get_if<WebViewerProfile>(&config)) {
        writer.mode = tw::ProfileMode{std::move(profile->position_line_kind_name),
                                      web_id_index(profile->constraints, profile->kinds),
                                      std::move(profile->profile_settings)};
    } else if (auto* collection = std::get_if<WebViewerShpCollection>(&config)) {
        writer.mode = tw::SubGeometriesMode{web_id_index(collection->constraints, collection->kinds)};
    }
    return tw::boxed_tev_web_writer(std::move(writer));
}

// The RESQML writer names a local CRS by an EPSG code only.
static std::optional<std::string> resqml_srs_code(const std::optional<WriterSrsDefinition>& srs) {
    if (!srs || srs->code_type != "EPSG") return std::nullopt;
    return srs->code_name;
}

// The OBJ writer object of the options (no label).
static tev_writers::ObjWriterSettings obj_writer_settings(const wo::ObjOptions& o) {
    return tev_writers::obj::make_writer(o.up_axis == decltype(o.up_axis)::Z,
                                         o.coordinate_orientation == decltype(o.coordinate_orientation)::LeftHanded,
                                         o.write_normals);
}

// The 3D Tiles writer's settings of the options (the filter lists go to the
// filtered writer around it).
static tev_writers::gltf::tiles3d::Tiles3dSettings tiles3d_settings(const wo::Tiles3dOptions& o) {
    return {o.write_normals, o.tiling_threshold, o.max_lod, o.base_uri, o.enforce_triangulation, o.voxet_segmentation,
            o.geometric_error_exaggeration};
}

static Writer obj_writer_of(const wo::ObjOptions& o) { return tev_writers::obj::boxed_obj_writer(obj_writer_settings(o)); }

Result<std::optional<srs::SrsDescription>> optional_writer_srs(const WriterConstructionArgs& args) {
    auto definition = writer_srs(args);
    if (!definition) return std::unexpected(std::move(definition.error()));
    if (!*definition) return std::optional<srs::SrsDescription>();
    return std::optional<srs::SrsDescription>(to_description(**definition));
}

Result<std::shared_ptr<tev_writers::profile::ProfileWriter>> composite_profile_state(const WriterConstructionArgs& args) {
    const auto* profile = std::get_if<wo::CompositeProfileWriterOptions>(&args.writer_options);
    if (profile == nullptr) return tev_helper::fail("The options are not those of the composite profile writer");
    auto srs_definition = writer_srs(args);
    if (!srs_definition) return std::unexpected(std::move(srs_definition.error()));
    return composite_profile_writer_state(args, *profile, srs_definition->value_or(WriterSrsDefinition{}));
}

struct WriterBuild {
    const WriterConstructionArgs& args;
    // What the descriptor's SRS rule resolved: absent for NotUsed, Segy and
    // I3s (those run their own rule in their construction).
    const std::optional<WriterSrsDefinition>& srs;
    template <class Options>
    [[nodiscard]] const Options& options() const {
        return std::get<Options>(args.writer_options);
    }
};

namespace {
Result<Writer> construct_writer_unguarded(const WriterConstructionArgs& args);
}  // namespace

namespace {

// What every writer of the factory does around its own work: the element
// indices and column lengths of the geometry are checked before the first
// file, and a failed
// write takes away what it made (a file cut short by a full disk, a folder
// of tiles half written), whichever writer made it: exactly the entries of
// the output-file set's ledger made since the write began, never what
// another writer put into the folder meanwhile. The type identity stays the
// inner writer's.
constexpr std::string_view kTarget = "tev3_api::feature_api::boxed_writer_helper";

// The checks of what a writer is handed, before its first file: the same
// texts on every road.
Result<void> check_handed_geometry(const tev_geometry::BufferedGeometry& geometry) {
    if (auto checked = tev_geometry::check_element_points(geometry); !checked) return checked;
    return tev_geometry::check_column_lengths(geometry);
}

// The writers that write the positions as the feature's record places
// them and name or use the record without a transformation of their own
// (the ones that transform, KML, GeoJSON, netCDF and 3D Tiles, name a
// contradictory record from their transformation).
bool writes_by_record(const WriterOptions& options) {
    return std::visit(
        [](const auto& o) { return wo::writer_descriptor<std::decay_t<decltype(o)>>.writes_by_record; }, options);
}

// The check of a record whose PROJ text and EPSG code may place the data
// apart, for such a writer; none for other writers or records.
std::shared_ptr<tev_geometry::RecordCheck> record_check_for(const WriterOptions& options,
                                                            const std::optional<SrsInfo>& record) {
    if (!record || !writes_by_record(options)) return nullptr;
    return tev_geometry::record_check(*record);
}

// The one WARN of a contradictory record, at the centre of the first
// geometry with an extent.
void warn_once_when_record_disagrees(tev_geometry::RecordCheck& check, const tev_geometry::BufferedGeometry& geometry) {
    const auto centre = srs::extent_centre(geometry);
    if (!centre) return;
    std::call_once(check.once, [&] { srs::warn_when_record_disagrees(check.record, centre->x, centre->y); });
}

class CheckedWriter final : public Writer::Interface {
public:
    CheckedWriter(Writer inner, bool clean_up, std::string variant = {},
                  std::shared_ptr<tev_geometry::RecordCheck> record = nullptr)
        : inner_(std::move(inner)), clean_up_(clean_up), variant_(std::move(variant)), record_(std::move(record)) {}
    [[nodiscard]] std::type_index type_id() const override { return inner_.type_id(); }
    asio::awaitable<Result<tev_writers::FileWriter>> write_boxed(tev_writers::FileWriter files,
                                                                 tev_geometry::BufferedGeometry geometry) const override {
        if (auto checked = check_handed_geometry(geometry); !checked) co_return std::unexpected(std::move(checked).error());
        if (record_) warn_once_when_record_disagrees(*record_, geometry);
        // The write's ledger of parts and columns: what the writer does not
        // report written is named in one WARN once its files are written.
        const auto ledger = variant_.empty() ? nullptr : write_ledger::open_ledger(files, geometry);
        const std::string name = geometry.metadata().name;
        const std::shared_ptr<tev_writers::file_writer::FileLedger> made = files.ledger();
        const std::size_t mark = made->mark();
        // What the write's files take, held against the output's room.
        const tev_writers::writer_helper::OutputRoomWatch room(files, name);
        auto written = co_await inner_.write_boxed(std::move(files), std::move(geometry));
        if (written) {
            if (auto fits = room.check(*written); !fits) written = std::unexpected(std::move(fits).error());
        }
        if (!written) {
            if (clean_up_) made->remove_since(mark, kTarget);
            co_return written;
        }
        write_ledger::close_ledger(ledger, *written, variant_, name);
        co_return written;
    }

private:
    Writer inner_;
    bool clean_up_;
    std::string variant_;
    std::shared_ptr<tev_geometry::RecordCheck> record_;
};

}  // namespace

Writer checked_writer(Writer inner, std::string_view variant) {
    return Writer(std::make_shared<const CheckedWriter>(std::move(inner), true, std::string(variant)));
}

// Whatever building a writer throws comes back as its error.
Result<Writer> construct_writer(const WriterConstructionArgs& args) {
    auto built = tev_helper::guard_entry(wo::variant_name(args.writer_options), "its writer",
                                         tev_helper::Access::Writing, [&] { return construct_writer_unguarded(args); });
    if (!built) return built;
    std::shared_ptr<tev_geometry::RecordCheck> record;
    if (writes_by_record(args.writer_options)) {
        // Also for the writers that write no system: their positions are
        // the record's as its text places them.
        if (auto feature = resolve_feature_srs(args.header); feature && *feature) {
            record = record_check_for(args.writer_options, to_description(**feature));
        }
    }
    return Writer(std::make_shared<const CheckedWriter>(std::move(*built), true,
                                                        std::string(wo::variant_name(args.writer_options)),
                                                        std::move(record)));
}

Result<Writer> construct_part_writer(const WriterConstructionArgs& args) {
    auto built = tev_helper::guard_entry(wo::variant_name(args.writer_options), "its writer",
                                         tev_helper::Access::Writing, [&] { return construct_writer_unguarded(args); });
    if (!built) return built;
    // The tiles of one download are one write to a user: no ledger per tile.
    return Writer(std::make_shared<const CheckedWriter>(std::move(*built), false));
}

namespace {
// The writer of the options' format, built by its descriptor's
// construction once the descriptor's SRS rule has run.
Result<Writer> construct_writer_unguarded(const WriterConstructionArgs& args) {
    const wo::WriterDescriptor& descriptor = wo::descriptor_of(args.writer_options);
    auto srs_definition = writer_srs(args);
    if (!srs_definition) return std::unexpected(std::move(srs_definition.error()));
    return descriptor.construct(WriterBuild{args, *srs_definition});
}

// The SRS of a GIS writer, in the geometry model's description.
std::optional<srs::SrsDescription> gis_srs(const WriterBuild& build) {
    if (!build.srs) return std::nullopt;
    return to_description(*build.srs);
}
}  // namespace

// ---------------------------------------------------------------- the writers' constructions

Result<Writer> build_tev_web_writer(const WriterBuild& build) {
    const auto& tevweb = build.options<wo::TevWebOptions>();
    auto config = web_viewer_config(build.args.header, tevweb.position_line_kind_name, build.args.profile_settings);
    if (!config) return std::unexpected(std::move(config.error()));
    return tev_web_writer(tevweb, std::move(*config), build.srs, build.args.texture_file);
}

Result<Writer> build_composite_profile_writer(const WriterBuild& build) {
    // The tolerant rule always yields a definition (the empty one at worst).
    auto state = composite_profile_writer_state(build.args, build.options<wo::CompositeProfileWriterOptions>(),
                                                build.srs.value_or(WriterSrsDefinition{}));
    if (!state) return std::unexpected(std::move(state.error()));
    return tev_writers::profile::boxed_profile_writer(std::move(*state));
}

Result<Writer> build_sfs_writer(const WriterBuild&) { return tev_writers::sfs::boxed_sfs_writer(); }
Result<Writer> build_sfs_plus_writer(const WriterBuild&) { return tev_writers::sfs::boxed_sfs_plus_writer(); }
Result<Writer> build_isatis_writer(const WriterBuild&) { return tev_writers::isatis::boxed_isatis_writer(); }

Result<Writer> build_segy_writer(const WriterBuild& build) {
    auto text = segy_srs_text(build.args.target_srs, build.args.header);
    if (!text) return std::unexpected(std::move(text.error()));
    return tev_writers::segy::boxed_segy_writer(
        {std::move(*text), build.options<wo::SegyOptions>().write_original_text_header});
}

Result<Writer> build_geojson_writer(const WriterBuild& build) {
    // Coordinates go out in WGS 84 when the feature has a reference.
    return tev_writers::geojson::boxed_geojson_writer(gis_srs(build));
}

Result<Writer> build_dxf_writer(const WriterBuild&) { return tev_writers::dxf::boxed_dxf_writer(); }

Result<Writer> build_kml_writer(const WriterBuild& build) {
    const auto& kml = build.options<wo::KmlOptions>();
    // The SRS policy has made sure the feature has a reference.
    tev_writers::kml::KmlSettings settings;
    settings.srs = to_description(*build.srs);
    settings.alt_global_projection = kml.alt_global_projection;
    if (kml.geoid_correction) {
        settings.geoid_correction = std::pair(kml.geoid_correction->proj_from, kml.geoid_correction->proj_to);
    }
    settings.radius_a = kml.radius_a;
    settings.radius_b = kml.radius_b;
    return tev_writers::kml::boxed_kml_writer(std::move(settings));
}

Result<Writer> build_stl_writer(const WriterBuild&) { return tev_writers::stl::boxed_stl_writer(); }
Result<Writer> build_obj_writer(const WriterBuild& build) { return obj_writer_of(build.options<wo::ObjOptions>()); }
Result<Writer> build_usd_writer(const WriterBuild&) { return tev_writers::usd::boxed_usd_writer(); }

// The flag properties stay off in both VTK forms: a grid without node flags
// would lose its colour table to them.
Result<Writer> build_vtk_ascii_writer(const WriterBuild& build) {
    return tev_writers::paraview::boxed_vtk_ascii_writer(
        {build.options<wo::VtkAsciiOptions>().write_sgrid_as_vtk_hexahdron, false});
}

Result<Writer> build_vtk_bin_writer(const WriterBuild& build) {
    return tev_writers::paraview::boxed_vtk_bin_writer(
        {build.options<wo::VtkBinOptions>().write_sgrid_as_vtk_hexahdron, false});
}

Result<Writer> build_i3s_writer(const WriterBuild& build) {
    auto settings = i3s_writer_settings(build.args.first_feature_id, build.args.header);
    if (!settings) return std::unexpected(std::move(settings.error()));
    auto writer = tev_writers::i3s::I3sWriter::create({std::move(settings->wkt), settings->feature_id});
    if (!writer) return std::unexpected(std::move(writer.error()));
    return tev_writers::i3s::boxed_i3s_writer(std::move(*writer));
}

Result<Writer> build_netcdf_writer(const WriterBuild& build) {
    return tev_writers::netcdf::boxed_netcdf_writer(gis_srs(build));
}

Result<Writer> build_csv_writer(const WriterBuild&) { return tev_writers::csv::boxed_csv_writer(); }

namespace {
template <class Options>
void set_section(const Options& o, tev_writers::svg::SvgSectionWriter& w) {
    w.params = {o.min_height, o.max_height, o.point_projection_distance};
    w.drawing = {std::nullopt, o.font, o.size, o.scale, o.draw_legend};
    w.position_line = o.position_line;
}
}  // namespace

Result<Writer> build_svg_intersection_writer(const WriterBuild& build) {
    tev_writers::svg::SvgIntersectionWriter w;
    set_section(build.options<wo::SvgIntersectionOptions>(), w);
    return tev_writers::svg::boxed_svg_intersection_writer(std::move(w));
}

Result<Writer> build_svg_profile_writer(const WriterBuild& build) {
    tev_writers::svg::SvgProfileWriter w;
    set_section(build.options<wo::SvgProfileOptions>(), w);
    return tev_writers::svg::boxed_svg_profile_writer(std::move(w));
}

Result<Writer> build_svg_projection_writer(const WriterBuild& build) {
    const auto& o = build.options<wo::SvgProjectionOptions>();
    return tev_writers::svg::boxed_svg_projection_writer({{std::nullopt, o.font, o.size, o.scale, o.draw_legend}});
}

Result<Writer> build_resqml_writer(const WriterBuild& build) {
    return tev_writers::resqml::make_writer(resqml_srs_code(build.srs));
}

Result<Writer> build_gltf_writer(const WriterBuild& build) {
    const auto& gltf = build.options<wo::GltfOptions>();
    // The axis flip stays unset: the write takes it from z_axis_is_up.
    tev_writers::gltf::GltfWriter writer{build.args.texture_file,
                                         gltf.uvw_slice_config ? gltf.uvw_slice_config->maximal_free_ram_ratio : 0.75F,
                                         gltf.z_axis_is_up, gltf.write_normals, std::nullopt};
    return tev_writers::gltf::boxed_gltf_writer(std::move(writer));
}

Result<Writer> build_tiles3d_writer(const WriterBuild& build) {
    const auto& tiles = build.options<wo::Tiles3dOptions>();
    // The required rule made sure of the SRS.
    auto writer = tev_writers::gltf::tiles3d::make_writer(to_description(*build.srs), tiles3d_settings(tiles));
    return tev_writers::filtered::with_filter(tiles.include_subfeature_kinds, tiles.exclude_subfeature_kinds,
                                              tev_writers::gltf::tiles3d::boxed_tiles3d_writer(std::move(writer)));
}

Result<Writer> build_ifc_writer(const WriterBuild& build) {
    tev_writers::ifc::IfcWriterSettings s;
    s.srs = gis_srs(build);
    if (const auto& t = build.args.transform) s.translation = {t->translate.u, t->translate.v, t->translate.w};
    return tev_writers::ifc::boxed_ifc_writer(std::move(s));
}

Result<Writer> build_gocad_writer(const WriterBuild& build) {
    const auto& gocad = build.options<wo::GocadOptions>();
    return tev_writers::gocad::make_writer(gocad.gocad_write_feature_attributes,
                                           gocad.gocad_write_geometries_as_separate_file);
}

Result<Writer> build_shp_writer(const WriterBuild& build) {
    return tev_writers::shp_multigeometry_writer<tev_geometry::BufferedGeometry>(
        tev_writers::multigeometry_writer::ShpSettings{gis_srs(build), {}});
}

Result<Writer> build_gpkg_writer(const WriterBuild& build) {
    return tev_writers::gpkg_multigeometry_writer<tev_geometry::BufferedGeometry>(
        tev_writers::multigeometry_writer::GpkgSettings{gis_srs(build), std::nullopt,
                                                        build.options<wo::GpkgOptions>().skip_feature_id});
}

Result<Writer> build_shp_collection_writer(const WriterBuild& build) {
    return tev_writers::gdal_based::boxed_shp_collection_writer(gis_srs(build));
}

Result<Writer> build_shp_cloud_writer(const WriterBuild& build) {
    return tev_writers::gdal_based::boxed_point_cloud_writer(tev_writers::gdal_based::CloudTarget::Shapefile,
                                                             gis_srs(build));
}

Result<Writer> build_gpkg_cloud_writer(const WriterBuild& build) {
    return tev_writers::gdal_based::boxed_point_cloud_writer(tev_writers::gdal_based::CloudTarget::GeoPackage,
                                                             gis_srs(build));
}

Result<Writer> build_geotiff_writer(const WriterBuild& build) {
    // The required rule made sure of the SRS.
    auto srs = gis_srs(build);
    if (!srs) return std::unexpected(writer_not_built(wo::variant_name(build.args.writer_options)));
    return tev_writers::gdal_based::geotiff::boxed_geotiff_writer(*srs);
}

// ---------------------------------------------------------------- multi-geometry writers

namespace {

namespace mg = tev_writers::multigeometry_writer;
using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_writers::FileWriter;

std::optional<GeometryKind> geometry_kind(FeatureType kind) {
    switch (kind) {
    case FeatureType::PointSet: return GeometryKind::PointSet;
    case FeatureType::Tin: return GeometryKind::Tin;
    case FeatureType::MultiLine: return GeometryKind::MultiLine;
    case FeatureType::Tetrahedral: return GeometryKind::Tetrahedral;
    case FeatureType::Voxet: return GeometryKind::Voxet;
    case FeatureType::SubdividedGeometry: return GeometryKind::SubdividedGeometry;
    case FeatureType::SGrid: return GeometryKind::SGrid;
    case FeatureType::Profile: return GeometryKind::Profile;
    case FeatureType::ElevationGrid: return GeometryKind::ElevationGrid;
    case FeatureType::Segy2D: return GeometryKind::Segy2D;
    case FeatureType::Segy3D: return GeometryKind::Segy3D;
    case FeatureType::Unknown: break;
    }
    return std::nullopt;
}

// An SRS record with nothing in it (the composite profile asks without
// one) georeferences nothing.
std::optional<SrsInfo> archive_srs(SrsInfo srs) {
    if (srs.name.empty() && srs.code_type.empty() && srs.code_value.empty() && !srs.proj4_param && !srs.id) {
        return std::nullopt;
    }
    return srs;
}

class ShpArchiveWriter final : public MultiGeometryWriter {
public:
    explicit ShpArchiveWriter(std::optional<SrsInfo> srs) { config_.srs = std::move(srs); }
    [[nodiscard]] std::type_index type_id() const override { return typeid(ShpArchiveWriter); }
    Result<void> set_geometry_kind(GeometryKind) override { return {}; }
    Result<FileWriter> begin_archive(FileWriter files, std::string_view name) override {
        if (std::holds_alternative<mg::ArchiveNotSet>(config_.archive)) config_.archive = mg::ArchiveNamed{std::string(name)};
        return files;
    }
    asio::awaitable<Result<FileWriter>> write_boxed(FileWriter files, BufferedGeometry geometry) override {
        co_return co_await mg::write_shp<BufferedGeometry>(config_, std::move(files), std::move(geometry));
    }
    asio::awaitable<Result<void>> finish(FileWriter& files) override {
        co_return mg::write_shp_archive(std::move(config_), files);
    }

private:
    mg::ShpSettings config_;
};

class GpkgArchiveWriter final : public MultiGeometryWriter {
public:
    GpkgArchiveWriter(std::optional<SrsInfo> srs, bool skip_feature_id) {
        config_.srs = std::move(srs);
        config_.skip_feature_id = skip_feature_id;
    }
    [[nodiscard]] std::type_index type_id() const override { return typeid(GpkgArchiveWriter); }
    Result<void> set_geometry_kind(GeometryKind) override { return {}; }
    bool accept_gdal_layer(const std::optional<std::filesystem::path>& target, std::string_view layer_name,
                           const std::optional<tev_writers::GdalLayerOptions>& layer_options) override {
        config_.layer_target = mg::GpkgLayerTarget{target, std::string(layer_name), layer_options};
        return true;
    }
    Result<FileWriter> begin_archive(FileWriter files, std::string_view name) override {
        if (config_.archive) return files;
        if (auto made = mg::gpkg_target(config_, files, name); !made) return std::unexpected(std::move(made.error()));
        return files;
    }
    asio::awaitable<Result<FileWriter>> write_boxed(FileWriter files, BufferedGeometry geometry) override {
        co_return co_await mg::write_gpkg<BufferedGeometry>(config_, std::move(files), std::move(geometry));
    }
    asio::awaitable<Result<void>> finish(FileWriter& files) override {
        co_return mg::write_gpkg_archive(std::move(config_), files);
    }

private:
    mg::GpkgSettings config_;
};

// OBJ: one writer object for every geometry of the archive, so they append
// to one OBJ/MTL pair named after the archive (mtl1, mtl2, …; relative
// numbering after the first).
class ObjArchiveWriter final : public MultiGeometryWriter {
public:
    explicit ObjArchiveWriter(tev_writers::ObjWriterSettings writer) : writer_(std::move(writer)) {}
    [[nodiscard]] std::type_index type_id() const override { return typeid(ObjArchiveWriter); }
    Result<void> set_geometry_kind(GeometryKind /*kind*/) override { return {}; }
    Result<FileWriter> begin_archive(FileWriter files, std::string_view name) override {
        if (!writer_.output_name) writer_.output_name = std::string(name);
        return files;
    }
    asio::awaitable<Result<FileWriter>> write_boxed(FileWriter files, BufferedGeometry geometry) override {
        co_return tev_writers::obj::write_geometry(writer_, std::move(files), geometry);
    }
    asio::awaitable<Result<void>> finish(FileWriter& files) override {
        if (!writer_.output_name) co_return Result<void>{};
        if (auto r = files.close_entry(*writer_.output_name, "obj"); !r) co_return r;
        co_return files.close_entry(*writer_.output_name, "mtl");
    }

private:
    tev_writers::ObjWriterSettings writer_;
};

} // namespace

namespace {

// The archive road's wrapper, what CheckedWriter is to a single write: each
// geometry handed in is checked before the writer sees it (the one text of a
// bad element index or a short column), the archive's files are held against
// the output's room from its beginning to its end, and a failed step takes
// away what the archive made. The type identity stays the inner writer's.
class CheckedArchiveWriter final : public MultiGeometryWriter {
public:
    explicit CheckedArchiveWriter(std::unique_ptr<MultiGeometryWriter> inner,
                                  std::shared_ptr<tev_geometry::RecordCheck> record = nullptr)
        : inner_(std::move(inner)), record_(std::move(record)) {}
    [[nodiscard]] std::type_index type_id() const override { return inner_->type_id(); }
    Result<void> set_geometry_kind(GeometryKind kind) override { return inner_->set_geometry_kind(kind); }
    bool accept_gdal_layer(const std::optional<std::filesystem::path>& target, std::string_view layer_name,
                           const std::optional<tev_writers::GdalLayerOptions>& layer_options) override {
        return inner_->accept_gdal_layer(target, layer_name, layer_options);
    }
    Result<FileWriter> begin_archive(FileWriter files, std::string_view name) override {
        begin(files, name);
        auto opened = inner_->begin_archive(std::move(files), name);
        if (!opened) abandon();
        return opened;
    }
    asio::awaitable<Result<FileWriter>> write_boxed(FileWriter files, BufferedGeometry geometry) override {
        if (auto checked = check_handed_geometry(geometry); !checked) {
            abandon();
            co_return std::unexpected(std::move(checked).error());
        }
        if (record_) warn_once_when_record_disagrees(*record_, geometry);
        if (!made_) begin(files, geometry.metadata().name);
        auto written = co_await inner_->write_boxed(std::move(files), std::move(geometry));
        if (!written) abandon();
        co_return written;
    }
    asio::awaitable<Result<void>> finish(FileWriter& files) override {
        auto done = co_await inner_->finish(files);
        if (done && room_) done = room_->check(files);
        if (!done) abandon();
        room_.reset();
        co_return done;
    }

private:
    void begin(const FileWriter& files, std::string_view name) {
        made_ = files.ledger();
        mark_ = made_ ? made_->mark() : 0;
        room_ = std::make_unique<tev_writers::writer_helper::OutputRoomWatch>(files, std::string(name));
    }
    void abandon() {
        room_.reset();
        if (made_) made_->remove_since(mark_, kTarget);
    }

    std::unique_ptr<MultiGeometryWriter> inner_;
    std::shared_ptr<tev_writers::file_writer::FileLedger> made_;
    std::size_t mark_ = 0;
    std::unique_ptr<tev_writers::writer_helper::OutputRoomWatch> room_;
    std::shared_ptr<tev_geometry::RecordCheck> record_;
};

} // namespace

Result<std::unique_ptr<MultiGeometryWriter>> construct_multigeometry_writer(
    const WriterOptions& settings, FeatureType kind, std::string /*name*/, SrsInfo srs,
    const std::optional<TransformOptions>& transform, const std::vector<std::optional<std::int64_t>>& /*colormaps*/) {
    const auto not_supported = [&] {
        return tev_helper::failf("Writing of {} files is not supported by this function.", wo::variant_name(settings));
    };
    // A writer whose descriptor writes no archive has no arm here.
    if (!wo::descriptor_of(settings).archive) return not_supported();
    // By the options' type, as construct_writer does: the variant's order is no part of it.
    if (const auto* gpkg = std::get_if<wo::GpkgOptions>(&settings)) {
        return std::unique_ptr<MultiGeometryWriter>(
            std::make_unique<GpkgArchiveWriter>(archive_srs(std::move(srs)), gpkg->skip_feature_id));
    }
    if (std::holds_alternative<wo::ShpOptions>(settings))
        return std::unique_ptr<MultiGeometryWriter>(std::make_unique<ShpArchiveWriter>(archive_srs(std::move(srs))));
    if (const auto* ifc = std::get_if<wo::IfcOptions>(&settings)) {
        tev_writers::ifc::IfcWriterSettings s;
        s.srs = archive_srs(std::move(srs));
        if (transform) s.translation = {transform->translate.u, transform->translate.v, transform->translate.w};
        if (auto k = geometry_kind(kind)) s.geometry_kind = tev_writers::ifc::geometry_kind_code(*k);
        const auto& text = ifc->features_json;
        if (!text.empty()) {
            auto tree = tev_helper::node_tree::read_node_tree(std::span<const char>(text.data(), text.size()));
            if (!tree) return std::unexpected(std::move(tree).error());
            s.hierarchy = std::move(*tree);
        }
        auto writer = tev_writers::ifc::ifc_archive_writer(std::move(s));
        // Through its setter too, so that a refusal names the kind.
        if (auto k = geometry_kind(kind); k && writer) {
            if (auto set = writer->set_geometry_kind(*k); !set) return std::unexpected(std::move(set.error()));
        }
        return writer;
    }
    if (std::holds_alternative<wo::GeoJsonOptions>(settings))
        return tev_writers::geojson::multigeometry_geojson_writer(std::optional<SrsInfo>(std::move(srs)));
    if (std::holds_alternative<wo::DxfOptions>(settings)) return tev_writers::dxf::multigeometry_dxf_writer();
    if (const auto* obj = std::get_if<wo::ObjOptions>(&settings))
        return std::unique_ptr<MultiGeometryWriter>(std::make_unique<ObjArchiveWriter>(obj_writer_settings(*obj)));
    if (const auto* tiles = std::get_if<wo::Tiles3dOptions>(&settings)) {
        // The filtered writer around the 3D Tiles archive. Every tile is
        // placed on the globe: without a reference nothing could be written.
        if (srs.code_type.empty() && srs.code_value.empty() && !srs.proj4_param)
            return tev_helper::fail(std::string(srs_rule(settings).missing_message));
        auto writer = tev_writers::gltf::tiles3d::make_writer(std::move(srs), tiles3d_settings(*tiles));
        return tev_writers::filtered::with_filter(tiles->include_subfeature_kinds, tiles->exclude_subfeature_kinds,
                                                  tev_writers::gltf::tiles3d::tiles3d_archive_writer(std::move(writer)));
    }
    return not_supported();
}

asio::awaitable<Result<ArchiveWriter>> archive_writer_for_feature(std::int64_t feature_id,
                                                                 const SaveFeatureRequest& request, TevApi& client,
                                                                 const MultiGeometryFactory& factory) {
    auto description = co_await stable_api::get_feature_description(client.stable(), feature_id);
    if (!description) co_return std::unexpected(description.error().to_error());
    SrsInfo srs_info;
    if (!request.target_srs) {
        auto feature_class =
            co_await stable_api::get_feature_class_description(client.stable(), description->feature_class_id);
        if (!feature_class) co_return std::unexpected(feature_class.error().to_error());
        srs_info = srs_info_from_definition(feature_class->srs);
    } else if (const auto* db = std::get_if<srs_api::DbId>(&*request.target_srs)) {
        auto definition = co_await stable_api::get_srs_by_id(client.stable(), db->id);
        if (!definition) co_return std::unexpected(definition.error().to_error());
        srs_info = srs_info_from_definition(*definition);
    } else {
        const auto& param = std::get<srs_api::RequestSrsParam>(*request.target_srs);
        auto proj4 = co_await srs_api::convert_to_proj4_2(client, param.param_type, param.definition);
        if (!proj4) co_return std::unexpected(proj4.error().to_error());
        srs_info = srs::spatial_ref_from_proj4(*proj4);
    }
    auto writer = factory(request.writer_settings, description->feature_type, std::move(description->name), srs_info,
                          request.transform, request.segmentation_colormaps);
    if (!writer) co_return std::unexpected(std::move(writer.error()));
    auto record = record_check_for(request.writer_settings, srs_info);
    co_return ArchiveWriter{std::make_unique<CheckedArchiveWriter>(std::move(*writer), std::move(record)),
                            std::move(srs_info)};
}

asio::awaitable<Result<std::unique_ptr<MultiGeometryWriter>>> multigeometry_writer_for_feature(
    std::int64_t feature_id, const SaveFeatureRequest& request, TevApi& client, const MultiGeometryFactory& factory) {
    auto built = co_await archive_writer_for_feature(feature_id, request, client, factory);
    if (!built) co_return std::unexpected(std::move(built.error()));
    co_return std::move(built->writer);
}

} // namespace tev3_api::feature_api::boxed_writer_helper
