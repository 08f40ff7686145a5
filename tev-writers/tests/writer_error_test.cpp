/*
 * Checks the two text forms of every writer error in a table, the message for users and the debug
 * form with field names, and that both survive the change into the general error type.
 */
#include "tev_writers/writer_error.hpp"

#include <gtest/gtest.h>

namespace {

using namespace tev_writers;
using namespace tev_writers::writer_error;

TEST(WriterError, DisplayAndDebugForms) {
    struct Case {
        WriterError error;
        std::string display;
        std::string debug;
    };
    // The message shows a filename as it is, while the debug form escapes the quote in it. For
    // OsStringError both forms escape only the byte that is not valid UTF-8: 0xFF becomes the four
    // characters \xFF, and the pair C3 A4, a valid two-byte character, stays as it is.
    const std::vector<Case> cases = {
        {InvalidFilename{"a\"b"}, "Try to open invalid file a\"b", "InvalidFilename { filename: \"a\\\"b\" }"},
        {UnsupportedGeometryType{"Voxet", "SFS"}, "Voxet does not support SFS",
         "UnsupportedGeometryType { geom: \"Voxet\", fileformat: \"SFS\" }"},
        {UnsupportedPropertyType{"OBJ", "Timestamp"}, "OBJ does not support Timestamp",
         "UnsupportedPropertyType { writer: \"OBJ\", property_type: \"Timestamp\" }"},
        {UnknownError{"Could not encode file as gzip: Could not finalise encoding of data."},
         "Could not encode file as gzip: Could not finalise encoding of data.",
         "UnknownError { msg: \"Could not encode file as gzip: Could not finalise encoding of data.\" }"},
        {OsStringError{"ab\xff\xc3\xa4"}, "Could not convert OsString [\"ab\\xFF\xc3\xa4\"] to String",
         "OsStringError { oss: \"ab\\xFF\xc3\xa4\" }"},
        {SceneServiceInfoError{"no layer"}, "Error creating `SceneServiceInfo.json`: no layer",
         "SceneServiceInfoError { message: \"no layer\" }"},
        {MissingI3SDataError{"wkt"}, "MissingI3SData is missing data that must be present: wkt",
         "MissingI3SDataError { field: \"wkt\" }"},
        {IncompatibleGeometryError{"tin"},
         "Geometry passed to I3S Writer cannot be processed (NB, currently only point-sets and 3D Objects are "
         "supported for this format): tin",
         "IncompatibleGeometryError { arg: \"tin\" }"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
        // The general error must still carry the typed one: writer_cause finds it again, and the
        // pointer is checked before it is followed.
        const auto e = c.error.into_error();
        EXPECT_EQ(e.message(), c.display);
        ASSERT_NE(writer_cause(e), nullptr);
        EXPECT_EQ(writer_cause(e)->debug(), c.debug);
    }
}

} // namespace
