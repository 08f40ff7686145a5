#pragma once

// tinygltf reading the GLB files the tests write (images decoded with
// libpng into RGBA), and the Khronos validator's verdict on them.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <tiny_gltf.h>

namespace gltf_peer {

// The model, or a failure naming tinygltf's errors.
bool load_glb(const std::filesystem::path& path, tinygltf::Model& model, std::string& error);
// An accessor's values widened: floats of a float accessor, integers of an
// integer one (normalised bytes as their raw values).
std::vector<double> accessor_values(const tinygltf::Model& model, int accessor);

struct Verdict {
    int errors = -1;
    int warnings = -1;
    std::string codes; // "CODE@pointer ..." of every error and warning
};
// Runs the validator on the file (node and tools/format-peers/).
Verdict validate(const std::filesystem::path& path);

} // namespace gltf_peer
