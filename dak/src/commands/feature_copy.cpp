// add_feature and edit_feature: a feature of the source server becomes a
// new feature of a destination class, or the new content of a destination
// feature.
//
// Order of one copy: the source feature, its class and its download; then
// the destination's class and SRS, read only; then every step that works
// on what is in memory (attribute values, sub-feature parts, the headers
// and property ids). Only then is the destination written to: the lock
// (edit_feature), the commit, the stream. So a copy that cannot succeed for
// a local reason, or because the feature is locked, leaves no empty commit;
// after the lock every failure gives the lock back.

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>
#include <fmt/format.h>

#include "catalogue_commands.hpp"
#include "command_support.hpp"
#include "dak/get_connection.hpp"
#include "dak/records/arguments.hpp"
#include "dak/records/feature_copy.hpp"
#include "feature_copy_sgrid.hpp"
#include "feature_copy_steps.hpp"
#include "live_edits.hpp"
#include "tev3_api/stable_api/feature_classes.hpp"
#include "tev3_api/stable_api/features.hpp"
#include "tev3_api/stable_api/locks.hpp"
#include "tev3_api/stable_api/sfs.hpp"
#include "srs.pb.h"
#include "tev3_api/stable_api/srs.hpp"
#include "tev_helper/log.hpp"

namespace dak {

namespace {

namespace sa = tev3_api::stable_api;
using add_feature::fct::FeatureClass;
using add_feature::fct::FeatureDesc;

template <typename T>
using Result = tev_helper::Result<T>;

// What the source gives a copy: its class and the downloaded texts.
struct SourceFeature {
    FeatureClass feature_class;
    sa::SfsDownload download;
};

// Bytes the copies of this process have taken from their sources so far
// (downloaded texts; a grid's staging counts as large). A copy command looks
// at the heap only when this grew while it ran: a small copy frees too
// little to give back, and the look itself walks every free block.
std::atomic<std::uint64_t> g_copied_bytes{0};

// What a grid's staging counts: it may hold columns of any size.
constexpr std::uint64_t kGridCopyBytes = std::uint64_t{1} << 40;

std::uint64_t text_bytes(const sa::SfsDownload& download) {
    std::uint64_t bytes = 0;
    for (const auto& t : download.geometry_texts) bytes += t.size();
    for (const auto& t : download.property_texts) bytes += t.size();
    for (const auto& t : download.images) bytes += t ? t->size() : 0;
    return bytes;
}

} // namespace

namespace add_feature {

asio::awaitable<Result<FeatureDesc>> get_source_feature(sa::TevStableApi& api, std::int64_t feature_id) {
    auto d = co_await sa::get_feature_description(api, feature_id);
    if (!d) co_return std::unexpected(commands::remote_error(d.error()));
    co_return std::move(*d);
}

asio::awaitable<Result<::SrsDefinition>> find_target_srs(sa::TevStableApi& api, const std::string& code_type,
                                                           const std::string& code_name) {
    auto list = co_await sa::list_srs(api);
    if (!list) co_return std::unexpected(commands::remote_error(list.error()));
    for (auto& s : *list) {
        if (s.code_type() == code_type && s.code_name() == code_name) co_return std::move(s);
    }
    co_return tev_helper::failf("Srs {}:{} not found.", code_type, code_name);
}

namespace add_feature_stable {

// The download with strict parts (a part without sub-feature kind fails
// rather than shifting the texts), checked for its counts and for texts
// that a stream ended early with status OK would leave cut short.
asio::awaitable<Result<sa::SfsDownload>> download_as_sfs_checked(sa::TevStableApi& api, std::int64_t feature_id) {
    sa::SfsDownloadOptions options;
    options.strict_parts = true;
    auto d = co_await sa::download_feature_as_sfs(api, feature_id, std::move(options));
    if (!d) co_return std::unexpected(commands::remote_error(d.error()));
    if (auto counts = check_download_counts(*d); !counts) co_return std::unexpected(std::move(counts.error()));
    if (auto whole = check_download_complete(*d); !whole) co_return std::unexpected(std::move(whole.error()));
    co_return std::move(*d);
}

// The destination class and SRS; nothing is written yet.
asio::awaitable<Result<Destination>> prepare_destination(sa::TevStableApi& api, const TransferContext& context,
                                                         std::int64_t feature_class_id) {
    auto c = co_await sa::get_feature_class_description(api, feature_class_id);
    if (!c) co_return std::unexpected(commands::remote_error(c.error()));
    auto srs = co_await find_target_srs(api, context.srs_code_type, context.srs_code_name);
    if (!srs) co_return std::unexpected(std::move(srs.error()));
    co_return Destination{std::move(*c), srs->id()};
}

} // namespace add_feature_stable

} // namespace add_feature

namespace {

// Source feature and source class: the class's kind chooses the road.
asio::awaitable<Result<FeatureClass>> read_source_class(sa::TevStableApi& source, std::int64_t feature_id) {
    auto feature = co_await add_feature::get_source_feature(source, feature_id);
    if (!feature) co_return std::unexpected(std::move(feature.error()));
    auto c = co_await sa::get_feature_class_description(source, feature->feature_class_id);
    if (!c) co_return std::unexpected(commands::remote_error(c.error()));
    co_return std::move(*c);
}

// The SFS road's checked download.
asio::awaitable<Result<SourceFeature>> download_source(sa::TevStableApi& source, FeatureClass feature_class,
                                                      std::int64_t feature_id) {
    auto download = co_await add_feature::add_feature_stable::download_as_sfs_checked(source, feature_id);
    if (!download) co_return std::unexpected(std::move(download.error()));
    g_copied_bytes.fetch_add(text_bytes(*download), std::memory_order_relaxed);
    co_return SourceFeature{std::move(feature_class), std::move(*download)};
}

} // namespace

namespace add_feature {

asio::awaitable<Result<std::int64_t>> add_feature(Login source_login, Login target_login, AddFeaturePayload payload) {
    auto source_api = co_await get_connection::get_connection(source_login);
    if (!source_api) co_return std::unexpected(std::move(source_api.error()));
    auto source_class = co_await read_source_class(*source_api, payload.feature_info.id);
    if (!source_class) co_return std::unexpected(std::move(source_class.error()));
    if (source_class->feature_type == ApiFeatureType::SGrid) {
        g_copied_bytes.fetch_add(kGridCopyBytes, std::memory_order_relaxed);
        co_return co_await add_feature_sgrid::add_sgrid(std::move(source_login), std::move(target_login), payload,
                                                        std::move(*source_class));
    }
    auto source = co_await download_source(*source_api, std::move(*source_class), payload.feature_info.id);
    if (!source) co_return std::unexpected(std::move(source.error()));
    auto context = prepare_transfer(payload.feature_info, source->feature_class, {}, {});
    auto target = co_await get_connection::get_connection(std::move(target_login));
    if (!target) co_return std::unexpected(std::move(target.error()));
    auto destination = co_await add_feature_stable::prepare_destination(*target, context, payload.feature_class_id);
    if (!destination) co_return std::unexpected(std::move(destination.error()));
    auto parts = build_upload_parts(source->download, context, destination->feature_class);
    if (!parts) co_return std::unexpected(std::move(parts.error()));

    const auto& dc = destination->feature_class;
    auto commit = co_await sa::create_commit(
        *target, fmt::format("DAK: Uploading Feature {} into Class {}.{}", context.name, dc.owner.name, dc.name));
    if (!commit) co_return std::unexpected(commands::remote_error(commit.error()));
    sa::NewSfsFeature feature{dc.id, context.name, commit->id, dc.coordinate_system};
    auto content = upload_content(std::move(source->download), std::move(*parts), destination->srs_id);
    auto created = co_await sa::upload_new_feature_from_sfs(*target, std::move(feature), std::move(content));
    if (!created) co_return std::unexpected(commands::stream_error(created.error(), commit->id));
    co_return created->id;
}

} // namespace add_feature

namespace edit_feature {

namespace {

constexpr std::string_view kTarget = "dak::edit_feature";

} // namespace

// Gives the lock back after a failure; a release that fails is logged, as
// the lock then stays on the destination until the storage ends it.
asio::awaitable<void> release_after_failure(sa::TevStableApi& api, std::string lock, std::int64_t feature_id) {
    auto released = co_await sa::release_lock(api, std::move(lock));
    if (!released) {
        TEV_WARN(kTarget, "The lock of the destination feature could not be released",
                 tev_helper::log::field("feature_id", feature_id),
                 tev_helper::log::field("error", released.error().message()));
    }
}

std::string update_commit_message(const FeatureDesc& feature, const FeatureClass& destination_class) {
    return fmt::format("DAK: Updating Feature {}({}) in Class {}.{}", feature.name, feature.id,
                       destination_class.owner.name, destination_class.name);
}

// The destination feature, its class and the SRS; read only.
asio::awaitable<Result<Target>> prepare_target(sa::TevStableApi& api, const add_feature::TransferContext& context,
                                               std::int64_t feature_id) {
    auto feature = co_await sa::get_feature_description(api, feature_id);
    if (!feature) co_return std::unexpected(commands::remote_error(feature.error()));
    auto c = co_await sa::get_feature_class_description(api, feature->feature_class_id);
    if (!c) co_return std::unexpected(commands::remote_error(c.error()));
    auto srs = co_await add_feature::find_target_srs(api, context.srs_code_type, context.srs_code_name);
    if (!srs) co_return std::unexpected(std::move(srs.error()));
    co_return Target{std::move(*feature), add_feature::Destination{std::move(*c), srs->id()}};
}

asio::awaitable<Result<void>> edit_feature(Login source_login, Login target_login, EditFeaturePayload payload) {
    // From here to the end the feature's lock is this edit's: the listing
    // offers no release of it, and a release is refused.
    const live_edits::Running running(target_login, payload.id);
    auto source_api = co_await get_connection::get_connection(source_login);
    if (!source_api) co_return std::unexpected(std::move(source_api.error()));
    auto source_class = co_await read_source_class(*source_api, payload.feature_info.id);
    if (!source_class) co_return std::unexpected(std::move(source_class.error()));
    // The destination feature's class plays no part in the choice.
    if (source_class->feature_type == add_feature::ApiFeatureType::SGrid) {
        g_copied_bytes.fetch_add(kGridCopyBytes, std::memory_order_relaxed);
        co_return co_await edit_feature_sgrid::edit_sgrid(std::move(source_login), std::move(target_login), payload,
                                                         std::move(*source_class));
    }
    auto source = co_await download_source(*source_api, std::move(*source_class), payload.feature_info.id);
    if (!source) co_return std::unexpected(std::move(source.error()));
    auto context = add_feature::prepare_transfer(payload.feature_info, source->feature_class, {}, {});
    auto target_api = co_await get_connection::get_connection(std::move(target_login));
    if (!target_api) co_return std::unexpected(std::move(target_api.error()));
    auto& api = *target_api;
    auto target = co_await prepare_target(api, context, payload.id);
    if (!target) co_return std::unexpected(std::move(target.error()));
    const auto& dc = target->destination.feature_class;
    auto parts = add_feature::build_upload_parts(source->download, context, dc);
    if (!parts) co_return std::unexpected(std::move(parts.error()));

    auto lock = co_await sa::acquire_lock(api, payload.id);
    if (!lock) co_return std::unexpected(commands::remote_error(lock.error()));
    auto commit = co_await sa::create_commit(api, update_commit_message(target->feature, dc));
    if (!commit) {
        auto error = commands::remote_error(commit.error());
        co_await release_after_failure(api, lock->lock, payload.id);
        co_return std::unexpected(std::move(error));
    }
    sa::SfsFeatureUpdate update{commit->id, lock->lock, false};
    auto content =
        add_feature::upload_content(std::move(source->download), std::move(*parts), target->destination.srs_id);
    auto updated = co_await sa::update_feature_from_sfs(api, std::move(update), std::move(content));
    if (!updated) {
        auto error = commands::stream_error(updated.error(), commit->id);
        co_await release_after_failure(api, lock->lock, payload.id);
        co_return std::unexpected(std::move(error));
    }
    // A successful update ends the lock on the storage's side.
    co_return Result<void>{};
}

} // namespace edit_feature

namespace release_feature_lock {

// A lock of this user on a destination feature that no edit gives back any
// more (the program ended during the edit). The lock text is known only to
// the edit that took it; the storage gives the same user the feature's lock
// again in place of the earlier one, and that lock is released. A feature
// that an edit of this program is changing now keeps its lock, and one
// without a lock is left alone: both are said so. A feature locked by
// another user is refused by the storage, and said so.
asio::awaitable<Result<void>> release_feature_lock(Login login, std::int64_t feature_id) {
    if (live_edits::held(login, feature_id)) {
        co_return tev_helper::failf(
            "The Feature {} is being edited by this program now: its lock ends with that edit and is not released",
            feature_id);
    }
    auto api = co_await get_connection::get_connection(std::move(login));
    if (!api) co_return std::unexpected(std::move(api.error()));
    auto feature = co_await sa::get_feature_description(*api, feature_id);
    if (!feature) co_return std::unexpected(commands::remote_error(feature.error()));
    if (feature->lock_state == add_feature::fct::FeatureLockState::Unlocked) {
        co_return tev_helper::failf("The Feature \"{}\" ({}) is not locked: there is no lock to release", feature->name,
                                    feature_id);
    }
    auto lock = co_await sa::acquire_lock(*api, feature_id);
    if (!lock) co_return std::unexpected(commands::remote_error(lock.error()));
    auto released = co_await sa::release_lock(*api, std::move(lock->lock));
    if (!released) co_return std::unexpected(commands::remote_error(released.error()));
    co_return Result<void>{};
}

} // namespace release_feature_lock

namespace commands {

namespace {

// Free heap the copy commands leave to the allocator.
constexpr std::size_t kKeptFreeBytes = std::size_t{16} << 20;

// Texts taken from sources while a copy command ran, below which it does not
// look at the heap.
constexpr std::uint64_t kLargeCopyBytes = std::uint64_t{1} << 20;

template <typename Payload, auto Body>
void add_copy_command(app::CommandRegistry& registry, std::string name) {
    registry.add(name, [name](const records::CommandArgs& args) -> asio::awaitable<app::CommandResult> {
        auto read = records::read_copy_args<Payload>(name, args);
        if (!read) co_return tev_helper::fail(std::move(read.error()));
        const auto copied_before = g_copied_bytes.load(std::memory_order_relaxed);
        auto result = answer(co_await Body(std::move(read->source_login), std::move(read->target_login),
                                           std::move(read->payload)));
        // A copy frees everything it held (texts and columns of up to GBs) on
        // the thread that ran it; glibc keeps what a thread's arena freed for
        // that arena, so without giving it back every copy on another thread
        // would leave its peak behind. What small copies free is taken again
        // by the next ones; trimming after each of them would only give the
        // pages back to fault them in afresh. So the heap is looked at only
        // when a large copy ran meanwhile (this one always counts in its own
        // window), and then given back if much of it is free: once many small
        // copies have left 16 MiB free across the arenas, every one of them
        // would otherwise walk the free blocks and trim.
        const auto copied = g_copied_bytes.load(std::memory_order_relaxed) - copied_before;
        if (copied >= kLargeCopyBytes && mallinfo2().fordblks >= kKeptFreeBytes) malloc_trim(0);
        co_return result;
    });
}

} // namespace

void register_feature_copy_commands(app::CommandRegistry& registry) {
    add_copy_command<AddFeaturePayload, &add_feature::add_feature>(registry, "add_feature");
    add_copy_command<EditFeaturePayload, &edit_feature::edit_feature>(registry, "edit_feature");
    add_login_payload_command<std::int64_t, &release_feature_lock::release_feature_lock>(registry, "release_feature_lock");
}

} // namespace commands

} // namespace dak
