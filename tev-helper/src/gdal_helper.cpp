#include "tev_helper/gdal_helper.hpp"

#include <mutex>
#include <vector>

#include <cpl_error.h>
#include <gdal.h>
#include <ogr_api.h>

#include "tev_helper/memory_budget.hpp"

namespace tev_helper::gdal_helper {

void register_drivers() {
    // The drivers' tables are the program's, kept for every later read: no
    // read's account is charged for them.
    static std::once_flag once;
    std::call_once(once, [] {
        const MemoryAccountPause outside;
        GDALAllRegister();
    });
}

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
    GDALClose(static_cast<GDALDatasetH>(h));
    // GDALClose reports nothing itself (GDAL 3.6).
    if (CPLGetLastErrorType() >= CE_Failure) {
        return tev_helper::failf("GDAL method 'GDALClose' failed. Error msg: '{}'", CPLGetLastErrorMsg());
    }
    return {};
}

Result<Dataset> open_vector(const std::filesystem::path& path, std::span<const char* const> drivers) {
    register_drivers();
    std::vector<const char*> allowed(drivers.begin(), drivers.end());
    allowed.push_back(nullptr);
    ErrorCapture errors;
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
