#include "tev_helper/gdal_helper.hpp"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <cpl_error.h>
#include <gdal.h>
#include <ogr_api.h>
#include <ogr_srs_api.h>
#include <sqlite3.h>

#include "tev_helper/memory_budget.hpp"

namespace tev_helper::gdal_helper {

namespace {

// SQLite (the GeoPackage driver's store, and the database of coordinate
// systems) takes a failed allocation well: its call fails with "out of
// memory" and the connection stays sound. Its memory is therefore asked of
// the running read's budget: a row or a page cache that would take the
// read past it is refused inside SQLite, before it is made, and the read
// names the budget (take_allocation_refusal). Outside a read it is plain
// malloc. SQLite takes its allocator only before it is first used.
void* sqlite_malloc(int bytes) { return malloc_within_budget(static_cast<std::size_t>(std::max(bytes, 0))); }
void sqlite_free(void* block) { std::free(block); }
void* sqlite_realloc(void* block, int bytes) {
    return realloc_within_budget(block, static_cast<std::size_t>(std::max(bytes, 0)));
}
int sqlite_size(void* block) { return static_cast<int>(::malloc_usable_size(block)); }
int sqlite_roundup(int bytes) { return (bytes + 7) & ~7; }
int sqlite_init(void*) { return SQLITE_OK; }
void sqlite_shutdown(void*) {}

void bound_sqlite_memory() {
    static const sqlite3_mem_methods methods{sqlite_malloc, sqlite_free,    sqlite_realloc,  sqlite_size,
                                             sqlite_roundup, sqlite_init,   sqlite_shutdown, nullptr};
    // SQLITE_MISUSE: something used SQLite before; its own allocator then
    // stays (plain malloc, charged).
    (void)sqlite3_config(SQLITE_CONFIG_MALLOC, &methods);
}

// At the program's start, before anything (a coordinate-system lookup, a
// writer's own connection) has used SQLite.
[[maybe_unused]] const bool g_sqlite_bounded = (bound_sqlite_memory(), true);

} // namespace

void register_drivers() {
    // The drivers' tables are the program's, kept for every later read: no
    // read's account is charged for them.
    static std::once_flag once;
    std::call_once(once, [] {
        const MemoryAccountPause outside;
        GDALAllRegister();
    });
}

namespace {

// The database of coordinate systems is opened once per thread (each
// thread has its own connection to it) and keeps its pages for every later
// lookup: some megabytes, the program's cache. A driver that reads its
// layers' systems while it opens a file (GeoPackage) would open it inside
// the read's account; it is opened here first, outside it.
void open_coordinate_systems() {
    thread_local bool opened = false;
    if (opened) return;
    opened = true;
    const MemoryAccountPause outside;
    const ErrorCapture quiet;
    OGRSpatialReferenceH s = OSRNewSpatialReference(nullptr);
    if (s == nullptr) return;
    (void)OSRImportFromEPSG(s, 4326);
    OSRRelease(s);
}

} // namespace

ErrorCapture::ErrorCapture() {
    CPLPushErrorHandlerEx(
        [](CPLErr cls, CPLErrorNum num, const char* msg) { handle(static_cast<int>(cls), num, msg); }, this);
}

ErrorCapture::~ErrorCapture() { CPLPopErrorHandler(); }

void ErrorCapture::handle(int error_class, int /*error_number*/, const char* message) {
    auto* self = static_cast<ErrorCapture*>(CPLGetErrorHandlerUserData());
    if (self == nullptr) return;
    std::string text = message == nullptr ? std::string() : std::string(message);
    if (error_class >= CE_Failure) {
        self->failure_ = std::move(text);
    } else {
        self->other_ = std::move(text);
    }
}

std::string ErrorCapture::last_message() const { return failure_.empty() ? other_ : failure_; }

void ErrorCapture::clear() {
    failure_.clear();
    other_.clear();
}

Error null_pointer_error(std::string_view method, std::string_view message) {
    return Error::format("GDAL method '{}' returned a NULL pointer. Error msg: '{}'", method, message);
}

Error driver_not_found(std::string_view /*driver*/) {
    return null_pointer_error("GDALGetDriverByName", "Unable to find driver");
}

Dataset& Dataset::operator=(Dataset&& o) noexcept {
    if (this != &o) {
        if (handle_ != nullptr) {
            ErrorCapture quiet;
            (void)close();
        }
        handle_ = std::exchange(o.handle_, nullptr);
    }
    return *this;
}

Dataset::~Dataset() {
    if (handle_ != nullptr) {
        ErrorCapture quiet;
        (void)close();
    }
}

Result<void> Dataset::close() {
    if (handle_ == nullptr) return {};
    void* h = std::exchange(handle_, nullptr);
    CPLErrorReset();
    {
        // A budget's refusal thrown through the driver's close would leave
        // the dataset half closed (and end the program from a destructor).
        const LibraryCall inside;
        GDALClose(static_cast<GDALDatasetH>(h));
    }
    // GDALClose reports nothing itself (GDAL 3.6).
    if (CPLGetLastErrorType() >= CE_Failure) {
        return tev_helper::failf("GDAL method 'GDALClose' failed. Error msg: '{}'", CPLGetLastErrorMsg());
    }
    return {};
}

Result<Dataset> open_vector(const std::filesystem::path& path, std::span<const char* const> drivers) {
    register_drivers();
    open_coordinate_systems();
    std::vector<const char*> allowed(drivers.begin(), drivers.end());
    allowed.push_back(nullptr);
    ErrorCapture errors;
    // The drivers' C++ code allocates too: a refusal thrown through it would
    // leave the open marked as in progress (a later open of the file is then
    // refused as recursive). It sees none; the read refuses at its next step.
    const LibraryCall inside;
    GDALDatasetH ds = GDALOpenEx(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY | GDAL_OF_VERBOSE_ERROR,
                                 allowed.data(), nullptr, nullptr);
    if (ds == nullptr) return std::unexpected(null_pointer_error("GDALOpenEx", errors.last_message()));
    // Each layer reads its coordinate system on first use and looks it up
    // in the database of coordinate systems, whose pages the library keeps
    // for every later lookup (some megabytes): the program's cache, read
    // here outside the read's account (the system itself is small).
    {
        const MemoryAccountPause outside;
        const int layers = GDALDatasetGetLayerCount(ds);
        for (int i = 0; i < layers; ++i) {
            if (OGRLayerH layer = GDALDatasetGetLayer(ds, i); layer != nullptr) (void)OGR_L_GetSpatialRef(layer);
        }
        errors.clear();
    }
    return Dataset(ds);
}

} // namespace tev_helper::gdal_helper
