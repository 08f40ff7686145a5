#pragma once

// The content of one VTK file, legacy or XML, as the reader holds it: one
// data set with its pieces, each piece with its points, cells, topologies
// and attributes. Cells are always kept as a connectivity list and an
// offsets list (cell k holds connectivity[offsets[k - 1] .. offsets[k]),
// offsets[-1] = 0): the legacy count-prefixed form is converted as it is
// read. Buffers hold values in the machine's byte order.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tev_geometry/grids.hpp"
#include "tev_geometry/primitive_based/primitives.hpp"
#include "tev_helper/error.hpp"

namespace tev_parsers::vtk {

enum class ScalarType : std::uint8_t { Bit, UInt8, Int8, UInt16, Int16, UInt32, Int32, UInt64, Int64, Float32, Float64 };

// Bytes of one value; a bit array packs eight values a byte and answers 0.
std::size_t scalar_size(ScalarType t);
// "UInt8", "Float64", ... as the XML form spells them.
std::string_view scalar_name(ScalarType t);

// The value types a number column stores as they are: an array of one of
// them can become a column's storage without a copy.
template <typename T>
constexpr bool kColumnValue = std::is_same_v<T, float> || std::is_same_v<T, double> || std::is_same_v<T, std::int64_t>;

// A typed buffer: `count` values of `type`, packed in `bytes`, or, for a
// Float32, Float64 or Int64 array, in `values` (a vector of the values'
// own type; Float64 coordinate triples as the geometry's points, which a
// mesh or point set takes over without a copy), or decoded in place inside
// bytes another owner holds (the legacy reader's whole file: `held`, kept
// alive by `keeper`).
struct TypedBuffer {
    ScalarType type = ScalarType::Float32;
    std::size_t count = 0;
    std::vector<unsigned char> bytes;
    // Mutable so that the one consumer that fills an in-memory column may
    // take the values over (`take`) from a model it otherwise only reads.
    mutable std::variant<std::monostate, std::vector<float>, std::vector<double>, std::vector<std::int64_t>,
                         std::vector<tev_geometry::Point>>
        values;
    std::shared_ptr<const void> keeper;
    const void* held = nullptr;

    template <typename T>
    [[nodiscard]] std::span<const T> as() const {
        if (held != nullptr) return {static_cast<const T*>(held), count};
        if constexpr (kColumnValue<T>) {
            if (const auto* v = std::get_if<std::vector<T>>(&values)) return {v->data(), std::min(count, v->size())};
        }
        if constexpr (std::is_same_v<T, double>) {
            if (const auto* v = std::get_if<std::vector<tev_geometry::Point>>(&values)) {
                return {reinterpret_cast<const double*>(v->data()), std::min(count, 3 * v->size())};
            }
        }
        return {reinterpret_cast<const T*>(bytes.data()), count};
    }
    // The coordinate triples held as points, moved out (the buffer then
    // answers no values); none when they are held otherwise.
    std::optional<std::vector<tev_geometry::Point>> take_points() const {
        auto* v = std::get_if<std::vector<tev_geometry::Point>>(&values);
        if (v == nullptr) return std::nullopt;
        std::vector<tev_geometry::Point> out;
        out.swap(*v);
        return out;
    }
    // The values held in a vector of `T`, moved out; the buffer then
    // answers no values. Values decoded in place (`T` being their type)
    // are copied out in one pass and stay. None when they are held
    // otherwise.
    template <typename T>
    std::optional<std::vector<T>> take() const {
        if (held != nullptr) {
            const auto v = as<T>();
            return std::vector<T>(v.begin(), v.end());
        }
        auto* v = std::get_if<std::vector<T>>(&values);
        if (v == nullptr) return std::nullopt;
        std::vector<T> out;
        out.swap(*v);
        return out;
    }
};

// Calls f with a span of the buffer's values in their own C++ type; a bit
// array answers false and calls nothing.
template <typename F>
bool visit_values(const TypedBuffer& b, F&& f) {
    switch (b.type) {
    case ScalarType::UInt8: f(b.as<std::uint8_t>()); return true;
    case ScalarType::Int8: f(b.as<std::int8_t>()); return true;
    case ScalarType::UInt16: f(b.as<std::uint16_t>()); return true;
    case ScalarType::Int16: f(b.as<std::int16_t>()); return true;
    case ScalarType::UInt32: f(b.as<std::uint32_t>()); return true;
    case ScalarType::Int32: f(b.as<std::int32_t>()); return true;
    case ScalarType::UInt64: f(b.as<std::uint64_t>()); return true;
    case ScalarType::Int64: f(b.as<std::int64_t>()); return true;
    case ScalarType::Float32: f(b.as<float>()); return true;
    case ScalarType::Float64: f(b.as<double>()); return true;
    case ScalarType::Bit: return false;
    }
    return false;
}

// What a data array stands for, as the legacy keywords and the XML
// attribute roles name it.
enum class ElementKind : std::uint8_t {
    ColorScalars,
    LookupTable,
    Scalars,
    Vectors,
    Normals,
    TextureCoordinates,
    Tensors,
    Generic,
    // The indices into the colour table our own legacy writer adds (SCALARS
    // `colors` over LOOKUP_TABLE `color_table`): the geometry's colour, no
    // column of its data.
    ColourIndex,
};

struct DataArray {
    std::string name;
    ElementKind kind = ElementKind::Generic;
    std::uint32_t components = 1;
    TypedBuffer data;
};

struct FieldArray {
    std::string name;
    std::uint32_t components = 1;
    TypedBuffer data;
};

struct FieldData {
    std::string name;
    std::vector<FieldArray> arrays;
};

using Attribute = std::variant<DataArray, FieldData>;

struct Attributes {
    std::vector<Attribute> point;
    std::vector<Attribute> cell;
};

// Points and triangles are read as packed doubles and indices.
static_assert(sizeof(tev_geometry::Point) == 3 * sizeof(double) && std::is_trivially_copyable_v<tev_geometry::Point>);
static_assert(sizeof(tev_geometry::Triangle) == 3 * sizeof(std::uint64_t) &&
              std::is_trivially_copyable_v<tev_geometry::Triangle>);

// Connectivity and offsets (the end of each cell's indices).
// A list of indices, read-only once made: held in a vector of its own (of
// indices, or of triangles when the list is read as triples, which a mesh
// takes over without a copy), or decoded in place inside bytes another
// owner holds (the legacy reader's whole file), which `keeper` keeps
// alive. Copies share the values.
class IndexList {
public:
    IndexList() = default;
    explicit IndexList(std::vector<tev_geometry::Triangle> triangles) {
        auto owned = std::make_shared<std::vector<tev_geometry::Triangle>>(std::move(triangles));
        view_ = std::span<const std::uint64_t>(reinterpret_cast<const std::uint64_t*>(owned->data()), 3 * owned->size());
        triangles_ = owned.get();
        keeper_ = std::move(owned);
    }
    // Implicit: a vector of indices is an index list.
    IndexList(std::vector<std::uint64_t> values) {
        auto owned = std::make_shared<const std::vector<std::uint64_t>>(std::move(values));
        view_ = std::span<const std::uint64_t>(*owned);
        keeper_ = std::move(owned);
    }
    IndexList(std::shared_ptr<const void> keeper, std::span<const std::uint64_t> view)
        : keeper_(std::move(keeper)), view_(view) {}

    [[nodiscard]] std::size_t size() const { return view_.size(); }
    [[nodiscard]] bool empty() const { return view_.empty(); }
    [[nodiscard]] std::uint64_t operator[](std::size_t i) const { return view_[i]; }
    [[nodiscard]] std::uint64_t front() const { return view_.front(); }
    [[nodiscard]] const std::uint64_t* begin() const { return view_.data(); }
    [[nodiscard]] const std::uint64_t* end() const { return view_.data() + view_.size(); }
    [[nodiscard]] std::span<const std::uint64_t> span() const { return view_; }
    // The list without its first `n` values (at most all of them).
    [[nodiscard]] bool holds_triangles() const { return triangles_ != nullptr && !view_.empty(); }
    [[nodiscard]] IndexList drop_front(std::size_t n) const {
        return IndexList(keeper_, view_.subspan(std::min(n, view_.size())));
    }
    // The indices as triangles, moved out when this list holds them as
    // triples and shares them with no other list (the list is then empty);
    // none otherwise. Like TypedBuffer::take, for the one consumer that
    // fills an in-memory mesh from a model it otherwise only reads.
    std::optional<std::vector<tev_geometry::Triangle>> take_triangles() const {
        if (triangles_ == nullptr || keeper_.use_count() != 1) return std::nullopt;
        std::vector<tev_geometry::Triangle> out;
        out.swap(*triangles_);
        view_ = {};
        return out;
    }

private:
    std::shared_ptr<const void> keeper_;
    mutable std::span<const std::uint64_t> view_;
    std::vector<tev_geometry::Triangle>* triangles_ = nullptr;
};

struct Cells {
    IndexList connectivity;
    IndexList offsets;
    // Known while reading, where the reader saw it: every cell is three
    // indices in order (offsets 3, 6, 9, ... over three indices a cell),
    // and the largest index of a connectivity held as triangles.
    bool triples = false;
    std::optional<std::uint64_t> largest_index;
    [[nodiscard]] std::size_t size() const { return offsets.size(); }
    // The indices of cell k.
    [[nodiscard]] std::span<const std::uint64_t> cell(std::size_t k) const {
        const std::uint64_t begin = k == 0 ? 0 : offsets[k - 1];
        return connectivity.span().subspan(begin, offsets[k] - begin);
    }
};

// Checks that the offsets never decrease and stay inside the connectivity:
// "Invalid cell offsets at cell {k}".
tev_helper::Result<void> check_cells(const Cells& cells);

// Node counts, or inclusive node index ranges per axis.
using NodeCounts = std::array<std::uint32_t, 3>;
using NodeRanges = std::array<std::pair<std::int32_t, std::int32_t>, 3>;
using Extent = std::variant<NodeCounts, NodeRanges>;

// Nodes along each axis of an extent (0 for an empty or reversed range).
std::array<std::uint64_t, 3> extent_nodes(const Extent& e);

struct Piece {
    std::optional<Extent> extent;
    std::optional<TypedBuffer> points;
    // Unstructured grids.
    Cells cells;
    std::vector<std::uint8_t> cell_types;
    // Poly data topologies.
    std::optional<Cells> verts;
    std::optional<Cells> lines;
    std::optional<Cells> polys;
    std::optional<Cells> strips;
    Attributes data;
    // Arrays of a type no column takes (texts), passed over: how many, and
    // the first as a WARN names it ("labels" (string) at byte 290).
    std::uint64_t arrays_left_out = 0;
    std::string first_left_out;
    // Written by our own legacy writer (it adds its colour table, with
    // colour indices over it but on grids): its missing-value marker
    // stands for a missing value.
    bool writer_marker = false;
    void leave_out(std::string what) {
        if (arrays_left_out++ == 0) first_left_out = std::move(what);
    }
};

// A piece held inline, or the name of the piece file that holds it
// (relative to the directory of the file that names it).
using PieceRef = std::variant<std::shared_ptr<const Piece>, std::string>;

enum class DataSetKind : std::uint8_t {
    ImageData,
    StructuredGrid,
    RectilinearGrid,
    UnstructuredGrid,
    PolyData,
    FieldData,
};
std::string_view data_set_name(DataSetKind k);

struct DataSet {
    DataSetKind kind = DataSetKind::FieldData;
    Extent extent = NodeCounts{0, 0, 0};
    // Image data: point (i, j, k) lies at origin + direction · (i, j, k)∘spacing,
    // every number kept as the 64-bit float the file's text gives.
    std::array<double, 3> origin{0, 0, 0};
    std::array<double, 3> spacing{1, 1, 1};
    std::array<double, 9> direction{1, 0, 0, 0, 1, 0, 0, 0, 1};  // row by row
    std::vector<PieceRef> pieces;
};

// The steps of image data along its i, j and k: the direction's columns
// times the spacing.
tev_geometry::GridOrientation image_orientation(const DataSet& ds);

struct VtkModel {
    std::string title;
    DataSet data_set;
    // Where piece files are looked up: the base directory of the read and
    // the directory part of the file name inside it.
    std::filesystem::path base_dir;
    std::string file_dir;
};

} // namespace tev_parsers::vtk

namespace tev_parsers::vtk {
// The values of an integer buffer as indices; a negative or fractional
// value (or a bit array) is refused with "{what} holds a value that is no
// index".
tev_helper::Result<std::vector<std::uint64_t>> buffer_indices(const TypedBuffer& b, std::string_view what);
} // namespace tev_parsers::vtk
