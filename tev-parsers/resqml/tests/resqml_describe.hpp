/*
 * Turns a read geometry into one string, so that two reads can be compared by string equality and
 * a mismatch shows as readable text. The walk goes through the parts in order, picks a branch by
 * geometry kind, and appends the part's shape followed by its property columns, which are rendered
 * value by value. Order counts: the same parts, points or columns in another order give another
 * text. A part of a kind without a branch becomes the word "other", whatever it holds.
 */
#pragma once

// A read RESQML feature as text, for comparing reads: one line per part with
// its kind, points, elements and columns; grids with their axes and
// elevations.

#include <string>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "tev_geometry/collection.hpp"

namespace resqml_describe {

// The visitor takes the nested value_type of the held alternative, so each alternative has to be
// an optional-like type; a new one without value_type stops the build here.
inline std::string text_of(const tev_geometry::PropertyValue& value) {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = typename std::decay_t<decltype(v)>::value_type;
            if (!v) return "none";
            // A value that is neither arithmetic nor a std::string prints as "?", so two different
            // values of such a type compare as equal.
            if constexpr (std::is_arithmetic_v<V> || std::is_same_v<V, std::string>) return fmt::format("{}", *v);
            else return "?";
        },
        value.value);
}

// Each column starts with a space and its name, and "@t" marks values that belong to primitives.
// An integer column zone on three triangles, the second without a value, gives " zone@t:4,none,7".
inline std::string columns_of(const tev_geometry::CommonData& meta) {
    std::string out;
    for (const auto& p : meta.properties) {
        out += fmt::format(" {}{}:", p.name(), p.alignment == tev_geometry::MeshPropertyAlignment::Primitive ? "@t" : "");
        for (std::size_t i = 0; i < p.len(); ++i) out += (i ? "," : "") + text_of(tev_geometry::value_at(p, i));
    }
    return out;
}

// fmt prints a floating-point number as the shortest text that reads back to the same value, so
// coordinates that differ only in the last bit still give different texts.
inline std::string point_text(const tev_geometry::Point& p) { return fmt::format("({} {} {})", p.x, p.y, p.z); }

// One line per part: kind, points, elements, columns; grids with origin,
// bounds, axes and elevations.
inline std::string describe(const tev_geometry::ReadableSubdividedGeometry& g, bool names = true) {
    // Without names the text starts with "at ", which lets a feature stored under another name
    // equal its memory read.
    std::string out = (names ? g.metadata.name + " " : std::string()) + "at " + point_text(g.metadata.origin);
    for (const auto& part : g.parts) {
        out += "\n";
        if (const auto* s = part.get_if<tev_geometry::GeometryKind::PointSet>()) {
            out += "points";
            for (const auto& p : s->points) out += " " + point_text(p);
            out += columns_of(s->metadata);
        } else if (const auto* m = part.get_if<tev_geometry::GeometryKind::Tin>()) {
            out += "tin";
            for (const auto& p : m->points.get()) out += " " + point_text(p);
            for (const auto& t : m->primitives.get()) out += fmt::format(" [{} {} {}]", t.vertices[0], t.vertices[1], t.vertices[2]);
            out += columns_of(m->metadata);
        } else if (const auto* l = part.get_if<tev_geometry::GeometryKind::MultiLine>()) {
            out += fmt::format("lines {}", l->points.get().size());
            for (const auto& s : l->primitives.get()) out += fmt::format(" [{} {}]", s.vertices[0], s.vertices[1]);
            out += columns_of(l->metadata);
        } else if (const auto* v = part.get_if<tev_geometry::GeometryKind::ElevationGrid>()) {
            const auto& o = v->orientation;
            out += fmt::format("grid {}x{} u({} {} {}) v({} {} {}) w({} {} {}) z", v->bounds.upper.x, v->bounds.upper.y,
                               o.u_direction.u, o.u_direction.v, o.u_direction.w, o.v_direction.u, o.v_direction.v,
                               o.v_direction.w, o.w_direction.u, o.w_direction.v, o.w_direction.w);
            // A grid without an elevation array ends at "z" with no values, unlike a grid whose
            // single elevations are missing.
            if (v->elevation) {
                for (std::size_t i = 0; i < v->elevation->size(); ++i) {
                    const auto z = v->elevation->get(i);
                    out += (i ? "," : "") + (z ? fmt::format("{}", *z) : std::string("none"));
                }
            }
            out += columns_of(v->metadata);
        } else if (const auto* v = part.get_if<tev_geometry::GeometryKind::Voxet>()) {
            const auto& o = v->orientation;
            out += fmt::format("voxet {}x{}x{} u({} {} {}) v({} {} {}) w({} {} {})", v->bounds.upper.x,
                               v->bounds.upper.y, v->bounds.upper.z, o.u_direction.u, o.u_direction.v,
                               o.u_direction.w, o.v_direction.u, o.v_direction.v, o.v_direction.w, o.w_direction.u,
                               o.w_direction.v, o.w_direction.w);
            out += columns_of(v->metadata);
        } else if (const auto* g = part.get_if<tev_geometry::GeometryKind::SGrid>()) {
            // Every point, flag word, split node and split face.
            out += fmt::format("sgrid {}x{}x{} {}", g->bounds.upper.x, g->bounds.upper.y, g->bounds.upper.z,
                               g->prop_alignment == tev_geometry::GridPropertyAlignment::Point ? "nodes" : "cells");
            for (const auto& p : g->points.get()) out += " " + point_text(p);
            out += " flags";
            if (g->flags) {
                for (const auto w : g->flags->as_u32_vec()) out += fmt::format(" {:x}", w);
            }
            for (const auto& n : g->split_nodes.vec.get()) {
                out += fmt::format(" split {} {} ", n.vertex_index, point_text(n.destination));
                for (const bool b : n.shifted_cells) out += b ? "1" : "0";
            }
            for (const auto& f : g->split_faces) {
                out += fmt::format(" face '{}'", f.name);
                // Indices and orientations are parallel arrays: cell_orientations needs at least
                // as many entries as cell_indices, which alone bounds the loop.
                for (std::size_t i = 0; i < f.cell_indices.size(); ++i) {
                    out += fmt::format(" {}:{}", f.cell_indices[i], static_cast<int>(f.cell_orientations[i]));
                }
            }
            out += columns_of(g->metadata);
        } else {
            out += "other";
        }
    }
    return out;
}

} // namespace resqml_describe
