#pragma once

// The OBJ reader: an OBJ file becomes a collection "Tin-Metadata" (opaque
// green) of one TIN part per selected model of the file (all models, or
// the one whose name equals `model_name` byte for byte, objects of a name
// repeated in the file numbered as give_unique_names says). Vertices are turned
// into the model's z-up right-handed frame and shifted; texture
// coordinates become the vertex columns "tex_u" and "tex_v" (Float64) when
// any selected model has them. Materials do not change the geometry; the
// model information (`read_model_info`) reports them.
//
//   ObjParser reader;                 // or with model_name, shift, z_up, left_handed
//   auto collection = co_await run_parser(dir, reader, "scene.obj", MemorySink{});
//
// The read is a template over the TIN sink (reader.hpp), instantiated here
// for memory and in upload.cpp for the upload (upload.hpp).

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "tev_geometry/geometry.hpp"
#include "tev_helper/error.hpp"
#include "tev_parsers/header.hpp"
#include "tev_parsers/reader_interface.hpp"
#include "tev_parsers/obj/loader.hpp"
#include "tev_parsers/tin_sink.hpp"

namespace tev_parsers::obj {

inline constexpr std::string_view kTarget = "tev_parsers::obj";

struct ObjSettings {
    std::optional<std::string> model_name;
    std::array<double, 3> shift{};
    bool z_up = true;
    bool left_handed = false;
};

// A file vertex in the model's frame, before the shift:
//   y-up right-handed (x, y, z) → (x, −z, y); y-up left-handed → (x, z, y);
//   z-up right-handed unchanged; z-up left-handed → (x, −y, z).
tev_geometry::Point convert_axes(ObjSettings settings, double x, double y, double z);

template <TinSink Sink>
asio::awaitable<tev_helper::Result<typename Sink::Output>> parse_into(ObjSettings settings,
                                                                      std::filesystem::path input_dir,
                                                                      std::string file_name, Sink sink);

extern template asio::awaitable<tev_helper::Result<tev_geometry::ReadableSubdividedGeometry>>
parse_into<MemoryTinSink>(ObjSettings, std::filesystem::path, std::string, MemoryTinSink);

asio::awaitable<tev_helper::Result<tev_geometry::ReadableSubdividedGeometry>>
parse_file(ObjSettings settings, std::filesystem::path input_dir, std::string file_name);

// Each object its own name, so that a listed name reads one object: the
// first object of a name keeps it, a later one of the same name is
// numbered on ("a_1", "a_2") past every name the file's objects carry.
void give_unique_names(std::vector<ObjModel>& models);

// Opens the file and loads it with the material libraries of `input_dir`;
// a loader failure is the InvalidGeometry error ("OBJ", the failure's name)
// with the file and line as context.
tev_helper::Result<ObjContent> load_file(const std::filesystem::path& input_dir, std::string_view file_name);

class ObjParser final : public Parser<MemorySink> {
public:
    ObjParser() = default;
    explicit ObjParser(ObjSettings settings) : settings_(std::move(settings)) {}
    [[nodiscard]] ObjSettings settings() const { return settings_; }
    asio::awaitable<tev_helper::Result<Output>> parse(std::filesystem::path input_dir, std::string file_name,
                                                      MemorySink sink) const override;

private:
    ObjSettings settings_;
};

// The models of the file as headers, before reading (only for an
// undefined or a TIN request; any other kind: none, the file must still
// open). Each: the model's name, "tex_u"/"tex_v" (vertex, Float64) when it
// has texture coordinates, kind TIN, and with a usable material its colour
// (diffuse for a TIN request, ambient otherwise; alpha from d, else 1) and
// the texture files that exist under `input_dir` as text pairs (kind word,
// path). Loader failures are the loader's messages ("face parse error").
tev_helper::Result<std::vector<ModelHeader>> read_model_info(const std::filesystem::path& input_dir,
                                                             std::string_view file_name, ReaderGeometryKind requested);

} // namespace tev_parsers::obj
