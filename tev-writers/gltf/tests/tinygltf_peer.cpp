/*
 * Decodes, loads and checks GLB files for the tests. load_glb hands tinygltf the libpng decoder,
 * so images are already RGBA pixels when accessor_values reads numbers out of the filled model.
 * validate takes a separate route: it runs a node script on the same path and parses its text,
 * sharing no state with the loader.
 */
#define TINYGLTF_IMPLEMENTATION
#define TINYGLTF_NO_STB_IMAGE
#define TINYGLTF_NO_STB_IMAGE_WRITE
#define TINYGLTF_NO_EXTERNAL_IMAGE
#include "tinygltf_peer.hpp"

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>

#include <png.h>

namespace gltf_peer {

namespace {

bool decode_png(tinygltf::Image* image, const int, std::string* err, std::string*, int, int, const unsigned char* bytes,
                int size, void*) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    // Reads only the header, so the width and height are known before the pixel buffer is sized.
    if (png_image_begin_read_from_memory(&png, bytes, static_cast<std::size_t>(size)) == 0) {
        *err = png.message;
        return false;
    }
    // Asking for RGBA makes libpng convert grey, palette or RGB input, which is why component can
    // be a constant 4 and bits a constant 8 below.
    png.format = PNG_FORMAT_RGBA;
    image->image.resize(std::size_t{png.width} * png.height * 4);
    if (png_image_finish_read(&png, nullptr, image->image.data(), 0, nullptr) == 0) {
        *err = png.message;
        png_image_free(&png);
        return false;
    }
    image->width = static_cast<int>(png.width);
    image->height = static_cast<int>(png.height);
    image->component = 4;
    image->bits = 8;
    image->pixel_type = TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE;
    return true;
}

} // namespace

bool load_glb(const std::filesystem::path& path, tinygltf::Model& model, std::string& error) {
    tinygltf::TinyGLTF loader;
    // With stb_image compiled out, tinygltf has no built-in decoder, so this must come before the
    // load.
    loader.SetImageLoader(&decode_png, nullptr);
    std::string warnings;
    const bool ok = loader.LoadBinaryFromFile(&model, &error, &warnings, path.string());
    if (!ok && error.empty()) error = "tinygltf refused the file";
    return ok;
}

// Returns a flat list: a VEC3 accessor with count 4 gives 12 doubles, x, y, z of the first element
// first. A negative or too large index throws std::out_of_range from at().
std::vector<double> accessor_values(const tinygltf::Model& model, int index) {
    const auto& accessor = model.accessors.at(static_cast<std::size_t>(index));
    const auto& view = model.bufferViews.at(static_cast<std::size_t>(accessor.bufferView));
    const auto& buffer = model.buffers.at(static_cast<std::size_t>(view.buffer));
    const int components = tinygltf::GetNumComponentsInType(static_cast<std::uint32_t>(accessor.type));
    const int size = tinygltf::GetComponentSizeInBytes(static_cast<std::uint32_t>(accessor.componentType));
    const std::size_t n = accessor.count * static_cast<std::size_t>(components);
    const unsigned char* at = buffer.data.data() + view.byteOffset + accessor.byteOffset;
    std::vector<double> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char* p = at + i * static_cast<std::size_t>(size);
        switch (accessor.componentType) {
        case TINYGLTF_COMPONENT_TYPE_FLOAT: {
            float f = 0;
            // Copied byte by byte because the address inside the buffer need not be aligned for a
            // float.
            std::memcpy(&f, p, 4);
            out.push_back(f);
            break;
        }
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: {
            std::uint16_t v = 0;
            std::memcpy(&v, p, 2);
            out.push_back(v);
            break;
        }
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT: {
            std::uint32_t v = 0;
            std::memcpy(&v, p, 4);
            out.push_back(v);
            break;
        }
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE: out.push_back(*p); break;
        // Component types without a case, such as signed bytes, yield -1 per value, so the length
        // still equals n.
        default: out.push_back(-1); break;
        }
    }
    return out;
}

Verdict validate(const std::filesystem::path& path) {
    const std::string command = "node '" GLTF_VALIDATOR_SCRIPT "' '" + path.string() + "' 2>&1";
    // The pointer's deleter is pclose, so the child process is waited for on return. If popen
    // fails, the caller gets a Verdict with both counts still -1.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), &pclose);
    Verdict v;
    if (!pipe) return v;
    std::string text;
    std::array<char, 4096> block{};
    while (std::fgets(block.data(), block.size(), pipe.get()) != nullptr) text += block.data();
    std::istringstream line(text.substr(path.string().size()));
    line >> v.errors >> v.warnings;
    std::getline(line, v.codes);
    if (v.errors < 0) v.codes = text;
    return v;
}

} // namespace gltf_peer
