#pragma once

// A listed entry that the listing cannot show (a colour map or scale), in
// its place in the listing: its id, its label and why, so that the page can
// name it.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "dak/records/reader.hpp"

namespace dak {

struct LeftOutLabelledJson {
    std::int64_t id = 0;
    std::string label;
    std::string left_out;  // why, one line

    friend bool operator==(const LeftOutLabelledJson&, const LeftOutLabelledJson&) = default;
};

} // namespace dak

namespace dak::records {

template <>
struct RecordTraits<LeftOutLabelledJson> {
    using P = LeftOutLabelledJson;
    static constexpr std::string_view name = "LeftOutLabelledJson";
    static constexpr auto fields = std::tuple{
        required("id", &P::id),
        required("label", &P::label),
        required("leftOut", &P::left_out),
    };
};

} // namespace dak::records
