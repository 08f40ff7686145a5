/*
 * Turns the alternatives of a writer error into text in two forms. message() gives a sentence for
 * users, and debug() gives the name of the alternative with its fields. Both visit the same
 * variant with a function object that has one overload per alternative, so a new alternative needs
 * an overload in each of them or the visit does not compile. A separate helper builds the error
 * for a column whose type a writer refuses.
 */
#include "tev_writers/writer_error.hpp"

#include <fmt/format.h>

#include "tev_helper/quoted.hpp"

namespace tev_writers {

namespace {

using namespace writer_error;

// Most values are inserted as they are. Only the OsString text is quoted, so that its limits
// remain visible inside the brackets.
struct MessageOf {
    std::string operator()(const InvalidFilename& e) const { return fmt::format("Try to open invalid file {}", e.filename); }
    std::string operator()(const UnsupportedGeometryType& e) const {
        // The geometry comes first, then the format: "Tin" and "shp" give "Tin does not support
        // shp".
        return fmt::format("{} does not support {}", e.geom, e.fileformat);
    }
    std::string operator()(const UnsupportedPropertyType& e) const {
        // Here the writer is the subject and the property type is what it refuses, the reverse of
        // the roles in the geometry message.
        return fmt::format("{} does not support {}", e.writer, e.property_type);
    }
    // Passed on without any prefix, so the text must make sense by itself.
    std::string operator()(const UnknownError& e) const { return e.msg; }
    std::string operator()(const OsStringError& e) const {
        return fmt::format("Could not convert OsString [{}] to String", tev_helper::quoted(e.oss));
    }
    std::string operator()(const SceneServiceInfoError& e) const {
        return fmt::format("Error creating `SceneServiceInfo.json`: {}", e.message);
    }
    std::string operator()(const MissingI3SDataError& e) const {
        return fmt::format("MissingI3SData is missing data that must be present: {}", e.field);
    }
    std::string operator()(const IncompatibleGeometryError& e) const {
        return fmt::format("Geometry passed to I3S Writer cannot be processed (NB, currently only point-sets and 3D "
                           "Objects are supported for this format): {}",
                           e.arg);
    }
};

// Each field goes through quoted(), which keeps a value apart from the surrounding field names.
// The doubled braces in the format strings are fmt's escape for one literal brace, so the result
// reads like a struct with its fields.
struct DebugOf {
    std::string operator()(const InvalidFilename& e) const {
        return fmt::format("InvalidFilename {{ filename: {} }}", tev_helper::quoted(e.filename));
    }
    std::string operator()(const UnsupportedGeometryType& e) const {
        return fmt::format("UnsupportedGeometryType {{ geom: {}, fileformat: {} }}", tev_helper::quoted(e.geom),
                           tev_helper::quoted(e.fileformat));
    }
    std::string operator()(const UnsupportedPropertyType& e) const {
        return fmt::format("UnsupportedPropertyType {{ writer: {}, property_type: {} }}", tev_helper::quoted(e.writer),
                           tev_helper::quoted(e.property_type));
    }
    std::string operator()(const UnknownError& e) const {
        return fmt::format("UnknownError {{ msg: {} }}", tev_helper::quoted(e.msg));
    }
    std::string operator()(const OsStringError& e) const {
        return fmt::format("OsStringError {{ oss: {} }}", tev_helper::quoted(e.oss));
    }
    std::string operator()(const SceneServiceInfoError& e) const {
        return fmt::format("SceneServiceInfoError {{ message: {} }}", tev_helper::quoted(e.message));
    }
    std::string operator()(const MissingI3SDataError& e) const {
        return fmt::format("MissingI3SDataError {{ field: {} }}", tev_helper::quoted(e.field));
    }
    std::string operator()(const IncompatibleGeometryError& e) const {
        return fmt::format("IncompatibleGeometryError {{ arg: {} }}", tev_helper::quoted(e.arg));
    }
};

} // namespace

std::string WriterError::message() const { return std::visit(MessageOf{}, value()); }
std::string WriterError::debug() const { return std::visit(DebugOf{}, value()); }

// Names writer, column and type, so that the user can find the column to change or leave out. It
// only builds the error; returning it is up to the caller.
tev_helper::Error column_type_refused(std::string_view writer, std::string_view column,
                                      tev_geometry::PropertyType type) {
    return tev_helper::Error(fmt::format("{}: column {} holds {} values, which it cannot write", writer, column,
                                         tev_geometry::display(type)));
}

} // namespace tev_writers
