/*
 * Writes structured grids as flat binary files with a JSON header that names them, for s-grids and
 * for voxets. For an s-grid the quantised corners, the cell indices and the region bytes follow
 * one ascending walk over the live cells, and property columns are cut to the same cells, so an
 * entry's place in a file tells its cell. A voxet has no dead cells here and its samples are
 * walked whole. Headers come last, as they need the file names reported by the earlier writes.
 * Sections take another path: the s-grid is cut at a series of depths and the resulting triangles
 * go to the pop writer, plain and once per colouring.
 */
#include "tev_writers/tev_web/grid_data.hpp"

#include <cmath>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "block_writer.hpp"
#include "tev_geometry/s_grid_ops.hpp"
#include "tev_intersection/section_color.hpp"
#include "tev_intersection/property_sections/horizontal.hpp"
#include "tev_writers/tev_web/continuous.hpp"
#include "tev_writers/tev_web/pop_shared.hpp"
#include "tev_writers/tev_web/web_common.hpp"

namespace tev_writers::tev_web {

namespace grid_data_detail {

using tev_geometry::Point;
using tev_helper::JsonTextWriter;
using tev_helper::Result;

// An extent below this counts as flat in axis_scale, which then does not divide by it.
constexpr double kGridFlatExtent = 2.220446049250313e-16;

using ChunkedOut = BlockWriter;

// A file of the set written by `fill` and closed at once, so that a later
// file of the same name gets a name of its own. Answers the reported name.
template <typename F>
Result<std::string> whole_file(file_writer::FileWriter& files, const std::string& name, std::string_view extension,
                               F&& fill) {
    auto file = files.file_for_single_extension(name, extension);
    if (!file) return std::unexpected(std::move(file.error()));
    // The fill has to flush its own BlockWriter before it returns: a block that is not full stays
    // in memory when the writer goes away, and the stream is released right after this call.
    if (auto r = fill(*file->stream); !r) return std::unexpected(std::move(r.error()));
    file->stream.reset();
    if (auto r = files.close_entry(name, extension); !r) return std::unexpected(std::move(r.error()));
    return file->file_name;
}

// The callback has no result of its own, so what json.finish() answers decides whether the file
// counts as written.
Result<std::string> whole_json(file_writer::FileWriter& files, const std::string& name,
                               const std::function<void(JsonTextWriter&)>& write) {
    return whole_file(files, name, "json", [&](file_writer::OutputStream& out) {
        JsonTextWriter json(tev_helper::JsonMode::compact, tev_helper::JsonExponent::signed_plus,
                            [&out](std::string_view text) { return out.write(text); });
        write(json);
        return json.finish();
    });
}

// Whether a region record makes its cell a member of the region at
// `position`: the same bit decode_record reads, without a list per cell.
struct RegionBit {
    // False when the region's bit lies outside the usable bytes of a record; the region then has
    // no members.
    bool possible = false;
    std::uint64_t byte = 0;
    std::uint8_t mask = 0;

    // Bits are numbered from the smallest region position. With positions 3, 5 and 12, the region
    // at 12 has bit 9, which is byte 1 and mask 2. The list must not be empty, and the position
    // must come from it, or the subtraction would wrap around.
    static RegionBit of(const tev_geometry::RegionFlags& flags, std::uint64_t position) {
        std::uint64_t p0 = flags.regions.front().position;
        for (const auto& r : flags.regions) p0 = std::min(p0, r.position);
        const std::uint64_t b = position - p0;
        RegionBit bit;
        bit.byte = b / 8;
        bit.mask = static_cast<std::uint8_t>(1U << (b % 8));
        // The byte is counted from the start of the record, not from the flag offset, and has to
        // lie between that offset and the record's end.
        bit.possible = b < flags.flag_bit_length && bit.byte >= flags.flag_offset && bit.byte < flags.flag_esize;
        return bit;
    }
    [[nodiscard]] bool in(std::span<const std::uint8_t> record) const {
        // The test of possible comes first and keeps the index inside the record, which must be
        // flag_esize bytes long.
        return possible && (record[byte] & mask) != 0;
    }
};

// Region records must lie in the flag data: a record cut off by its end is
// refused; cells whose record begins at or past the end get no byte.
Result<void> check_region_layout(const tev_geometry::RegionFlags& flags) {
    const std::uint64_t size = flags.flag_data.get().size();
    // A record size of 0 has to be refused first, as the remainder below divides by it. An offset
    // equal to the record size passes, and then no region can have members.
    if (flags.flag_esize == 0 || flags.flag_offset > flags.flag_esize) {
        return tev_helper::failf("Region flags of {} bytes per cell from offset {} cannot be read.", flags.flag_esize,
                                 flags.flag_offset);
    }
    // Ten bytes in records of four leave a remainder of 2, and the message names cell 2, the one
    // cut short.
    if (size % flags.flag_esize != 0) {
        return tev_helper::failf("The region flags end inside the record of cell {}.", size / flags.flag_esize);
    }
    return {};
}

// One byte per listed cell and region, region after region; `cells` walks
// the cells and calls back with each listed cell's index.
template <typename Cells>
Result<RegionDataMap> write_regions(file_writer::FileWriter& files, const std::optional<tev_geometry::RegionFlags>& flags,
                                    const GridNames& names, Cells&& cells) {
    RegionDataMap out;
    // Leaving here for an empty region list also keeps RegionBit::of from asking for the first of
    // no regions.
    if (!flags || flags->regions.empty()) return out;
    if (auto r = check_region_layout(*flags); !r) return std::unexpected(std::move(r.error()));
    const auto& data = flags->flag_data.get();
    const std::uint64_t records = data.size() / flags->flag_esize;
    const std::string suffix = names.suffix().value_or("");
    for (const auto& region : flags->regions) {
        // Worked out once per region, since the place of the bit is the same in each cell's
        // record.
        const RegionBit bit = RegionBit::of(*flags, region.position);
        std::uint64_t count = 0;
        auto name = whole_file(files, region.name + suffix, "bin", [&](file_writer::OutputStream& stream) {
            ChunkedOut out(stream);
            Result<void> result;
            cells([&](std::uint64_t cell) {
                // The walk cannot be stopped from inside the callback, so after a failed write the
                // remaining visits return at once and the first error is kept.
                if (!result || cell >= records) return;
                const std::span<const std::uint8_t> record(data.data() + cell * flags->flag_esize, flags->flag_esize);
                result = out.put(static_cast<std::uint8_t>(bit.in(record) ? 1 : 0));
                // Counts the bytes written, members or not, so it is the length of the file and
                // not the size of the region.
                ++count;
            });
            if (!result) return result;
            return out.flush();
        });
        if (!name) return std::unexpected(std::move(name.error()));
        out.insert(region.name, RegionData{count, std::move(*name)});
    }
    return out;
}

// Stops at the first value found. A column that is empty or holds nothing but missing values gives
// false, and the callers then write no file for it.
bool has_any_value(const tev_geometry::Property& p) {
    for (std::size_t i = 0; i < p.len(); ++i) {
        if (tev_geometry::value_at(p, i).has_value()) return true;
    }
    return false;
}

void put_regions(JsonTextWriter& json, const RegionDataMap& regions) {
    json.begin_object();
    for (const auto& [name, data] : regions) {
        json.key(name);
        data.serialize(json);
    }
    json.end_object();
}

void put_triple(JsonTextWriter& json, std::string_view key, double u, double v, double w) {
    json.key(key);
    json.begin_object();
    json.key("u");
    json.number(u);
    json.key("v");
    json.number(v);
    json.key("w");
    json.number(w);
    json.end_object();
}

void put_orientation(JsonTextWriter& json, const tev_geometry::GridOrientation& o) {
    json.key("orientation");
    json.begin_object();
    put_triple(json, "u_direction", o.u_direction.u, o.u_direction.v, o.u_direction.w);
    put_triple(json, "v_direction", o.v_direction.u, o.v_direction.v, o.v_direction.w);
    put_triple(json, "w_direction", o.w_direction.u, o.w_direction.v, o.w_direction.w);
    json.end_object();
}

// The upper bound is taken as exclusive: 2 to 12 along an axis counts as 10.
void put_cell_count(JsonTextWriter& json, std::string_view key, const tev_geometry::GridBound& b) {
    json.key(key);
    json.begin_object();
    json.key("u");
    json.integer(b.upper.x - b.lower.x);
    json.key("v");
    json.integer(b.upper.y - b.lower.y);
    json.key("w");
    json.integer(b.upper.z - b.lower.z);
    json.end_object();
}

// The key is written in either case, with null for a missing text, so readers can count on finding
// it.
void put_optional_text(JsonTextWriter& json, std::string_view key, const std::optional<std::string>& text) {
    json.key(key);
    if (text) {
        json.string(*text);
    } else {
        json.null();
    }
}

// Moves the grid's origin to its lower bound by whole steps along the three directions. With an
// origin of (100, 0, 0), a u direction of (10, 0, 0) and a lower bound of (2, 0, 0), the result is
// (120, 0, 0).
Point voxet_origin(const tev_geometry::BufferedVoxet& grid) {
    const auto& o = grid.orientation;
    const auto& l = grid.bounds.lower;
    const auto at = [&](double base, double u, double v, double w) {
        return base + static_cast<double>(l.x) * u + static_cast<double>(l.y) * v + static_cast<double>(l.z) * w;
    };
    const Point& p = grid.metadata.origin;
    return Point{at(p.x, o.u_direction.u, o.v_direction.u, o.w_direction.u),
                 at(p.y, o.u_direction.v, o.v_direction.v, o.w_direction.v),
                 at(p.z, o.u_direction.w, o.v_direction.w, o.w_direction.w)};
}

// The box over the grid's nodes (split positions included, dead nodes not).
struct NodeBox {
    // The zeros are what a grid without a live node gets: a box of no extent at the origin.
    Point min{0, 0, 0};
    Point max{0, 0, 0};
    // The nodes in the order the grid walks them (dead nodes left out, a
    // split node's destinations in place of its point), with the flag words
    // read where they lie rather than copied out first.
    // Without split nodes: the points that are not dead, in one plain loop.
    template <typename Dead>
    static NodeBox of_live_points(std::span<const Point> points, const Dead& dead) {
        // The first live point sets both bounds, so the main loop needs no test for a first point
        // and zero does not slip in as a false bound.
        std::uint64_t n = 0;
        while (n < points.size() && dead(n)) ++n;
        if (n == points.size()) return NodeBox{};
        double x0 = points[n].x, y0 = points[n].y, z0 = points[n].z;
        double x1 = x0, y1 = y0, z1 = z0;
        for (++n; n < points.size(); ++n) {
            if (dead(n)) continue;
            const Point& p = points[n];
            x0 = std::min(x0, p.x);
            y0 = std::min(y0, p.y);
            z0 = std::min(z0, p.z);
            x1 = std::max(x1, p.x);
            y1 = std::max(y1, p.y);
            z1 = std::max(z1, p.z);
        }
        return NodeBox{Point{x0, y0, z0}, Point{x1, y1, z1}};
    }

    // Chooses between three walks: the grid's own for flag records that are not four bytes long, a
    // plain loop when there are no split nodes, and otherwise a lookup per node. The result sets
    // the scale of the quantised corners, so it has to cover split destinations too, or corners
    // there would be clamped.
    static NodeBox of(const tev_geometry::BufferedSGrid& grid) {
        // The bounds in locals, so that they stay in registers while the
        // nodes stream past.
        bool first = true;
        double x0 = 0, y0 = 0, z0 = 0, x1 = 0, y1 = 0, z1 = 0;
        const auto add = [&](const Point& p) {
            if (first) [[unlikely]] {
                x0 = x1 = p.x;
                y0 = y1 = p.y;
                z0 = z1 = p.z;
                first = false;
                return;
            }
            x0 = std::min(x0, p.x);
            y0 = std::min(y0, p.y);
            z0 = std::min(z0, p.z);
            x1 = std::max(x1, p.x);
            y1 = std::max(y1, p.y);
            z1 = std::max(z1, p.z);
        };
        const auto box = [&] { return NodeBox{Point{x0, y0, z0}, Point{x1, y1, z1}}; };
        std::span<const std::uint8_t> words;
        // Stays empty for other record sizes, which makes the word count 0 and lets dead_node
        // answer false throughout.
        if (grid.flags && grid.flags->flag_esize == 4) words = grid.flags->flag_data.span();
        if (grid.flags && grid.flags->flag_esize != 4 && grid.flags->flag_data.size() >= grid.flags->flag_esize) {
            // Not a grid of flag words: the grid's own walk decides.
            grid.for_each_node_point(add);
            return box();
        }
        const std::uint64_t word_count = words.size() / 4;
        const auto& lookup = grid.split_nodes.lookup.get();
        const auto points = grid.points.span();
        const auto dead_node = [&](std::uint64_t n) {
            // Nodes past the end of the flag data count as live.
            if (n >= word_count) return false;
            // The words are stored with the highest byte first whatever the machine's own order:
            // bytes 0, 0, 1, 2 make 258.
            const std::uint32_t word = (std::uint32_t{words[4 * n]} << 24U) | (std::uint32_t{words[4 * n + 1]} << 16U) |
                                       (std::uint32_t{words[4 * n + 2]} << 8U) | std::uint32_t{words[4 * n + 3]};
            return (word & tev_geometry::node_flag::DEAD_NODE) != 0;
        };
        if (lookup.empty()) return of_live_points(points, dead_node);
        for (std::uint64_t n = 0; n < points.size(); ++n) {
            if (dead_node(n)) continue;
            // A true answer means the node's destinations were added, so its own point, which the
            // cells no longer use there, is left out.
            if (lookup.for_each(n, [&](std::uint64_t pos) { add(grid.split_nodes.vec[pos].destination); })) continue;
            add(points[n]);
        }
        return box();
    }
};

// Maps a coordinate to a step from 0 to 65535 within its axis. With a minimum of 0 and a maximum
// of 10 the scale is 6553.5, so 5 becomes 32767.5, plus the half 32768. The maximum itself gives
// 65535.5 and is held at 65535.
[[gnu::always_inline]] inline std::uint16_t quantise_corner(double c, double min, double scale) {
    // floor(t) for t rounded to the nearest step: below 1 (and NaN) it is
    // 0, and from 1 on the truncation is the floor, without a library call.
    // Both bounds as a maximum and a minimum (NaN goes to 0 and so does
    // everything below 1 after the truncation), so a layer of nodes is
    // quantised without a jump per coordinate.
    double t = (c - min) * scale + 0.5;
    // The order of the operands matters: a comparison with NaN is false and picks the 0. Written
    // as t < 0.0 ? 0.0 : t, it would let NaN through to the integer conversion, which is undefined
    // for it.
    t = 0.0 < t ? t : 0.0;
    t = t < 65535.0 ? t : 65535.0;
    return static_cast<std::uint16_t>(static_cast<std::int32_t>(t));
}

// On a flat axis the corners lie at the minimum, or closer to it than the limit, so they quantise
// to 0 with the fixed scale; dividing by an extent of 0 would give infinity and then NaN.
double axis_scale(double min, double max) {
    const double extent = std::abs(max - min);
    return extent < kGridFlatExtent ? 65535.0 : 65535.0 / extent;
}

} // namespace grid_data_detail

void RegionData::serialize(tev_helper::JsonTextWriter& json) const {
    json.begin_object();
    json.key("count");
    json.unsigned_integer(count);
    json.key("region_data");
    json.string(region_data);
    json.end_object();
}

// Channels are cut, not rounded: 0.5 gives 127.5 and so 127. Values from 1 up give 255.
std::array<std::uint8_t, 3> colour_bytes(const tev_geometry::Color& colour) {
    const auto byte = [](float channel) -> std::uint8_t {
        const float v = channel * 255.0F;
        // Written as a negated comparison so that NaN goes to 0 together with zero and negative
        // values; v <= 0.0F would miss it.
        if (!(v > 0.0F)) return 0;
        return v >= 255.0F ? 255 : static_cast<std::uint8_t>(v);
    };
    return {byte(colour.r), byte(colour.g), byte(colour.b)};
}

namespace sgrid {

tev_helper::Result<void> write_sgrid_binary_data(file_writer::FileWriter& files,
                                                 const tev_geometry::BufferedSGrid& grid, const GridNames& names) {
    using namespace grid_data_detail;
    auto sizes = tev_geometry::buffered_geometry::s_grid::checked_sizes(grid);
    if (!sizes) return std::unexpected(std::move(sizes.error()));
    // One entry per cell, in cell order with u running fastest; the rest of the function leaves
    // out cells with a nonzero entry.
    auto dead = tev_geometry::buffered_geometry::s_grid::dead_cells(grid);
    if (!dead) return std::unexpected(std::move(dead.error()));
    const auto cu = sizes->cells_per_axis[0];
    const auto cv = sizes->cells_per_axis[1];
    const auto cells = sizes->cells;
    // The index files hold 16 bits: the largest cell index decides before
    // any file.
    if (cells > 0) {
        // Inside the test for cells, because an axis with no cells would make the largest index
        // one less than the lower bound.
        const auto& lower = grid.bounds.lower;
        const std::array<std::int64_t, 3> largest{lower.x + static_cast<std::int64_t>(sizes->cells_per_axis[0]) - 1,
                                                  lower.y + static_cast<std::int64_t>(sizes->cells_per_axis[1]) - 1,
                                                  lower.z + static_cast<std::int64_t>(sizes->cells_per_axis[2]) - 1};
        for (int a = 0; a < 3; ++a) {
            const std::array<std::int64_t, 3> lows{lower.x, lower.y, lower.z};
            // Indices rise by one along an axis, so the two ends settle it for the cells between.
            // A lower bound of 65000 with 600 cells reaches 65599 and is refused.
            for (const std::int64_t index : {lows[a], largest[a]}) {
                if (index < 0 || index > 65535) {
                    return tev_helper::failf("Couldn't convert grid index to u16: {}", index);
                }
            }
        }
    }
    // write_regions makes this check as well, but by then the point and index files are written;
    // here it refuses bad flags before the first file.
    if (grid.region_flags && !grid.region_flags->regions.empty()) {
        if (auto r = check_region_layout(*grid.region_flags); !r) return r;
    }

    // Quantised steps are counted from this box's minimum, which the header gives as the origin,
    // so both must come from the same box.
    const NodeBox box = NodeBox::of(grid);
    const std::array<double, 3> scale{axis_scale(box.min.x, box.max.x), axis_scale(box.min.y, box.max.y),
                                      axis_scale(box.min.z, box.max.z)};
    // Visits live cells in ascending order. Regions and property columns go through it, and the
    // loops for points and indices keep the same order; a change to one of them would put the
    // files out of step.
    const auto each_live = [&](auto&& visit) {
        for (std::uint64_t i = 0; i < cells; ++i) {
            if ((*dead)[i] == 0) visit(i);
        }
    };
    auto points = whole_file(files, names.own("sgrid_points"), "bin", [&](file_writer::OutputStream& stream) {
        ChunkedOut out(stream);
        // The order in which a cell's eight corners are written. The branch without split nodes
        // spells out the same order by hand, so the two have to change together.
        static constexpr std::array<int, 8> kOrder{2, 3, 7, 6, 0, 1, 5, 4};
        const auto quantised = [&](const Point& c) {
            return std::array<std::uint16_t, 3>{quantise_corner(c.x, box.min.x, scale[0]),
                                                quantise_corner(c.y, box.min.y, scale[1]),
                                                quantise_corner(c.z, box.min.z, scale[2])};
        };
        if (grid.split_nodes.lookup.get().empty()) {
            // Without split nodes every corner is its node's point: each
            // node is quantised once, a layer of nodes at a time, and a
            // layer of cells takes its corners from the layers below and
            // above it.
            const auto nodes = grid.points.span();
            const std::uint64_t nu = sizes->nodes_per_axis[0];
            // Nodes in one layer: node (u, v, w) lies at u + v * nu + w * nuv in the points.
            const std::uint64_t nuv = nu * sizes->nodes_per_axis[1];
            using Quantised = std::array<std::uint16_t, 3>;
            // Two layers are held at a time, however many the grid has.
            std::vector<Quantised> below;
            std::vector<Quantised> above;
            const auto quantise_layer = [&](std::vector<Quantised>& into, std::uint64_t w) {
                into.resize(nuv);
                const Point* first = nodes.data() + w * nuv;
                for (std::uint64_t j = 0; j < nuv; ++j) into[j] = quantised(first[j]);
            };
            // A row of cells is gathered whole and handed on at once: its
            // corners lie in two rows of nodes of each layer, in the order
            // 2, 3, 7, 6, 0, 1, 5, 4 (bit 0 the next u, bit 1 the next v,
            // bit 2 the layer above).
            std::vector<std::array<Quantised, 8>> row(cu);
            const std::uint64_t cw = sizes->cells_per_axis[2];
            // Without a layer of cells there may be no nodes to read, so nothing is quantised and
            // the file stays empty.
            if (cw > 0) quantise_layer(below, 0);
            std::uint64_t i = 0;
            for (std::uint64_t w = 0; w < cw; ++w) {
                quantise_layer(above, w + 1);
                for (std::uint64_t v = 0; v < cv; ++v, i += cu) {
                    // Four rows of nodes surround a row of cells: b for the layer below and a for
                    // the one above, 0 for row v and 1 for row v + 1. With 3 nodes along u, the
                    // first cell takes nodes 0 and 1 from b0 and nodes 3 and 4 from b1.
                    const Quantised* b0 = below.data() + v * nu;
                    const Quantised* b1 = b0 + nu;
                    const Quantised* a0 = above.data() + v * nu;
                    const Quantised* a1 = a0 + nu;
                    // The running index moves on by a full row whether its cells are live or dead,
                    // so it stays in step with the flags.
                    const std::uint8_t* row_dead = dead->data() + i;
                    std::size_t live = 0;
                    for (std::uint64_t u = 0; u < cu; ++u) {
                        if (row_dead[u] != 0) continue;
                        // Live cells are packed to the front of the row, and the count then limits
                        // what put_all hands on, so leftovers of the row before are not written.
                        row[live++] = {b1[u], b1[u + 1], a1[u + 1], a1[u], b0[u], b0[u + 1], a0[u + 1], a0[u]};
                    }
                    if (auto r = out.put_all(std::span<const std::array<Quantised, 8>>(row.data(), live)); !r) {
                        return r;
                    }
                }
                // The upper nodes of this layer of cells are the lower nodes of the next, so they
                // are kept, and the old lower buffer is filled anew.
                std::swap(below, above);
            }
            return out.flush();
        }
        // With split nodes two cells can see different positions at one shared node, so the layers
        // cannot be shared and the corners are asked for cell by cell.
        for (std::uint64_t i = 0; i < cells; ++i) {
            const auto corners = tev_geometry::buffered_geometry::s_grid::cell_corners(grid, i, *dead);
            if (!corners) continue;
            for (const int k : kOrder) {
                if (auto r = out.put(quantised((*corners)[static_cast<std::size_t>(k)])); !r) return r;
            }
        }
        return out.flush();
    });
    if (!points) return std::unexpected(std::move(points.error()));
    std::array<std::string, 3> index_names;
    static constexpr std::array<std::string_view, 3> kIndexFiles{"u_index", "v_index", "w_index"};
    const std::array<std::int64_t, 3> lower{grid.bounds.lower.x, grid.bounds.lower.y, grid.bounds.lower.z};
    for (std::size_t axis = 0; axis < 3; ++axis) {
        // Writes one index per live cell for this axis. With a lower bound of 5 and three cells
        // along u, the middle one dead, the u file holds 5 and 7 for that row.
        auto name = whole_file(files, names.own(kIndexFiles[axis]), "bin", [&](file_writer::OutputStream& stream) {
            ChunkedOut out(stream);
            // A row of cells at a time: along u the indices count up, along
            // v and w a row holds one index.
            std::vector<std::uint16_t> row(cu);
            std::uint64_t i = 0;
            for (std::uint64_t w = 0; w < sizes->cells_per_axis[2]; ++w) {
                for (std::uint64_t v = 0; v < cv; ++v, i += cu) {
                    const std::uint8_t* row_dead = dead->data() + i;
                    const std::uint64_t across = axis == 1 ? v : w;
                    std::size_t live = 0;
                    for (std::uint64_t u = 0; u < cu; ++u) {
                        if (row_dead[u] != 0) continue;
                        const std::uint64_t local = axis == 0 ? u : across;
                        // The narrowing loses nothing, as both ends of each axis were checked
                        // against 0 and 65535 before the first file.
                        row[live++] = static_cast<std::uint16_t>(lower[axis] + static_cast<std::int64_t>(local));
                    }
                    if (auto r = out.put_all(std::span<const std::uint16_t>(row.data(), live)); !r) return r;
                }
            }
            return out.flush();
        });
        if (!name) return std::unexpected(std::move(name.error()));
        index_names[axis] = std::move(*name);
    }
    // Region records are per cell (cell strides), one byte per live cell.
    auto regions = write_regions(files, grid.region_flags, names, each_live);
    if (!regions) return std::unexpected(std::move(regions.error()));

    PropertyMetadataMap properties;
    // Columns with another alignment are not written here, and the header then holds an empty
    // property map.
    if (grid.prop_alignment == tev_geometry::GridPropertyAlignment::Cell) {
        // Columns are cut to the live cells; with none dead they are
        // written as they are.
        std::vector<std::uint64_t> live;
        const bool all_live = std::find(dead->begin(), dead->end(), std::uint8_t{1}) == dead->end();
        if (!all_live) each_live([&](std::uint64_t i) { live.push_back(i); });
        for (const auto& property : grid.metadata.properties) {
            // A skipped column is missing from the header's property map as well as from the
            // files.
            if (!has_any_value(property)) continue;
            std::optional<tev_geometry::Property> cut;
            if (!all_live) {
                // The selection works in place and the grid is const, so it is done on a copy,
                // made just when there are cells to leave out.
                cut.emplace(property);
                tev_geometry::select_by_indices(*cut, live);
            }
            auto written = properties::write_properties(files, cut ? *cut : property, names.suffix());
            if (!written) return std::unexpected(std::move(written.error()));
            properties.insert(written->first, std::move(written->second));
        }
    }
    // Comes after the data files because their reported names, which can differ from those asked
    // for, are known just now.
    auto header = whole_json(files, names.own("geometry"), [&](JsonTextWriter& json) {
        json.begin_object();
        json.key("origin");
        write_json_point(json, box.min);
        json.key("point_file");
        json.string(*points);
        json.key("properties");
        serialize_property_map(properties, json);
        json.key("regions");
        put_regions(json, *regions);
        json.key("index_files");
        json.begin_object();
        for (std::size_t axis = 0; axis < 3; ++axis) {
            json.key(kIndexFiles[axis]);
            json.string(index_names[axis]);
        }
        json.end_object();
        json.key("geometryType");
        json.string(web_feature_type_name(WebFeatureType::SGridDynamicColoring));
        json.key("tevVersion");
        json.string(version_text());
        json.end_object();
    });
    if (!header) return std::unexpected(std::move(header.error()));
    return {};
}

// Answers the number of the last section, not how many there are, together with the distance
// between two. A height of 100 with a spacing attribute of 30 gives 4 and 30; without the
// attribute, a count of 5 gives 4 and 25.
std::pair<std::int64_t, double> section_count_and_spacing(double height, const tev_geometry::AttributeList& attributes,
                                                          std::uint64_t count) {
    for (const auto& [key, value] : attributes) {
        if (key.to_string() != "m_sgrid_section_spacing") continue;
        // The first entry with this key decides. If it does not hold a double, the search ends and
        // the count is used.
        if (const auto* spacing = std::get_if<double>(&value)) {
            const double steps = std::ceil(height / *spacing);
            std::int64_t n = 0;
            // Converting a double that does not fit into an integer is undefined. The largest
            // 64-bit integer becomes 2^63 as a double, the first value that does not fit, so the
            // test has to include equality.
            if (steps >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) {
                n = std::numeric_limits<std::int64_t>::max();
            } else if (steps > 0.0) {
                n = static_cast<std::int64_t>(steps);
            }
            return {n, *spacing};
        }
        break;
    }
    // A count of 1 gives 0 and a spacing of 0, so one section is cut at depth 0. A count of 0
    // gives -1, and the caller's loop does not run.
    const std::int64_t n = static_cast<std::int64_t>(count) - 1;
    // One section is the unlowered hull.
    return {n, n > 0 ? height / static_cast<double>(n) : 0.0};
}

tev_helper::Result<void> write_sgrid_surface_sections(file_writer::FileWriter& files,
                                                      const tev_geometry::BufferedSGrid& grid,
                                                      const std::vector<SectionColouring>& colourings,
                                                      std::uint64_t section_count, const GridNames& names) {
    using namespace grid_data_detail;
    using Key = tev_geometry::ObjectAttributeKey;
    const NodeBox box = NodeBox::of(grid);
    const double height = box.max.z - box.min.z;
    const auto [count, spacing] = section_count_and_spacing(height, grid.metadata.attributes, section_count);
    std::vector<PopGeometry> records;
    const std::string token = names.part_token ? "_" + *names.part_token : std::string();
    const auto& limit = tev_geometry::attribute_lookup(grid.metadata.attributes, Key(Key::Kind::WebPopTilingLimit));
    // Made at the first section and used again for the later depths; with no section to cut, the
    // grid is not prepared at all.
    std::optional<tev_intersection::property_sections::horizontal::HorizontalSection> prepared;
    for (std::int64_t v = 0; v <= count; ++v) {
        const double depth = static_cast<double>(v) * spacing;
        if (!prepared) {
            auto made = tev_intersection::property_sections::horizontal::HorizontalSection::prepare(grid);
            if (!made) return std::unexpected(std::move(made.error()));
            prepared.emplace(std::move(*made));
        }
        auto section = prepared->at(depth);
        if (!section) return std::unexpected(std::move(section.error()));
        // A depth that meets no cell is passed over but keeps its number, so section names can
        // have gaps.
        if (!*section || (*section)->empty()) continue;
        const auto& pieces = **section;
        std::vector<Point> corners;
        corners.reserve(3 * pieces.size());
        // Pieces do not share corners: piece k owns corners 3k to 3k + 2, and the vertex colours
        // below are laid out in the same way.
        for (const auto& t : pieces) corners.insert(corners.end(), {t.a, t.b, t.c});
        // The ends are set outright, so that rounding in the depth cannot shift them from 1 and 0.
        // Between them a height of 100 at depth 25 gives 0.75. The first section is tested before
        // the last, so a single section gets 1, and a height of 0 does not reach the division.
        const double relative = v == 0 ? 1.0 : v == count || height == 0.0 ? 0.0 : (height - depth) / height;
        tev_geometry::AttributeList attributes{{Key(Key::Kind::RelativeSurfaceSectionHeight), relative}};
        // An empty variant stands for a limit that is not set, and the section then carries none.
        if (!std::holds_alternative<std::monostate>(limit)) {
            attributes.emplace_back(Key(Key::Kind::WebPopTilingLimit), limit);
        }
        const auto mesh = tev_geometry::TinMesh::from_triangle_soup(fmt::format("{}_section_{}", grid.metadata.name, v),
                                                                     Point{0, 0, 0}, std::move(corners), {},
                                                                     std::move(attributes), false);
        PopWrite pop;
        pop.name = fmt::format("{}_section_{}", token, v);
        // The plain write collects the record for the index; the coloured ones below set no
        // collector.
        pop.collector = &records;
        pop.attribute_file = true;
        if (auto r = write_pop_geometry(files, mesh, pop); !r) return r;
        for (const auto& colouring : colourings) {
            const auto* column = tev_geometry::find_property(grid.metadata.properties, colouring.property_name);
            // A colouring for a property this grid does not have is passed over and is not an
            // error.
            if (column == nullptr) continue;
            std::vector<std::array<std::uint8_t, 3>> vertex_colours;
            vertex_colours.reserve(3 * pieces.size());
            for (const auto& t : pieces) {
                auto colour = tev_intersection::helper::section_color(colouring.colormap, *column, t.cell_index);
                if (!colour) return std::unexpected(std::move(colour.error()));
                const auto bytes = colour_bytes(*colour);
                // A piece takes one colour from the cell it was cut from, given to its three
                // corners so that it is not blended across the triangle.
                vertex_colours.insert(vertex_colours.end(), {bytes, bytes, bytes});
            }
            const PopColours with{vertex_colours, colouring.colormap_id};
            PopWrite coloured;
            // Coloured writes share the section's name, and the colour map's id is passed along
            // with the colours.
            coloured.name = pop.name;
            coloured.colours = &with;
            if (auto r = write_pop_geometry(files, mesh, coloured); !r) return r;
        }
    }
    // For part "7" this asks for "inline_7_sections.json". It is written even when no section gave
    // a record, and then holds an empty array.
    auto index = whole_json(files, "inline" + token + "_sections", [&](JsonTextWriter& json) {
        json.begin_array();
        for (const auto& record : records) record.serialize(json);
        json.end_array();
    });
    if (!index) return std::unexpected(std::move(index.error()));
    return {};
}

} // namespace sgrid

namespace voxet {

tev_helper::Result<void> write_voxet_binary_data(file_writer::FileWriter& files,
                                                 const tev_geometry::BufferedVoxet& grid,
                                                 const std::optional<std::string>& srs_code, const GridNames& names) {
    using namespace grid_data_detail;
    // Without a count the samples cannot be walked by a 64-bit index, so the grid is refused
    // before a file is opened.
    const auto samples = grid.bounds.count();
    if (!samples) return tev_helper::fail("The voxet has more samples than can be numbered.");
    // No sample is left out as dead, so a region's file has one byte per sample as far as the flag
    // records reach.
    auto regions = write_regions(files, grid.region_flags, names, [&](auto&& visit) {
        for (std::uint64_t i = 0; i < *samples; ++i) visit(i);
    });
    if (!regions) return std::unexpected(std::move(regions.error()));
    PropertyMetadataMap properties;
    for (const auto& property : grid.metadata.properties) {
        if (!has_any_value(property)) continue;
        // Columns go out whole, in line with the region files, which leave out no sample either.
        auto written = properties::write_properties(files, property, names.suffix());
        if (!written) return std::unexpected(std::move(written.error()));
        properties.insert(written->first, std::move(written->second));
    }
    auto header = whole_json(files, names.own("geometry"), [&](JsonTextWriter& json) {
        json.begin_object();
        json.key("origin");
        // The origin already includes the lower bound, and the header gives counts without the
        // bounds, so a reader can number cells from 0.
        write_json_point(json, voxet_origin(grid));
        put_cell_count(json, "cell_count", grid.bounds);
        put_orientation(json, grid.orientation);
        json.key("properties");
        serialize_property_map(properties, json);
        json.key("regions");
        put_regions(json, *regions);
        put_optional_text(json, "srs_code", srs_code);
        json.key("geometryType");
        json.string(web_feature_type_name(WebFeatureType::RegularGridDynamicColoring));
        json.key("tevVersion");
        json.string(version_text());
        json.end_object();
    });
    if (!header) return std::unexpected(std::move(header.error()));
    return {};
}

// Writes the grid's frame alone, with no data files. The keys "cellCount" and "srsCode" are spelt
// differently from those in the "geometry" header above, so the two cannot be read with one set of
// names.
tev_helper::Result<void> write_regular_grid_header(file_writer::FileWriter& files,
                                                   const tev_geometry::BufferedVoxet& grid,
                                                   const std::optional<std::string>& srs_code, const GridNames& names) {
    using namespace grid_data_detail;
    auto header = whole_json(files, names.own("inline"), [&](JsonTextWriter& json) {
        json.begin_object();
        json.key("origin");
        write_json_point(json, voxet_origin(grid));
        put_cell_count(json, "cellCount", grid.bounds);
        put_orientation(json, grid.orientation);
        put_optional_text(json, "srsCode", srs_code);
        json.key("geometryType");
        json.string(web_feature_type_name(WebFeatureType::RegularGrid));
        json.key("tevVersion");
        json.string(version_text());
        json.end_object();
    });
    if (!header) return std::unexpected(std::move(header.error()));
    return {};
}

} // namespace voxet

} // namespace tev_writers::tev_web
