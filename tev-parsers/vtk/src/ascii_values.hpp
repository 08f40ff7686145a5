#pragma once

// Blank-separated numbers of a text (an ASCII array of either VTK form).

#include <cstdint>
#include <optional>
#include <string_view>

#include "tev_helper/error.hpp"
#include "tev_parsers/vtk/model.hpp"

namespace tev_parsers {
class LocalFile;
}

namespace tev_parsers::vtk {

// `count` values of `type`, or every value of the text without a count;
// with a count, words beyond it are refused.
tev_helper::Result<TypedBuffer> parse_ascii_values(std::string_view text, ScalarType type,
                                                   std::optional<std::uint64_t> count, std::string_view what);
// The same over `length` bytes of `file` from `at`, read as the parse goes
// and given back once parsed.
tev_helper::Result<TypedBuffer> parse_ascii_values(LocalFile& file, std::uint64_t at, std::uint64_t length,
                                                   ScalarType type, std::optional<std::uint64_t> count,
                                                   std::string_view what);

} // namespace tev_parsers::vtk
