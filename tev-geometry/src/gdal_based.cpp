#include "tev_geometry/gdal_based.hpp"

#include <ogr_api.h>

#include "tev_helper/error.hpp"

namespace tev_geometry::gdal_based {

void sub_geometry_points(void* geometry, int start, int end, std::vector<std::vector<GdalPoint>>& out) {
    tev_helper::invariant(geometry != nullptr, "The geometry handle is set");
    for (int i = start; i < end; ++i) {
        OGRGeometryH sub = OGR_G_GetGeometryRef(static_cast<OGRGeometryH>(geometry), i);
        std::vector<GdalPoint> points;
        const int count = sub != nullptr ? OGR_G_GetPointCount(sub) : 0;
        if (count > 0) points.reserve(static_cast<std::size_t>(count));
        for (int j = 0; j < count; ++j) {
            GdalPoint p{};
            OGR_G_GetPoint(sub, j, &p[0], &p[1], &p[2]);
            points.push_back(p);
        }
        out.push_back(std::move(points));
    }
}

} // namespace tev_geometry::gdal_based
