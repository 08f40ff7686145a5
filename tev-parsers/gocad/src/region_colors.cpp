/*
 * Builds a colormap for the regions of a GOCAD object, with one quantum per region entry.
 * read_region_entry adds one region per call to a list, and region_colormap takes such a list
 * together with the object's header pairs. It pulls the region colours out of the header keys,
 * joins them to the regions by name and orders the result by region index. The functions keep no
 * state between calls. Region lines and colours that can't be read are skipped, while a header
 * without a name fails the whole colormap.
 */
#include "tev_parsers/gocad/region_colors.hpp"

#include <algorithm>
#include <charconv>

#include "tev_helper/log.hpp"

namespace tev_parsers::gocad::region_colors {

namespace {

constexpr std::string_view kRegionsMarker = "*regions*";
constexpr std::string_view kColorMarker = "*solid*color";

// std::from_chars takes a minus but no plus, so one plus is cut off first. A second sign is
// refused there, because "+-5" would otherwise read as -5. The whole text must be used up: "12a"
// and numbers beyond 64 bits give nothing.
std::optional<std::int64_t> signed_integer(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    std::int64_t v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return v;
}

std::optional<float> unit_number(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    float v = 0.0F;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    // The negated range also refuses NaN, which from_chars can read from "nan" and which fails
    // both comparisons.
    if (!(v >= 0.0F && v <= 1.0F)) return std::nullopt;
    return v;
}

} // namespace

void read_region_entry(std::span<const std::string_view> values, std::vector<RegionEntry>& regions) {
    if (values.size() < 2) {
        TEV_INFO(grid_helper::kLogTarget, "Skipped a REGION line without name and index");
        return;
    }
    auto index = signed_integer(values[1]);
    if (!index) {
        TEV_INFO(grid_helper::kLogTarget, fmt::format("Skipped the REGION line of {}: its index is no integer",
                                                      std::string(values[0])));
        return;
    }
    regions.push_back(RegionEntry{std::string(values[0]), *index});
}

// Takes either a text starting with # or three to four numbers from 0 to 1, parted by blanks or
// tabs. A fourth number must be valid too but is dropped: "1 0.5 0 1" gives the same colour as "1
// 0.5 0".
std::optional<tev_geometry::ColorNoAlpha> parse_region_color(std::string_view text) {
    if (text.starts_with('#')) {
        auto c = tev_geometry::ColorNoAlpha::from_hex(text);
        if (!c) return std::nullopt;
        return *c;
    }
    std::vector<float> parts;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        if (i >= text.size()) break;
        std::size_t j = i;
        while (j < text.size() && text[j] != ' ' && text[j] != '\t') ++j;
        auto v = unit_number(text.substr(i, j - i));
        if (!v || parts.size() == 4) return std::nullopt;
        parts.push_back(*v);
        i = j;
    }
    if (parts.size() != 3 && parts.size() != 4) return std::nullopt;
    return tev_geometry::ColorNoAlpha{parts[0], parts[1], parts[2]};
}

std::vector<std::pair<std::string, tev_geometry::ColorNoAlpha>>
region_colors_of_header(std::span<const std::pair<std::string, std::string>> header) {
    std::vector<std::pair<std::string, tev_geometry::ColorNoAlpha>> out;
    for (const auto& [key, value] : header) {
        // The two markers have 9 and 12 characters and may not share their star.
        // "*regions*solid*color" has 20 and would pass both tests below, yet its name length would
        // wrap below zero. "*regions*Top*solid*color" yields "Top".
        if (key.size() < kRegionsMarker.size() + kColorMarker.size()) continue;
        if (!key.starts_with(kRegionsMarker) || !key.ends_with(kColorMarker)) continue;
        auto color = parse_region_color(value);
        if (!color) continue;
        out.emplace_back(key.substr(kRegionsMarker.size(), key.size() - kRegionsMarker.size() - kColorMarker.size()),
                         *color);
    }
    return out;
}

tev_geometry::ColormapQuantum quantum_for_region(std::string name, tev_geometry::ColorNoAlpha color,
                                                 const RegionEntry& region) {
    tev_geometry::ColormapQuantum q;
    // The copy has to come before the move in the next line, which empties name.
    q.value = name;
    q.label = std::move(name);
    q.color = color;
    q.ordering = region.index;
    return q;
}

std::vector<tev_geometry::ColormapQuantum>
quanta_for_regions(std::vector<RegionEntry> regions,
                   std::span<const std::pair<std::string, tev_geometry::ColorNoAlpha>> colors) {
    std::vector<tev_geometry::ColormapQuantum> out;
    out.reserve(regions.size());
    for (const auto& r : regions) {
        tev_geometry::ColorNoAlpha color = kRegionGrey;
        // The first colour of a name wins if the header holds several; a region without one keeps
        // the grey.
        const auto it = std::find_if(colors.begin(), colors.end(), [&](const auto& c) { return c.first == r.name; });
        if (it != colors.end()) color = it->second;
        out.push_back(quantum_for_region(r.name, color, r));
    }
    return out;
}

tev_geometry::Colormap RegionColormap::to_colormap() const {
    return tev_geometry::Colormap(0, name, nodata_color, std::string(), 0, nodata_is_transparent,
                                  tev_geometry::ColormapSegments{quanta});
}

tev_helper::Result<RegionColormap> region_colormap(std::span<const std::pair<std::string, std::string>> header,
                                                   std::vector<RegionEntry> regions) {
    const auto name = std::find_if(header.begin(), header.end(), [](const auto& e) { return e.first == "name"; });
    if (name == header.end()) return tev_helper::fail("Geometry name not found.");
    RegionColormap map;
    map.name = "m_regions_" + name->second;
    const auto colors = region_colors_of_header(header);
    map.quanta = quanta_for_regions(std::move(regions), colors);
    // Regions with equal indices keep the order in which they were listed, so the result is
    // repeatable.
    std::stable_sort(map.quanta.begin(), map.quanta.end(),
                     [](const auto& a, const auto& b) { return a.ordering < b.ordering; });
    return map;
}

} // namespace tev_parsers::gocad::region_colors
