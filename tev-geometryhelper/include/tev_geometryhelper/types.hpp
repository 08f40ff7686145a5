#pragma once

// Points, vectors and oriented boxes of the geometry code.

#include "tev_geometryhelper/types/bounding_box.hpp"
#include "tev_geometryhelper/types/point.hpp"
