/*
 * Answers small questions about a parsed VTK data set: scalar sizes, names, axis vectors, node
 * counts and index values. The functions share no state and need no call order. Lookups fall back
 * to 0 or "Unknown", while check_cells and buffer_indices report bad input through a Result.
 */
#include "tev_parsers/vtk/model.hpp"

namespace tev_parsers::vtk {

std::size_t scalar_size(ScalarType t) {
    switch (t) {
    // A bit has no whole-byte size, so it gives the same 0 as a value outside the enum. Code that
    // multiplies or divides by the size must treat Bit apart.
    case ScalarType::Bit: return 0;
    case ScalarType::UInt8:
    case ScalarType::Int8: return 1;
    case ScalarType::UInt16:
    case ScalarType::Int16: return 2;
    case ScalarType::UInt32:
    case ScalarType::Int32:
    case ScalarType::Float32: return 4;
    case ScalarType::UInt64:
    case ScalarType::Int64:
    case ScalarType::Float64: return 8;
    }
    return 0;
}

std::string_view scalar_name(ScalarType t) {
    switch (t) {
    case ScalarType::Bit: return "Bit";
    case ScalarType::UInt8: return "UInt8";
    case ScalarType::Int8: return "Int8";
    case ScalarType::UInt16: return "UInt16";
    case ScalarType::Int16: return "Int16";
    case ScalarType::UInt32: return "UInt32";
    case ScalarType::Int32: return "Int32";
    case ScalarType::UInt64: return "UInt64";
    case ScalarType::Int64: return "Int64";
    case ScalarType::Float32: return "Float32";
    case ScalarType::Float64: return "Float64";
    }
    return "Unknown";
}

tev_geometry::GridOrientation image_orientation(const DataSet& ds) {
    const auto& d = ds.direction;
    const auto& s = ds.spacing;
    // The direction matrix is stored row by row and its columns are the grid axes, hence the
    // stride of 3. An identity direction with spacing (2, 3, 4) gives (2, 0, 0), (0, 3, 0), (0, 0,
    // 4).
    return {{d[0] * s[0], d[3] * s[0], d[6] * s[0]}, {d[1] * s[1], d[4] * s[1], d[7] * s[1]},
            {d[2] * s[2], d[5] * s[2], d[8] * s[2]}};
}

std::string_view data_set_name(DataSetKind k) {
    switch (k) {
    case DataSetKind::ImageData: return "ImageData";
    case DataSetKind::StructuredGrid: return "StructuredGrid";
    case DataSetKind::RectilinearGrid: return "RectilinearGrid";
    case DataSetKind::UnstructuredGrid: return "UnstructuredGrid";
    case DataSetKind::PolyData: return "PolyData";
    case DataSetKind::FieldData: return "FieldData";
    }
    return "Unknown";
}

tev_helper::Result<void> check_cells(const Cells& cells) {
    std::uint64_t previous = 0;
    for (std::size_t k = 0; k < cells.offsets.size(); ++k) {
        const std::uint64_t o = cells.offsets[k];
        // Offsets are cell ends without a leading 0. With 7 connectivity entries, 3, 3, 7 passes
        // and its middle cell is empty, while 3, 2 fails at cell 1.
        if (o < previous || o > cells.connectivity.size()) return tev_helper::failf("Invalid cell offsets at cell {}", k);
        previous = o;
    }
    return {};
}

std::array<std::uint64_t, 3> extent_nodes(const Extent& e) {
    std::array<std::uint64_t, 3> n{};
    if (const auto* c = std::get_if<NodeCounts>(&e)) {
        for (int i = 0; i < 3; ++i) n[i] = (*c)[i];
    } else {
        const auto& r = std::get<NodeRanges>(e);
        for (int i = 0; i < 3; ++i) {
            // Both ends belong to the range, so 0 to 4 counts 5 nodes, and a reversed range such
            // as 3 to 1 counts 0.
            const std::int64_t d = std::int64_t{r[i].second} - r[i].first + 1;
            n[i] = d > 0 ? static_cast<std::uint64_t>(d) : 0;
        }
    }
    return n;
}

} // namespace tev_parsers::vtk

namespace tev_parsers::vtk {
tev_helper::Result<std::vector<std::uint64_t>> buffer_indices(const TypedBuffer& b, std::string_view what) {
    std::vector<std::uint64_t> out;
    out.reserve(b.count);
    bool bad = false;
    const bool numeric = visit_values(b, [&](auto span) {
        using T = typename decltype(span)::value_type;
        for (T v : span) {
            if constexpr (std::is_floating_point_v<T>) {
                // The return leaves only the lambda, so the flag carries the failure out to the
                // check after the visit.
                bad = true;
                return;
            } else {
                if constexpr (std::is_signed_v<T>) {
                    if (v < 0) {
                        bad = true;
                        return;
                    }
                }
                out.push_back(static_cast<std::uint64_t>(v));
            }
        }
    });
    if (!numeric || bad) return tev_helper::failf("{} holds a value that is no index", what);
    return out;
}
} // namespace tev_parsers::vtk
