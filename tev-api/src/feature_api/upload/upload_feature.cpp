#include "tev3_api/feature_api/upload_feature.hpp"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <memory>
#include <set>
#include <system_error>
#include <utility>

#include <asio/experimental/concurrent_channel.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tev3_api/feature_api/boxed_parser_helper.hpp"
#include "tev3_api/feature_api/texture.hpp"
#include "tev3_api/feature_api/upload_reader_rows.hpp"
#include "tev3_api/stable_api/locks.hpp"
#include "tev3_api/stable_api/srs.hpp"
#include "tev_geometry/transformator/srs_compare.hpp"
#include "tev_helper/log.hpp"
#include "tev_helper/log_asio.hpp"
#include "tev_helper/log_quiet.hpp"
#include "tev3_api/feature_api/upload_transfer.hpp"
#include "tev_network/sending_geometry.hpp"
#include "tev_helper/utf8.hpp"

namespace tev3_api::feature_api {

namespace sg = tev_network::sending_geometry;
using feature_class_api::types::FeatureClass;
using feature_class_api::types::FeatureDesc;
using feature_class_api::types::PropertyDataType;

namespace {

constexpr std::string_view kApiTarget = "tev3_api::feature_api";
constexpr std::string_view kInnerTarget = "tev3_api::feature_api::inner";
constexpr std::string_view kInternTarget = "tev3_api::feature_api::intern";

template <typename Family>
using UploadSink = tev_writers::FeatureTransfer<sg::UploadClient<Family>, std::string, std::shared_ptr<void>>;

common::ApiError api_error(tev_helper::Error e) { return common::ApiError(std::move(e)); }

// The upload's failure: the call's own error where the engine passed the
// call's failure on (its status tells a refusal by the server from a broken
// connection), else what the engine said.
common::ApiError upload_error(tev_helper::Error e, const CallErrorSlot& call_error) {
    if (call_error && *call_error && e.message() == (*call_error)->message()) return std::move(**call_error);
    return api_error(std::move(e));
}

template <typename T>
common::ApiResult<T> lift(tev_helper::Result<T> r) {
    if (!r) return std::unexpected(api_error(std::move(r.error())));
    return std::move(*r);
}

// Whether the upload's call was started, and its end. The operation awaits
// it on every way out, so no call outlives the operation that made it.
struct CallWatch {
    explicit CallWatch(const asio::any_io_executor& ex) : done(ex, 1) {}
    bool started = false;
    bool ended = false;
    asio::experimental::concurrent_channel<void(std::error_code, bool)> done;

    asio::awaitable<void> wait() {
        if (!started || ended) co_return;
        std::error_code ec;
        (void)co_await done.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    }
};

template <typename Reply>
asio::awaitable<tev_helper::Result<Reply>> watched_call(sg::CallStarter<Reply> inner, std::shared_ptr<CallWatch> watch,
                                                        std::shared_ptr<sg::MessageQueue> queue) {
    auto r = co_await inner(std::move(queue));
    watch->ended = true;
    watch->done.try_send(std::error_code{}, true);
    co_return r;
}

template <typename Family>
void watch_call(sg::FeatureTransfer<Family>& transfer, const std::shared_ptr<CallWatch>& watch) {
    transfer.make_queue = [inner = std::move(transfer.make_queue), watch](const asio::any_io_executor& ex) {
        // The call is spawned right after its queue is made.
        watch->started = true;
        return inner(ex);
    };
    transfer.start_call = [inner = std::move(transfer.start_call), watch](std::shared_ptr<sg::MessageQueue> q) {
        return watched_call<typename Family::Reply>(inner, watch, std::move(q));
    };
}

// The commit is made only when the reader opens the stream: a file refused
// before its first geometry leaves no empty commit behind.
template <typename Family>
void commit_on_open(sg::FeatureTransfer<Family>& transfer, TevApi& api, std::int64_t commit_id, std::string message) {
    transfer.before_open = [&api, commit_id,
                            message = std::move(message)](typename Family::Template& header)
        -> asio::awaitable<tev_helper::Result<void>> {
        auto id = co_await intern::auto_commit(api, commit_id, message);
        if (!id) co_return std::unexpected(id.error().to_error());
        header.commit_id = *id;
        co_return tev_helper::Result<void>{};
    };
}

tev_helper::Result<tev_geometry::PropertyType> column_type(PropertyDataType t, std::string_view name) {
    using P = tev_geometry::PropertyType;
    switch (t) {
    case PropertyDataType::Int: return P::Integer;
    case PropertyDataType::Float64: return P::Float64;
    case PropertyDataType::Bool: return P::Bool;
    case PropertyDataType::String: return P::String;
    case PropertyDataType::Float32: return P::Float32;
    case PropertyDataType::VecInt: return P::VecInt;
    case PropertyDataType::VecBool: return P::VecBool;
    case PropertyDataType::VecFloat64: return P::VecFloat64;
    case PropertyDataType::VecFloat32: return P::VecFloat32;
    case PropertyDataType::Timestamp: return P::Timestamp;
    case PropertyDataType::Unknown: break;
    }
    return tev_helper::failf("The property {} of the destination class has a type this program does not know", name);
}

// One class property into the destinations by name. A class property of
// unknown alignment takes columns of either.
void add_destination(std::map<std::string, sg::DestinationProperty, std::less<>>& into,
                     const feature_class_api::types::PropertyDescription& p, tev_geometry::PropertyType type) {
    using feature_class_api::types::FeaturePropertyKind;
    if (p.kind == FeaturePropertyKind::Unknown) {
        into.insert_or_assign(p.name, sg::DestinationProperty{p.id, type});
        return;
    }
    const auto alignment = p.kind == FeaturePropertyKind::Primitive ? tev_geometry::MeshPropertyAlignment::Primitive
                                                                    : tev_geometry::MeshPropertyAlignment::Vertex;
    into[p.name].add(sg::DestinationProperty::Slot{p.id, type, alignment});
}

std::optional<tev_geometry::GeometryKind> geometry_kind_of(feature_class_api::types::FeatureType t) {
    using F = feature_class_api::types::FeatureType;
    using K = tev_geometry::GeometryKind;
    switch (t) {
    case F::PointSet: return K::PointSet;
    case F::Tin: return K::Tin;
    case F::MultiLine: return K::MultiLine;
    case F::Tetrahedral: return K::Tetrahedral;
    case F::Voxet: return K::Voxet;
    case F::SGrid: return K::SGrid;
    case F::ElevationGrid: return K::ElevationGrid;
    case F::Segy2D: return K::Segy2D;
    case F::Segy3D: return K::Segy3D;
    case F::SubdividedGeometry:
    case F::Profile:
    case F::Unknown: break;
    }
    return std::nullopt;
}

// The kinds of part the class takes, as the storage checks them: its own
// kind (a 2-D seismic section also as lines, a 3-D one also as a voxet),
// or a collection's sub-feature kinds; none for a collection without any
// (it takes every kind) or a class of unknown kind.
std::optional<std::vector<tev_geometry::GeometryKind>> part_kinds_of(const FeatureClass& cls) {
    using F = feature_class_api::types::FeatureType;
    using K = tev_geometry::GeometryKind;
    std::vector<K> kinds;
    if (cls.feature_type == F::SubdividedGeometry || cls.feature_type == F::Profile) {
        for (const auto& sub : cls.sub_features) {
            if (auto k = geometry_kind_of(sub.feature_type)) kinds.push_back(*k);
        }
        if (kinds.empty()) return std::nullopt;
        return kinds;
    }
    auto own = geometry_kind_of(cls.feature_type);
    if (!own) return std::nullopt;
    kinds.push_back(*own);
    if (*own == K::Segy2D) kinds.push_back(K::MultiLine);
    if (*own == K::Segy3D) kinds.push_back(K::Voxet);
    return kinds;
}

// The destination of every column: the class's properties by name (a
// sub-feature kind's apart), narrowed to the listed ids when the caller
// listed any.
template <typename Family>
tev_helper::Result<void> fill_destination(sg::FeatureTransfer<Family>& transfer, const MappedClass& dest,
                                          const std::vector<std::optional<std::int64_t>>& property_ids) {
    const auto& cls = dest.feature_class;
    std::set<std::int64_t> listed;
    for (const auto& id : property_ids) {
        if (id) listed.insert(*id);
    }
    auto wanted = [&](std::int64_t id) { return property_ids.empty() || listed.contains(id); };
    for (const auto& p : cls.properties) {
        if (!wanted(p.id)) continue;
        auto type = column_type(p.data_type, p.name);
        if (!type) return std::unexpected(std::move(type.error()));
        add_destination(transfer.properties, p, *type);
    }
    for (const auto& group : cls.sub_feature_properties) {
        auto& into = transfer.sub_feature_properties[group.sub_feature_kind];
        for (const auto& p : group.properties) {
            if (!wanted(p.id)) continue;
            auto type = column_type(p.data_type, p.name);
            if (!type) return std::unexpected(std::move(type.error()));
            add_destination(into, p, *type);
        }
    }
    transfer.feature_class_name = cls.name;
    transfer.attribute_mapping = intern::engine_attribute_mapping(dest.mapping);
    // Parts of a kind the class does not take are left out before they
    // are sent, for every reader alike.
    transfer.part_kinds = part_kinds_of(cls);
    if (transfer.part_kinds) {
        std::vector<std::string_view> names;
        for (const auto k : *transfer.part_kinds) names.push_back(tev_geometry::kind_name(k));
        transfer.class_kind = fmt::format("{}", fmt::join(names, ", "));
    }
    return {};
}

std::vector<::FeatureAttribute> fixed_attributes(const std::vector<UploadAttributeValue>& values) {
    std::vector<::FeatureAttribute> out;
    out.reserve(values.size());
    for (const auto& v : values) {
        ::FeatureAttribute a;
        a.set_id(v.attribute_id);
        *a.mutable_value() = tev_network::attribute_value_to_proto(v.value);
        a.set_ordering(0);
        out.push_back(std::move(a));
    }
    return out;
}

tev_helper::Result<std::optional<::RequestSrs>> request_srs(const std::optional<srs_api::SrsRequest>& srs) {
    if (!srs) return std::optional<::RequestSrs>{};
    auto r = srs_api::srs_request_from_login_srs(*srs);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<::RequestSrs>(std::move(*r));
}

namespace srs = tev_geometry::transformator::srs;

// The system an upload sends, as a description GDAL reads: a stored
// record as the storage keeps it, a definition as given. None where it
// cannot be had (the upload goes on as before, unchecked).
asio::awaitable<std::optional<srs::SrsDescription>> sent_system(TevApi& api, const srs_api::SrsRequest& sent) {
    if (const auto* db = std::get_if<srs_api::DbId>(&sent.param)) {
        auto record = co_await stable_api::get_srs_by_id(api.stable(), db->id);
        if (!record) co_return std::nullopt;
        srs::SrsDescription out{record->name(), record->code_type(), record->code_name(), std::nullopt, record->id()};
        if (!record->prefer_authority_definition() && !record->proj_4_param().empty()) {
            out.proj4_param = record->proj_4_param();
        }
        co_return out;
    }
    const auto& p = std::get<srs_api::RequestSrsParam>(sent.param);
    tev_helper::Result<srs::SrsDescription> out = tev_helper::fail("");
    switch (p.param_type) {
    case srs_api::SrsParamType::Epsg:
        co_return srs::SrsDescription{{}, "EPSG", p.definition, std::nullopt, std::nullopt};
    case srs_api::SrsParamType::Proj4:
        co_return srs::SrsDescription{{}, {}, {}, p.definition, std::nullopt};
    case srs_api::SrsParamType::Wkt: out = srs::definition_from_wkt(p.definition); break;
    case srs_api::SrsParamType::Esri: out = srs::definition_from_esri(p.definition); break;
    }
    if (!out) co_return std::nullopt;
    co_return std::move(*out);
}

std::string system_name(const srs::SrsDescription& d) {
    std::string code = !d.code_type.empty() && !d.code_value.empty() ? fmt::format("{}:{}", d.code_type, d.code_value)
                                                                     : std::string();
    if (d.id) return fmt::format("SRS {} \"{}\"{}", *d.id, d.name, code.empty() ? "" : " (" + code + ")");
    if (!code.empty()) return code;
    if (d.proj4_param) return fmt::format("\"{}\"", *d.proj4_param);
    return d.name;
}

// Where a local frame's map conversion puts its x and y (a PROJ affine
// text's offsets and coefficients, the listing's "map conversion"), in
// the system it converts to ("map conversion system").
struct FrameConversion {
    double xoff = 0.0, yoff = 0.0, s11 = 1.0, s12 = 0.0, s21 = 0.0, s22 = 1.0;
    srs::SrsDescription system;

    std::pair<double, double> apply(double x, double y) const {
        return {xoff + s11 * x + s12 * y, yoff + s21 * x + s22 * y};
    }
};

// The conversion of a listing's text pairs; none where either pair is
// missing or the affine text has a term that does not read.
std::optional<FrameConversion> frame_conversion(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::optional<std::string_view> affine;
    std::optional<std::string_view> system;
    for (const auto& [key, value] : pairs) {
        if (key == "map conversion") affine = value;
        if (key == "map conversion system") system = value;
    }
    if (!affine || !system) return std::nullopt;
    const auto colon = system->find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    FrameConversion out;
    out.system = srs::SrsDescription{{}, std::string(system->substr(0, colon)), std::string(system->substr(colon + 1)),
                                     std::nullopt, std::nullopt};
    bool is_affine = false;
    std::string_view rest = *affine;
    while (!rest.empty()) {
        const auto space = rest.find(' ');
        const std::string_view term = rest.substr(0, space);
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
        if (term.empty()) continue;
        if (term == "+proj=affine") {
            is_affine = true;
            continue;
        }
        const auto equals = term.find('=');
        if (!term.starts_with('+') || equals == std::string_view::npos) return std::nullopt;
        const std::string_view name = term.substr(1, equals - 1);
        const std::string_view number = term.substr(equals + 1);
        double v = 0.0;
        const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
        if (ec != std::errc{} || end != number.data() + number.size() || !std::isfinite(v)) return std::nullopt;
        if (name == "xoff") out.xoff = v;
        else if (name == "yoff") out.yoff = v;
        else if (name == "s11") out.s11 = v;
        else if (name == "s12") out.s12 = v;
        else if (name == "s21") out.s21 = v;
        else if (name == "s22") out.s22 = v;
    }
    if (!is_affine) return std::nullopt;
    return out;
}

// What the file's listing says its coordinates are in: a system, or a
// frame no system names (an IFC project whose map conversion the read does
// not apply), with its conversion where the listing gives it.
struct DeclaredSystem {
    std::optional<srs::SrsDescription> system;
    std::string local_frame;
    std::optional<FrameConversion> conversion;
};

std::vector<DeclaredSystem> declared_systems(client_helper::FileFormat format, feature_class_api::types::FeatureType kind,
                                             const intern::MainFile& file) {
    std::vector<DeclaredSystem> out;
    // The read that follows gives the file's WARN; the listing would give
    // it once more.
    auto headers = [&] {
        tev_helper::log::QuietWarnings quiet;
        return client_helper::read_feature_headers(format, kind, file.directory, file.file_name);
    }();
    if (!headers) return out;
    for (const auto& h : *headers) {
        DeclaredSystem d;
        if (h.srs && h.srs->epsg) {
            d.system = srs::SrsDescription{{}, "EPSG", std::to_string(*h.srs->epsg), std::nullopt, std::nullopt};
        } else if (h.srs && h.srs->proj && !h.srs->proj->empty()) {
            d.system = srs::SrsDescription{{}, {}, {}, *h.srs->proj, std::nullopt};
        }
        for (const auto& [key, value] : h.text_pairs) {
            if (key == "coordinates" && value.starts_with("the project's local frame")) d.local_frame = value;
        }
        if (!d.local_frame.empty()) d.conversion = frame_conversion(h.text_pairs);
        if (!d.system && d.local_frame.empty()) continue;
        const bool seen = std::any_of(out.begin(), out.end(), [&](const DeclaredSystem& o) {
            return o.local_frame == d.local_frame && o.system.has_value() == d.system.has_value() &&
                   (!o.system || srs::same_system(*o.system, *d.system));
        });
        if (!seen) out.push_back(std::move(d));
    }
    return out;
}

// The file's own system meets the one the upload sends, at the data's
// centre: one system named twice passes; two that place the centre within
// 1 km of each other pass with a WARN naming both and the distance; two
// farther apart (the numbers of one stored as the other's) are refused. A
// local frame meets a projected system sent with a WARN; where its map
// conversion and the conversion's system are known, the WARN names how far
// the sent system places the data's centre from where the conversion puts
// it, and beyond 1 km the upload is refused.
std::function<tev_helper::Result<void>(double, double)> place_check(std::vector<DeclaredSystem> declared,
                                                                  srs::SrsDescription sent, std::string file) {
    return [declared = std::move(declared), sent = std::move(sent), file = std::move(file)](
               double x, double y) -> tev_helper::Result<void> {
        constexpr double kRefused = 1000.0;
        // A text that places the data as the code does is that system
        // spelled another way.
        constexpr double kSamePlace = 0.001;
        const std::string sent_name = system_name(sent);
        for (const auto& d : declared) {
            if (!d.system) {
                std::optional<double> distance;
                if (d.conversion) {
                    const auto [cx, cy] = d.conversion->apply(x, y);
                    distance = srs::points_distance(sent, x, y, d.conversion->system, cx, cy);
                }
                if (distance && *distance > kRefused) {
                    return tev_helper::failf("{} is in {}; the upload sends {}, which places the data's centre ({}, "
                                             "{}) {:.0f} m from where the map conversion puts it: refused (more "
                                             "than 1 km apart)",
                                             file, d.local_frame, sent_name, x, y, *distance);
                }
                if (!distance && !srs::is_projected(sent)) continue;
                const std::string where =
                    distance ? fmt::format(": it places the data's centre ({}, {}) {:.2f} m from where the map "
                                           "conversion puts it",
                                           x, y, *distance)
                             : std::string();
                TEV_WARN(kApiTarget,
                         fmt::format("{} is in {}; the upload sends {}, which its coordinates are not in{}", file,
                                     d.local_frame, sent_name, where),
                         tev_helper::log::field("desktop", true));
                continue;
            }
            if (srs::same_system(*d.system, sent)) continue;
            const auto distance = srs::placement_distance(*d.system, sent, x, y);
            const bool both_coded = !d.system->code_value.empty() && !sent.code_value.empty();
            if (distance && *distance <= kSamePlace && !both_coded) continue;
            const std::string own = system_name(*d.system);
            if (distance && *distance > kRefused) {
                return tev_helper::failf("{} names its system {}; the upload sends {}, which places the data's "
                                         "centre ({}, {}) {:.0f} m from where the file's system does: refused "
                                         "(more than 1 km apart)",
                                         file, own, sent_name, x, y, *distance);
            }
            const std::string where = distance ? fmt::format(", {:.2f} m apart at the data's centre ({}, {})", *distance, x, y)
                                               : std::string(" (where both place the data is not known)");
            TEV_WARN(kApiTarget, fmt::format("{} names its system {}; the upload sends {}{}", file, own, sent_name, where),
                     tev_helper::log::field("desktop", true));
        }
        return {};
    };
}


// The text of what an upload sends, for a refusal.
std::string sent_text(const srs_api::SrsRequest& sent) {
    if (const auto* db = std::get_if<srs_api::DbId>(&sent.param)) return fmt::format("SRS {}", db->id);
    const auto& p = std::get<srs_api::RequestSrsParam>(sent.param);
    return fmt::format("\"{}\"", p.definition);
}

// The system an upload sends, checked before anything reaches the server:
// one GDAL cannot read (a broken WKT, an unknown code, a PROJ text PROJ
// does not take) is refused, where it would be stored for every later
// download to fail on. None where it cannot be had from the server (the
// server answers for a record it does not hold).
asio::awaitable<tev_helper::Result<std::optional<srs::SrsDescription>>> readable_sent_system(
    TevApi& api, const srs_api::SrsRequest& sent) {
    auto system = co_await sent_system(api, sent);
    const bool by_record = std::holds_alternative<srs_api::DbId>(sent.param);
    if (!system) {
        if (by_record) co_return std::optional<srs::SrsDescription>{};
        co_return tev_helper::failf("The upload's SRS {} cannot be read: refused", sent_text(sent));
    }
    auto read = srs::spatial_ref_from_definition(*system);
    if (!read) {
        co_return tev_helper::failf("The upload's SRS {} cannot be read ({}): refused",
                                    by_record ? system_name(*system) : sent_text(sent), read.error().message());
    }
    co_return std::move(system);
}

// What an upload that sends no system sends: the one system the file
// names (its EPSG code, else its PROJ text), none where it names none or
// several. The feature is stored in it as if the upload had sent it (the
// place check of a sent system does not apply: it is the file's own).
tev_helper::Result<std::optional<::RequestSrs>> own_system_sent(const std::vector<DeclaredSystem>& declared) {
    std::optional<srs::SrsDescription> own;
    for (const auto& d : declared) {
        if (!d.system) continue;
        if (own && !srs::same_system(*own, *d.system)) return std::optional<::RequestSrs>{};
        if (!own) own = d.system;
    }
    if (!own) return std::optional<::RequestSrs>{};
    srs_api::RequestSrsParam param = own->code_value.empty()
                                         ? srs_api::RequestSrsParam{srs_api::SrsParamType::Proj4, *own->proj4_param}
                                         : srs_api::RequestSrsParam{srs_api::SrsParamType::Epsg, own->code_value};
    auto request = srs_api::srs_request_from_login_srs(srs_api::SrsRequest{std::move(param), std::nullopt});
    if (!request) return std::unexpected(std::move(request.error()));
    return std::optional<::RequestSrs>(std::move(*request));
}

// A GOCAD file of no object, an SFS file of no geometry: the reader ends
// without opening the stream.
tev_helper::Error nothing_found(client_helper::FileFormat format, const std::string& file_name) {
    return tev_helper::Error::format("No {} object found in {}", client_helper::name(format), file_name);
}


// The state of one upload: what the call needs to be awaited, and the
// commit, made or given.
template <typename Family>
struct Upload {
    std::shared_ptr<CallWatch> watch;
    sg::FeatureTransfer<Family> transfer;
};

// Reads the file into the transfer's stream and finishes it. Whatever
// happens, the call has ended when this returns: a reader that failed
// dropped its sender (the stream is reset), and the call is awaited.
template <typename Family>
asio::awaitable<tev_helper::Result<typename Family::Reply>> stream_file(const tev_parsers::Parser<UploadSink<Family>>& reader,
                                                                       Upload<Family>& up, const intern::MainFile& file,
                                                                       client_helper::FileFormat format) {
    auto sink = UploadSink<Family>::with_progress(sg::UploadClient<Family>{&up.transfer}, std::string(), nullptr);
    tev_helper::Result<typename Family::Reply> result = tev_helper::fail("Upload canceled");
    {
        auto read = co_await tev_parsers::run_parser(std::filesystem::path(file.directory), reader, file.file_name,
                                                     std::move(sink));
        if (!read) {
            result = std::unexpected(std::move(read.error()));
        } else if (!*read) {
            result = std::unexpected(nothing_found(format, file.file_name));
        } else {
            result = co_await (*read)->finish();
        }
    }
    co_await up.watch->wait();
    co_return result;
}

struct Prepared {
    intern::MainFile file;
    std::optional<::RequestSrs> srs;
};

asio::awaitable<common::ApiResult<FeatureDesc>> create_feature_steps(NewFeatureUpload& up, TevApi& api) {
    using Family = sg::CreateFamily;
    // Local checks first: nothing reaches the server for a request that
    // cannot work.
    auto temporal = intern::temporal_z_axis(up.z_axis);
    if (!temporal) co_return std::unexpected(api_error(std::move(temporal.error())));
    auto file = intern::main_file(up.directory, up.file_name);
    if (!file) co_return std::unexpected(api_error(std::move(file.error())));
    auto srs = request_srs(up.srs);
    if (!srs) co_return std::unexpected(api_error(std::move(srs.error())));
    auto reader = co_await boxed_parser_helper::construct_parser_for<UploadSink<Family>>(
        up.file_format, up.parsing_options, *temporal);
    if (!reader) co_return std::unexpected(api_error(std::move(reader.error())));

    auto dest = co_await intern::mapped_class(AttributeMappingId::feature_class(up.feature_class_id), api,
                                              up.user_mapping);
    if (!dest) co_return std::unexpected(std::move(dest.error()));
    if (dest->feature_class.coordinate_system != up.z_axis) {
        co_return std::unexpected(api_error(tev_helper::Error::format(
            "The coordinate system {} of the upload differs from {} of feature class {}", up.z_axis,
            dest->feature_class.coordinate_system, up.feature_class_id)));
    }

    // The file's own system is checked whatever the upload sends: a sent
    // system must be readable, and none sent sends the file's.
    std::optional<srs::SrsDescription> sent;
    std::vector<DeclaredSystem> declared;
    if (up.srs) {
        auto readable = co_await readable_sent_system(api, *up.srs);
        if (!readable) co_return std::unexpected(api_error(std::move(readable.error())));
        sent = std::move(*readable);
        if (sent) declared = declared_systems(up.file_format, dest->feature_class.feature_type, *file);
    } else {
        declared = declared_systems(up.file_format, dest->feature_class.feature_type, *file);
        auto own = own_system_sent(declared);
        if (!own) co_return std::unexpected(api_error(std::move(own.error())));
        *srs = std::move(*own);
    }

    sg::CreateTemplate header;
    header.name = up.name;
    header.feature_class_id = up.feature_class_id;
    header.coordinatesystem = up.z_axis;
    header.srs = std::move(*srs);
    header.fixed_attributes = fixed_attributes(up.attribute_values);
    header.grid_lower = up.grid_lower;
    // Built step by step: no co_await inside an initializer list (GCC 12
    // mishandles the temporaries there).
    const auto ex = co_await asio::this_coro::executor;
    Upload<Family> upload;
    upload.watch = std::make_shared<CallWatch>(ex);
    auto call_error = std::make_shared<std::optional<common::ApiError>>();
    upload.transfer = create_transfer(api, std::move(header), call_error);
    if (auto filled = fill_destination(upload.transfer, *dest, up.property_ids); !filled) {
        co_return std::unexpected(api_error(std::move(filled.error())));
    }
    upload.transfer.source_name = file->file_name;
    if (sent && !declared.empty()) {
        upload.transfer.check_place = place_check(std::move(declared), std::move(*sent), file->file_name);
    }
    watch_call(upload.transfer, upload.watch);
    commit_on_open(upload.transfer, api, up.commit_id, up.commit_message);
    TEV_TRACE(kInternTarget, fmt::format("file: {}", file->file_name));

    auto reply = co_await stream_file<Family>(**reader, upload, *file, up.file_format);
    if (!reply) co_return std::unexpected(upload_error(std::move(reply.error()), call_error));
    if (!reply->has_description()) co_return std::unexpected(api_error(tev_helper::Error("Feature description is missing")));
    const std::int64_t new_id = reply->description().id();
    auto desc = feature_class_api::types::feature_description_from_proto(std::move(*reply->mutable_description()));
    if (!desc) {
        co_return std::unexpected(api_error(std::move(desc.error()).context(
            fmt::format("The feature {} was created, but its description cannot be read", new_id))));
    }
    if (up.texture_file) {
        auto texture = co_await stream_texture_for_tin2(api, *up.texture_file, desc->id);
        if (!texture) {
            co_return std::unexpected(std::move(texture.error()).context(
                fmt::format("The feature {} was created, but its texture was not stored", desc->id)));
        }
    }
    co_return std::move(*desc);
}

bool is_invalid_lock(const common::ApiError& e) {
    const auto* s = e.status();
    return s != nullptr && s->code == tev_grpc::Code::FailedPrecondition && s->message == "Invalid lock";
}

asio::awaitable<common::ApiResult<void>> update_feature_steps(ExistingFeatureUpdate& ed, TevApi& api) {
    using Family = sg::UpdateFamily;
    auto file = intern::main_file(ed.directory, ed.file_name);
    if (!file) co_return std::unexpected(api_error(std::move(file.error())));
    auto srs = request_srs(ed.srs);
    if (!srs) co_return std::unexpected(api_error(std::move(srs.error())));
    // The file's own z-axis stands: the reader is told nothing.
    auto reader = co_await boxed_parser_helper::construct_parser_for<UploadSink<Family>>(
        ed.file_format, ed.parsing_options, std::nullopt);
    if (!reader) co_return std::unexpected(api_error(std::move(reader.error())));

    auto locked = co_await stable_api::get_feature_description_for_lock(api.stable(), ed.lock);
    if (!locked) co_return std::unexpected(std::move(locked.error()));
    if (locked->id != ed.feature_id) {
        co_return std::unexpected(api_error(
            tev_helper::Error::format("The lock belongs to feature {}, not {}", locked->id, ed.feature_id)));
    }
    auto dest = co_await intern::mapped_class(AttributeMappingId::feature(locked->id), api, ed.user_mapping);
    if (!dest) co_return std::unexpected(std::move(dest.error()));

    std::optional<srs::SrsDescription> sent;
    if (ed.srs) {
        auto readable = co_await readable_sent_system(api, *ed.srs);
        if (!readable) co_return std::unexpected(api_error(std::move(readable.error())));
        sent = std::move(*readable);
    }

    sg::UpdateTemplate header;
    header.lock = ed.lock;
    header.srs = std::move(*srs);
    header.fixed_attributes = fixed_attributes(ed.attribute_values);
    header.temporal_z_axis = ed.header_flag;
    header.grid_lower = ed.grid_lower;
    // Built step by step: no co_await inside an initializer list (GCC 12
    // mishandles the temporaries there).
    const auto ex = co_await asio::this_coro::executor;
    Upload<Family> upload;
    upload.watch = std::make_shared<CallWatch>(ex);
    auto call_error = std::make_shared<std::optional<common::ApiError>>();
    upload.transfer = update_transfer(api, std::move(header), call_error);
    if (auto filled = fill_destination(upload.transfer, *dest, ed.property_ids); !filled) {
        co_return std::unexpected(api_error(std::move(filled.error())));
    }
    upload.transfer.source_name = file->file_name;
    if (sent) {
        auto declared = declared_systems(ed.file_format, dest->feature_class.feature_type, *file);
        if (!declared.empty()) {
            upload.transfer.check_place = place_check(std::move(declared), std::move(*sent), file->file_name);
        }
    }
    watch_call(upload.transfer, upload.watch);
    commit_on_open(upload.transfer, api, ed.commit_id, ed.commit_message);
    TEV_DEBUG(kInternTarget, "update_feature");
    TEV_TRACE(kInternTarget, fmt::format("file: {}", file->file_name));

    auto reply = co_await stream_file<Family>(**reader, upload, *file, ed.file_format);
    if (!reply) co_return std::unexpected(upload_error(std::move(reply.error()), call_error));
    // The texture goes once the new content is stored, to the feature the
    // lock holds.
    if (ed.texture_file) {
        auto texture = co_await stream_texture_update_for_tin2(api, *ed.texture_file, locked->id);
        if (!texture) {
            co_return std::unexpected(std::move(texture.error()).context(
                fmt::format("The feature {} was updated, but its texture was not stored", locked->id)));
        }
    }
    co_return common::ApiResult<void>{};
}

} // namespace

namespace intern {

std::map<sg::AttributeSlot, std::int64_t> engine_attribute_mapping(const AttributeMapping& mapping) {
    // Every entry keeps its sub-feature kind, so that a part of kind T finds
    // T's attributes and not the feature's or another kind's of one name.
    std::map<sg::AttributeSlot, std::int64_t> out;
    for (const auto& [key, id] : mapping) {
        out.insert_or_assign(sg::AttributeSlot{key.key.to_string(), key.subfeature_kind}, id);
    }
    return out;
}

asio::awaitable<common::ApiResult<std::int64_t>> auto_commit(TevApi& api, std::int64_t commit_id, std::string message) {
    if (commit_id != -1) co_return commit_id;
    auto commit = co_await stable_api::create_commit(api.stable(), std::move(message));
    if (!commit) co_return std::unexpected(std::move(commit.error()));
    co_return commit->id;
}

tev_helper::Result<bool> temporal_z_axis(std::int32_t z_axis) {
    switch (z_axis) {
    case 1: return false;
    case 2: return true;
    default: return tev_helper::fail("Could not identify z-axis type.");
    }
}

tev_helper::Result<MainFile> main_file(std::string_view directory, std::string_view file_name) {
    // As a path join would: an absolute name stands alone.
    std::string path;
    if (directory.empty() || (!file_name.empty() && file_name.front() == '/')) {
        path = std::string(file_name);
    } else {
        path = std::string(directory);
        if (path.back() != '/') path += '/';
        path += file_name;
    }
    // Trailing separators and "." components name the folder before them.
    for (;;) {
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        if (path == ".") break;
        if (path.size() >= 2 && path.ends_with("/.")) {
            path.resize(path.size() - 1);
            continue;
        }
        break;
    }
    const bool root_only = !path.empty() && path.find_first_not_of('/') == std::string::npos;
    if (path.empty() || root_only) return tev_helper::fail("Path without parent passed");
    const auto slash = path.rfind('/');
    std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (slash != std::string::npos) {
        while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
        if (parent.empty()) parent = "/";
    }
    if (name == ".." || name == ".") return tev_helper::fail("Path without filename passed");
    if (!tev_helper::valid_utf8(name)) return tev_helper::fail("None UTF8 path passed");
    return MainFile{std::move(parent), std::move(name)};
}

} // namespace intern

asio::awaitable<common::ApiResult<FeatureDesc>> create_feature2(NewFeatureUpload upload, TevApi& api) {
    auto outer = TEV_INFO_SPAN(kApiTarget, "create_feature2");
    auto inner = [](NewFeatureUpload& up, TevApi& api) -> asio::awaitable<common::ApiResult<FeatureDesc>> {
        auto span = TEV_INFO_SPAN(kInnerTarget, "create_feature");
        co_return co_await tev_helper::log::in_span(std::move(span), create_feature_steps(up, api));
    };
    co_return co_await tev_helper::log::in_span(std::move(outer), inner(upload, api));
}

asio::awaitable<common::ApiResult<FeatureDesc>> upload_feature(NewFeatureUpload upload, TevApi& api) {
    co_return co_await create_feature2(std::move(upload), api);
}

asio::awaitable<common::ApiResult<void>> update_feature2(ExistingFeatureUpdate update, TevApi& api) {
    auto span = TEV_INFO_SPAN(kApiTarget, "update_feature2");
    auto result = co_await tev_helper::log::in_span(span, update_feature_steps(update, api));
    // The lock ends with the attempt, whatever its outcome. A lock the
    // server already ended (some end it with a stored update) is released.
    auto released = co_await stable_api::release_lock(api.stable(), update.lock);
    if (!released && !is_invalid_lock(released.error())) {
        if (result) {
            co_return std::unexpected(std::move(released.error()).context(
                fmt::format("The feature {} was updated, but its lock was not released", update.feature_id)));
        }
        TEV_WARN(kApiTarget, "The lock of a failed update was not released",
                 tev_helper::log::field("error", released.error().message()));
    }
    co_return result;
}

} // namespace tev3_api::feature_api
