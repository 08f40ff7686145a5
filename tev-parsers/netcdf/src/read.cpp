// Reading a grid's fields: in storage order into the in-memory voxet, or
// in bands of w-planes for the upload (the copies are copies.hpp's).

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "copies.hpp"

namespace tev_parsers::netcdf {
namespace netcdf_reader_detail {

// The steps of a walk along one dimension of n: from `at`, `step` values,
// never across a boundary of `unit`.
std::uint64_t step_end(std::uint64_t at, std::uint64_t step, std::uint64_t unit, std::uint64_t n) {
    std::uint64_t end = std::min(n, at + step);
    if (step < unit) end = std::min(end, (at / unit + 1) * unit);
    return end;
}

// The bytes of the boxes an in-memory read writes its column from, where
// the budget allows: 32 MiB (see box_of).
inline constexpr std::uint64_t kGroupBytes = std::uint64_t{32} << 20U;

// What a band of fields stored in chunks larger than that takes at most
// (band_shape): 32 MiB, as the in-memory read's boxes, or a quarter of a
// smaller budget.
std::uint64_t band_group_bytes(std::uint64_t budget) { return std::min(kGroupBytes, budget / 4); }

// Whether the bands of a field are cut to a group while the library's
// cache holds the layer of its chunks along w they cut: its decoded chunk
// outgrows a group, and the budget holds the layer (else every band would
// decompress its chunks again).
tev_helper::Result<bool> large_chunks(const PreparedGrid& grid, const ValueField& field) {
    auto chunks = chunking_of(grid, field);
    if (!chunks) return std::unexpected(std::move(chunks).error());
    if (!*chunks) return false;
    auto one = chunk_bytes(grid, field);
    if (!one) return std::unexpected(std::move(one).error());
    const auto [cu, cv, cw] = **chunks;
    const std::uint64_t layer = ((grid.extents[0] + cu - 1) / cu) * ((grid.extents[1] + cv - 1) / cv);
    const std::uint64_t budget = std::max<std::uint64_t>(grid.read_budget, 1);
    return *one > band_group_bytes(budget) && layer <= budget / std::max<std::uint64_t>(*one, 1);
}

// The planes a band of float fields read straight from their mapped file
// holds (band_shape): one line of each stored row, of values of `size`
// bytes.
constexpr std::uint64_t turned_planes(std::size_t size) { return 64 / size; }

// The box an in-memory read takes at once, of a field of `extents` stored
// in `unit`s (chunks, or slabs of the slowest dimension), at most
// `budget_values` values of `value_size` bytes. The column is u fastest, so
// a box that spans all of u writes its rows of the column whole, in pieces
// of box_v · n_u values: such boxes are taken wherever a group of about
// 32 MiB holds them (a shallower box writes short pieces all over the
// column, each on a page and cache line of its own). Chunks are never cut
// where they fit the budget (a cut one is decompressed again for each
// part); contiguous storage is read in whole slabs of u where a cache
// line of them fits the budget, else cut along v.
std::array<std::uint64_t, 3> box_of(const std::array<std::uint64_t, 3>& extents,
                                    const std::array<std::uint64_t, 3>& unit, bool chunked,
                                    std::uint64_t budget_values, std::size_t value_size) {
    const std::uint64_t kGroupValues = kGroupBytes / value_size;
    const auto [n_u, n_v, n_w] = extents;
    budget_values = std::max<std::uint64_t>(budget_values, 1);
    const std::uint64_t group = std::min(budget_values, kGroupValues);
    const std::uint64_t unit_values = unit[0] * unit[1] * unit[2];
    if (!chunked) {
        // A box spanning all of u and w, cut along v, reads one stored run
        // per u index straight into the box while each run outgrows the
        // library's sieve buffer (64 KiB by default); shorter ones go
        // through that buffer, which then reads the file over several
        // times. There, whole slabs of u are taken: one stored run, a cache
        // line of values deep along u so that each line of the column is
        // written whole, else no deeper than a few MiB. (Slabs are not the
        // rule: their lines land all over the column, slower than rows.)
        constexpr std::uint64_t kSieveBytes = std::uint64_t{64} << 10U;
        const std::uint64_t slab = n_v * n_w;
        const std::uint64_t line = std::max<std::uint64_t>(64 / value_size, 1);
        const std::uint64_t few = (std::uint64_t{4} << 20U) / value_size;
        const std::uint64_t rows = n_u * n_w <= budget_values ? std::clamp<std::uint64_t>(group / (n_u * n_w), 1, n_v) : 0;
        const bool short_runs = rows == 0 || (rows < n_v && rows * n_w * value_size < kSieveBytes);
        if (short_runs && n_u >= line && slab * line <= budget_values) {
            const std::uint64_t depth = std::max<std::uint64_t>(few / slab, line) / line * line;
            return {std::min({depth, budget_values / slab / line * line, n_u}), n_v, n_w};
        }
        const std::uint64_t uw = n_u * n_w;
        if (uw <= budget_values) return {n_u, std::clamp<std::uint64_t>(group / uw, 1, n_v), n_w};
        if (n_w <= budget_values) return {std::max<std::uint64_t>(budget_values / n_w, 1), 1, n_w};
        return {1, 1, budget_values};
    }
    if (unit_values <= budget_values) {
        // A column of chunks along u, grown along v, then w, while a group
        // holds it; else as many chunks along u as a group holds.
        const std::uint64_t column = n_u * unit[1] * unit[2];
        if (column <= group) {
            const std::uint64_t along_v = std::clamp<std::uint64_t>(group / column, 1, (n_v + unit[1] - 1) / unit[1]);
            const std::uint64_t box_v = std::min(n_v, along_v * unit[1]);
            const std::uint64_t slab = n_u * box_v * unit[2];
            const std::uint64_t along_w = box_v < n_v ? 1 : std::clamp<std::uint64_t>(group / slab, 1, (n_w + unit[2] - 1) / unit[2]);
            return {n_u, box_v, std::min(n_w, along_w * unit[2])};
        }
        const std::uint64_t units = std::max<std::uint64_t>(group / unit_values, 1);
        return {std::min(n_u, unit[0] * units), unit[1], unit[2]};
    }
    // One chunk outgrows the budget: a part of it, cut from its slowest
    // dimension on.
    if (unit[1] * unit[2] <= budget_values) return {budget_values / (unit[1] * unit[2]), unit[1], unit[2]};
    if (unit[2] <= budget_values) return {1, budget_values / unit[2], unit[2]};
    return {1, 1, budget_values};
}

} // namespace netcdf_reader_detail

using namespace netcdf_reader_detail;  // NOLINT: the reader's own helpers

tev_helper::Result<void> BandReader::read(const std::array<std::uint64_t, 3>& start,
                                          const std::array<std::uint64_t, 3>& count) {
    const std::size_t starts[3] = {static_cast<std::size_t>(start[0]), static_cast<std::size_t>(start[1]),
                                   static_cast<std::size_t>(start[2])};
    const std::size_t counts[3] = {static_cast<std::size_t>(count[0]), static_cast<std::size_t>(count[1]),
                                   static_cast<std::size_t>(count[2])};
    const std::size_t n = counts[0] * counts[1] * counts[2];
    count_ = count;
    if (!chunks_held_) {
        // Bands that cut a field's chunks (shallower along w than a chunk,
        // or rows of a plane) touch each chunk again in the next band: the
        // library keeps the chunks of one layer along w decoded, within
        // the read's budget, so that none is decompressed twice.
        chunks_held_ = true;
        const auto [n_u, n_v, n_w] = grid_->extents;
        for (const auto& field : grid_->fields) {
            auto chunks = chunking_of(*grid_, field);
            if (!chunks) return std::unexpected(std::move(chunks).error());
            if (!*chunks) continue;
            const auto [cu, cv, cw] = **chunks;
            const bool cut = count[1] < n_v || (count[2] < n_w && count[2] % cw != 0);
            if (!cut) continue;
            auto one = chunk_bytes(*grid_, field);
            if (!one) return std::unexpected(std::move(one).error());
            const std::uint64_t layer = ((n_u + cu - 1) / cu) * ((n_v + cv - 1) / cv);
            const std::uint64_t held = std::min(layer, std::max<std::uint64_t>(grid_->read_budget / std::max<std::uint64_t>(*one, 1), 1));
            if (auto r = hold_chunks(*grid_, field, held * *one, held); !r) return r;
            // A large chunk is decoded into the cache now, before any band
            // is taken: decoding holds the library's own buffers (two
            // chunks' worth where the values are shuffled), which then
            // never meet the bands.
            auto large = large_chunks(*grid_, field);
            if (!large) return std::unexpected(std::move(large).error());
            if (*large) {
                const std::size_t origin[3] = {0, 0, 0};
                const std::size_t one_value[3] = {1, 1, 1};
                std::uint64_t first = 0;
                if (auto r = get_box(*grid_, field, origin, one_value, &first); !r) return r;
            }
        }
    }
    for (std::size_t f = 0; f < grid_->fields.size(); ++f) {
        const ValueField& field = grid_->fields[f];
        const std::size_t bytes = n * read_size(read_kind_of(field));
        Raw& raw = raw_[f];
        if (bytes > raw.size) {
            raw.bytes.reset();
            raw.bytes.reset(new unsigned char[bytes]);
            raw.size = bytes;
            // A band that holds many chunks of its field is mapped for
            // writing before the library fills it, as the in-memory read's
            // column is (map_for_writing): faulted in by the library's
            // copies, every huge page the system had to fetch back first
            // stalled on its own (a CF-ordered 400^3 upload took 0.60-0.85 s,
            // mapped 0.60-0.63 s). Not where a chunk is more than a
            // sixteenth of the band: the library's buffers for decoding one
            // (two chunks' worth where the values are shuffled) would then
            // be held beside the whole band.
            auto one = chunk_bytes(*grid_, field);
            if (!one) return std::unexpected(std::move(one).error());
            if (*one > 0 && *one <= bytes / 16) {
                map_for_writing(raw.bytes.get(), bytes);
            } else {
                advise_huge_pages(raw.bytes.get(), bytes);
            }
        }
        raw.placed = false;
        // Bands of contiguous little-endian floats read their values from
        // the file, in place or copied (see StoredField and the whole-line
        // copies below), as the in-memory read does.
        if (!raw.stored_looked) {
            raw.stored_looked = true;
            auto chunks = chunking_of(*grid_, field);
            if (!chunks) return std::unexpected(std::move(chunks).error());
            if (!chunks->has_value()) raw.stored = stored_field(*grid_, field);
        }
#if defined(__SSE2__)
        // What the whole-line copies below share: a box that grows to the
        // largest one asks for, and the band's missing marks, all clear.
        auto hold = [&raw](std::size_t box_bytes) -> void* {
            if (box_bytes > raw.box_size) {
                raw.box.reset();
                raw.box.reset(new unsigned char[box_bytes]);
                raw.box_size = box_bytes;
            }
            return raw.box.get();
        };
        auto clear_missing = [&raw, n] {
            raw.placed_missing.clear();
            raw.placed_missing.reserve(n);
            raw.placed_missing.push_run(tev_geometry::MissingRun{}, n);
        };
        // Float fields in their mapped file, bands of a line of planes
        // (band_shape): turned straight from the mapping into the band, in
        // cache.
        const bool same_float = (read_kind_of(field) == ReadKind::Float64 && field.column == tev_geometry::PropertyType::Float64) ||
                                (read_kind_of(field) == ReadKind::Float32 && field.column == tev_geometry::PropertyType::Float32);
        if (same_float && raw.stored != nullptr && start[1] == 0 && count[1] == grid_->extents[1] &&
            count[2] <= turned_planes(raw.stored->value_size)) {
            clear_missing();
            const auto A = static_cast<std::size_t>(grid_->extents[0]);
            const auto B = static_cast<std::size_t>(grid_->extents[1]);
            const auto S = static_cast<std::size_t>(grid_->extents[2]);
            const auto C = static_cast<std::size_t>(count[2]);
            const std::size_t size = raw.stored->value_size;
            const auto turn = [&](auto* tag) {
                using T = std::remove_pointer_t<decltype(tag)>;
                const auto decoder = decoder_of<T, T>(field);
                const auto* from = reinterpret_cast<const T*>(raw.stored->values) + starts[2];
                auto* values = reinterpret_cast<T*>(raw.bytes.get());
                bool may_miss = true;
                if constexpr (std::is_same_v<T, double>) {
                    const PairLook look(decoder);
                    may_miss = look.packed ? turn_mapped_doubles<true>(from, A, B, S, C, values, decoder, look)
                                           : turn_mapped_doubles<false>(from, A, B, S, C, values, decoder, look);
                } else {
                    may_miss = turn_mapped_singles(from, A, B, S, C, values, decoder);
                }
                if (!may_miss) return;
                // The band's values as stored, for the mending, which reads
                // them as aligned ones.
                auto* box = static_cast<unsigned char*>(hold(bytes));
                for (std::size_t r = 0; r < A * B; ++r) {
                    std::memcpy(box + r * C * size, raw.stored->values + (r * S + starts[2]) * size, C * size);
                }
                mend_box(reinterpret_cast<const T*>(box), BoxPlaces{A, B, C, C, A, A * B}, values, decoder,
                         [&raw](std::size_t t) { raw.placed_missing.set(t, true); });
            };
            if (size == sizeof(double)) {
                turn(static_cast<double*>(nullptr));
            } else {
                turn(static_cast<float*>(nullptr));
            }
            if (auto r = raw.stored->unchanged(); !r) return r;
            raw.placed = true;
            raw.looks.clear();
            raw.any_look = false;
            continue;
        }
        // Float64 fields of contiguous storage, whole planes: placed u
        // fastest as they are read (read_streamed_slabs, through boxes in
        // the room the decoded planes would take), so that decoding is a
        // view of the band.
        if (read_kind_of(field) == ReadKind::Float64 && field.column == tev_geometry::PropertyType::Float64 && start[1] == 0 &&
            count[1] == grid_->extents[1]) {
            const auto decoder = decoder_of<double, double>(field);
            auto chunks = chunking_of(*grid_, field);
            if (!chunks) return std::unexpected(std::move(chunks).error());
            const std::uint64_t room = grid_->read_budget > bytes ? (grid_->read_budget - bytes) / sizeof(double) : 0;
            if (!chunks->has_value()) {
                clear_missing();
                auto taken = read_streamed_slabs(*grid_, field, decoder, reinterpret_cast<double*>(raw.bytes.get()),
                                                 raw.placed_missing, start[2], count[2], room, hold, raw.stored.get());
                if (!taken) return std::unexpected(std::move(taken).error());
                raw.placed = *taken;
            }
        }
        // Float32 fields alike, through the windowed copy.
        if (read_kind_of(field) == ReadKind::Float32 && field.column == tev_geometry::PropertyType::Float32 &&
            start[1] == 0 && count[1] == grid_->extents[1]) {
            auto chunks = chunking_of(*grid_, field);
            if (!chunks) return std::unexpected(std::move(chunks).error());
            const std::uint64_t room = grid_->read_budget > bytes ? (grid_->read_budget - bytes) / sizeof(float) : 0;
            if (!chunks->has_value()) {
                clear_missing();
                auto taken = read_window_slabs(*grid_, field, decoder_of<float, float>(field),
                                               reinterpret_cast<float*>(raw.bytes.get()), raw.placed_missing, start[2],
                                               count[2], room, hold, raw.stored.get());
                if (!taken) return std::unexpected(std::move(taken).error());
                raw.placed = *taken;
            }
        }
        if (raw.placed) {
            raw.looks.clear();
            raw.any_look = false;
            continue;
        }
#endif
        if (auto r = get_box(*grid_, field, starts, counts, raw.bytes.get(), raw.stored.get()); !r) return r;
        // The blocks that may hold a missing value, found now, in the
        // order the band is stored: its planes are decoded a few at a
        // time, in runs too short to test a block at a time.
        // (Not where the decoding's copy finds them itself.)
        with_kinds(field, [&](auto* read_tag, auto* column_tag) {
            using R = std::remove_pointer_t<decltype(read_tag)>;
            using V = std::remove_pointer_t<decltype(column_tag)>;
            const auto decoder = decoder_of<R, V>(field);
            if (looks_in_copy(decoder)) {
                raw.looks.clear();
            } else {
                blocks_to_look(reinterpret_cast<const R*>(raw.bytes.get()), n, decoder, raw.looks);
            }
        });
        raw.any_look = std::any_of(raw.looks.begin(), raw.looks.end(), [](std::uint64_t w) { return w != 0; });
    }
    return {};
}

tev_helper::Result<bool> BandReader::decode(std::size_t f, std::uint64_t first, std::uint64_t n, Band& band) {
    const ValueField& field = grid_->fields[f];
    const auto [n_u, n_v, n_w] = count_;
    const std::size_t values = static_cast<std::size_t>(n_u * n_v * n);
    band.placed = {};
    band.placed_floats = {};
    band.placed_missing = nullptr;
    if (const Raw& placed = raw_[f]; placed.placed) {
        // A view of the placed band; any missing value among its planes is
        // a set bit in their words.
        const std::size_t begin = static_cast<std::size_t>(first * n_u * n_v);
        if (field.column == tev_geometry::PropertyType::Float32) {
            band.placed_floats = std::span<const float>(reinterpret_cast<const float*>(placed.bytes.get()) + begin, values);
        } else {
            band.placed = std::span<const double>(reinterpret_cast<const double*>(placed.bytes.get()) + begin, values);
        }
        band.placed_missing = &placed.placed_missing;
        band.placed_first = begin;
        const auto& words = placed.placed_missing.words();
        const std::size_t end = begin + values;
        for (std::size_t w = begin / 64; w < (end + 63) / 64 && w < words.size(); ++w) {
            std::uint64_t bits = words[w];
            if (w == begin / 64) bits &= ~std::uint64_t{0} << (begin % 64);
            if (w == end / 64 && end % 64 != 0) bits &= (std::uint64_t{1} << (end % 64)) - 1;
            if (bits != 0) return true;
        }
        return false;
    }
    return with_kinds(field, [&](auto* read_tag, auto* column_tag) -> tev_helper::Result<bool> {
        using R = std::remove_pointer_t<decltype(read_tag)>;
        using V = std::remove_pointer_t<decltype(column_tag)>;
        auto& out = band_values<V>(band);
        resize_read_buffer(out, values);
        band.missing.clear();
        band.missing.reserve(values);
        band.missing.push_run(tev_geometry::MissingRun{}, values);
        bool any = false;
        const auto decoder = decoder_of<R, V>(field);
        const std::size_t S = static_cast<std::size_t>(n_w);
        const BoxPlaces places{static_cast<std::size_t>(n_u), static_cast<std::size_t>(n_v), static_cast<std::size_t>(n),
                               S, static_cast<std::size_t>(n_u), static_cast<std::size_t>(n_u * n_v)};
        const Raw& raw = raw_[f];
        const R* src = reinterpret_cast<const R*>(raw.bytes.get());
        const bool in_copy = looks_in_copy(decoder);
        const bool may_miss = convert_box_looking(src + first, places, out.data(), decoder);
        std::optional<R> beyond;
        if (in_copy ? may_miss : raw.any_look) {
            auto mark = [&](std::size_t t) {
                band.missing.set(t, true);
                any = true;
            };
            const auto flagged = [&](std::size_t block) { return ((raw.looks[block / 64] >> (block % 64)) & 1U) != 0; };
            // Each stored row's part in these planes, where a block it
            // crosses was flagged.
            for (std::size_t r = 0; r < places.A * places.B; ++r) {
                const std::size_t begin = r * S + static_cast<std::size_t>(first);
                const std::size_t end = begin + places.C;
                bool look = in_copy && decoder.needs_look(src + begin, places.C);
                for (std::size_t block = begin / kLookBlock; !in_copy && block <= (end - 1) / kLookBlock && !look;
                     ++block) {
                    look = flagged(block);
                }
                if (look) mend_run(src + begin, r * places.C, places.C, places, out.data(), decoder, mark, beyond);
            }
        }
        if constexpr (std::is_same_v<R, std::int64_t>) {
            if (beyond) return std::unexpected(too_large(field, *beyond));
        }
        return any;
    });
}

tev_helper::Result<BandShape> band_shape(const PreparedGrid& grid) {
    const auto [n_u, n_v, n_w] = grid.extents;
    // A value costs its read form in the band, and its column form in the
    // planes decoded at a time.
    std::uint64_t raw_cell = 0;
    std::uint64_t decoded_cell = 0;
    std::uint64_t chunk_w = 0;
    // Fields placed through the windowed copy hold two lines' worth of
    // slabs beside their band: per plane, 2 · 64 values' bytes of each v row.
    std::uint64_t window_row = 0;
    // Whether every field is Float32 (Float64) read straight from its
    // mapped file.
    bool mapped_floats = !grid.fields.empty();
    bool mapped_doubles = !grid.fields.empty();
    bool any_large = false;
    for (const auto& field : grid.fields) {
        auto large = large_chunks(grid, field);
        if (!large) return std::unexpected(std::move(large).error());
        any_large = any_large || *large;
        raw_cell += read_size(read_kind_of(field));
        decoded_cell += with_kinds(field, [](auto*, auto* column_tag) { return sizeof(*column_tag); });
        auto chunks = chunking_of(grid, field);
        if (!chunks) return std::unexpected(std::move(chunks).error());
        if (*chunks && chunk_w == 0) chunk_w = (**chunks)[2];
        const bool same = (read_kind_of(field) == ReadKind::Float32 && field.column == tev_geometry::PropertyType::Float32) ||
                          (read_kind_of(field) == ReadKind::Float64 && field.column == tev_geometry::PropertyType::Float64);
        if (!*chunks && same) window_row += 2 * 64;
        const bool stored = !*chunks && same && stored_field(grid, field) != nullptr;
        mapped_floats = mapped_floats && stored && read_kind_of(field) == ReadKind::Float32;
        mapped_doubles = mapped_doubles && stored && read_kind_of(field) == ReadKind::Float64;
    }
    BandShape shape;
    const std::uint64_t budget = std::max<std::uint64_t>(grid.read_budget, 1);
    const std::uint64_t turned = mapped_doubles ? turned_planes(sizeof(double)) : turned_planes(sizeof(float));
    if ((mapped_doubles || mapped_floats) && turned * n_u * n_v * raw_cell <= budget) {
        // Such fields' bands are turned straight from the mapping a line
        // of each stored row at a time (eight planes of Float64, sixteen
        // of Float32), into a band small enough to stay in cache until
        // the messages copy it. The file's pages stay mapped for the whole
        // read (every band reads from every page; they are the page
        // cache's own clean pages). Deep bands written past the cache and
        // read back from memory (Float64 ones handing their pages back
        // slab by slab) took 1.2-1.7x as long: uploads of 400^3 Float64
        // values 0.130 -> 0.103 s, 200^3 0.020 -> 0.015 s; Float32 400^3
        // 0.062-0.066 -> 0.053-0.058 s, 200^3 0.013-0.014 -> 0.011 s.
        shape.v_count = n_v;
        shape.w_count = std::min<std::uint64_t>(turned, n_w);
        shape.decode_w = shape.w_count;
        return shape;
    }
    const std::uint64_t per_row = std::max<std::uint64_t>(n_u * (raw_cell + decoded_cell), 1);
    const std::uint64_t rows = std::max<std::uint64_t>(budget / per_row, 1);
    if (rows < n_v) {
        // Not one whole plane: some rows of one plane, decoded whole.
        shape.v_count = rows;
        return shape;
    }
    shape.v_count = n_v;
    // As few bands as the budget allows beside one decoded plane, of equal
    // depth (a band of contiguous storage shorter than n_w costs a pass
    // over the whole variable), then whole chunks along w where they fit;
    // the room left decodes up to 16 planes at a time (a cache line of
    // Float32 values along w for the decoding's tiles).
    const std::uint64_t decoded_plane = std::max<std::uint64_t>(n_u * n_v * decoded_cell, 1);
    const std::uint64_t raw_plane = std::max<std::uint64_t>(n_u * n_v * raw_cell + n_v * window_row, 1);
    const std::uint64_t planes = std::max<std::uint64_t>(n_w, 1);
    const std::uint64_t room = budget > decoded_plane ? budget - decoded_plane : 0;
    std::uint64_t most = std::clamp<std::uint64_t>(room / raw_plane, 1, planes);
    // Fields in chunks larger than a group: bands of a group's planes,
    // the cache holding the chunks they cut (BandReader::read). A band as
    // deep as such a chunk is that much fresh memory written once and read
    // once, taken while the library's own buffers for decoding it have
    // just used up the memory at hand (a 400^3 Float32 chunk: 256 MB, whose
    // huge pages the system often had to fetch back first, so that the
    // same upload took 0.77 s or 1.35 s); a band of a group is taken once
    // and stays at hand.
    if (any_large) most = std::min(most, std::max<std::uint64_t>(band_group_bytes(budget) / raw_plane, 1));
    const std::uint64_t bands = (planes + most - 1) / most;
    shape.w_count = (planes + bands - 1) / bands;
    if (chunk_w > 0 && shape.w_count >= chunk_w && shape.w_count < planes) {
        const std::uint64_t up = (shape.w_count + chunk_w - 1) / chunk_w * chunk_w;
        shape.w_count = up <= most ? up : shape.w_count - shape.w_count % chunk_w;
    }
    const std::uint64_t left = budget > shape.w_count * raw_plane ? budget - shape.w_count * raw_plane : 0;
    shape.decode_w = std::clamp<std::uint64_t>(left / decoded_plane, 1, std::min<std::uint64_t>(16, shape.w_count));
    // Whole tiles of 8 where more than 8 planes fit: a ninth plane would be
    // a tile of its own.
    if (shape.decode_w > 8 && shape.decode_w < shape.w_count) shape.decode_w -= shape.decode_w % 8;
    return shape;
}

namespace {

// The values of R an in-memory read of a chunked field takes in one box.
template <class R>
std::uint64_t chunk_box_values(const PreparedGrid& grid) {
    return std::min(grid.read_budget, kGroupBytes) / sizeof(R);
}

// Where the in-memory read cuts the chunks of `field` into boxes (chunks of
// more than a box's values), the library's cache is made to hold one
// decoded chunk, and the first chunk is decoded into it now, before the
// column's memory is written: decoding holds the library's own buffers
// (two chunks' worth where the values are shuffled), which then never meet
// the column, the cached chunk and the box at once.
template <class R>
tev_helper::Result<void> decode_first_large_chunk(const PreparedGrid& grid, const ValueField& field) {
    auto chunks = chunking_of(grid, field);
    if (!chunks) return std::unexpected(std::move(chunks).error());
    if (!*chunks) return {};
    const auto& unit = **chunks;
    if (unit[0] * unit[1] * unit[2] <= chunk_box_values<R>(grid)) return {};
    auto one = chunk_bytes(grid, field);
    if (!one) return std::unexpected(std::move(one).error());
    if (auto r = hold_chunks(grid, field, *one, 1); !r) return r;
    const std::size_t start[3] = {0, 0, 0};
    const std::size_t count[3] = {1, 1, 1};
    R first{};
    return get_box(grid, field, start, count, &first);
}

} // namespace

tev_helper::Result<void> read_in_place(PreparedGrid& grid, MemoryGridRowSink& sink) {
    const auto [n_u, n_v, n_w] = grid.extents;
    const std::uint64_t total = n_u * n_v * n_w;
    BoxBuffer scratch;
    for (std::size_t f = 0; f < grid.fields.size(); ++f) {
        const ValueField& field = grid.fields[f];
        auto done = with_kinds(field, [&](auto* read_tag, auto* column_tag) -> tev_helper::Result<void> {
            using R = std::remove_pointer_t<decltype(read_tag)>;
            using V = std::remove_pointer_t<decltype(column_tag)>;
            if (total > 0) {
                if (auto r = decode_first_large_chunk<R>(grid, field); !r) return r;
            }
            auto* column = sink.template place<V>(f, static_cast<std::size_t>(total));
            if (column == nullptr) return tev_helper::failf("Value field {}: its column is not masked storage", field.name);
            if (total == 0) return {};
            auto chunks = chunking_of(grid, field);
            if (!chunks) return std::unexpected(std::move(chunks).error());
            // The unit a read keeps whole where it can: a chunk, or one slab
            // of the slowest dimension of contiguous storage.
            const bool chunked = chunks->has_value();
            const std::array<std::uint64_t, 3> unit = chunked ? **chunks : std::array<std::uint64_t, 3>{1, n_v, n_w};
#if defined(__SSE2__)
            if constexpr (std::is_same_v<R, float> && std::is_same_v<V, float>) {
                if (!chunked) {
                    const auto stored = stored_field(grid, field);
                    auto taken = read_window_slabs(grid, field, decoder_of<R, V>(field), column->values.data(),
                                                   column->missing, 0, n_w, grid.read_budget / sizeof(float),
                                                   [&](std::size_t bytes) { return scratch.hold(bytes); }, stored.get());
                    if (!taken) return std::unexpected(std::move(taken).error());
                    if (*taken) return {};
                }
            }
            if constexpr (std::is_same_v<R, double> && std::is_same_v<V, double>) {
                const auto plain = decoder_of<R, V>(field);
                if (!chunked) {
                    const auto stored = stored_field(grid, field);
                    auto taken = read_streamed_slabs(grid, field, plain, column->values.data(), column->missing, 0, n_w,
                                                     grid.read_budget / sizeof(double),
                                                     [&](std::size_t bytes) { return scratch.hold(bytes); }, stored.get());
                    if (!taken) return std::unexpected(std::move(taken).error());
                    if (*taken) return {};
                }
            }
#endif
            // A chunk of more than a group's bytes is read in boxes of a
            // group from the library's cache, which decodes it once: read
            // in one box, the library's decoded chunk would be copied into
            // a box of the chunk's size, the chunk held twice beside the
            // column (a field stored in one chunk of the whole grid).
            const std::uint64_t box_values = chunked ? chunk_box_values<R>(grid) : grid.read_budget / sizeof(R);
            const auto box = box_of(grid.extents, unit, chunked, box_values, sizeof(R));
            // Boxes cut from a chunk: the library keeps that chunk decoded
            // while they are read.
            if (chunked && (box[0] < unit[0] || box[1] < unit[1] || box[2] < unit[2])) {
                auto one = chunk_bytes(grid, field);
                if (!one) return std::unexpected(std::move(one).error());
                if (auto r = hold_chunks(grid, field, *one, 1); !r) return r;
            }
            void* buffer = scratch.hold(static_cast<std::size_t>(box[0] * box[1] * box[2]) * sizeof(R));
            const auto decoder = decoder_of<R, V>(field);
            V* values = column->values.data();
            auto& missing = column->missing;
            const std::size_t row = static_cast<std::size_t>(n_u);
            const std::size_t plane = static_cast<std::size_t>(n_u * n_v);
            // Units in the order they are stored, boxes inside each unit.
            const std::array<std::uint64_t, 3> outer{std::max(box[0], unit[0]), std::max(box[1], unit[1]),
                                                     std::max(box[2], unit[2])};
            for (std::uint64_t u0 = 0; u0 < n_u; u0 += outer[0]) {
                const std::uint64_t u1 = std::min(n_u, u0 + outer[0]);
                for (std::uint64_t v0 = 0; v0 < n_v; v0 += outer[1]) {
                    const std::uint64_t v1 = std::min(n_v, v0 + outer[1]);
                    for (std::uint64_t w0 = 0; w0 < n_w; w0 += outer[2]) {
                        const std::uint64_t w1 = std::min(n_w, w0 + outer[2]);
                        for (std::uint64_t i = u0; i < u1; i = step_end(i, box[0], unit[0], u1)) {
                            for (std::uint64_t j = v0; j < v1; j = step_end(j, box[1], unit[1], v1)) {
                                for (std::uint64_t k = w0; k < w1; k = step_end(k, box[2], unit[2], w1)) {
                                    const std::size_t start[3] = {static_cast<std::size_t>(i), static_cast<std::size_t>(j),
                                                                  static_cast<std::size_t>(k)};
                                    const std::size_t count[3] = {
                                        static_cast<std::size_t>(step_end(i, box[0], unit[0], u1) - i),
                                        static_cast<std::size_t>(step_end(j, box[1], unit[1], v1) - j),
                                        static_cast<std::size_t>(step_end(k, box[2], unit[2], w1) - k)};
                                    if (auto r = get_box(grid, field, start, count, buffer); !r) return r;
                                    const std::size_t base = start[0] + row * start[1] + plane * start[2];
                                    const auto beyond =
                                        place_box(static_cast<const R*>(buffer),
                                                  BoxPlaces{count[0], count[1], count[2], count[2], row, plane},
                                                  values + base, decoder,
                                                  [&](std::size_t t) { missing.set(base + t, true); });
                                    if constexpr (std::is_same_v<R, std::int64_t>) {
                                        if (beyond) return std::unexpected(too_large(field, *beyond));
                                    }
                                }
                            }
                        }
                    }
                }
            }
            return {};
        });
        if (!done) return done;
    }
    return {};
}

asio::awaitable<tev_helper::Result<void>> MemoryGridRowSink::open(const PreparedGrid& grid) {
    tev_geometry::ObjectHeader header{grid.name, {}, grid.origin, grid.temporal};
    collector_.emplace(tev_geometry::SubdividedGeometryCollector::from_object_header(header, grid.columns));
    auto part = collector_->push_voxet_now(grid.bounds(), grid.orientation, std::nullopt, std::nullopt, {}, std::nullopt);
    if (!part) co_return std::unexpected(std::move(part).error());
    voxet_ = *part;
    bound_ = static_cast<std::size_t>(grid.extents[0] * grid.extents[1] * grid.extents[2]);
    co_return tev_helper::Result<void>{};
}

template <class V>
tev_geometry::BufferedPropertyValues<V>* MemoryGridRowSink::place(std::size_t column, std::size_t n) {
    auto* handle = std::get_if<tev_geometry::CachedPropertyContainer<V>>(&voxet_->metadata.properties[column].raw.data);
    if (handle == nullptr) return nullptr;
    auto& c = handle->make_mut();
    if (c.storage_type() != typeid(tev_geometry::BufferedPropertyValues<V>)) return nullptr;
    auto* storage = static_cast<tev_geometry::BufferedPropertyValues<V>*>(c.storage());
    storage->values.clear();
    storage->missing.clear();
    resize_read_buffer(storage->values, n);
    storage->missing.reserve(n);
    storage->missing.push_run(tev_geometry::MissingRun{}, n);
    return storage;
}

template tev_geometry::BufferedPropertyValues<std::int64_t>* MemoryGridRowSink::place<std::int64_t>(std::size_t,
                                                                                                    std::size_t);
template tev_geometry::BufferedPropertyValues<float>* MemoryGridRowSink::place<float>(std::size_t, std::size_t);
template tev_geometry::BufferedPropertyValues<double>* MemoryGridRowSink::place<double>(std::size_t, std::size_t);

tev_geometry::ReadableSubdividedGeometry MemoryGridRowSink::take() { return collector_->take(); }

template asio::awaitable<tev_helper::Result<void>> read_grid<MemoryGridRowSink>(PreparedGrid&, MemoryGridRowSink&);

asio::awaitable<tev_helper::Result<MemorySink::Output>> NetcdfParser::parse(std::filesystem::path input_dir,
                                                                            std::string file_name, MemorySink) const {
    auto grid = prepare_grid(input_dir, file_name);
    if (!grid) co_return std::unexpected(std::move(grid).error());
    MemoryGridRowSink sink;
    auto done = co_await read_grid(*grid, sink);
    if (!done) co_return std::unexpected(std::move(done).error());
    if (auto closed = grid->file.close(); !closed) co_return std::unexpected(std::move(closed).error());
    co_return sink.take();
}

} // namespace tev_parsers::netcdf
