#pragma once

// The I3S writer: one geometry as one I3S 1.6 scene layer package
// "<name>.slpk" of the run's file set.
//
// The layer always has two nodes, "root" (no resources, one child) and
// "0" (every feature and the whole geometry): a point set becomes a point
// layer (one feature per point), a triangle mesh a "3DObject" layer with one
// feature and one geometry buffer, and a tetrahedral solid the same layer of
// its outer surface (points merged). Lines, 2-D sections and every grid are
// refused. Every refusal and conversion happens before anything is written.
//
// The package is streamed: each resource is deflated into a gzip member in
// a scratch folder of the write in the output folder (the output-file
// set's, so a failed write's ledger takes it away), the
// members are then copied into a stored zip archive (no ZIP64: an entry or
// an offset beyond 4 GiB − 1 fails the write), and the working folder goes
// with the write, whatever its outcome. A failed write removes its package.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tev_geometry/geometry.hpp"
#include "tev_helper/error.hpp"
#include "tev_writers/file_writer.hpp"
#include "tev_writers/writer_entries.hpp"

namespace tev_writers::i3s {

struct I3sWriterSettings {
    // The layer's spatial reference; absent makes every write fail with the
    // missing-data error for "wkt".
    std::optional<std::string> wkt;
    // The exported feature's id; kept for the caller, not written.
    std::optional<std::uint32_t> feature_id;
};

// The axis-aligned box of the layer: min x, min y, min z, max x, max y, max z.
struct LayerBox {
    double min[3] = {0.0, 0.0, 0.0};
    double max[3] = {0.0, 0.0, 0.0};
};

// Most vertices a geometry buffer may hold: 16 + 36·N stays within the
// signed 32-bit offsets readers take.
inline constexpr std::uint64_t kMaxBufferVertices = 59'652'323;

// A byte sink the builders stream into.
using ByteSink = std::function<tev_helper::Result<void>(std::string_view)>;

// The geometry buffer of a triangle mesh (non-indexed, one vertex per
// corner): header, positions relative to the box centre, lenient smooth
// normals ((0, 0, 0) where they cancel), uv0 over the box (0 along a flat
// axis), the colour (red in the lowest byte) per vertex, the feature id 1
// and the face range. Streamed to `sink` in blocks.
tev_helper::Result<void> write_geometry_buffer(const tev_geometry::TinMesh& mesh, const LayerBox& box,
                                               std::uint32_t colour, const ByteSink& sink);

// The package metadata "metadata.json" of a layer of `node_count` nodes.
std::string package_metadata_json(std::uint32_t node_count);

class I3sWriter {
public:
    static tev_helper::Result<I3sWriter> create(I3sWriterSettings settings);

    I3sWriter(I3sWriter&&) noexcept = default;
    I3sWriter& operator=(I3sWriter&&) noexcept = default;
    ~I3sWriter();

    [[nodiscard]] const I3sWriterSettings& settings() const { return state_->settings; }

    // Writes the geometry as "<name>.slpk" and hands the file set back.
    tev_helper::Result<FileWriter> write(FileWriter files, tev_geometry::BufferedGeometry geometry) const;

private:
    struct State {
        I3sWriterSettings settings;
    };
    explicit I3sWriter(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// The writer entry of the feature transfer.
BoxedWriter<tev_geometry::BufferedGeometry> boxed_i3s_writer(I3sWriter writer);

} // namespace tev_writers::i3s
