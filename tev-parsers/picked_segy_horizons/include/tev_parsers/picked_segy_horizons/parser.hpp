#pragma once

// Picked horizon files: one pick per line, "x y z a b" (three decimal
// numbers, two integer grid indices, further fields ignored; "#" in the
// first byte starts a comment). The picks become one TIN: every cell of the
// index grid whose four corners are picked gives two triangles, split from
// its lower corner (a, b) along the diagonal (a, b + 1)-(a + 1, b).
// Vertices are the picks that are corners of such a cell, numbered in the
// order the walk meets them; a later pick of the same (a, b) replaces an
// earlier one.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "tev_helper/error.hpp"
#include "tev_parsers/header.hpp"
#include "tev_parsers/reader_interface.hpp"
#include "tev_parsers/segy/parser.hpp"

namespace tev_parsers::picked_segy_horizons {

struct HorizonPick {
    std::int64_t first_index = 0;
    std::int64_t second_index = 0;
    double x = 0, y = 0, z = 0;
    friend bool operator==(const HorizonPick&, const HorizonPick&) = default;
};

// One line without its line end: nothing for a comment, the pick, or
// "Expect another segment", "invalid float literal", "invalid digit found in
// string", "number too large to fit in target type", "number too small to
// fit in target type".
tev_helper::Result<std::optional<HorizonPick>> parse_pick_line(std::string_view line);

// The file's one header: a TIN named as the file, with the SRS of the side
// file "{file_name}.crsmeta.xml" (the WKT between its first "<WKT>" and the
// next "</WKT>"). A side file that is missing, holds no such text, is not
// WKT GDAL reads or is larger than 1 MiB leaves the header without SRS; a
// side file that cannot be read fails.
tev_helper::Result<std::vector<ModelHeader>> read_picked_horizon_header(const std::filesystem::path& input_dir,
                                                                        std::string_view file_name);

// "EPSG:25832" as an SRS with that code and no PROJ.4 text; anything else
// (another prefix, lower case, a sign other than "+", a value beyond 32
// bits) without code.
HeaderSrs srs_from_epsg_text(std::string_view text);

// Lines longer than this are refused, naming the line and the file.
inline constexpr std::size_t kMaxLine = std::size_t{1} << 20;

// The read into a sink of the SEG-Y readers' kind (open, push_tin,
// push_point, push_triangle). The whole file is read before the sink opens.
template <typename Sink>
asio::awaitable<tev_helper::Result<void>> read_picked_horizons(std::filesystem::path input_dir, std::string file_name,
                                                               Sink& sink);

extern template asio::awaitable<tev_helper::Result<void>> read_picked_horizons<segy::MemorySegySink>(
    std::filesystem::path, std::string, segy::MemorySegySink&);

class PickedHorizonsParser final : public Parser<MemorySink> {
public:
    asio::awaitable<tev_helper::Result<Output>> parse(std::filesystem::path input_dir, std::string file_name,
                                                      MemorySink sink) const override;
};

} // namespace tev_parsers::picked_segy_horizons
