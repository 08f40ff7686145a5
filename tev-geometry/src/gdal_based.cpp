/*
 * Flattens an OGR geometry tree into point lists, appending one list per leaf to the caller's
 * `out`. geometry_points replaces curves by line segments first and then hands the members to
 * sub_geometry_points, unless the geometry has none and is itself the leaf.
 */
#include "tev_geometry/gdal_based.hpp"

#include <utility>

#include <ogr_api.h>

#include "tev_helper/error.hpp"

namespace tev_geometry::gdal_based {

namespace {

// A null handle or a geometry without points gives an empty list, which the callers still append,
// so each leaf keeps its place in `out`.
std::vector<GdalPoint> own_points(OGRGeometryH g) {
    std::vector<GdalPoint> points;
    const int count = g != nullptr ? OGR_G_GetPointCount(g) : 0;
    if (count > 0) points.resize(static_cast<std::size_t>(count));
    for (int j = 0; j < count; ++j) {
        auto& p = points[static_cast<std::size_t>(j)];
        OGR_G_GetPoint(g, j, &p[0], &p[1], &p[2]);
    }
    return points;
}

} // namespace

void sub_geometry_points(void* geometry, int start, int end, std::vector<std::vector<GdalPoint>>& out) {
    tev_helper::invariant(geometry != nullptr, "The geometry handle is set");
    // Depth first in member order: the stack holds (geometry, next member).
    std::vector<std::pair<OGRGeometryH, int>> stack;
    stack.emplace_back(static_cast<OGRGeometryH>(geometry), start);
    while (!stack.empty()) {
        auto& [parent, next] = stack.back();
        // `end` limits the outermost level alone; nested geometries are walked through to their
        // last member.
        const int stop = stack.size() == 1 ? end : OGR_G_GetGeometryCount(parent);
        if (next >= stop) {
            stack.pop_back();
            continue;
        }
        // The index advances before emplace_back, which may reallocate the stack and leave
        // `parent` and `next` dangling.
        OGRGeometryH sub = OGR_G_GetGeometryRef(parent, next++);
        if (sub != nullptr && OGR_G_GetGeometryCount(sub) > 0) {
            stack.emplace_back(sub, 0);
        } else {
            out.push_back(own_points(sub));
        }
    }
}

bool geometry_points(void* geometry, std::vector<std::vector<GdalPoint>>& out) {
    tev_helper::invariant(geometry != nullptr, "The geometry handle is set");
    auto g = static_cast<OGRGeometryH>(geometry);
    const auto flat = wkbFlatten(OGR_G_GetGeometryType(g));
    const bool polygon = flat == wkbPolygon || flat == wkbMultiPolygon || flat == wkbCurvePolygon ||
                         flat == wkbMultiSurface;
    OGRGeometryH linear = nullptr;
    if (OGR_G_HasCurveGeometry(g, TRUE) != 0) {
        // OGR hands over a new geometry here, so it is destroyed below once its points are copied.
        // `polygon` was already taken from the original type.
        linear = OGR_G_GetLinearGeometry(g, 0.0, nullptr);
        if (linear != nullptr) g = linear;
    }
    if (OGR_G_GetGeometryCount(g) == 0) {
        out.push_back(own_points(g));
    } else {
        sub_geometry_points(g, 0, OGR_G_GetGeometryCount(g), out);
    }
    if (linear != nullptr) OGR_G_DestroyGeometry(linear);
    return polygon;
}

} // namespace tev_geometry::gdal_based
