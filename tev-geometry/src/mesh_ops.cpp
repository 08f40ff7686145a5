/*
 * Merges coincident points and turns a tetrahedral mesh into a triangle surface. dedup_points maps
 * each repeated point to an earlier survivor, and both surface builders send tetrahedron corners
 * through that map, so corners are compared by survivor and not by raw index. extract_hull_surface
 * keeps faces by counting the tetrahedra that share them, while dedup_and_rebuild writes all four
 * faces of each non-degenerate tetrahedron. Both flag degenerate tetrahedra in parallel beforehand
 * and copy points and values through a PointCopier bound to source and output.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "tev_geometry/s_grid_ops.hpp"
#include "tev_helper/log.hpp"

namespace tev_geometry::buffered_geometry::mesh {
namespace {

constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
constexpr double kDegenerate = 2.220446049250313e-16;

std::uint64_t mix(std::uint64_t x) { // splitmix64 finaliser
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// A point with a NaN coordinate is not equal even to itself, so dedup_points files it as new each
// time and never merges it.
struct CoordKey {
    Point p;
    friend bool operator==(const CoordKey& a, const CoordKey& b) {
        return a.p.x == b.p.x && a.p.y == b.p.y && a.p.z == b.p.z; // NaN never equal, ±0 equal
    }
};
// Has to agree with CoordKey's equality: −0 and +0 compare equal, so they must hash alike, or
// points at one place could be missed as duplicates.
struct CoordHash {
    static std::uint64_t bits(double v) {
        if (v == 0.0) return 0;                                     // −0 as +0
        if (std::isnan(v)) return 0x7ff8000000000000ULL;            // one NaN
        return std::bit_cast<std::uint64_t>(v);
    }
    std::size_t operator()(const CoordKey& k) const {
        return mix(bits(k.p.x) ^ mix(bits(k.p.y) ^ mix(bits(k.p.z))));
    }
};

// Guards the later reads by row: with 10 points and 4 tetrahedra, a Vertex column must hold 10
// values and a column of another alignment 4.
tev_helper::Result<void> check_columns(const PropertyList& props, std::uint64_t points, std::uint64_t primitives) {
    for (const Property& p : props) {
        const std::uint64_t rows = p.alignment == MeshPropertyAlignment::Vertex ? points : primitives;
        if (p.len() != rows) {
            return tev_helper::failf("Property {} has {} values for {} rows", p.name(), p.len(), rows);
        }
    }
    return {};
}

// One lookup is enough, since dedup_points maps to survivors only and a survivor is never itself a
// key.
std::uint64_t through(const s_grid::DuplicateMap& d, std::uint64_t i) {
    auto it = d.find(i);
    return it == d.end() ? i : it->second;
}

// One flag per tetrahedron, found on the data-parallel pool.
std::vector<char> degenerate_flags(const TetraMesh& solid, const s_grid::DuplicateMap& dup) {
    const auto& tets = solid.primitives.get();
    const auto& points = solid.points.get();
    // char and not bool: the pool writes neighbouring flags at the same time, and
    // std::vector<bool> packs them into shared words, which would be a data race.
    std::vector<char> flags(tets.size(), 0);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, tets.size(), 4096), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t t = r.begin(); t != r.end(); ++t) {
            flags[t] = s_grid::is_degenerate_tetrahedron(points, dup, kDegenerate, t, tets[t].vertices).first ? 1 : 0;
        }
    });
    return flags;
}

// Faces 0 to 3 leave out corners 3, 0, 2 and 1. Two faces sharing an edge walk it in opposite
// directions, so the four windings agree. The face order is part of `seq` in extract_hull_surface
// and so decides the output order.
std::array<std::array<std::uint64_t, 3>, 4> faces_of(const std::array<std::uint64_t, 4>& t) {
    return {{{t[2], t[1], t[0]}, {t[1], t[2], t[3]}, {t[0], t[1], t[3]}, {t[2], t[0], t[3]}}};
}

// Copies of points into an output mesh, each source point once, with its
// per-point values when asked.
class PointCopier {
public:
    PointCopier(const TetraMesh& source, TinMesh& out, bool with_values)
        : source_(source), out_(out), with_values_(with_values), index_(source.points.size(), kNone) {}

    std::uint64_t once(std::uint64_t i) {
        tev_helper::invariant(i < index_.size(), "index out of bounds: tetrahedron corner");
        if (index_[i] == kNone) index_[i] = fresh(i);
        return index_[i];
    }
    // Adds an output point at each call, even for a source point copied before, and copies its
    // values along so that Vertex columns stay in step with the points.
    std::uint64_t fresh(std::uint64_t i) {
        const std::uint64_t out = out_.push_point(source_.points[i]);
        if (with_values_) copy_values(MeshPropertyAlignment::Vertex, i);
        return out;
    }
    // Columns are paired by position, so the output list must keep the order of the source list.
    // `row` is a point index for Vertex and a tetrahedron index for Primitive.
    void copy_values(MeshPropertyAlignment alignment, std::uint64_t row) {
        const auto& from = source_.metadata.properties;
        auto& to = out_.metadata.properties;
        for (std::size_t j = 0; j < std::min(from.size(), to.size()); ++j) {
            if (from[j].alignment != alignment || to[j].alignment != alignment) continue;
            tev_helper::invariant(row < from[j].len(), "We are inside the bounds");
            const bool ok = copy_value_unspanned(from[j], row, to[j]).has_value();
            tev_helper::invariant(ok, "We created the container with the right type");
        }
    }

private:
    const TetraMesh& source_;
    TinMesh& out_;
    bool with_values_;
    std::vector<std::uint64_t> index_;
};

} // namespace

// Without with_props position alone decides; otherwise all Vertex values must match too. For
// points 0, 1 and 2 at one place with values 5, 7 and 7, point 1 differs from 0 and goes into
// more[0], then point 2 matches 1, giving {2: 1}.
template <typename P>
s_grid::DuplicateMap dedup_points(const BufferedMesh<P>& mesh, bool with_props) {
    const auto& points = mesh.points.get();
    s_grid::DuplicateMap out;
    // The first point of each position; further survivors of a position
    // (same place, other values) only where they occur.
    std::unordered_map<CoordKey, std::uint64_t, CoordHash> first;
    std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> more;
    first.reserve(points.size());
    std::vector<const Property*> vertex_props;
    for (const Property& p : mesh.metadata.properties) {
        if (p.alignment == MeshPropertyAlignment::Vertex) vertex_props.push_back(&p);
    }
    auto same_values = [&](std::uint64_t a, std::uint64_t b) {
        for (const Property* p : vertex_props) {
            if (!values_equal(p->data(), a, b)) return false;
        }
        return true;
    };
    for (std::uint64_t i = 0; i < points.size(); ++i) {
        auto [it, fresh] = first.try_emplace(CoordKey{points[i]}, i);
        if (fresh) continue;
        const std::uint64_t head = it->second;
        if (!with_props || vertex_props.empty() || same_values(head, i)) {
            out.emplace(i, head);
            continue;
        }
        auto& others = more[head];
        auto match = std::find_if(others.begin(), others.end(), [&](std::uint64_t c) { return same_values(c, i); });
        if (match != others.end()) {
            out.emplace(i, *match);
        } else {
            others.push_back(i);
        }
    }
    return out;
}

template s_grid::DuplicateMap dedup_points(const TinMesh&, bool);
template s_grid::DuplicateMap dedup_points(const LineMesh&, bool);
template s_grid::DuplicateMap dedup_points(const TetraMesh&, bool);

// Corners are matched through the duplicate map whatever `dedup` says; that flag only decides
// whether output triangles share points or get three of their own. Columns are checked only when
// with_props is set, as they are not read otherwise.
tev_helper::Result<TinMesh> extract_hull_surface(const TetraMesh& solid, bool dedup, bool with_props) {
    namespace log = tev_helper::log;
    auto span = TEV_INFO_SPAN("tev_geometry::buffered_geometry::mesh", "extract_hull_surface",
                              log::field("dedup_points", dedup), log::field("with_props", with_props));
    auto in_span = span.enter();
    if (with_props) {
        if (auto ok = check_columns(solid.metadata.properties, solid.points.size(), solid.primitives.size()); !ok) {
            return std::unexpected(ok.error());
        }
    }
    TinMesh out = TinMesh::new_empty(solid.metadata.name + "_hull_surface", solid.metadata.origin,
                                     with_props ? empty_like(solid.metadata.properties) : PropertyList{},
                                     solid.metadata.attributes, false);
    const s_grid::DuplicateMap dup = dedup_points(solid, with_props);
    const std::vector<char> degenerate = degenerate_flags(solid, dup);

    // Faces are grouped by their smallest corner: a counting pass and a
    // filling pass over the tetrahedra put every face's `seq` (4·tetrahedron
    // + face number, the order in which faces are met) into the bucket of
    // that corner, in order. Each bucket is small (the faces around one
    // point), so equal keys are found by sorting it alone. This stays linear
    // in the mesh and holds 8 bytes per face, where a hash map or a sort of
    // all face records spends its time in cache misses and page faults.
    const auto& tets = solid.primitives.get();
    // Stays empty when there are no duplicates, and `corners` then reads the mesh's own indices
    // without a copy.
    std::vector<std::array<std::uint64_t, 4>> remapped;
    if (!dup.empty()) {
        remapped.resize(tets.size());
        for (std::uint64_t t = 0; t < tets.size(); ++t) {
            remapped[t] = tets[t].vertices;
            for (auto& i : remapped[t]) i = through(dup, i);
        }
    }
    auto corners = [&](std::uint64_t t) -> const std::array<std::uint64_t, 4>& {
        return remapped.empty() ? tets[t].vertices : remapped[t];
    };
    // The sorted corners of a face, or none for a face with a repeated corner.
    auto face_key = [](const std::array<std::uint64_t, 3>& face) -> std::optional<std::array<std::uint64_t, 3>> {
        if (face[0] == face[1] || face[1] == face[2] || face[0] == face[2]) return std::nullopt;
        std::array<std::uint64_t, 3> key = face;
        if (key[0] > key[1]) std::swap(key[0], key[1]);
        if (key[1] > key[2]) std::swap(key[1], key[2]);
        if (key[0] > key[1]) std::swap(key[0], key[1]);
        return key;
    };
    const std::uint64_t point_count = solid.points.size();
    std::vector<std::uint64_t> start(point_count + 1, 0);
    for (std::uint64_t t = 0; t < tets.size(); ++t) {
        for (const auto& face : faces_of(corners(t))) {
            if (auto key = face_key(face)) {
                // The key is sorted, so testing its largest corner covers all three before the
                // smallest is used as an index into `start`.
                tev_helper::invariant((*key)[2] < point_count, "index out of bounds: tetrahedron corner");
                // Counted one slot late so that the running sum gives bucket starts: counts 2, 0,
                // 1 are stored as [0, 2, 0, 1] and become [0, 2, 2, 3], where bucket v spans
                // start[v] to start[v + 1].
                ++start[(*key)[0] + 1];
            }
        }
    }
    for (std::size_t v = 1; v < start.size(); ++v) start[v] += start[v - 1];
    std::vector<std::uint64_t> bucketed(start.back());
    {
        // A separate write cursor per bucket; `start` must stay unchanged because the grouping
        // loop reads the bucket bounds from it.
        std::vector<std::uint64_t> next(start.begin(), start.end() - 1);
        for (std::uint64_t t = 0; t < tets.size(); ++t) {
            const auto faces = faces_of(corners(t));
            for (std::uint64_t f = 0; f < 4; ++f) {
                // Has to skip the same faces as the counting pass, or buckets would overrun. Face
                // 2 of tetrahedron 5 is stored as 22, and 22 / 4 and 22 % 4 give both back.
                if (auto key = face_key(faces[f])) bucketed[next[(*key)[0]]++] = t * 4 + f;
            }
        }
    }

    struct Emitted {
        std::uint64_t first_seq;
        std::uint64_t valued_tetrahedron; // its regular one, else the first
    };
    std::vector<Emitted> emitted;
    struct Met {
        std::uint64_t second, third, seq;
    };
    std::vector<Met> bucket;
    for (std::uint64_t v = 0; v < point_count; ++v) {
        bucket.clear();
        for (std::uint64_t i = start[v]; i < start[v + 1]; ++i) {
            const std::uint64_t seq = bucketed[i];
            const auto key = *face_key(faces_of(corners(seq / 4))[seq % 4]);
            bucket.push_back(Met{key[1], key[2], seq});
        }
        // Met in `seq` order; the stable order by the other two corners
        // keeps that order among equal keys.
        std::stable_sort(bucket.begin(), bucket.end(), [](const Met& x, const Met& y) {
            return x.second != y.second ? x.second < y.second : x.third < y.third;
        });
        for (std::size_t i = 0; i < bucket.size();) {
            std::size_t j = i;
            std::uint32_t regular = 0;
            std::uint32_t degenerate_count = 0;
            std::uint64_t regular_tetrahedron = kNone;
            for (; j < bucket.size() && bucket[j].second == bucket[i].second && bucket[j].third == bucket[i].third; ++j) {
                const std::uint64_t t = bucket[j].seq / 4;
                if (degenerate[t] != 0) {
                    ++degenerate_count;
                } else {
                    ++regular;
                    if (regular_tetrahedron == kNone) regular_tetrahedron = t;
                }
            }
            // A face of two regular tetrahedra is an inner one and is dropped, as is a face met
            // only in a single degenerate tetrahedron. One regular tetrahedron keeps the face
            // however many degenerate ones share it.
            if (regular == 1 || (regular == 0 && degenerate_count >= 2)) {
                // Corners and winding come from the first face met, values from the regular
                // tetrahedron if there is one, so the two can be different tetrahedra.
                emitted.push_back(Emitted{bucket[i].seq, regular_tetrahedron != kNone ? regular_tetrahedron : bucket[i].seq / 4});
            }
            i = j;
        }
    }
    bucketed = {};
    start = {};
    // Brings the faces back from corner order to the order in which they were met. No two entries
    // have the same first_seq, so an unstable sort still gives one result.
    std::sort(emitted.begin(), emitted.end(), [](const Emitted& x, const Emitted& y) { return x.first_seq < y.first_seq; });

    PointCopier copier(solid, out, with_props);
    out.reserve_primitives(emitted.size());
    for (const Emitted& e : emitted) {
        const auto face = faces_of(corners(e.first_seq / 4))[e.first_seq % 4];
        Triangle tri;
        for (int k = 0; k < 3; ++k) tri.vertices[k] = dedup ? copier.once(face[k]) : copier.fresh(face[k]);
        out.push_element(tri);
        if (with_props) copier.copy_values(MeshPropertyAlignment::Primitive, e.valued_tetrahedron);
    }
    return out;
}

// A face shared by two regular tetrahedra is written once from each, so n regular tetrahedra give
// 4n triangles, each with the Primitive values of its own tetrahedron.
tev_helper::Result<TinMesh> dedup_and_rebuild(TetraMesh solid) {
    if (auto ok = check_columns(solid.metadata.properties, solid.points.size(), solid.primitives.size()); !ok) {
        return std::unexpected(ok.error());
    }
    // Only the attributes are moved out; the properties of `solid` are still read below by
    // dedup_points and the copier.
    TinMesh out = TinMesh::new_empty(solid.metadata.name, Point{0, 0, 0}, empty_like(solid.metadata.properties),
                                     std::move(solid.metadata.attributes), false);
    const s_grid::DuplicateMap dup = dedup_points(solid, true);
    const std::vector<char> degenerate = degenerate_flags(solid, dup);
    PointCopier copier(solid, out, true);
    const auto& tets = solid.primitives.get();
    for (std::uint64_t t = 0; t < tets.size(); ++t) {
        // Points used by degenerate tetrahedra alone never reach the output, since points are
        // copied only on use.
        if (degenerate[t] != 0) continue;
        std::array<std::uint64_t, 4> v = tets[t].vertices;
        for (auto& i : v) i = through(dup, i);
        for (const auto& face : faces_of(v)) {
            // Braced initialisers are evaluated left to right, so new points are numbered in the
            // corner order of the faces.
            out.push_element(Triangle{{copier.once(face[0]), copier.once(face[1]), copier.once(face[2])}});
            copier.copy_values(MeshPropertyAlignment::Primitive, t);
        }
    }
    return out;
}

} // namespace tev_geometry::buffered_geometry::mesh
