/*
 * Checks the text put at the ends of a position line, made from a direction name, coordinates or
 * both, one per line. The direction points from the neighbouring point out through the end point,
 * and its angle is looked up in a list of sectors. The number formatting used for coordinates is
 * tested on its own as well.
 */
#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tev_intersection_drawing/text_labels.hpp"

using namespace tev_intersection_drawing;

TEST(EndLabels, CompassNamesTable) {
    const auto compass = compass_sectors();
    struct Case {
        const char* what;
        Point2 end, neighbour;
        std::string want;
    };
    // A line heading north starts with "S" because its start faces south, away from the neighbour.
    // Two cases straddle the 45 degree boundary: (10.1, 10) gives about 45.3 degrees from south
    // towards west, hence "SW", and (10, 10.1) about 44.7, hence "SWS".
    const std::vector<Case> cases{
        {"start of a line heading due north", {0, 0}, {0, 10}, "S"},
        {"end of a line heading due north", {0, 10}, {0, 0}, "N"},
        {"start of a line heading east", {0, 0}, {10, 0}, "W"},
        {"end of a line heading east", {10, 0}, {0, 0}, "E"},
        {"start of a line heading just east of north-east", {0, 0}, {10.1, 10}, "SW"},
        {"start of a line heading just north of north-east", {0, 0}, {10, 10.1}, "SWS"},
        {"just west of north", {0, 0}, {-0.01, 10}, "SES"},
        {"coincident points give the first sector", {3, 3}, {3, 3}, "S"},
        {"NaN matches no sector", {NAN, 0}, {0, 0}, "unknown"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(end_point_label(c.end, c.neighbour, compass, false, 0), c.want) << c.what;
    }
    std::set<std::string> names;
    for (const auto& s : compass) names.insert(s.name);
    // The set drops repeats, so 16 means sixteen different names.
    EXPECT_EQ(names.size(), 16u);
    EXPECT_EQ(compass[5].name, "WNW");
}

TEST(EndLabels, CoordinatesAndAbsenceTable) {
    // Bounds are radians, measured from south towards west. Facing west is about 1.57, which falls
    // between the two sectors; facing north is about 3.14, inside the unnamed one.
    const std::vector<DirectionSector> gap{{0.0, 1.0, "first"}, {2.0, 7.0, ""}};
    struct Case {
        const char* what;
        std::optional<std::vector<DirectionSector>> directions;
        bool coordinates;
        std::uint32_t places;
        Point2 end, neighbour;
        std::optional<std::string> want;
    };
    const std::vector<Case> cases{
        {"coordinates alone, no decimals", std::nullopt, true, 0, {1234.4, 5678.6}, {0, 0}, "1234\n5679"},
        {"neither: no label", std::nullopt, false, 0, {1, 2}, {3, 4}, std::nullopt},
        {"name and coordinates", compass_sectors(), true, 2, {-17.25, 3}, {-17.25, 9}, "S\n-17.25\n3.00"},
        {"a gap between sectors is unknown", gap, false, 0, {0, 0}, {1, 0}, "unknown"},
        {"an empty name leaves the coordinates", gap, true, 1, {0, 0}, {0, -1}, "0.0\n0.0"},
        {"an empty name alone is no label", gap, false, 1, {0, 0}, {0, -1}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(end_point_label(c.end, c.neighbour, c.directions, c.coordinates, c.places), c.want) << c.what;
    }
}

TEST(EndLabels, FixedNumberTable) {
    struct Case {
        double value;
        std::uint32_t places;
        std::string want;
    };
    // 0.125 and 2.5 are exact in binary, so they are true ties and go to the even digit.
    const std::vector<Case> cases{
        {1234.56, 0, "1235"}, {-17.25, 0, "-17"}, {0.125, 2, "0.12"}, {2.5, 0, "2"},
        {NAN, 3, "NaN"},      {-INFINITY, 0, "-inf"}, {1e20, 1, "100000000000000000000.0"},
        // What rounds to zero has no sign; what rounds away from it keeps it.
        {-0.4, 0, "0"},       {-0.004, 2, "0.00"},  {-0.6, 0, "-1"}, {-0.0, 0, "0"}, {-1e-14, 3, "0.000"},
    };
    for (const auto& c : cases) EXPECT_EQ(fixed_number(c.value, c.places), c.want) << c.value;
    // The length is "1." plus every requested decimal, so large place counts are not cut short.
    EXPECT_EQ(fixed_number(1.0, 65535).size(), 2u + 65535u);
}
