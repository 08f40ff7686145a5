#pragma once

// The writers' own failures. Failures of files, archives, JSON, GDAL or the
// geometry model keep their own error values; these are what a writer
// itself refuses.

#include <string>
#include <variant>

#include "tev_helper/error.hpp"

namespace tev_writers {

namespace writer_error {
struct InvalidFilename {
    std::string filename;
};
struct UnsupportedGeometryType {
    std::string geom;
    std::string fileformat;
};
struct UnsupportedPropertyType {
    std::string writer;
    std::string property_type;
};
struct UnknownError {
    std::string msg;
};
// A text of the operating system, not necessarily valid UTF-8.
struct OsStringError {
    std::string oss;
};
struct SceneServiceInfoError {
    std::string message;
};
struct MissingI3SDataError {
    const char* field;
};
struct IncompatibleGeometryError {
    const char* arg;
};
} // namespace writer_error

class WriterError {
public:
    using Variant = std::variant<writer_error::InvalidFilename, writer_error::UnsupportedGeometryType,
                                 writer_error::UnsupportedPropertyType, writer_error::UnknownError,
                                 writer_error::OsStringError, writer_error::SceneServiceInfoError,
                                 writer_error::MissingI3SDataError, writer_error::IncompatibleGeometryError>;

    template <typename V>
        requires std::is_constructible_v<Variant, V>
    WriterError(V v) : value_(std::move(v)) {} // NOLINT: implicit from a variant member on purpose

    [[nodiscard]] const Variant& value() const { return value_; }
    template <typename V>
    [[nodiscard]] const V* get_if() const {
        return std::get_if<V>(&value_);
    }
    // The display text.
    [[nodiscard]] std::string message() const;
    // Variant and fields by name, texts in double quotes with escapes.
    [[nodiscard]] std::string debug() const;
    // The program's error value with this one as its typed cause.
    [[nodiscard]] tev_helper::Error into_error() const { return tev_helper::Error::with_cause(*this, message()); }

private:
    Variant value_;
};

inline std::unexpected<tev_helper::Error> writer_fail(WriterError e) {
    return std::unexpected<tev_helper::Error>(e.into_error());
}
inline const WriterError* writer_cause(const tev_helper::Error& e) { return e.cause_as<WriterError>(); }

} // namespace tev_writers
