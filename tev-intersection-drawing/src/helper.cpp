/*
 * Formats numbers and builds the text shown at an end of the position line. end_point_label joins
 * an optional compass name, found by angle in a sector table such as the one compass_sectors
 * builds, with optional coordinates written by fixed_number.
 */
#include "tev_intersection_drawing/helper.hpp"

#include <charconv>
#include <cmath>

namespace tev_intersection_drawing {

std::vector<DirectionSector> compass_sectors() {
    static constexpr const char* kNames[16] = {"S", "SWS", "SW", "WSW", "W", "WNW", "NW", "NWN",
                                               "N", "NEN", "NE", "ENE", "E", "ESE", "SE", "SES"};
    constexpr double kStep = 0.39269908169872414;  // π/8
    std::vector<DirectionSector> out;
    out.reserve(16);
    // Neighbouring sectors compute their shared bound with the same expression, so no gap opens
    // between them.
    for (int i = 0; i < 16; ++i) out.push_back({i * kStep, (i + 1) * kStep, kNames[i]});
    return out;
}

std::string fixed_number(double value, std::uint32_t decimal_places) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // The integer part of a double has at most 309 digits.
    std::string out(330 + static_cast<std::size_t>(decimal_places), '\0');
    auto [end, ec] = std::to_chars(out.data(), out.data() + out.size(), value, std::chars_format::fixed,
                                   static_cast<int>(decimal_places));
    out.resize(ec == std::errc{} ? static_cast<std::size_t>(end - out.data()) : 0);
    return out;
}

std::optional<std::string> end_point_label(Point2 end, Point2 neighbour,
                                           const std::optional<std::vector<DirectionSector>>& directions,
                                           bool show_coordinates, std::uint32_t decimal_places) {
    std::string label;
    if (directions) {
        // The x difference comes first, so the angle starts at +y and turns towards +x. It points
        // from the end to its neighbour, while the name tells where the end lies: a neighbour
        // straight along +y gives 0, which compass_sectors calls S.
        double theta = std::atan2(neighbour.x - end.x, neighbour.y - end.y);
        if (theta < 0) theta += 6.283185307179586;
        const DirectionSector* hit = nullptr;
        for (const auto& s : *directions) {
            if (s.lower <= theta && theta < s.upper) {
                hit = &s;
                break;
            }
        }
        label = hit ? hit->name : "unknown";
    }
    if (show_coordinates) {
        if (!label.empty()) label += '\n';
        label += fixed_number(end.x, decimal_places);
        label += '\n';
        label += fixed_number(end.y, decimal_places);
    }
    // Nothing requested means no label at all, not an empty one.
    if (label.empty()) return std::nullopt;
    return label;
}

} // namespace tev_intersection_drawing
