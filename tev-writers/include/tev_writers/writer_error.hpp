#pragma once

// The writers' own failures. Failures of files, archives, JSON, GDAL or the
// geometry model keep their own error values; these are what a writer
// itself refuses.

#include <string>
#include <string_view>
#include <variant>

#include "tev_geometry/common/property.hpp"
#include "tev_helper/typed_error.hpp"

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

class WriterError : public tev_helper::TypedError<WriterError, writer_error::InvalidFilename, writer_error::UnsupportedGeometryType,
                                 writer_error::UnsupportedPropertyType, writer_error::UnknownError,
                                 writer_error::OsStringError, writer_error::SceneServiceInfoError,
                                 writer_error::MissingI3SDataError, writer_error::IncompatibleGeometryError> {
public:
    using TypedError::TypedError;

    // The user-facing message.
    [[nodiscard]] std::string message() const;
    // Variant name and fields in record notation, texts quoted.
    [[nodiscard]] std::string debug() const;
};

inline std::unexpected<tev_helper::Error> writer_fail(WriterError e) {
    return std::unexpected<tev_helper::Error>(e.into_error());
}
inline const WriterError* writer_cause(const tev_helper::Error& e) { return e.cause_as<WriterError>(); }

// A column whose values the format cannot hold, refused in the user's
// terms: "{writer}: column {column} holds {type} values, which it cannot
// write", the type as the model displays it ("Timestamp", "List of
// Integer").
tev_helper::Error column_type_refused(std::string_view writer, std::string_view column,
                                      tev_geometry::PropertyType type);

} // namespace tev_writers
