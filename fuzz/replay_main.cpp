// Runs inputs through a fuzz target once each: the corpus replay that CTest
// runs under the sanitizers, and the way to look at one crashing input.
//
//   fuzz_replay NAME FILE|DIR...        every file, directories recursively
//   fuzz_replay NAME --write-seeds DIR  writes the target's seed inputs
//
// Each input sits in a heap block of exactly its size, so that the address
// sanitizer sees a read one byte past its end.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fuzz_target.hpp"

namespace ferrox_fuzz_replay {

namespace fs = std::filesystem;

bool read_file(const fs::path& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

std::vector<std::string_view> target_names() {
    std::vector<std::string_view> names;
    for (const auto& target : ferrox_fuzz::targets()) {
        names.push_back(target.name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

void print_names() {
    std::fprintf(stderr, "fuzz targets:");
    for (const auto name : target_names()) {
        std::fprintf(stderr, " %.*s", static_cast<int>(name.size()), name.data());
    }
    std::fprintf(stderr, "\n");
}

const ferrox_fuzz::Target* find_target(std::string_view name) {
    for (const auto& target : ferrox_fuzz::targets()) {
        if (target.name == name) {
            return &target;
        }
    }
    return nullptr;
}

int write_seeds(const ferrox_fuzz::Target& target, const fs::path& dir) {
    if (!target.seeds) {
        std::fprintf(stderr, "this target has no seed inputs to write\n");
        return 2;
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        std::fprintf(stderr, "cannot create %s: %s\n", dir.c_str(), ec.message().c_str());
        return 1;
    }
    auto seeds = target.seeds();
    for (const auto& seed : seeds) {
        // A seed must be a valid input of the target itself.
        target.test_one_input(reinterpret_cast<const std::uint8_t*>(seed.bytes.data()), seed.bytes.size());
        std::ofstream out(dir / seed.name, std::ios::binary | std::ios::trunc);
        out.write(seed.bytes.data(), static_cast<std::streamsize>(seed.bytes.size()));
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", (dir / seed.name).c_str());
            return 1;
        }
    }
    std::printf("wrote %zu seed inputs to %s\n", seeds.size(), dir.c_str());
    return 0;
}

int replay(const ferrox_fuzz::Target& target, int argc, char** argv) {
    if (target.initialize) {
        // The target sees the program's arguments without the target's name.
        std::vector<char*> args{argv[0]};
        args.insert(args.end(), argv + 2, argv + argc);
        args.push_back(nullptr);
        int count = static_cast<int>(args.size()) - 1;
        char** values = args.data();
        target.initialize(&count, &values);
    }
    std::vector<fs::path> inputs;
    for (int i = 2; i < argc; ++i) {
        fs::path arg(argv[i]);
        std::error_code ec;
        if (fs::is_directory(arg, ec)) {
            for (const auto& entry : fs::recursive_directory_iterator(arg, ec)) {
                if (entry.is_regular_file()) {
                    inputs.push_back(entry.path());
                }
            }
        } else if (fs::is_regular_file(arg, ec)) {
            inputs.push_back(arg);
        }
        if (ec) {
            std::fprintf(stderr, "cannot read %s: %s\n", argv[i], ec.message().c_str());
            return 1;
        }
    }
    // An empty or missing corpus is a mistake in the set-up, not a pass.
    if (inputs.empty()) {
        std::fprintf(stderr, "no input files found\n");
        return 1;
    }
    std::sort(inputs.begin(), inputs.end());
    std::string bytes;
    for (const auto& path : inputs) {
        if (!read_file(path, bytes)) {
            std::fprintf(stderr, "cannot read %s\n", path.c_str());
            return 1;
        }
        std::fprintf(stderr, "%s\n", path.c_str());
        auto block = std::make_unique<std::uint8_t[]>(bytes.size());
        std::copy(bytes.begin(), bytes.end(), block.get());
        target.test_one_input(block.get(), bytes.size());
    }
    std::printf("%zu inputs replayed\n", inputs.size());
    return 0;
}

} // namespace ferrox_fuzz_replay

int main(int argc, char** argv) {
    using namespace ferrox_fuzz_replay;
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s NAME FILE|DIR... | NAME --write-seeds DIR\n", argv[0]);
        print_names();
        return 2;
    }
    const ferrox_fuzz::Target* target = find_target(argv[1]);
    if (target == nullptr) {
        std::fprintf(stderr, "no fuzz target named %s\n", argv[1]);
        print_names();
        return 2;
    }
    if (std::string_view(argv[2]) == "--write-seeds") {
        if (argc != 4) {
            std::fprintf(stderr, "usage: %s NAME --write-seeds DIR\n", argv[0]);
            return 2;
        }
        return write_seeds(*target, argv[3]);
    }
    return replay(*target, argc, argv);
}
