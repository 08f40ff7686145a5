/*
 * Sends a loaded OBJ file into a sink as TIN parts, one per selected model. parse_into runs
 * read_all inside a log span when there is one, and read_all does the work: it loads the whole
 * file, opens the sink with the columns the selected models need, then walks the models in file
 * order. For a model the sink gets push_tin, bound_part, the triangles, the points and last the
 * texture values, in batches of at most kTinBatch. The model arrays are released once sent, so
 * memory falls as the read goes on. A failed sink call ends the read with its error, and finish
 * comes last.
 */
#pragma once

// The body of the OBJ read, for the files that instantiate it for a sink
// (parser.cpp for memory, upload.cpp for the upload).

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <fmt/format.h>

#include "tev_helper/log.hpp"
#include "tev_helper/log_asio.hpp"
#include "tev_parsers/obj/parser.hpp"

namespace tev_parsers::obj {

namespace detail {

// The parameters are taken by value because the coroutine frame has to own them across
// suspensions; the lambdas below refer to that frame's settings.
template <TinSink Sink>
asio::awaitable<tev_helper::Result<typename Sink::Output>> read_all(ObjSettings settings,
                                                                    std::filesystem::path dir, std::string file_name,
                                                                    Sink sink) {
    auto content = load_file(dir, file_name);
    if (!content) co_return std::unexpected(std::move(content).error());
    auto selected = [&](const ObjModel& m) { return !settings.model_name || m.name == *settings.model_name; };
    // The columns are fixed when the sink is opened, before any part, so the models are scanned
    // for texture coordinates first. One textured model among the selected ones is enough to give
    // all parts both columns.
    const bool textured = std::any_of(content->models.begin(), content->models.end(),
                                      [&](const ObjModel& m) { return selected(m) && !m.texcoords.empty(); });
    tev_geometry::PropertyList columns;
    if (textured) {
        columns.push_back(tev_geometry::Property::vertex(
            tev_geometry::RawProperty::new_empty(tev_geometry::PropertyType::Float64, "tex_u")));
        columns.push_back(tev_geometry::Property::vertex(
            tev_geometry::RawProperty::new_empty(tev_geometry::PropertyType::Float64, "tex_v")));
    }
    if (auto r = co_await sink.open(tin_metadata("Tin-Metadata", kDefaultMeshColour), std::move(columns)); !r) {
        co_return std::unexpected(std::move(r).error());
    }
    bool found = false;
    std::vector<tev_geometry::Point> points;
    std::vector<tev_geometry::Triangle> triangles;
    std::vector<double> values;
    for (auto& model : content->models) {
        if (!selected(model)) continue;
        found = true;
        if (auto r = co_await sink.push_tin(); !r) co_return std::unexpected(std::move(r).error());
        const std::size_t n_points = model.positions.size() / 3;
        sink.bound_part(n_points, model.indices.size() / 3);
        for (std::size_t i = 0; i < model.indices.size(); i += 3) {
            triangles.push_back(tev_geometry::Triangle{{model.indices[i], model.indices[i + 1], model.indices[i + 2]}});
            // Flushes a full batch or the last, shorter one: with a batch of 4, ten triangles go
            // out as 4, 4 and 2. The end test is exact because the loader appends indices in
            // threes. A model without triangles sends no batch.
            if (triangles.size() == kTinBatch || i + 3 == model.indices.size()) {
                if (auto r = co_await sink.push_triangles(triangles); !r) co_return std::unexpected(std::move(r).error());
                triangles.clear();
            }
        }
        // Swapping with an empty vector gives the memory back, where clear() would keep the
        // capacity. n_points was taken earlier and stays valid after the positions are released
        // too.
        std::vector<std::uint64_t>().swap(model.indices);
        for (std::size_t i = 0; i < n_points; ++i) {
            tev_geometry::Point p =
                convert_axes(settings, model.positions[3 * i], model.positions[3 * i + 1], model.positions[3 * i + 2]);
            // The shift is added after the axes are turned, so it is in the z-up frame. A y-up
            // right-handed (1, 2, 3) with shift (10, 0, 0) becomes (1, -3, 2) and then (11, -3,
            // 2).
            points.push_back({p.x + settings.shift[0], p.y + settings.shift[1], p.z + settings.shift[2]});
            if (points.size() == kTinBatch || i + 1 == n_points) {
                if (auto r = co_await sink.push_points(points); !r) co_return std::unexpected(std::move(r).error());
                points.clear();
            }
        }
        std::vector<double>().swap(model.positions);
        if (textured && model.texcoords.empty()) {
            // A model without texture coordinates beside ones with them:
            // its vertices' coordinates are missing, one row per point.
            for (std::size_t column = 0; column < 2; ++column) {
                for (std::size_t i = 0; i < n_points; i += kTinBatch) {
                    const std::size_t m = std::min(kTinBatch, n_points - i);
                    if (auto r = co_await sink.push_missing(column, m); !r) co_return std::unexpected(std::move(r).error());
                }
            }
        }
        if (!model.texcoords.empty()) {
            for (std::size_t column = 0; column < 2; ++column) {
                for (std::size_t i = 0; i < n_points; ++i) {
                    // Texture coordinates lie interleaved as u, v per vertex while the sink takes
                    // whole columns, hence one pass per column: vertex 3 has its u at entry 6 and
                    // its v at entry 7.
                    values.push_back(model.texcoords[2 * i + column]);
                    if (values.size() == kTinBatch || i + 1 == n_points) {
                        if (auto r = co_await sink.push_f64(column, values); !r) {
                            co_return std::unexpected(std::move(r).error());
                        }
                        values.clear();
                    }
                }
            }
            std::vector<double>().swap(model.texcoords);
        }
    }
    if (settings.model_name && !found) {
        co_return tev_helper::failf("Desired model is \"{}\", but it was not found in the file.", *settings.model_name);
    }
    co_return sink.finish();
}

} // namespace detail

template <TinSink Sink>
asio::awaitable<tev_helper::Result<typename Sink::Output>> parse_into(ObjSettings settings,
                                                                      std::filesystem::path input_dir,
                                                                      std::string file_name, Sink sink) {
    auto span = TEV_INFO_SPAN(kTarget, "parse_file");
    if (span.is_none()) {
        co_return co_await detail::read_all(settings, std::move(input_dir), std::move(file_name), std::move(sink));
    }
    // The lambda captures nothing and its task is a parameter, so the coroutine frame owns what it
    // awaits. It always returns a filled optional.
    auto wrapped = [](asio::awaitable<tev_helper::Result<typename Sink::Output>> t)
        -> asio::awaitable<std::optional<tev_helper::Result<typename Sink::Output>>> { co_return co_await std::move(t); };
    auto r = co_await tev_helper::log::in_span(
        std::move(span), wrapped(detail::read_all(settings, std::move(input_dir), std::move(file_name), std::move(sink))));
    co_return std::move(*r);
}

} // namespace tev_parsers::obj
