#pragma once

// The settings of the three SVG section writers, as the writer options
// carry them. Kept free of the drawing's own headers: the writer options
// include it, and every file of the client library with them.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tev_geometryhelper/checks.hpp"
#include "tev_intersection_drawing/font_family.hpp"

namespace tev_writers::svg {

// Where the position line comes from: a part of a profile found by its
// sub-feature kind (absent: "Position Line") or its name, optionally drawn
// as a feature of its own; or the points given.
struct BySubfeatureKind {
    std::optional<std::string> kind;
};
struct ByName {
    std::string name;
};
using DetectBy = std::variant<BySubfeatureKind, ByName>;
struct Detect {
    DetectBy detect_by;
    bool draw = false;
};
struct Explicit {
    std::vector<tev_geometryhelper::checks::Point2D> points;
};
using PositionLineSetting = std::variant<Detect, Explicit>;

using tev_intersection_drawing::DefaultFontFamily;
// One of the embedded families, or a font file path.
using FontSetting = std::variant<DefaultFontFamily, std::string>;

struct Exact {
    std::uint32_t x_size = 0;
    std::uint32_t y_size = 0;
};
// The width, and the height that keeps the vertical scale at `exaggeration`
// times the horizontal one.
struct AutomaticRatio {
    std::uint32_t width = 0;
    double exaggeration = 1.0;
};
using CanvasSize = std::variant<Exact, AutomaticRatio>;

struct SvgDrawingSettings {
    std::optional<std::uint64_t> height_ticks;
    FontSetting font = DefaultFontFamily::BitstreamVeraSans;
    CanvasSize size = AutomaticRatio{1000, 1.0};
    double scale = 1.0;
    bool draw_legend = false;
};

} // namespace tev_writers::svg
