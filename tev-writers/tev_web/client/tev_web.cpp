/*
 * Turns the client's web-viewer options into a boxed TevWebWriter. The shared helper first
 * resolves the header and profile settings into one of several configurations, and the kind of
 * configuration found selects the writer's mode. For the two modes that need one, the client's
 * constraint and kind tables are converted into the model's own types as a shared, read-only
 * index.
 */
#include "tev3_api/writers/tev_web.hpp"

#include "tev3_api/feature_api/writer_build.hpp"
#include "tev_writers/tev_web/tev_web.hpp"

namespace tev3_api::writers::tev_web {

namespace bw = feature_api::boxed_writer_helper;
namespace rg = tev_network::receiving_geometry;
namespace wo = feature_api::writer_options;

namespace {

// The id index of the web-viewer writer: aliases and access levels by
// attribute name, style entries by feature id.
std::shared_ptr<const tev_writers::tev_web::IdIndex> id_index(const bw::ConstraintTable& constraints,
                                                              const bw::KindTable& kinds) {
    namespace tw = tev_writers::tev_web;
    auto index = std::make_shared<tw::IdIndex>();
    for (const auto& [name, entry] : kinds) {
        // The kind's number is carried over as it is, so it has to agree with AccessLevel: 0
        // public, 1 partner, 2 private. If a name came twice, the later entry would win.
        index->aliases.insert_or_assign(name, tw::AttributeAlias{entry.text, static_cast<tw::AccessLevel>(entry.kind)});
    }
    // The client's attribute values and the model's share their layout
    // alternative by alternative, a colour's components too.
    const auto to_model = [](const tev_network::ClientAttributeValue& value) -> tev_geometry::ObjectAttributeValue {
        return std::visit(
            [](const auto& v) -> tev_geometry::ObjectAttributeValue {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, tev_network::AttributeColor>) {
                    // The two colour types are distinct, so the components are copied one by one,
                    // alpha first. Other alternatives must convert directly, or the visitor does
                    // not compile.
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
            // Entries keep the client's order, which matters because the attribute file uses only
            // the first entry that matches a name and value.
            tw::StyleEntry entry{item.name, to_model(item.value), {}};
            for (const auto& v : item.constraint_values) entry.style_values.push_back(to_model(v));
            entries.push_back(std::move(entry));
        }
    }
    return index;
}

}  // namespace

Result<Writer> build(const WriterBuild& build) {
    namespace tw = tev_writers::tev_web;
    const auto& options = build.options<wo::TevWebOptions>();
    auto config = bw::web_viewer_config(build.args.header, options.position_line_kind_name, build.args.profile_settings);
    // A configuration error is handed on before any writer is set up.
    if (!config) return std::unexpected(std::move(config.error()));
    tw::TevWebWriter writer;
    // An absent or negative count keeps the writer's default. The sign is tested before the cast
    // because -1 would become 18,446,744,073,709,551,615 sections; 0 is passed on.
    if (options.default_surface_sections_count && *options.default_surface_sections_count >= 0) {
        writer.surface_section_count = static_cast<std::uint64_t>(*options.default_surface_sections_count);
    }
    if (build.srs) writer.srs_code = tw::srs_code_text(build.srs->code_type, build.srs->code_name);
    writer.texture_path = build.args.texture_file;
    writer.uvw_slice_config = options.uvw_slice_config;
    // Moves only the name and the settings out of the configuration; the index is built from the
    // tables left in place. A configuration of neither kind leaves the writer's default mode.
    if (auto* profile = std::get_if<bw::WebViewerProfile>(&*config)) {
        writer.mode = tw::ProfileMode{std::move(profile->position_line_kind_name),
                                      id_index(profile->constraints, profile->kinds),
                                      std::move(profile->profile_settings)};
    } else if (auto* collection = std::get_if<bw::WebViewerShpCollection>(&*config)) {
        writer.mode = tw::SubGeometriesMode{id_index(collection->constraints, collection->kinds)};
    }
    return tw::boxed_tev_web_writer(std::move(writer));
}

}  // namespace tev3_api::writers::tev_web
