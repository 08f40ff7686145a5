#pragma once

// The RESQML writer over arrays spooled to files: what a part that arrives
// stream by stream (the download form, in tev-network/writer_downloads)
// is written from. Every array goes into a file of its own in
// a scratch folder of the write, on the output's disk, and counts against
// the write's output room as it is written; once every array is in, the
// same writers as for memory run over the files, one slab per array at a
// time. The folder and its files go when the spool does, whatever ended
// the write.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tev_geometry/geometry.hpp"
#include "tev_writers/resqml/resqml.hpp"
#include "tev_writers/writer_helper.hpp"

namespace tev_writers::resqml {

// What a part's header says: checked before anything is read, and what the
// package is written from.
struct PartColumn {
    std::string name;
    tev_geometry::PropertyType type = tev_geometry::PropertyType::Integer;
    // Values per primitive or cell (else per vertex or node).
    bool cell_aligned = false;
};
struct PartGrid {
    tev_geometry::GridBound bounds;
    tev_geometry::GridOrientation orientation;
    bool has_elevation = false;
    std::vector<std::string> split_faces;
    tev_geometry::GridPropertyAlignment prop_alignment = tev_geometry::GridPropertyAlignment::Cell;
};
struct PartHeader {
    tev_geometry::GeometryKind kind = tev_geometry::GeometryKind::PointSet;
    tev_geometry::CommonData meta;
    std::vector<PartColumn> columns;
    std::optional<PartGrid> grid;
};

// One spooled array, written front to back.
class SpoolFile {
public:
    // Opens `path` for writing; what is put counts against `ledger`'s room.
    static Result<SpoolFile> create(const std::filesystem::path& path, std::shared_ptr<file_writer::FileLedger> ledger);

    // Items as they lie in memory (points, triangles).
    Result<void> put(const void* data, std::size_t bytes);
    // Values of a column, in one write.
    Result<void> put_values(std::span<const tev_geometry::PropertyValue> values);
    // One height of a horizon, NaN where absent.
    Result<void> put_elevation(std::optional<double> value);
    // Node flag bytes as they arrive, kept as one word per node.
    Result<void> put_flag_bytes(std::string_view bytes);

private:
    struct Closer {
        void operator()(std::FILE* f) const {
            if (f != nullptr) std::fclose(f);
        }
    };
    SpoolFile(std::unique_ptr<std::FILE, Closer> f, std::shared_ptr<file_writer::FileLedger> ledger)
        : f_(std::move(f)), ledger_(std::move(ledger)) {}
    std::unique_ptr<std::FILE, Closer> f_;
    std::shared_ptr<file_writer::FileLedger> ledger_;
    std::string bytes_;  // a batch's encoded values
    std::string rest_;   // flag bytes short of a word
};

// The spool of one part: its header, its scratch folder and the files of
// its arrays; the split nodes and faces of a structured grid, which the
// package lists in full, held in memory.
class PartSpool {
public:
    // The header's checks (names, column types, counts known from the
    // header, the output room of a grid), then the folder: a part refused
    // here leaves nothing.
    static Result<std::unique_ptr<PartSpool>> open(const FileWriter& files, PartHeader header);

    [[nodiscard]] const PartHeader& header() const { return header_; }
    // The file of each array the part sends, named as it is asked for.
    std::filesystem::path points_file();
    std::filesystem::path triangles_file();
    std::filesystem::path elevation_file();
    std::filesystem::path flags_file();
    std::filesystem::path column_file(std::size_t k);
    std::vector<tev_geometry::FullSplitNode>& split_nodes() { return split_nodes_; }
    std::vector<std::pair<std::uint64_t, tev_geometry::SplitFaceDirection>>& split_face(std::size_t f) {
        return split_faces_[f];
    }

    // Once every array is in: the package, as `writer` writes it from
    // memory (the record's disagreement with the data told first).
    Result<FileWriter> write(const ResqmlWriter& writer, FileWriter files);

private:
    PartSpool(PartHeader header, std::filesystem::path dir)
        : header_(std::move(header)), dir_(dir), guard_(std::move(dir), "RESQML spool") {}
    PartHeader header_;
    std::filesystem::path dir_;
    writer_helper::TempOutputGuard guard_;
    std::optional<std::filesystem::path> points_, triangles_, elevation_, flags_;
    std::vector<std::optional<std::filesystem::path>> columns_;
    std::vector<tev_geometry::FullSplitNode> split_nodes_;
    std::vector<std::vector<std::pair<std::uint64_t, tev_geometry::SplitFaceDirection>>> split_faces_;
};

} // namespace tev_writers::resqml
