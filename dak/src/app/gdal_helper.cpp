/*
 * Prepares GDAL and PROJ for use: picks a data directory, fills it from the zip archive linked
 * into the program, then sets the search paths and the error handler. A version file in the
 * directory serves both as the lock between processes and as the record of which archive was
 * unpacked, so a matching directory is reused. Without a given target, a fresh temporary directory
 * is made and handed back as an owning handle. GDAL's messages then pass through a C callback into
 * the log.
 */
#include "gdal_helper.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cpl_conv.h>
#include <cpl_error.h>
#include <ogr_srs_api.h>
#include <zip.h>

#include <tev_helper/log.hpp>
#include <tev_helper/owned_directories.hpp>
#include <tev_helper/quoted.hpp>
#include <tev_helper/utf8.hpp>

#include "proj_data_tag.hpp"

// The assembler copies the archive into read-only data at build time, between two labels whose
// distance is its size. The closing directive returns to the section the compiler was using.
asm(".section .rodata\n.balign 16\n.global ferrox_proj_zip\nferrox_proj_zip:\n.incbin \"" FERROX_PROJ_DATA_ZIP
    "\"\n.global ferrox_proj_zip_end\nferrox_proj_zip_end:\n.previous\n");
// C linkage keeps the names equal to the assembler labels, and the array type makes each name
// stand for the label's address.
extern "C" const unsigned char ferrox_proj_zip[];
extern "C" const unsigned char ferrox_proj_zip_end[];

namespace tev_helper::gdal_helper {

namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "tev_helper::gdal_helper";

// Paths in messages, quoted as every message quotes a text.
std::string quoted(const fs::path& p) { return tev_helper::quoted(p.native()); }

// The system's text for err becomes the cause, and the message is wrapped around it as context.
Error with_cause(std::string message, int err) {
    Error e(std::strerror(err));
    return std::move(e.context(std::move(message)));
}

// Shared by the code that makes directories and the code that finds stale ones; both must agree on
// it.
constexpr std::string_view kPrefix = "brellworks-";
// Names the process that made a data directory: its id and start time.
constexpr const char* kOwnerFile = ".owner";

// Tries up to 100 random names. Mode 0700 keeps other users out of the directory.
Result<fs::path> make_temp_dir() {
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device rd;
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name(kPrefix);
        // sizeof counts the closing nul, so one is taken off and the index runs over the 62
        // letters and digits.
        for (int i = 0; i < 6; ++i) name += kChars[rd() % (sizeof(kChars) - 1)];
        fs::path dir = base / name;
        // mkdir tests and creates in one step, so two processes cannot both obtain the same name.
        if (::mkdir(dir.c_str(), 0700) == 0) {
            // The owner's name lets a later start remove the directory if
            // this process is killed.
            owned_directories::write_owner(dir, kOwnerFile);
            return dir;
        }
        // Only a name already taken is worth another try; other errors would come back for every
        // name.
        if (errno != EEXIST) {
            return fail(with_cause("Failed to create temporary target directory for proj data", errno));
        }
    }
    return fail(with_cause("Failed to create temporary target directory for proj data", EEXIST));
}

// Has the signature GDAL expects of a handler. A null message becomes empty text, and bytes that
// are not UTF-8 are replaced before logging.
void CPL_STDCALL trampoline(CPLErr error_class, CPLErrorNum number, const char* message) {
    gdal_error_handler(static_cast<int>(error_class), number,
                       tev_helper::utf8_lossy(message != nullptr ? message : ""));
}

// Writes each archive entry into dir, overwriting files of the same name, and stops at the first
// failure. It creates no subfolders, so entry names are expected to be plain file names.
Result<void> unpack(const fs::path& dir) {
    zip_error_t zerr;
    zip_error_init(&zerr);
    // The 0 tells libzip not to free the bytes, which belong to the program image.
    zip_source_t* src = zip_source_buffer_create(ferrox_proj_zip,
                                                 static_cast<zip_uint64_t>(ferrox_proj_zip_end - ferrox_proj_zip), 0,
                                                 &zerr);
    zip_t* archive = src != nullptr ? zip_open_from_source(src, ZIP_RDONLY, &zerr) : nullptr;
    if (archive == nullptr) {
        std::string text = zip_error_strerror(&zerr);
        // A failed open leaves the source with the caller; after a successful one the archive owns
        // it.
        if (src != nullptr) zip_source_free(src);
        zip_error_fini(&zerr);
        return fail(text);
    }
    zip_error_fini(&zerr);
    Result<void> result;
    zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count && result; ++i) {
        const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0);
        fs::path path = dir / name;
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            result = fail(with_cause("Couldn't create file " + quoted(path) + " in `setup_gdal`", errno));
            break;
        }
        zip_file_t* entry = zip_fopen(archive, name, 0);
        if (entry == nullptr) {
            Error e(zip_strerror(archive));
            result = fail(std::move(e.context(fmt::format("Failed to extract `{}` from zip in `setup_gdal`", name))));
            ::close(fd);
            break;
        }
        char buffer[8192];
        std::size_t written = 0;
        while (true) {
            zip_int64_t n = zip_fread(entry, buffer, sizeof buffer);
            if (n < 0) {
                Error e(zip_file_strerror(entry));
                result = fail(std::move(e.context(fmt::format("Failed to extract `{}` from zip in `setup_gdal`", name))));
                break;
            }
            if (n == 0) break;
            if (::write(fd, buffer, static_cast<std::size_t>(n)) != n) {
                result = fail(with_cause("Couldn't write file " + quoted(path) + " in `setup_gdal`", errno));
                break;
            }
            written += static_cast<std::size_t>(n);
        }
        zip_fclose(entry);
        // Closing can report a write error that was delayed until now. An earlier error is kept,
        // since it is nearer the cause.
        if (::close(fd) != 0 && result) {
            result = fail(with_cause("Couldn't write file " + quoted(path) + " in `setup_gdal`", errno));
        }
        if (result) {
            TEV_DEBUG(kTarget, fmt::format("{} -> {}", quoted(path), written));
        }
    }
    // Closes the archive without trying to write changes, and releases the source with it.
    zip_discard(archive);
    return result;
}

} // namespace

// Errors are dropped, because a destructor has no way to report them and must not throw.
TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::string_view data_tag() { return FERROX_PROJ_DATA_TAG; }

std::size_t remove_stale_data_directories(const fs::path& given) {
    // Accepts only names of the shape make_temp_dir() produces: the 11-character prefix plus 6
    // more, 17 in all. The owner file then decides whether the maker is gone.
    return owned_directories::remove_stale(
        given, [](std::string_view name) { return name.size() == kPrefix.size() + 6 && name.starts_with(kPrefix); },
        kOwnerFile);
}

// Returns an owning handle for a temporary directory, which the caller must keep while PROJ may
// still read the data. With a given target_dir the handle is null on success and the directory is
// left in place.
Result<std::unique_ptr<TempDir>> setup_gdal(std::optional<std::string> extra_proj_search_path,
                                            std::optional<std::string> gdal_data_path,
                                            std::optional<fs::path> target_dir) {
    std::unique_ptr<TempDir> handle;
    fs::path dir;
    if (target_dir) {
        dir = *target_dir;
    } else {
        // What earlier starts that were killed left behind.
        remove_stale_data_directories();
        auto made = make_temp_dir();
        if (!made) return fail(std::move(made.error()));
        dir = *made;
        // From here on a failure removes the directory again.
        handle = std::make_unique<TempDir>(dir);
    }
    TEV_DEBUG(kTarget, "Setup gdal", log::field("dir", dir.string()));

    std::error_code ec;
    if (!fs::is_directory(dir)) {
        fs::create_directories(dir, ec);
        if (ec || !fs::is_directory(dir)) {
            Error e(ec ? ec.message() : std::string("not a directory"));
            return fail(std::move(e.context("Couldn't create the directory " + quoted(dir) + " in `setup_gdal`")));
        }
    }
    const fs::path version = dir / "tev-version.txt";
    // Opened without truncation, because the old content may be read only once the lock is held
    // and decides whether to unpack.
    int fd = ::open(version.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return fail(with_cause("Couldn't open the version file at " + quoted(version) + " in `setup_gdal`", errno));
    }
    // Closes the file on every early return below, which also gives up the lock.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // Waits while another process is unpacking into the same directory. A signal only interrupts
    // the wait, so it is resumed.
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            return fail(with_cause("Couldn't lock the version file at " + quoted(version) + " in `setup_gdal`", errno));
        }
    }
    std::string content;
    char buffer[256];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(with_cause("Couldn't read the version file at " + quoted(version) + " in `setup_gdal`", errno));
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    if (!tev_helper::valid_utf8(content)) {
        return fail(Error("stream did not contain valid UTF-8")
                        .context("Couldn't read the version file at " + quoted(version) + " in `setup_gdal`"));
    }
    // A new version file is empty and so never equals the tag. The tag is written only after
    // unpacking has succeeded, so a start that dies halfway leaves no matching tag and the next
    // one unpacks again.
    if (content != data_tag()) {
        if (auto r = unpack(dir); !r) return fail(std::move(r.error()));
        // Reading left the position at the end, and ftruncate does not move it. Both steps are
        // needed: writing a 12-byte tag over 20 old bytes without the cut would leave 8 behind,
        // and the tag would never match.
        if (::lseek(fd, 0, SEEK_SET) != 0) {
            return fail(with_cause(
                "Couldn't seek to the beginning of the version file at " + quoted(version) + " in `setup_gdal`", errno));
        }
        if (::ftruncate(fd, 0) != 0) {
            return fail(with_cause("Couldn't truncate the version file at " + quoted(version) + " in `setup_gdal`",
                                   errno));
        }
        auto tag = data_tag();
        if (::write(fd, tag.data(), tag.size()) != static_cast<ssize_t>(tag.size())) {
            return fail(with_cause("Couldn't write the version file at " + quoted(version) + " in `setup_gdal`",
                                   errno));
        }
    }
    // Closing releases the lock.
    ::close(fd);
    // Keeps the destructor from closing the number again, which by then could belong to a file
    // opened by another thread.
    closer.fd = -1;

    std::string dir_text = dir.string();
    // The library takes C strings and would silently use only the part before a nul.
    if (dir_text.find('\0') != std::string::npos) {
        return fail("path mustn't contain a nul byte");
    }
    if (extra_proj_search_path && extra_proj_search_path->find('\0') != std::string::npos) {
        return fail("path mustn't contain a nul byte");
    }
    // The list ends at the first null pointer, so three slots hold the data directory, the
    // optional extra path and the end mark. The data directory comes first in the search.
    const char* paths[3] = {dir_text.c_str(), nullptr, nullptr};
    if (extra_proj_search_path) paths[1] = extra_proj_search_path->c_str();
    OSRSetPROJSearchPaths(paths);
    if (gdal_data_path) {
        if (gdal_data_path->find('\0') != std::string::npos) return fail("path mustn't contain a nul byte");
        CPLSetConfigOption("GDAL_DATA", gdal_data_path->c_str());
    }
    // Installed last, so a failed set-up leaves GDAL's previous handler in place.
    CPLSetErrorHandlerEx(trampoline, nullptr);
    return handle;
}

// Turns a GDAL message into a log event whose level and prefix come from the error class, with the
// error number as a field.
void gdal_error_handler(int error_class, int error_number, std::string_view message) {
    using log::Level;
    struct Kind {
        Level level;
        std::string_view prefix;
        bool desktop;
    };
    static constexpr Kind kKinds[] = {{Level::Trace, "GDAL Note: ", false},
                                      {Level::Debug, "GDAL Debug: ", false},
                                      {Level::Warn, "GDAL Warning: ", true},
                                      {Level::Error, "GDAL Error: ", true},
                                      {Level::Error, "GDAL Fatal: ", true}};
    // The table is ordered by class number, so class 2 gives "GDAL Warning: ", and an unknown
    // class such as 7 uses row 0, "GDAL Note: ".
    const Kind& kind = kKinds[error_class >= 0 && error_class <= 4 ? error_class : 0];
    // Checked before the text is formatted, so messages below the active level cost little.
    if (!log::enabled(kind.level, kTarget)) return;
    log::Event event{kind.level, kTarget, fmt::format("{}{}", kind.prefix, message), {}};
    event.fields.push_back(log::field("error_code", error_number));
    // Added for warnings and worse only; notes and debug messages go out without it.
    if (kind.desktop) event.fields.push_back(log::Field{"desktop", "true"});
    log::emit(std::move(event));
}

} // namespace tev_helper::gdal_helper
