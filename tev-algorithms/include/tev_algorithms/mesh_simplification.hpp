#pragma once

// Triangle-mesh simplification by edge collapses ordered by a quadric error:
// every vertex carries the summed squared-distance quadrics of its
// triangles' planes; collapsing an edge costs the summed quadric at the point
// the two vertices move to. Work runs in passes, each with its own error
// threshold. Property columns survive: a vertex column follows the surviving
// vertex, a triangle column the surviving triangles.
//
// prepare -> simplify_mesh (once) -> into_mesh.

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <tev_geometry/geometry.hpp>
#include <tev_helper/error.hpp>

namespace tev_algorithms::mesh_simplification {

using tev_geometry::Point;
using tev_geometry::Vec3;

// The ten distinct entries of a symmetric 4x4 quadric of a plane
// ax + by + cz + d = 0: aa ab ac ad bb bc bd cc cd dd.
struct SymmetricMatrix {
    std::array<double, 10> m{};

    static SymmetricMatrix plane(double a, double b, double c, double d) {
        return SymmetricMatrix{{a * a, a * b, a * c, a * d, b * b, b * c, b * d, c * c, c * d, d * d}};
    }
    SymmetricMatrix& operator+=(const SymmetricMatrix& o) {
        for (std::size_t i = 0; i < 10; ++i) m[i] += o.m[i];
        return *this;
    }
    friend SymmetricMatrix operator+(SymmetricMatrix a, const SymmetricMatrix& b) { return a += b; }
    [[nodiscard]] double error(double x, double y, double z) const {
        return m[0] * x * x + 2 * m[1] * x * y + 2 * m[2] * x * z + 2 * m[3] * x + m[4] * y * y + 2 * m[5] * y * z +
               2 * m[6] * y + m[7] * z * z + 2 * m[8] * z + m[9];
    }
};

struct VertexRef {
    std::uint64_t triangle = 0;
    std::uint64_t corner = 0;
    friend bool operator==(const VertexRef&, const VertexRef&) = default;
};

// Up to six links inline (the usual valence), on the heap beyond. A link
// is kept packed in 32 bits (triangle index and corner; prepare refuses a
// mesh of 2^30 triangles or more), so that a vertex's links take 40 bytes.
class Links {
public:
    Links() = default;
    Links(const Links& other) { assign(other); }
    Links(Links&& other) noexcept { swap(other); }
    Links& operator=(const Links& other) {
        if (this != &other) assign(other);
        return *this;
    }
    Links& operator=(Links&& other) noexcept {
        Links gone(std::move(*this));
        swap(other);
        return *this;
    }
    ~Links() { delete[] heap_; }

    [[nodiscard]] std::size_t size() const { return size_; }
    [[nodiscard]] VertexRef operator[](std::size_t i) const {
        return unpack(i < kInline ? inline_[i] : heap_[i - kInline]);
    }
    void push_back(VertexRef r) {
        const auto packed = static_cast<std::uint32_t>((r.triangle << 2) | r.corner);
        if (size_ < kInline) {
            inline_[size_] = packed;
        } else {
            if (size_ - kInline == capacity_) grow();
            heap_[size_ - kInline] = packed;
        }
        ++size_;
    }
    void clear() { size_ = 0; }
    // Removes every link to triangle t, keeping the order of the others.
    void remove_triangle(std::uint64_t t);
    void copy_to(std::vector<VertexRef>& out) const;

private:
    static constexpr std::size_t kInline = 6;
    static VertexRef unpack(std::uint32_t packed) { return VertexRef{packed >> 2, packed & 3U}; }
    void grow();
    void assign(const Links& other);
    void swap(Links& other) noexcept;

    std::array<std::uint32_t, kInline> inline_{};
    std::uint32_t* heap_ = nullptr;
    std::uint32_t size_ = 0;
    std::uint32_t capacity_ = 0;
};

// The working state is several times the mesh: its records stay compact
// (32-bit vertex indices, positions apart from the vertices' other state).
struct SimplifierTriangle {
    std::array<double, 3> errors{}; // of the edges from corner j to j + 1
    Vec3 normal;
    std::array<std::uint32_t, 3> vertices{};
    bool deleted = false;
    bool dirty = false;
};

struct SimplifierVertex {
    Links links;
    SymmetricMatrix quadric;
    bool border = false;
    bool collapsed = false;
};

struct ErrorOption {
    enum class Kind : std::uint8_t { Aggressiveness = 0, Threshold = 1, Lossless = 2 };
    Kind kind = Kind::Lossless;
    double value = 0.0;

    static ErrorOption aggressiveness(double a) { return {Kind::Aggressiveness, a}; }
    static ErrorOption threshold(double t) { return {Kind::Threshold, t}; }
    static ErrorOption lossless() { return {Kind::Lossless, 0.0}; }
    // The threshold of pass r.
    [[nodiscard]] double threshold_of(std::uint64_t pass) const;
    // "Aggressiveness(4.0)", "Threshold(0.5)", "Lossless".
    [[nodiscard]] std::string debug() const;
};

struct MeshSimplifier {
    std::vector<SimplifierTriangle> triangles;
    std::vector<SimplifierVertex> vertices;
    // The position of each vertex: the input's point list itself when the
    // mesh held it alone.
    std::vector<Point> positions;
    tev_geometry::CommonData metadata;
    double max_error = 0.0; // largest cost of a collapsed edge, never negative
    bool preserve_border = false;
    // Input row of each vertex and triangle, for the property columns; both
    // empty when the mesh has none.
    std::vector<std::uint64_t> vertex_origin;
    std::vector<std::uint64_t> triangle_origin;
    // Removal flags of the two ends of an edge, kept across the whole call.
    std::vector<bool> flags0;
    std::vector<bool> flags1;
    // Copies of the two link lists of a collapse, reused.
    std::vector<VertexRef> links0;
    std::vector<VertexRef> links1;
    // The triangles marked dirty in the current pass.
    std::vector<std::uint64_t> dirtied;
    // The costs of the kept vertex's edges during one collapse, by the
    // vertex at the other end.
    std::vector<std::pair<std::uint64_t, double>> fan_costs;
};

// Zero-area triangles are dropped (one debug event with their count); an
// index beyond the points, a property column of the wrong length, or a mesh
// of 2^32 points or 2^30 triangles or more is an error.
tev_helper::Result<MeshSimplifier> prepare(tev_geometry::TinMesh mesh, bool preserve_border);

void simplify_mesh(MeshSimplifier& state, std::uint64_t target_count, ErrorOption option);

// The error rule by number: 0 Aggressiveness(p), 1 Threshold(p), 2 Lossless.
tev_helper::Result<void> simplify(MeshSimplifier& state, std::uint64_t target_count, int mode, double p);

// The mesh with its name, origin, attributes and time flag, the vertices
// some triangle still uses, the surviving triangles and the property
// columns that follow them.
tev_geometry::TinMesh into_mesh(MeshSimplifier state);

// Building blocks, exposed for tests.
struct CollapsePoint {
    Point point;
    double error = 0.0;
};
CollapsePoint collapse_cost(const MeshSimplifier& s, std::uint64_t i1, std::uint64_t i2);
bool is_fixed_border_vertex(const MeshSimplifier& s, std::uint64_t i, std::uint64_t other);
inline Vec3 normalize_or_zero(Vec3 v) {
    constexpr double kEpsilon = 2.220446049250313e-16;
    if (std::fabs(v.u) < kEpsilon && std::fabs(v.v) < kEpsilon && std::fabs(v.w) < kEpsilon) return Vec3{};
    const double len = std::sqrt(v.u * v.u + v.v * v.v + v.w * v.w);
    return Vec3{v.u / len, v.v / len, v.w / len};
}

} // namespace tev_algorithms::mesh_simplification
