#pragma once

// The RESQML writer: any geometry but a solid as one package "<name>.epc"
// (a zip archive of XML parts) with the arrays in "<name>.h5" beside it.
//
// The pair is chosen first, under one counter, so that both files always
// share their stem; the arrays go to a temporary HDF5 file beside them and
// the package is built in memory, and both take their final names only when
// everything is written. A failed write leaves neither file behind. Each
// write closes its entries, so the same name again gets "_1" files.
//
// What the format cannot carry is refused before any file exists: solids,
// list and timestamp columns, columns of the wrong length, names and
// category texts that XML cannot hold, empty geometries and collections.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "tev_geometry/geometry.hpp"
#include "tev_geometry/transformator/srs.hpp"
#include "tev_helper/error.hpp"
#include "tev_helper/uuid.hpp"
#include "tev_writers/file_writer.hpp"
#include "tev_writers/writer_entries.hpp"

namespace tev_writers::resqml {

using file_writer::FileWriter;
using tev_geometry::BufferedGeometry;
using tev_helper::Result;

// The writer record the factory makes. A write works on a copy
// (`WriteState`) and never changes the record.
struct ResqmlWriter {
    // HDF5 file identifier, -1 when none (the factory never opens one).
    std::int64_t hdf5_file = -1;
    std::string package_name;
    std::vector<std::pair<std::uint8_t, tev_helper::Uuid>> written_objects;
    // Originator of every citation ("TEV User" when absent).
    std::optional<std::string> originator;
    // EPSG code text of the output's spatial reference.
    std::optional<std::string> srs_code;
    // The feature's record where it holds both a code and a PROJ text: a
    // download names it once if the two place the data apart.
    std::optional<tev_geometry::transformator::srs::SrsDescription> checked_record;

    // The copy a write starts from: texts and list duplicated, an open
    // HDF5 identifier shared with one more reference, an identifier that is
    // no longer valid as -1. The caller releases the copy's reference with
    // `release_copy`.
    [[nodiscard]] ResqmlWriter copy_for_write() const;
    static void release_copy(ResqmlWriter& copy);

    asio::awaitable<Result<FileWriter>> write(FileWriter files, BufferedGeometry geometry) const;
};

// The factory's writer: `srs_code` is the EPSG code text of the output's
// spatial reference, when it has one.
BoxedWriter<BufferedGeometry> make_writer(std::optional<std::string> srs_code);

// Identities and the clock, replaceable for tests that compare bytes.
struct IdentitySource {
    std::function<Result<tev_helper::Uuid>()> uuid;
    // Seconds since the Unix epoch, UTC.
    std::function<std::int64_t()> clock;
};
// Installs `source` for this process (empty functions restore the defaults).
void set_identity_source(IdentitySource source);

} // namespace tev_writers::resqml
