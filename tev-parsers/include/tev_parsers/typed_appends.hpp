#pragma once
// The typed appends of a point sink that fills memory directly (the
// in-memory sink of point_sink.hpp): the catalogue readers hand such a sink
// an event's values straight from the text, and every other sink its
// values as PropertyValues.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "tev_helper/rfc3339.hpp"

namespace tev_parsers {

template <typename Sink>
concept TypedPointSink = requires(Sink& s, std::size_t k) {
    s.push_text(k, std::optional<std::string_view>{});
    s.push_float64(k, std::optional<double>{});
    s.push_integer(k, std::optional<std::int64_t>{});
    s.push_timestamp_millis(k, std::optional<std::int64_t>{});
    s.push_timestamp(k, std::optional<tev_helper::UtcDateTime>{});
};

} // namespace tev_parsers
