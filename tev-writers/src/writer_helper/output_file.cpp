/*
 * Measures how much output may still be written, hands out unused output paths and registers what
 * ends up there. A write starts with create_output_file, which notes the path in the ledger and
 * returns a guard; collect_written_files later takes that guard back. Room is checked from an
 * estimate before writing, or by OutputRoomWatch, which adds up what the ledger gained since its
 * mark. The configured limit and the hand-out mutex are shared across the process.
 */
#include "tev_writers/writer_helper/output_file.hpp"

#include <atomic>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>

#include <sys/statvfs.h>

#include <fmt/format.h>

#include "tev_helper/byte_setting.hpp"
#include "tev_helper/file.hpp"
#include "tev_writers/writer_error.hpp"
#include "tev_helper/utf8.hpp"

namespace tev_writers::writer_helper {

namespace fs = std::filesystem;

namespace output_room {

// The largest value stands for "no limit", so std::min drops an absent limit without a special
// case.
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();
std::atomic<std::uint64_t> set_limit{kNoLimit};

// Read as FERROX_MEMORY_BUDGET is: "1M" is a mebibyte, and a value that
// does not read is named in a WARN rather than dropped without a word.
std::uint64_t env_limit() { return tev_helper::byte_setting("FERROX_OUTPUT_LIMIT").value_or(kNoLimit); }

} // namespace output_room

void set_output_limit(std::optional<std::uint64_t> limit) {
    // Passing nullopt lifts this limit only; the environment's limit and the disk's free space
    // still apply.
    output_room::set_limit.store(limit.value_or(output_room::kNoLimit));
}

// The smallest of three figures wins: the set limit, the environment's limit and the free disk
// space. With a set limit of 10000, no environment limit and 4096 bytes free, the result is 4096.
std::uint64_t output_room_now(const std::filesystem::path& directory) {
    std::uint64_t free = std::min(output_room::set_limit.load(), output_room::env_limit());
    struct statvfs st{};
    // If the query fails, as for a directory that does not exist, the disk has no say and the two
    // limits alone decide.
    if (::statvfs(directory.c_str(), &st) == 0) {
        std::uint64_t room = 0;
        // Available blocks times fragment size: 1000 blocks of 4096 bytes give 4096000. A product
        // beyond 64 bits counts as unlimited instead of wrapping to a small number.
        if (__builtin_mul_overflow(static_cast<std::uint64_t>(st.f_bavail), static_cast<std::uint64_t>(st.f_frsize),
                                   &room)) {
            room = output_room::kNoLimit;
        }
        free = std::min(free, room);
    }
    return free;
}

tev_helper::Error output_room_refusal(std::string_view name, tev_helper::WideCount n, tev_helper::WideCount bytes,
                                      std::uint64_t room) {
    return tev_helper::Error(fmt::format("{}: {} nodes would be written ({} bytes); {} bytes are free", name,
                                         tev_helper::wide_decimal(n), tev_helper::wide_decimal(bytes), room));
}

tev_helper::Result<void> check_output_room_bytes(const std::filesystem::path& directory, std::string_view name,
                                                 tev_helper::WideCount n, tev_helper::WideCount bytes) {
    const std::uint64_t free = output_room_now(directory);
    // An exact fit is accepted.
    if (bytes <= free) return {};
    return std::unexpected(output_room_refusal(name, n, bytes, free));
}

tev_helper::Result<void> check_output_room(const std::filesystem::path& directory, std::string_view name,
                                           std::uint64_t n, std::uint64_t bytes_per_node) {
    // Widened before multiplying: 2^40 nodes of 2^30 bytes would wrap to 0 in 64 bits and pass the
    // check.
    return check_output_room_bytes(directory, name, n, static_cast<tev_helper::WideCount>(n) * bytes_per_node);
}

// Returns bytes first, then the number of files. `seen` holds counted files as well as folders
// walked whole, so overlapping records do not count a file twice.
std::pair<std::uint64_t, std::uint64_t> bytes_made_since(const file_writer::FileLedger& ledger, std::size_t mark) {
    std::set<std::string> seen;
    std::uint64_t bytes = 0, count = 0;
    const auto add_file = [&](const fs::path& p, std::uint64_t size) {
        if (!seen.insert(p.string()).second) return;
        bytes += size;
        ++count;
    };
    for (const auto& made : ledger.made_since(mark)) {
        // A Folder record adds nothing and is not put in `seen`, so files inside it still count
        // through their own records.
        if (made.kind == file_writer::FileLedger::Kind::Folder) continue;
        // Inside a folder counted whole already: counted there.
        bool inside = false;
        // Climbs until the path is empty or is its own parent, as the root is. With /out/a walked
        // already, /out/a/b/c.bin tries /out/a/b, then stops at /out/a.
        for (fs::path up = made.path.parent_path(); !up.empty() && up != up.parent_path(); up = up.parent_path()) {
            if (seen.contains(up.string())) {
                inside = true;
                break;
            }
        }
        if (inside || seen.contains(made.path.string())) continue;
        std::error_code ec;
        // Links are not followed here, so a recorded symlink is neither file nor directory and
        // adds nothing.
        const auto status = fs::symlink_status(made.path, ec);
        if (ec || !fs::exists(status)) continue;
        if (fs::is_regular_file(status)) {
            add_file(made.path, fs::file_size(made.path, ec));
            continue;
        }
        if (!fs::is_directory(status)) continue;
        seen.insert(made.path.string());
        // An error in `ec` ends the walk and keeps the sum so far; `size_ec` is separate so that
        // one entry whose type cannot be read does not end it.
        for (fs::recursive_directory_iterator it(made.path, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code size_ec;
            if (it->is_regular_file(size_ec)) add_file(it->path(), it->file_size(size_ec));
        }
    }
    return {bytes, count};
}

OutputRoomWatch::OutputRoomWatch(const file_writer::FileWriter& files, std::string name) : ledger_(files.ledger()) {
    if (!ledger_) return;
    mark_ = ledger_->mark();
    // A meter already on the ledger stays in charge; this watch then keeps a null meter_ and its
    // check succeeds at once.
    if (ledger_->meter()) return;
    // Room is measured once, before the write: measured afterwards, free space would already be
    // reduced by the very files being counted.
    meter_ = std::make_shared<file_writer::OutputMeter>(std::move(name), output_room_now(files.output_directory()));
    ledger_->set_meter(meter_);
}

OutputRoomWatch::~OutputRoomWatch() {
    // Removes the meter only if it is still the one this watch installed.
    if (meter_ && ledger_->meter() == meter_) ledger_->set_meter(nullptr);
}

tev_helper::Result<void> OutputRoomWatch::check(file_writer::FileWriter& files) const {
    if (!meter_) return {};
    // Sizes are read from the file system, so buffered data must reach the files first.
    if (auto flushed = files.flush_files(); !flushed) return flushed;
    const auto [bytes, count] = bytes_made_since(*ledger_, mark_);
    if (bytes <= meter_->room()) return {};
    return tev_helper::failf("{}: {} files would be written ({} bytes); {} bytes are free", meter_->name(), count, bytes,
                             meter_->room());
}

namespace {

std::string_view trim(std::string_view s) {
    constexpr std::string_view kBlank = " \t\n\r\f\v";
    const auto first = s.find_first_not_of(kBlank);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}


// Serialises the search with the note in the handed-out record, so that two
// writers asking at once never get the same path: the numbering series is
// keyed by base name, and two different names can still meet on one path
// ("well" numbered 1 and "well_1" itself).
std::mutex& hand_out_mutex() {
    static std::mutex m;
    return m;
}

} // namespace

tev_helper::Result<TempOutputGuard> create_output_file(const file_writer::FileWriter& files,
                                                       std::optional<std::string_view> base_name,
                                                       std::optional<std::string_view> extension, std::string label) {
    const fs::path directory = files.output_directory();
    // A missing base name and a blank one are treated alike: both become the empty string.
    const auto format = tev_helper::file::numbered(std::string(trim(base_name.value_or(std::string_view{}))));
    // The folder is the set's to make, so that the write's ledger holds it
    // (unique_file_path would make it unnoted).
    if (auto made = files.make_directory(); !made) return std::unexpected(std::move(made.error()));
    std::lock_guard lock(hand_out_mutex());
    for (std::uint64_t tries = 0; tries < kOutputCandidateLimit; ++tries) {
        auto path = tev_helper::file::unique_file_path(directory, std::nullopt, format, extension);
        if (!path) return std::unexpected(std::move(path.error()));
        // A path may be promised before anything exists on disk, so the hand-out record is
        // consulted too.
        if (file_writer::was_handed_out(*path)) continue;
        file_writer::note_handed_out_path(*path);
        // Whatever the library makes there is this write's.
        if (files.ledger()) files.ledger()->note(file_writer::FileLedger::Kind::Output, *path);
        return TempOutputGuard(std::move(*path), std::move(label));
    }
    std::string quoted = "\"";
    for (char ch : directory.string()) {
        if (ch == '\\' || ch == '"') quoted.push_back('\\');
        quoted.push_back(ch);
    }
    quoted.push_back('"');
    return tev_helper::fail(tev_helper::file::to_error(
        tev_helper::file::FileHelperError{tev_helper::file::NoValidFilenameFound{std::move(quoted), format(0)}}));
}

// The view points into `path` itself, so the caller must keep that object alive and unchanged; a
// temporary would leave it dangling.
tev_helper::Result<std::string_view> output_path_text(const fs::path& path) {
    const std::string& bytes = path.native();
    if (!tev_helper::valid_utf8(bytes)) return writer_fail(WriterError(writer_error::OsStringError{bytes}));
    return std::string_view(bytes);
}

} // namespace tev_writers::writer_helper

namespace tev_writers::writers {

namespace fs = std::filesystem;

// Owns the guard: an early error return destroys it still armed, and it is disarmed only once
// registration has succeeded. A regular file yields one path, a directory its registered entries,
// and any other kind an empty list.
tev_helper::Result<std::vector<fs::path>> collect_written_files(writer_helper::TempOutputGuard guard,
                                                                file_writer::FileWriter& files) {
    std::error_code ec;
    const auto status = fs::status(guard.path(), ec);
    if (ec || !fs::exists(status)) {
        return tev_helper::failf("Retrieving path failed: Path ({}) does not exist.", guard.path().string());
    }
    std::vector<fs::path> recorded;
    if (fs::is_regular_file(status)) {
        if (auto r = files.register_file(guard.path()); !r) return std::unexpected(std::move(r.error()));
        recorded.push_back(guard.path());
    } else if (fs::is_directory(status)) {
        auto entries = files.register_directory_entries(guard.path());
        if (!entries) return std::unexpected(std::move(entries.error()));
        recorded = std::move(*entries);
    }
    guard.disarm();
    return recorded;
}

} // namespace tev_writers::writers
