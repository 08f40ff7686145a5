#pragma once

#include <cpl_error.h>

namespace tev_geometry::transformator::srs {

// CPL errors of a failing import or transformation stay inside the scope.
struct QuietErrors {
    QuietErrors() { CPLPushErrorHandler(CPLQuietErrorHandler); }
    ~QuietErrors() { CPLPopErrorHandler(); }
    QuietErrors(const QuietErrors&) = delete;
    QuietErrors& operator=(const QuietErrors&) = delete;
};

} // namespace tev_geometry::transformator::srs
