#pragma once

// Output paths for writers that let a library create the file (GDAL
// datasets, netCDF): a fresh path in the output directory under a guard
// that removes whatever ends up there unless the output is recorded.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tev_helper/error.hpp"
#include "tev_helper/wide_count.hpp"
#include "tev_writers/file_writer.hpp"
#include "tev_writers/writer_helper.hpp"

namespace tev_writers::writer_helper {

// Longest run of candidates tried for one request before giving up.
inline constexpr std::uint64_t kOutputCandidateLimit = 25000;

// A path in the output directory of `files` that neither exists nor was
// handed out before in this process (by an earlier call, or by any
// output-file set, which skips such paths when it creates its own files).
// The base name is trimmed of white space and made file-system safe; a
// clash appends "_1", "_2", ... (the process-wide numbering series of the
// name continues across calls). The extension, when given and not empty,
// follows a dot. The guard returned is armed with `label`: dropped before
// `writers::collect_written_files` recorded the output, it removes it. The
// path goes into the ledger of `files`, so a write that fails later takes
// it away too.
tev_helper::Result<TempOutputGuard> create_output_file(const file_writer::FileWriter& files,
                                                       std::optional<std::string_view> base_name,
                                                       std::optional<std::string_view> extension,
                                                       std::string label);

// Output that grows with a header's counts rather than with the data
// handed in (a rotated grid listed node by node, coordinate arrays of a
// regular grid) is sized before any file is requested: `n` nodes of
// `bytes_per_node` bytes each fail "{name}: {n} nodes would be written
// ({bytes} bytes); {free} bytes are free" when they exceed the free space
// of the file system holding `directory` (statvfs, what an unprivileged
// writer may use) or the lower setting FERROX_OUTPUT_LIMIT (bytes, or with
// K, M, G or T after the number, read as tev_helper::byte_setting reads) or
// set_output_limit. The product is overflow-checked.
tev_helper::Result<void> check_output_room(const std::filesystem::path& directory, std::string_view name,
                                           std::uint64_t n, std::uint64_t bytes_per_node);
// The same check when the caller has the byte total (nodes and bytes may
// outgrow 64 bits; their texts are exact).
tev_helper::Result<void> check_output_room_bytes(const std::filesystem::path& directory, std::string_view name,
                                                 tev_helper::WideCount n, tev_helper::WideCount bytes);
// The room those checks compare with: the lower of the free space of the
// file system holding `directory` and the output limit. A writer that
// bounds its output as it goes takes it once, before its first file (what
// it writes itself lowers the free space), and refuses with the same text.
std::uint64_t output_room_now(const std::filesystem::path& directory);
tev_helper::Error output_room_refusal(std::string_view name, tev_helper::WideCount n, tev_helper::WideCount bytes,
                                      std::uint64_t room);
// Lowers the room check's free space for the whole process; nullopt takes
// the setting back (FERROX_OUTPUT_LIMIT still applies).
void set_output_limit(std::optional<std::uint64_t> limit);

// The output room of one write, from its start to its end. It arms the
// write's meter (see file_writer::OutputMeter) with the room of the output
// folder, unless an enclosing write armed one (that one then holds the
// whole), and `check`, once the writer has answered, measures what the
// write's files take on disk (every entry of the ledger since the watch
// began, a folder with all it holds, buffers flushed first), libraries'
// files too, against that room: past it, "{name}: {n} files would be
// written ({bytes} bytes); {room} bytes are free". The caller removes the
// write's files on a refusal, as on any failure.
class OutputRoomWatch {
public:
    OutputRoomWatch(const file_writer::FileWriter& files, std::string name);
    OutputRoomWatch(const OutputRoomWatch&) = delete;
    OutputRoomWatch& operator=(const OutputRoomWatch&) = delete;
    ~OutputRoomWatch();
    tev_helper::Result<void> check(file_writer::FileWriter& files) const;

private:
    std::shared_ptr<file_writer::FileLedger> ledger_;
    std::shared_ptr<file_writer::OutputMeter> meter_;  // armed by this watch
    std::size_t mark_ = 0;
};

// The bytes on disk of what `ledger` lists since `mark` (each path once, a
// folder with all it holds) and how many files they are.
std::pair<std::uint64_t, std::uint64_t> bytes_made_since(const file_writer::FileLedger& ledger, std::size_t mark);

// The path as text; a path whose bytes are no valid UTF-8 fails with the
// writers' OsStringError carrying a copy of the bytes.
tev_helper::Result<std::string_view> output_path_text(const std::filesystem::path& path);

} // namespace tev_writers::writer_helper

namespace tev_writers::writers {

// Records the output a guard names in the output-file set and gives it up
// (the guard is disarmed): a file is registered and returned alone; a folder
// has each of its top-level entries registered and returned in listing
// order; anything else gives an empty list. A path that does not exist
// fails with "Retrieving path failed: Path (...) does not exist.". On any
// failure the guard stays armed and, dropped here, removes the output.
tev_helper::Result<std::vector<std::filesystem::path>> collect_written_files(writer_helper::TempOutputGuard guard,
                                                                              file_writer::FileWriter& files);

} // namespace tev_writers::writers
