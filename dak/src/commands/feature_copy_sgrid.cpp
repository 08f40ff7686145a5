// The structured-grid road of add_feature and edit_feature.

#include "feature_copy_sgrid.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <cstring>
#include <random>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "command_support.hpp"
#include "dak/app/commands.hpp"
#include "dak/get_connection.hpp"
#include "sgrid_transfer.hpp"
#include "tev3_api/client_helper.hpp"
#include "tev3_api/stable_api/feature_classes.hpp"
#include "tev3_api/stable_api/locks.hpp"
#include "tev3_api/tev_api.hpp"
#include "tev_network/writer_downloads/gocad.hpp"
#include "tev_helper/owned_directories.hpp"
#include "tev_helper/utf8.hpp"

namespace dak::add_feature {

namespace {

namespace fs = std::filesystem;
namespace sa = tev3_api::stable_api;
namespace st = sgrid_transfer;

// Shortens the many return types below. The functions come in the order a copy runs: stage the
// grid, check it against the destination class, then write.
template <typename T>
using Result = tev_helper::Result<T>;


// Picks six characters out of 62, about 56.8 billion names, so two commands running side by side
// rarely draw the same one. Uniqueness is not promised here; create_in finds a clash when mkdir
// refuses the name.
std::string random_suffix() {
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // One engine per thread, seeded at first use, so concurrent callers share no state and need no
    // lock.
    thread_local std::mt19937_64 engine{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
    std::string out(6, ' ');
    for (auto& c : out) c = kAlphabet[pick(engine)];
    return out;
}

// The file in a staging directory that names the process that made it: its
// id and its start time (ticks since boot), so that a reused id is told apart.
constexpr std::string_view kOwnerFile = ".ferrox-staging-owner";

// Gives every failure of create and create_in the same opening words, with only the reason
// differing.
tev_helper::Error temp_dir_error(std::string_view why) {
    return tev_helper::Error(fmt::format("Failed to create temp dir: {}.", why));
}

} // namespace

Result<StagingDirectory> StagingDirectory::create() {
    std::error_code ec;
    auto parent = fs::temp_directory_path(ec);
    // The error_code form of the lookup turns a missing or unusable temporary folder into an
    // ordinary error result instead of an exception.
    if (ec) return std::unexpected(temp_dir_error(ec.message()));
    return create_in(parent);
}

Result<StagingDirectory> StagingDirectory::create_in(const fs::path& parent) {
    // The directory's path travels on as plain text in the save request and the transfer context,
    // so a parent that is not valid UTF-8 is refused before anything is created.
    if (!tev_helper::valid_utf8(parent.native())) {
        return std::unexpected(temp_dir_error("the temporary folder's path is not valid UTF-8"));
    }
    // Six random characters clash rarely; a clash only means another try.
    for (int attempt = 0; attempt < 32; ++attempt) {
        // The leading ".tmp" and the total of ten characters are what
        // remove_stale_staging_directories looks for; a change of the name's form has to be made
        // in both places.
        auto path = parent / (".tmp" + random_suffix());
        // mkdir both tests and claims the name in one step: it fails with EEXIST when anything
        // already has that name, so a success means this call made the directory.
        if (::mkdir(path.c_str(), 0700) == 0) {
            // The mode does not depend on the process's umask.
            ::chmod(path.c_str(), 0700);
            // The guard takes the path as soon as the directory exists, so every way out from here
            // on removes it.
            StagingDirectory staging(std::move(path));
            // The owner's name lets the next start remove it if this process is killed.
            tev_helper::owned_directories::write_owner(staging.path(), kOwnerFile);
            return staging;
        }
        // Only a taken name is worth another try. Any other error, such as a missing parent or a
        // full disk, would come back each time and ends the loop at once.
        if (errno != EEXIST) {
            return std::unexpected(temp_dir_error(std::error_code(errno, std::generic_category()).message()));
        }
    }
    // Reached only after 32 clashes in a row; errno is not read again, since the loop goes round
    // only on EEXIST.
    return std::unexpected(temp_dir_error(std::error_code(EEXIST, std::generic_category()).message()));
}

// The exchange leaves the source with an empty path, which remove takes as "owns nothing". A plain
// move of the path would leave its content unspecified, and the source's destructor could then
// delete the directory that the new guard holds.
StagingDirectory::StagingDirectory(StagingDirectory&& other) noexcept : path_(std::exchange(other.path_, {})) {}

StagingDirectory& StagingDirectory::operator=(StagingDirectory&& other) noexcept {
    // Without this test a self-assignment would delete the guard's own directory before taking its
    // path back.
    if (this != &other) {
        // The directory held so far goes first; once path_ is overwritten nothing would remember
        // it.
        remove();
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

StagingDirectory::~StagingDirectory() { remove(); }

// Shared by the destructor and the move assignment. An empty path returns at once, and the path is
// cleared at the end, so a second call does nothing.
void StagingDirectory::remove() noexcept {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
    path_.clear();
}

} // namespace dak::add_feature

namespace dak::app {

// Returns the count given by the helper. The name test is only the first filter: ".tmpAb3dE9" has
// 4 + 6 = 10 characters and passes, ".tmpAb3" does not. The owner file written by create_in is
// then what tells a running maker from a dead one.
std::size_t remove_stale_staging_directories(const std::filesystem::path& given) {
    // A staging directory is ".tmp" and six characters; one whose maker still
    // runs holds a copy in progress.
    return tev_helper::owned_directories::remove_stale(
        given, [](std::string_view name) { return name.size() == 10 && name.starts_with(".tmp"); },
        add_feature::kOwnerFile);
}

} // namespace dak::app

namespace dak::add_feature {

tev3_api::feature_api::DownloadRequest sgrid_save_request(const FeatureDownloadInfo& info,
                                                          const fct::FeatureClass& source_class,
                                                          const StagingDirectory& staging) {
    tev3_api::feature_api::DownloadRequest request;
    request.feature_ids = {info.id};
    request.colormaps = {std::nullopt};
    // No step of the save reads the coordinate system: the grid keeps the
    // axis the download gives it, and the record only carries the value.
    request.reserved = static_cast<std::uint32_t>(source_class.coordinate_system);
    // The rest of this road depends on GOCAD output: main_staged_file wants a ".sg" file and
    // sgrid_property_ids reads its headers as GOCAD.
    request.writer_options = tev3_api::feature_api::writer_options::GocadOptions{};
    request.output_path = staging.text();
    return request;
}

Result<std::string> main_staged_file(const tev3_api::feature_api::SavedFeatureFiles& saved) {
    // The extension is compared exactly, so "grid.sg" passes while "grid.SG" or a save that names
    // no main file gives the error below.
    if (saved.main_file && fs::path(*saved.main_file).extension() == ".sg") return *saved.main_file;
    return tev_helper::fail("Missing main file name");
}

// For staged columns "por", "perm" and "x" and a class with por = 7 and perm = 9, the answer is
// {7, 9, none}. Names must match exactly, and the first destination property with the name wins.
Result<std::vector<std::optional<std::int64_t>>> sgrid_property_ids(const TransferContext& context,
                                                                    const fct::FeatureClass& destination) {
    const fs::path main(context.main_file);
    // download_sgrid builds the main file with its folder in front, so normally the parent is
    // used; a bare file name falls back to the context's staging directory.
    auto directory = main.has_parent_path() ? main.parent_path() : fs::path(context.staging_directory);
    auto headers = tev3_api::client_helper::read_feature_headers(tev3_api::client_helper::FileFormat::GOCAD,
                                                                 context.feature_kind, directory,
                                                                 main.filename().string());
    if (!headers) return std::unexpected(std::move(headers.error()));
    // Also guards the calls of front() below, which need at least one header.
    if (headers->size() != 1) {
        return tev_helper::failf("Expected exactly 1 parsed feature header, but got {}.", headers->size());
    }
    std::vector<std::optional<std::int64_t>> ids;
    ids.reserve(headers->front().properties.size());
    for (const auto& p : headers->front().properties) {
        std::optional<std::int64_t> id;
        for (const auto& d : destination.properties) {
            if (d.name == p.name) {
                id = d.id;
                break;
            }
        }
        // A column without a match still takes its place. Leaving it out would shift the later ids
        // onto the wrong columns.
        ids.push_back(id);
    }
    return ids;
}

// Compares the source class's value, carried in the context, with the destination's. It needs
// neither files nor a server, which is why check_locally runs it first.
Result<void> check_coordinate_system(const TransferContext& context, const fct::FeatureClass& destination) {
    if (context.coordinate_system != destination.coordinate_system) {
        return tev_helper::failf("The coordinate system {} of the source class differs from {} of feature class {}",
                                 context.coordinate_system, destination.coordinate_system, destination.id);
    }
    return {};
}

namespace {

// What both commands hold after the staged download: the staging
// directory (removed when this ends), the context, the grid's lower corner
// and the destination's internal client.
struct StagedGrid {
    // Members are destroyed in reverse order, so being declared first means the files are removed
    // last, after the destination client is gone.
    StagingDirectory staging;
    TransferContext context;
    std::optional<st::GridLower> lower;
    tev3_api::TevApi destination;
};

} // namespace

namespace add_feature_sgrid {

// The staging directory is only borrowed. The paths in the returned context stay usable just as
// long as the caller's guard lives.
asio::awaitable<Result<std::pair<TransferContext, std::optional<st::GridLower>>>>
download_sgrid(tev3_api::TevApi& source, const FeatureDownloadInfo& info, const fct::FeatureClass& source_class,
               const StagingDirectory& staging) {
    auto saved = co_await tev3_api::feature_api::save_feature(source, sgrid_save_request(info, source_class, staging));
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    std::optional<st::GridLower> lower;
    if (const auto& first = saved->first_part) {
        // Works on the property descriptions of the first downloaded part. A refusal here comes
        // before stage opens the destination client.
        if (auto exact = tev_writers::gocad::check_staging(first->properties); !exact) {
            co_return std::unexpected(std::move(exact.error()));
        }
        // The corner stays empty when the header carries no grid extras; that empty value is
        // handed on unchanged to the upload or update options.
        if (first->header.has_grid_extras()) {
            const auto& lo = first->header.grid_extras().bounds().lower();
            lower = st::GridLower{lo.u(), lo.v(), lo.w()};
        }
    }
    auto main = main_staged_file(*saved);
    if (!main) co_return std::unexpected(std::move(main.error()));
    // Joining with "/" puts a relative file name under the staging directory, while an absolute
    // name replaces the left side, so either form gives a usable path.
    co_return std::pair{prepare_transfer(info, source_class, staging.text(), (staging.path() / *main).string()),
                        lower};
}

} // namespace add_feature_sgrid

namespace {

// Source internal client, staging directory, staged download, destination
// internal client: each opening checks its server's version, so a missing
// or too old internal service fails this road only.
asio::awaitable<Result<StagedGrid>> stage(Login source_login, Login target_login, const FeatureDownloadInfo& info,
                                          const fct::FeatureClass& source_class) {
    auto source = co_await get_connection::get_internal_connection(std::move(source_login));
    if (!source) co_return std::unexpected(std::move(source.error()));
    // Until the last line the guard is a local of this coroutine, so a failed download or a failed
    // destination login removes the directory on return.
    auto staging = StagingDirectory::create();
    if (!staging) co_return std::unexpected(std::move(staging.error()));
    auto downloaded = co_await add_feature_sgrid::download_sgrid(*source, info, source_class, *staging);
    if (!downloaded) co_return std::unexpected(std::move(downloaded.error()));
    auto destination = co_await get_connection::get_internal_connection(std::move(target_login));
    if (!destination) co_return std::unexpected(std::move(destination.error()));
    // Moving the guard keeps the directory on disk and hands its lifetime to the caller. The paths
    // stored in the context stay right because the move does not change the directory's name.
    co_return StagedGrid{std::move(*staging), std::move(downloaded->first), downloaded->second,
                         std::move(*destination)};
}

// Runs from the cheapest check to the one that reads the staged file, and stops at the first
// failure. Both roads call it before their first write, so a refusal leaves nothing to undo on the
// destination.
Result<LocalChecks> check_locally(const TransferContext& context, const fct::FeatureClass& destination) {
    if (auto cs = check_coordinate_system(context, destination); !cs) return std::unexpected(std::move(cs.error()));
    auto attributes = feature_attributes(context, destination);
    if (!attributes) return std::unexpected(std::move(attributes.error()));
    auto ids = sgrid_property_ids(context, destination);
    if (!ids) return std::unexpected(std::move(ids.error()));
    return LocalChecks{std::move(*attributes), std::move(*ids)};
}

} // namespace

// Copies what it needs from the context and destination, which add_sgrid still uses for the commit
// message. The commit id is not set here; the caller fills it in once the commit exists.
st::NewGridUpload sgrid_upload_options(const TransferContext& context, const Destination& destination,
                                       LocalChecks checks, std::optional<st::GridLower> lower) {
    const auto& dc = destination.feature_class;
    st::NewGridUpload u;
    u.attribute_values = std::move(checks.attribute_values);
    u.property_ids = std::move(checks.property_ids);
    u.directory = context.staging_directory;
    u.main_file = context.main_file;
    u.name = context.name;
    u.srs_id = destination.srs_id;
    u.feature_class_id = dc.id;
    u.coordinate_system = context.coordinate_system;
    u.feature_kind = context.feature_kind;
    u.lower = lower;
    return u;
}

namespace add_feature_sgrid {

// The payload is held by reference across every suspension, so the caller has to keep it alive
// until the task has finished. The logins and the source class are taken by value and live in the
// coroutine itself.
asio::awaitable<Result<std::int64_t>> add_sgrid(Login source_login, Login target_login,
                                                const AddFeaturePayload& payload, fct::FeatureClass source_class) {
    auto staged = co_await stage(std::move(source_login), std::move(target_login), payload.feature_info, source_class);
    if (!staged) co_return std::unexpected(std::move(staged.error()));
    auto destination = co_await add_feature_stable::prepare_destination(staged->destination.stable(),
                                                                        staged->context, payload.feature_class_id);
    if (!destination) co_return std::unexpected(std::move(destination.error()));
    auto checks = check_locally(staged->context, destination->feature_class);
    if (!checks) co_return std::unexpected(std::move(checks.error()));
    auto options = sgrid_upload_options(staged->context, *destination, std::move(*checks), staged->lower);
    // The commit is made here, as on the SFS road, so that a failed upload
    // can name it.
    const auto& dc = destination->feature_class;
    auto commit = co_await tev3_api::stable_api::create_commit(
        staged->destination.stable(),
        fmt::format("DAK: Uploading Feature {} into Class {}.{}", staged->context.name, dc.owner.name, dc.name));
    if (!commit) co_return std::unexpected(commands::remote_error(commit.error()));
    // Has to be set before the options are moved into the upload on the next line.
    options.commit_id = commit->id;
    // Awaited here rather than returned as a task, so that staged, and with it the directory the
    // upload reads from, outlives the whole stream.
    co_return co_await st::create(staged->destination, std::move(options));
}

} // namespace add_feature_sgrid

} // namespace dak::add_feature

namespace dak::edit_feature {

namespace st = add_feature::sgrid_transfer;

// Needs a lock and a commit that already exist, so edit_sgrid calls it as the last step before the
// update. The context is taken by value and its strings are moved out.
st::GridUpdate build_context(add_feature::TransferContext context, std::int64_t feature_id,
                             std::vector<add_feature::NewAttributeValue> attribute_values,
                             std::vector<std::optional<std::int64_t>> property_ids, std::string lock,
                             std::int32_t srs_id, std::int64_t commit_id, std::optional<st::GridLower> lower) {
    st::GridUpdate u;
    u.directory = std::move(context.staging_directory);
    u.main_file = std::move(context.main_file);
    u.feature_id = feature_id;
    u.lock = std::move(lock);
    u.property_ids = std::move(property_ids);
    u.attribute_values = std::move(attribute_values);
    u.srs_id = srs_id;
    u.commit_id = commit_id;
    u.lower = lower;
    return u;
}

namespace edit_feature_sgrid {

asio::awaitable<tev_helper::Result<void>> edit_sgrid(Login source_login, Login target_login,
                                                     const EditFeaturePayload& payload,
                                                     add_feature::fct::FeatureClass source_class) {
    auto staged = co_await add_feature::stage(std::move(source_login), std::move(target_login), payload.feature_info,
                                              source_class);
    if (!staged) co_return std::unexpected(std::move(staged.error()));
    auto& api = staged->destination.stable();
    auto target = co_await prepare_target(api, staged->context, payload.id);
    if (!target) co_return std::unexpected(std::move(target.error()));
    const auto& dc = target->destination.feature_class;
    // Done before the lock is taken, so a class that does not fit needs no release.
    auto checks = add_feature::check_locally(staged->context, dc);
    if (!checks) co_return std::unexpected(std::move(checks.error()));
    auto message = update_commit_message(target->feature, dc);

    // From here on the destination is written to. The update gives the lock
    // back after every attempt; before it, a failed commit gives it back here.
    auto lock = co_await tev3_api::stable_api::acquire_lock(api, payload.id);
    if (!lock) co_return std::unexpected(commands::remote_error(lock.error()));
    auto commit = co_await tev3_api::stable_api::create_commit(api, std::move(message));
    if (!commit) {
        // The commit's error is turned into the answer before the release is awaited; the caller
        // thus learns why the commit failed, whatever becomes of the release.
        auto error = commands::remote_error(commit.error());
        co_await release_after_failure(api, lock->lock, payload.id);
        co_return std::unexpected(std::move(error));
    }
    // Only the context is moved out of staged. Its directory guard and the client stay in place,
    // and the update on the next step needs both.
    auto options = build_context(std::move(staged->context), payload.id, std::move(checks->attribute_values),
                                 std::move(checks->property_ids), lock->lock, target->destination.srs_id,
                                 commit->id, staged->lower);
    co_return co_await st::update(staged->destination, std::move(options));
}

} // namespace edit_feature_sgrid

} // namespace dak::edit_feature
