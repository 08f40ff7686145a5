#include <tev_algorithms/mesh_simplification.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include <sys/mman.h>

#include <fmt/format.h>
#include <tev_geometry/primitive_based/primitives.hpp>
#include <tev_geometryhelper/types/point.hpp>
#include <tev_helper/floats.hpp>
#include <tev_helper/log.hpp>

namespace tev_algorithms::mesh_simplification {
namespace {

constexpr std::string_view kTarget = "tev_algorithms::mesh_simplification";
constexpr double kEpsilon = 2.220446049250313e-16;

using tev_geometryhelper::types::cross;
using tev_geometryhelper::types::dot;

// Costs are squared distances: rounding may push them just below zero, and
// a NaN would poison `max_error`; both count as no error.
double non_negative(double e) { return e > 0.0 ? e : 0.0; }

double det3(double a, double b, double c, double d, double e, double f, double g, double h, double i) {
    return a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
}

// The working lists of a big mesh are hundreds of megabytes, written once
// from front to back; faulting them in page by page costs more than the
// simplification itself. A reserved list asks for huge pages before its
// first touch (advice only: without them everything still works).
template <typename T>
void reserve_touched_once(std::vector<T>& list, std::size_t n) {
    list.reserve(n);
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(list.data());
    const std::uintptr_t from = (begin + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t to = (begin + n * sizeof(T)) & ~(kHuge - 1);
    if (to > from) (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

Vec3 offset(const Point& to, const Point& from) { return Vec3{to.x - from.x, to.y - from.y, to.z - from.z}; }

void rebuild_links(MeshSimplifier& s) {
    for (auto& v : s.vertices) v.links.clear();
    for (std::uint64_t i = 0; i < s.triangles.size(); ++i) {
        for (std::uint64_t j = 0; j < 3; ++j) s.vertices[s.triangles[i].vertices[j]].links.push_back(VertexRef{i, j});
    }
}

// A vertex met exactly once among the corners of some vertex's triangles
// lies on an open boundary.
void find_border(MeshSimplifier& s) {
    std::vector<std::uint64_t> met;
    for (auto& vertex : s.vertices) {
        met.clear();
        for (std::size_t k = 0; k < vertex.links.size(); ++k) {
            const auto& t = s.triangles[vertex.links[k].triangle];
            met.insert(met.end(), t.vertices.begin(), t.vertices.end());
        }
        std::sort(met.begin(), met.end());
        for (std::size_t k = 0; k < met.size();) {
            std::size_t run = k + 1;
            while (run < met.size() && met[run] == met[k]) ++run;
            if (run == k + 1) s.vertices[met[k]].border = true;
            k = run;
        }
    }
}

bool collapse_folds(MeshSimplifier& s, const Point& p, std::uint64_t i, std::uint64_t other, std::vector<bool>& flags) {
    const Links& links = s.vertices[i].links;
    for (std::size_t k = 0; k < links.size(); ++k) {
        const auto& t = s.triangles[links[k].triangle];
        if (t.deleted) continue;
        const std::uint64_t corner = links[k].corner;
        const std::uint64_t id1 = t.vertices[(corner + 1) % 3];
        const std::uint64_t id2 = t.vertices[(corner + 2) % 3];
        if (id1 == other || id2 == other) {
            flags[k] = true;
            continue;
        }
        const Vec3 d1 = normalize_or_zero(offset(s.positions[id1], p));
        const Vec3 d2 = normalize_or_zero(offset(s.positions[id2], p));
        if (std::fabs(dot(d1, d2)) > 0.999) return true;
        const Vec3 n = normalize_or_zero(cross(d1, d2));
        flags[k] = false;
        if (dot(n, t.normal) < 0.2) return true;
    }
    return false;
}

std::uint64_t relink_triangles(MeshSimplifier& s, std::uint64_t i0, const std::vector<VertexRef>& links,
                               const std::vector<bool>& flags) {
    std::uint64_t deleted = 0;
    for (std::size_t k = 0; k < links.size(); ++k) {
        const auto [ti, corner] = links[k];
        auto& t = s.triangles[ti];
        if (t.deleted) continue;
        if (flags[k]) {
            t.deleted = true;
            for (std::uint64_t v : t.vertices) s.vertices[v].links.remove_triangle(ti);
            ++deleted;
            continue;
        }
        if (t.vertices[corner] != i0) {
            t.vertices[corner] = i0;
            s.vertices[i0].links.push_back(VertexRef{ti, corner});
        }
        if (!t.dirty) {
            t.dirty = true;
            s.dirtied.push_back(ti);
        }
        const auto v = t.vertices;
        for (std::size_t j = 0; j < 3; ++j) {
            const std::uint64_t a = v[j];
            const std::uint64_t b = v[(j + 1) % 3];
            // An edge of two border vertices is priced by its neighbourhood
            // too (is_fixed_border_vertex), which this loop is changing: it
            // is always taken anew.
            if (s.vertices[a].border && s.vertices[b].border) {
                t.errors[j] = collapse_cost(s, a, b).error;
                continue;
            }
            // Any other cost depends on its two ends alone, and only the
            // kept vertex changed: an edge away from it keeps its stored
            // cost, and an edge from it is priced once for the two
            // triangles of the fan that share it (the cost does not depend
            // on the direction of the edge, bit for bit).
            if (a != i0 && b != i0) continue;
            const std::uint64_t other = a == i0 ? b : a;
            const auto known = std::find_if(s.fan_costs.begin(), s.fan_costs.end(),
                                            [other](const auto& entry) { return entry.first == other; });
            if (known != s.fan_costs.end()) {
                t.errors[j] = known->second;
            } else {
                t.errors[j] = collapse_cost(s, a, b).error;
                s.fan_costs.emplace_back(other, t.errors[j]);
            }
        }
    }
    return deleted;
}

// The first cost of edge (a, b) of triangle i. An inner edge belongs to two
// triangles; the cost of a pair does not depend on the direction of the
// edge (bit for bit), so the later triangle takes the earlier one's. The
// links are in triangle order here, freshly built.
double first_cost(const MeshSimplifier& s, std::uint64_t i, std::uint64_t a, std::uint64_t b) {
    const Links& links = s.vertices[a].links;
    for (std::size_t k = 0; k < links.size(); ++k) {
        const VertexRef link = links[k];
        if (link.triangle >= i) break;
        const auto& earlier = s.triangles[link.triangle];
        if (earlier.vertices[(link.corner + 1) % 3] == b) return earlier.errors[link.corner];
        if (earlier.vertices[(link.corner + 2) % 3] == b) return earlier.errors[(link.corner + 2) % 3];
    }
    return collapse_cost(s, a, b).error;
}

// Keeps the triangles that are not deleted and whose corners all survive,
// and the vertices those triangles use, both in order.
void compact(MeshSimplifier& s) {
    std::vector<std::uint64_t> new_index(s.vertices.size(), UINT64_MAX);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < s.triangles.size(); ++i) {
        const auto& t = s.triangles[i];
        if (t.deleted) continue;
        if (s.vertices[t.vertices[0]].collapsed || s.vertices[t.vertices[1]].collapsed ||
            s.vertices[t.vertices[2]].collapsed) {
            continue;
        }
        for (std::uint64_t v : t.vertices) new_index[v] = 0;
        s.triangles[kept] = t;
        s.triangles[kept].deleted = false;
        if (!s.triangle_origin.empty()) s.triangle_origin[kept] = s.triangle_origin[i];
        ++kept;
    }
    s.triangles.resize(kept);
    if (!s.triangle_origin.empty()) s.triangle_origin.resize(kept);
    std::uint64_t next = 0;
    for (std::size_t v = 0; v < s.vertices.size(); ++v) {
        if (new_index[v] == UINT64_MAX) continue;
        new_index[v] = next;
        if (next != v) {
            s.vertices[next] = std::move(s.vertices[v]);
            s.positions[next] = s.positions[v];
            if (!s.vertex_origin.empty()) s.vertex_origin[next] = s.vertex_origin[v];
        }
        ++next;
    }
    s.vertices.resize(next);
    s.positions.resize(next);
    if (!s.vertex_origin.empty()) s.vertex_origin.resize(next);
    for (auto& t : s.triangles) {
        for (auto& v : t.vertices) v = static_cast<std::uint32_t>(new_index[v]);
    }
}

} // namespace

void Links::remove_triangle(std::uint64_t t) {
    std::uint32_t out = 0;
    for (std::uint32_t i = 0; i < size_; ++i) {
        const std::uint32_t packed = i < kInline ? inline_[i] : heap_[i - kInline];
        if ((packed >> 2) == t) continue;
        if (out < kInline) inline_[out] = packed;
        else heap_[out - kInline] = packed;
        ++out;
    }
    size_ = out;
}

void Links::copy_to(std::vector<VertexRef>& out) const {
    out.clear();
    for (std::size_t i = 0; i < size_; ++i) out.push_back((*this)[i]);
}

void Links::grow() {
    const std::uint32_t capacity = capacity_ == 0 ? 4 : capacity_ * 2;
    auto* heap = new std::uint32_t[capacity];
    std::copy(heap_, heap_ + (size_ - kInline), heap);
    delete[] heap_;
    heap_ = heap;
    capacity_ = capacity;
}

void Links::assign(const Links& other) {
    inline_ = other.inline_;
    size_ = 0;
    if (other.size_ > kInline) {
        const std::uint32_t extra = other.size_ - kInline;
        if (capacity_ < extra) {
            delete[] heap_;
            heap_ = new std::uint32_t[extra];
            capacity_ = extra;
        }
        std::copy(other.heap_, other.heap_ + extra, heap_);
    }
    size_ = other.size_;
}

void Links::swap(Links& other) noexcept {
    std::swap(inline_, other.inline_);
    std::swap(heap_, other.heap_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
}

double ErrorOption::threshold_of(std::uint64_t pass) const {
    switch (kind) {
    case Kind::Aggressiveness: return std::pow(static_cast<double>(pass + 3), value) * 1e-9;
    case Kind::Threshold: return value;
    case Kind::Lossless: return kEpsilon;
    }
    return kEpsilon;
}

std::string ErrorOption::debug() const {
    switch (kind) {
    case Kind::Aggressiveness: return "Aggressiveness(" + tev_geometryhelper::types::debug_float(value) + ")";
    case Kind::Threshold: return "Threshold(" + tev_geometryhelper::types::debug_float(value) + ")";
    case Kind::Lossless: return "Lossless";
    }
    return "Lossless";
}

bool is_fixed_border_vertex(const MeshSimplifier& s, std::uint64_t i, std::uint64_t other) {
    const auto& vi = s.vertices[i];
    if (!vi.border || !s.vertices[other].border) return false;
    if (vi.links.size() == 0) return false;
    const Point& pi = s.positions[i];
    const Vec3 dir = normalize_or_zero(offset(s.positions[other], pi));
    for (std::size_t k = 0; k < vi.links.size(); ++k) {
        const auto& t = s.triangles[vi.links[k].triangle];
        if (t.deleted) continue;
        const std::uint64_t c = vi.links[k].corner;
        const std::uint64_t corners[3] = {t.vertices[c], t.vertices[(c + 1) % 3], t.vertices[(c + 2) % 3]};
        if (vi.links.size() == 1 && s.vertices[corners[0]].border && s.vertices[corners[1]].border &&
            s.vertices[corners[2]].border) {
            return true;
        }
        for (std::uint64_t w : corners) {
            if (w == i || !s.vertices[w].border) continue;
            const Vec3 d = normalize_or_zero(offset(s.positions[w], pi));
            if (std::fabs(dot(d, dir)) < 0.2) return true;
        }
    }
    return false;
}

CollapsePoint collapse_cost(const MeshSimplifier& s, std::uint64_t i1, std::uint64_t i2) {
    const auto& v1 = s.vertices[i1];
    const auto& v2 = s.vertices[i2];
    const SymmetricMatrix q = v1.quadric + v2.quadric;
    const auto& m = q.m;
    if (!(v1.border && v2.border)) {
        const double det = det3(m[0], m[1], m[2], m[1], m[4], m[5], m[2], m[5], m[7]);
        if (!(tev_helper::floats::approx_ge(det, 0.0) && tev_helper::floats::approx_ge(0.0, det))) {
            const double bx = -m[3], by = -m[6], bz = -m[8];
            const double x = det3(bx, m[1], m[2], by, m[4], m[5], bz, m[5], m[7]) / det;
            const double y = det3(m[0], bx, m[2], m[1], by, m[5], m[2], bz, m[7]) / det;
            const double z = det3(m[0], m[1], bx, m[1], m[4], by, m[2], m[5], bz) / det;
            return CollapsePoint{Point{x, y, z}, non_negative(q.error(x, y, z))};
        }
    }
    const Point p1 = s.positions[i1], p2 = s.positions[i2];
    const Point p3{(p1.x + p2.x) * 0.5, (p1.y + p2.y) * 0.5, (p1.z + p2.z) * 0.5};
    const double e1 = q.error(p1.x, p1.y, p1.z);
    const double e2 = q.error(p2.x, p2.y, p2.z);
    const double e3 = q.error(p3.x, p3.y, p3.z);
    const bool f1 = is_fixed_border_vertex(s, i1, i2);
    const bool f2 = is_fixed_border_vertex(s, i2, i1);
    if (f1 && !f2) return CollapsePoint{p1, non_negative(e1)};
    if (f2 && !f1) return CollapsePoint{p2, non_negative(e2)};
    if (e2 > e1 && e3 > e1) return CollapsePoint{p1, non_negative(e1)};
    if (e2 < e1 && e2 < e3) return CollapsePoint{p2, non_negative(e2)};
    return CollapsePoint{p3, non_negative(e3)};
}

tev_helper::Result<MeshSimplifier> prepare(tev_geometry::TinMesh mesh, bool preserve_border) {
    const auto triangles = mesh.primitives.span();
    // Vertex indices are kept in 32 bits and links pack a triangle index
    // with its corner into 32 bits.
    constexpr std::uint64_t kMaxPoints = std::numeric_limits<std::uint32_t>::max();
    constexpr std::uint64_t kMaxTriangles = (std::uint64_t{1} << 30) - 1;
    if (mesh.points.size() > kMaxPoints || triangles.size() > kMaxTriangles) {
        return tev_helper::failf("Mesh simplification takes at most {} points and {} triangles, the mesh has {} and {}",
                                 kMaxPoints, kMaxTriangles, mesh.points.size(), triangles.size());
    }
    for (const auto& p : mesh.metadata.properties) {
        const bool vertex = p.alignment == tev_geometry::MeshPropertyAlignment::Vertex;
        const std::size_t rows = vertex ? mesh.points.size() : triangles.size();
        if (p.len() != rows) {
            return tev_helper::failf("Property {} has {} rows for {} {}", p.name(), p.len(), rows,
                                     vertex ? "points" : "triangles");
        }
    }
    MeshSimplifier s;
    s.preserve_border = preserve_border;
    // The point list moves into the state when the mesh holds it alone, so
    // that a copy made for the simplification is not held twice.
    s.positions = mesh.points.take();
    const std::span<const Point> points = s.positions;
    // The input rows are only needed to carry property columns over.
    const bool track_origins = !mesh.metadata.properties.empty();
    reserve_touched_once(s.triangles, triangles.size());
    if (track_origins) reserve_touched_once(s.triangle_origin, triangles.size());
    std::uint64_t dropped = 0;
    for (std::size_t i = 0; i < triangles.size(); ++i) {
        const auto& t = triangles[i];
        for (std::uint64_t v : t.vertices) {
            if (v >= points.size()) {
                return tev_helper::failf("Triangle {} refers to point {} of {}", i, v, points.size());
            }
        }
        const auto normal = tev_geometry::primitive_based::triangle_normal(t, points);
        if (!normal) {
            // A zero-area triangle has no plane to contribute.
            ++dropped;
            continue;
        }
        SimplifierTriangle st;
        st.vertices = {static_cast<std::uint32_t>(t.vertices[0]), static_cast<std::uint32_t>(t.vertices[1]),
                       static_cast<std::uint32_t>(t.vertices[2])};
        const double len = tev_geometryhelper::types::length(*normal);
        st.normal = Vec3{normal->u / len, normal->v / len, normal->w / len};
        s.triangles.push_back(st);
        if (track_origins) s.triangle_origin.push_back(i);
    }
    if (dropped > 0) {
        TEV_DEBUG(kTarget, "Dropped zero-area triangles", tev_helper::log::field("count", dropped));
    }
    reserve_touched_once(s.vertices, points.size());
    s.vertices.resize(points.size());
    if (track_origins) {
        reserve_touched_once(s.vertex_origin, points.size());
        for (std::size_t i = 0; i < points.size(); ++i) s.vertex_origin.push_back(i);
    }
    s.metadata = std::move(mesh.metadata);
    return s;
}

void simplify_mesh(MeshSimplifier& s, std::uint64_t target_count, ErrorOption option) {
    const auto span = TEV_INFO_SPAN(kTarget, "simplify_mesh", tev_helper::log::field("target_count", target_count),
                                    tev_helper::log::field("error_option", option.debug()));
    const auto entered = span.enter();
    if (s.triangles.size() <= target_count) return;
    const std::uint64_t initial = s.triangles.size();
    std::uint64_t deleted_total = 0;
    std::uint64_t idle = 0;
    std::uint64_t pass = 0;
    s.dirtied.clear();
    for (;; ++pass) {
        const double threshold = option.threshold_of(pass);
        // Every pass starts with no triangle dirty; only those the last pass
        // changed need clearing (pass 0 clears all with the first costs).
        for (std::uint64_t i : s.dirtied) s.triangles[i].dirty = false;
        s.dirtied.clear();
        if (pass % 5 == 0) {
            if (pass > 0) {
                std::size_t kept = 0;
                for (std::size_t i = 0; i < s.triangles.size(); ++i) {
                    if (s.triangles[i].deleted) continue;
                    s.triangles[kept] = s.triangles[i];
                    if (!s.triangle_origin.empty()) s.triangle_origin[kept] = s.triangle_origin[i];
                    ++kept;
                }
                s.triangles.resize(kept);
                if (!s.triangle_origin.empty()) s.triangle_origin.resize(kept);
            } else {
                for (const auto& t : s.triangles) {
                    const Point& p0 = s.positions[t.vertices[0]];
                    const double d = -(t.normal.u * p0.x + t.normal.v * p0.y + t.normal.w * p0.z);
                    const SymmetricMatrix plane = SymmetricMatrix::plane(t.normal.u, t.normal.v, t.normal.w, d);
                    for (std::uint64_t v : t.vertices) s.vertices[v].quadric += plane;
                }
            }
            rebuild_links(s);
            if (pass == 0) {
                find_border(s);
                // The first costs are taken only now, with every quadric,
                // link and border flag in place: a cost read from a half-built
                // quadric sees too few planes, and one taken before the border
                // is known prices a border edge at the wrong point; both look
                // near zero and let the first pass collapse far too much (even
                // with the lossless rule on curved surfaces).
                for (std::uint64_t i = 0; i < s.triangles.size(); ++i) {
                    auto& t = s.triangles[i];
                    for (std::size_t j = 0; j < 3; ++j) {
                        t.errors[j] = first_cost(s, i, t.vertices[j], t.vertices[(j + 1) % 3]);
                    }
                    t.dirty = false;
                }
            }
            TEV_DEBUG(kTarget, "Simplification pass", tev_helper::log::field("iteration", pass),
                      tev_helper::log::field("triangles", initial - deleted_total),
                      tev_helper::log::field("threshold", threshold));
        }
        std::uint64_t deleted_pass = 0;
        const std::size_t count = s.triangles.size();
        // A pass ends as soon as the target is reached, so the result lands
        // on the target (give or take the two triangles of the last
        // collapse) instead of wherever the pass would have run to.
        for (std::size_t i = 0; i < count && initial - deleted_total - deleted_pass > target_count; ++i) {
            {
                const SimplifierTriangle& reached = s.triangles[i];
                if (reached.deleted || reached.dirty) continue;
                const auto& e = reached.errors;
                if (std::min({e[0], e[1], e[2]}) > threshold) continue;
            }
            const SimplifierTriangle t = s.triangles[i];
            if (s.preserve_border) {
                const int on_border = s.vertices[t.vertices[0]].border + s.vertices[t.vertices[1]].border +
                                      s.vertices[t.vertices[2]].border;
                if (on_border >= 2) continue;
            }
            for (std::size_t j = 0; j < 3; ++j) {
                if (!(t.errors[j] < threshold)) continue;
                const std::uint64_t i0 = t.vertices[j];
                const std::uint64_t i1 = t.vertices[(j + 1) % 3];
                const std::uint64_t i2 = t.vertices[(j + 2) % 3];
                if (i0 == i1) {
                    s.triangles[i].deleted = true;
                    TEV_WARN(kTarget, "Found degenerated triangle", tev_helper::log::field("desktop", true));
                    continue;
                }
                auto& v0 = s.vertices[i0];
                auto& v1 = s.vertices[i1];
                if (v0.border != v1.border) continue;
                if (v0.border && v1.border) {
                    const bool linked = v0.links.size() >= 2 && v1.links.size() >= 2;
                    if (s.vertices[i2].border && linked) continue;
                    if (linked) {
                        bool all_border = false;
                        for (const Links* links : {&v0.links, &v1.links}) {
                            for (std::size_t k = 0; k < links->size() && !all_border; ++k) {
                                const auto& lt = s.triangles[(*links)[k].triangle];
                                all_border = s.vertices[lt.vertices[0]].border && s.vertices[lt.vertices[1]].border &&
                                             s.vertices[lt.vertices[2]].border;
                            }
                        }
                        if (all_border) continue;
                    }
                }
                if (is_fixed_border_vertex(s, i0, i1)) continue;
                // A stored cost can be stale when a neighbour's collapse
                // changed which end of a border edge is fixed; the edge goes
                // only if its cost now is still below the threshold.
                const CollapsePoint cost = collapse_cost(s, i0, i1);
                if (!(cost.error < threshold)) continue;
                const Point p = cost.point;
                s.flags0.resize(v0.links.size(), false);
                s.flags1.resize(v1.links.size(), false);
                if (collapse_folds(s, p, i0, i1, s.flags0) || collapse_folds(s, p, i1, i0, s.flags1)) continue;
                s.positions[i0] = p;
                v0.quadric += v1.quadric;
                v1.collapsed = true;
                v0.links.copy_to(s.links0);
                v1.links.copy_to(s.links1);
                s.fan_costs.clear();
                deleted_pass += relink_triangles(s, i0, s.links0, s.flags0);
                deleted_pass += relink_triangles(s, i0, s.links1, s.flags1);
                s.max_error = std::max(s.max_error, cost.error);
                break;
            }
        }
        idle = deleted_pass == 0 ? idle + 1 : 0;
        deleted_total += deleted_pass;
        if (initial - deleted_total <= target_count) break;
        if (option.kind != ErrorOption::Kind::Aggressiveness && deleted_pass == 0) break;
        if (option.kind == ErrorOption::Kind::Aggressiveness && idle >= 101) break;
    }
    TEV_INFO(kTarget, "Final result", tev_helper::log::field("iteration", pass),
             tev_helper::log::field("triangles", initial - deleted_total));
    compact(s);
}

tev_helper::Result<void> simplify(MeshSimplifier& state, std::uint64_t target_count, int mode, double p) {
    switch (mode) {
    case 0: simplify_mesh(state, target_count, ErrorOption::aggressiveness(p)); return {};
    case 1: simplify_mesh(state, target_count, ErrorOption::threshold(p)); return {};
    case 2: simplify_mesh(state, target_count, ErrorOption::lossless()); return {};
    default: return tev_helper::failf("Unknown simplification error mode {}", mode);
    }
}

tev_geometry::TinMesh into_mesh(MeshSimplifier s) {
    // Also when simplify_mesh returned early: unused vertices go, so every
    // point of the result belongs to a triangle.
    compact(s);
    std::vector<Point> points;
    // A fresh list of its own size: the working list keeps the input's
    // capacity.
    reserve_touched_once(points, s.positions.size());
    points.insert(points.end(), s.positions.begin(), s.positions.end());
    std::vector<tev_geometry::Triangle> triangles;
    reserve_touched_once(triangles, s.triangles.size());
    for (const auto& t : s.triangles) triangles.push_back(tev_geometry::Triangle{{t.vertices[0], t.vertices[1], t.vertices[2]}});
    for (auto& p : s.metadata.properties) {
        const bool vertex = p.alignment == tev_geometry::MeshPropertyAlignment::Vertex;
        tev_geometry::select_by_indices(p, vertex ? s.vertex_origin : s.triangle_origin);
    }
    return tev_geometry::TinMesh::from_parts(std::move(s.metadata), std::move(points), std::move(triangles));
}

} // namespace tev_algorithms::mesh_simplification
