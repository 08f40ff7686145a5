#pragma once

// Every writer of the factory by its options type, for the tables that hold
// each writer to one rule: a writer added to the variant joins them.

#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tev3_api/feature_api/writer_options.hpp"

namespace tev3_api::testing {

namespace every_writer_detail {

template <std::size_t... I>
std::vector<feature_api::writer_options::WriterOptions> by_index(std::index_sequence<I...>) {
    namespace wo = feature_api::writer_options;
    std::vector<wo::WriterOptions> out;
    (
        [&] {
            using O = std::variant_alternative_t<I, wo::WriterOptions>;
            if constexpr (!std::is_same_v<O, wo::CompositeProfileWriterOptions>) out.emplace_back(O{});
        }(),
        ...);
    return out;
}

} // namespace every_writer_detail

// Each writer's default options; the composite profile is left out, since
// it needs writers of its own.
inline std::vector<feature_api::writer_options::WriterOptions> every_writer_of_the_factory() {
    return every_writer_detail::by_index(
        std::make_index_sequence<std::variant_size_v<feature_api::writer_options::WriterOptions>>{});
}

} // namespace tev3_api::testing
