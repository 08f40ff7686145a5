#pragma once

// The one way into GDAL for readers and writers: drivers registered once per
// process, datasets owned by a handle that closes them, and GDAL's messages
// captured per call on the calling thread (never through the process-wide
// handler, which the program's start-up owns). GDAL's handles are opaque
// pointers here, so this header needs no GDAL include.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "tev_helper/error.hpp"

namespace tev_helper::gdal_helper {

// GDALAllRegister, once per process; every entry below calls it.
void register_drivers();

// Collects the messages GDAL raises on this thread while it lives (a
// handler pushed on GDAL's thread-local stack, popped again on
// destruction). Create and drop it on one thread, without a suspension in
// between: hold one only across plain GDAL calls.
class ErrorCapture {
public:
    ErrorCapture();
    ~ErrorCapture();
    ErrorCapture(const ErrorCapture&) = delete;
    ErrorCapture& operator=(const ErrorCapture&) = delete;

    // The last message of class CE_Failure or worse (empty when none), or
    // failing that the last message of any class.
    [[nodiscard]] std::string last_message() const;
    [[nodiscard]] bool failed() const { return !failure_.empty(); }
    void clear();

private:
    static void handle(int error_class, int error_number, const char* message);
    std::string failure_;
    std::string other_;
};

// "GDAL method '{}' returned a NULL pointer. Error msg: '{}'".
Error null_pointer_error(std::string_view method, std::string_view message);
// "Unable to find driver" as the driver look-up's null-pointer error.
Error driver_not_found(std::string_view driver);

// An owned dataset (GDALDatasetH), closed exactly once: by `close`, or
// quietly when it is dropped.
class Dataset {
public:
    Dataset() = default;
    explicit Dataset(void* handle) : handle_(handle) {}
    Dataset(Dataset&& o) noexcept : handle_(std::exchange(o.handle_, nullptr)) {}
    Dataset& operator=(Dataset&& o) noexcept;
    Dataset(const Dataset&) = delete;
    Dataset& operator=(const Dataset&) = delete;
    ~Dataset();

    [[nodiscard]] void* get() const { return handle_; }
    [[nodiscard]] explicit operator bool() const { return handle_ != nullptr; }
    [[nodiscard]] bool is_closed() const { return handle_ == nullptr; }
    // Closes now and reports GDAL's verdict: a writer's failed flush shows
    // up as an error of class CE_Failure or worse. Closing twice is a no-op.
    Result<void> close();

private:
    void* handle_ = nullptr;
};

// Opens `path` read-only as a vector dataset with one of `drivers` (short
// names) only, verbose errors on. A failure is GDAL's null-pointer error of
// GDALOpenEx with the captured message.
Result<Dataset> open_vector(const std::filesystem::path& path, std::span<const char* const> drivers);

} // namespace tev_helper::gdal_helper
