#pragma once

// Colouring whole property columns through a colour map, row by row.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tev_geometry/color.hpp"
#include "tev_geometry/geometry.hpp"

namespace tev_geometry::color {

// One colour per row of a column, in row order. The colour map must
// outlive the stream; the column is kept alive by the stream.
class ColorStream {
public:
    virtual ~ColorStream() = default;
    virtual std::optional<Color> next() = 0;
    // Lower bound and exact upper bound of what is left.
    [[nodiscard]] virtual std::pair<std::size_t, std::optional<std::size_t>> size_hint() const = 0;
    // Looks up and discards the colours of the skipped rows.
    void skip(std::size_t n) {
        for (std::size_t i = 0; i < n && next(); ++i) {
        }
    }
    std::optional<Color> nth(std::size_t n) {
        skip(n);
        return next();
    }
};

// Continuous maps colour Integer, Float64 and Float32 columns; discrete
// maps those and Bool and String columns. Other columns: a WARN and
// PropertyTypeMismatch.
tev_helper::Result<std::unique_ptr<ColorStream>> colors_for_property(const ColorMapping& map, const PropertyData& column);

// Every row of a VecFloat32 trace column yields exactly `samples` colours;
// with `trim`, leading zero samples become no-data and trailing ones are
// dropped before the row is filled up.
tev_helper::Result<std::unique_ptr<ColorStream>> segy_colors_for_property(const ColorMapping& map,
                                                                          const PropertyData& column,
                                                                          std::size_t samples, bool trim);

// The first property of that name; PropertyNotFound, or PropertyTypeMismatch
// when it is primitive-aligned.
tev_helper::Result<const PropertyData*> vertex_property_by_name(const BufferedGeometry& geometry,
                                                                std::string_view name);
tev_helper::Result<std::unique_ptr<ColorStream>> colors_for_named_property(const ColorMapping& map,
                                                                           const PropertyList& properties,
                                                                           std::string_view name);

// r, g, b, a bytes: channel × 255, clamped to 0..255, truncated.
std::vector<std::array<std::uint8_t, 4>> colors_to_rgba8(ColorStream& stream);

struct ColoredGeometry {
    BufferedGeometry geometry;
    std::optional<std::vector<std::array<std::uint8_t, 4>>> rgba;
};

// A TIN first gets only vertex-aligned properties; point sets, TINs and
// multi-lines are coloured by the named property when a map and a name
// are given.
tev_helper::Result<ColoredGeometry> color_geometry(BufferedGeometry geometry, const Colormap* map,
                                                   std::optional<std::string> name);

} // namespace tev_geometry::color

namespace tev_geometry::buffered_geometry::mesh {

// Splits vertices so that triangles with different primitive values no
// longer share them; every property of the result is vertex-aligned. A TIN
// without primitive-aligned properties comes back unchanged.
TinMesh split_by_property_value(TinMesh mesh);

} // namespace tev_geometry::buffered_geometry::mesh
