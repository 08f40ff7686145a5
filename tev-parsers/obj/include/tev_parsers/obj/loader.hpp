#pragma once

// Our OBJ and MTL loader. It reads an OBJ file line by line into models:
//
// - one index per vertex: a model's vertex list holds one vertex per
//   distinct (position, texture coordinate, normal) reference of its
//   elements, in order of first reference, with exactly one (u, v) pair per
//   vertex when the model has texture coordinates;
// - face, line and point statements by their number of corners: one corner
//   is the triangle (p, p, p), two the triangle (a, b, b), three a triangle,
//   more the fan (c0, c1, c2), (c0, c2, c3), …; "p" makes a point of each
//   corner;
// - a model ends at an object or group statement (which names the next
//   model) and at a switch to another material when it already has
//   elements, and always at the end of the file; an unnamed model is named
//   "<default>_<n>", n counting the unnamed models from 0;
// - material libraries are opened through the caller's opener and read as
//   MTL; the material result fails only when no material was loaded and a
//   library failed.
//
// Positions of a model that references them alone are found through a
// flat array over the file's positions; v/vt/vn triples through a hash map.
// Indices are 64-bit. Failures carry the loader's name and message (the
// table of `ObjFailure`) and the line.

#include <cstdint>
#include <functional>
#include <array>
#include <optional>
#include <variant>
#include <string>
#include <string_view>
#include <vector>

#include "tev_helper/error.hpp"
#include "tev_parsers/reader_interface.hpp"

namespace tev_parsers::obj {

enum class ObjFailure : std::uint8_t {
    OpenFileFailed,
    ReadError,
    UnrecognizedCharacter,
    PositionParseError,
    ScalingByZeroError,
    ColorParseError,
    NormalParseError,
    TexcoordParseError,
    FaceParseError,
    MaterialParseError,
    InvalidObjectName,
    InvalidPolygon,
    FaceVertexOutOfBounds,
    FaceTexCoordOutOfBounds,
    FaceNormalOutOfBounds,
    FaceColorOutOfBounds,
    InvalidLoadOptionConfig,
    GenericFailure,
};
// "FaceParseError", ...
std::string_view failure_name(ObjFailure f);
// "face parse error", ...
std::string_view failure_message(ObjFailure f);

struct LoadFailure {
    ObjFailure kind = ObjFailure::GenericFailure;
    std::uint64_t line = 0;  // 0: not tied to a line
    std::string detail;      // what was found, for the context text
};

struct ObjModel {
    std::string name;
    std::vector<double> positions;  // x, y, z per vertex
    std::vector<double> texcoords;  // u, v per vertex; empty without
    std::vector<std::uint64_t> indices;  // triples
    std::optional<std::size_t> material;
};

struct ObjMaterial {
    std::string name;
    std::optional<std::array<double, 3>> ambient;
    std::optional<std::array<double, 3>> diffuse;
    std::optional<double> dissolve;
    std::optional<std::string> ambient_map;
    std::optional<std::string> diffuse_map;
    std::optional<std::string> specular_map;
    std::optional<std::string> normal_map;
    std::optional<std::string> shininess_map;
    std::optional<std::string> dissolve_map;
};

struct ObjContent {
    std::vector<ObjModel> models;
    // The materials of every library in order, or the failure of the
    // material loading (none loaded, a library failed).
    std::variant<std::vector<ObjMaterial>, LoadFailure> materials;
    // `l` statements passed over: lines are not surfaces.
    std::uint64_t line_elements = 0;
    // Statements of a kind counted for a warning: how many, and the line of
    // the first.
    struct Counted {
        std::uint64_t count = 0;
        std::uint64_t first_line = 0;
    };
    // Colours after a vertex's position (`v x y z r g b`), which no column
    // takes.
    Counted vertex_colours;
    // Faces of two corners, read as the triangle (a, b, b).
    Counted two_corner_faces;
    // An object or group name that was not UTF-8 (read with U+FFFD).
    bool lossy_names = false;
};

// Opens a material library by the name the OBJ file gives.
using MtlOpener = std::function<tev_helper::Result<LocalFile>(std::string_view)>;

// The default object name: the file name with every trailing ".obj" removed.
std::string default_object_name(std::string_view file_name);

// Loads the whole file. A read error of the file is ReadError.
std::variant<ObjContent, LoadFailure> load_obj(LocalFile& file, std::string_view default_name, const MtlOpener& mtl);

// Reads one MTL library (appending to `out`).
std::optional<LoadFailure> load_mtl(LocalFile& file, std::vector<ObjMaterial>& out);

} // namespace tev_parsers::obj
