#pragma once

// The conversion of a parsed model into memory, run to its end on the
// fuzzer's thread (piece files are never opened: no base directory).

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "tev_parsers/vtk/reader.hpp"

namespace vtk_fuzz {

inline void convert(const tev_parsers::vtk::VtkModel& model) {
    auto plan = tev_parsers::vtk::plan_read(model);
    if (!plan) return;
    auto collector = tev_geometry::SubdividedGeometryCollector::from_parser_metadata(
        tev_geometry::ParserMetadata{plan->name, plan->origin, {}},
        tev_parsers::vtk::property_targets(plan->decision.properties));
    asio::io_context io;
    asio::co_spawn(io, tev_parsers::vtk::convert_model(model, *plan, collector), asio::detached);
    io.run();
}

} // namespace vtk_fuzz
