#include "tev3_api/feature_api/boxed_writer_helper.hpp"
#include "tev3_api/feature_api/writer_build.hpp"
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

srs::SrsDescription to_description(const WriterSrsDefinition& d) {
    srs::SrsDescription out{d.name, d.code_type, d.code_name, d.proj_4_param, std::nullopt};
    if (d.id) out.id = static_cast<std::int32_t>(*d.id);
    return out;
}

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

// The SRS a writer gets under its policy: absent for NotUsed and Own (the
// latter runs its own rule in its face).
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
    case SrsPolicy::Own: break;
    }
    return std::optional<WriterSrsDefinition>{};
}

Result<std::optional<srs::SrsDescription>> optional_writer_srs(const WriterConstructionArgs& args) {
    auto definition = writer_srs(args);
    if (!definition) return std::unexpected(std::move(definition.error()));
    if (!*definition) return std::optional<srs::SrsDescription>();
    return std::optional<srs::SrsDescription>(to_description(**definition));
}

Result<void> factory_refusals(const WriterConstructionArgs& args) {
    auto checked = construct_writer(args);
    if (!checked) return std::unexpected(std::move(checked.error()));
    return {};
}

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
// geometry with an extent that the writer wrote (a writer that refuses the
// kind says nothing of the record).
void warn_once_when_record_disagrees(tev_geometry::RecordCheck& check, const std::optional<tev_geometry::Point>& centre) {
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
        const auto centre = record_ ? srs::extent_centre(geometry) : std::nullopt;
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
        if (record_) warn_once_when_record_disagrees(*record_, centre);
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
}  // namespace

std::optional<srs::SrsDescription> gis_srs(const WriterBuild& build) {
    if (!build.srs) return std::nullopt;
    return to_description(*build.srs);
}

// ---------------------------------------------------------------- multi-geometry writers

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

std::optional<SrsInfo> archive_srs(SrsInfo srs) {
    if (srs.name.empty() && srs.code_type.empty() && srs.code_value.empty() && !srs.proj4_param && !srs.id) {
        return std::nullopt;
    }
    return srs;
}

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
        const auto centre = record_ ? srs::extent_centre(geometry) : std::nullopt;
        if (!made_) begin(files, geometry.metadata().name);
        auto written = co_await inner_->write_boxed(std::move(files), std::move(geometry));
        if (!written) {
            abandon();
        } else if (record_) {
            warn_once_when_record_disagrees(*record_, centre);
        }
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
    // A writer whose descriptor writes no archive is refused here.
    const auto archive = wo::descriptor_of(settings).archive;
    if (archive == nullptr) {
        return tev_helper::failf("Writing of {} files is not supported by this function.", wo::variant_name(settings));
    }
    return archive(ArchiveBuild{settings, kind, std::move(srs), transform});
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
