#pragma once

// Every writer's descriptor, by its options type: each is defined in its
// writer's folder (`tev-writers/<format>/client/tev3_api/writers/`) with its
// options, and names the functions of its writer there. The variant's name
// (`variant_name`), the ledger's titles (`writer_title`), the factory's SRS
// handling, both factories (`construct_writer`,
// `construct_download_writer`), the archive factory, the narrow sub-writer
// factory and the download's roads read it; an options type registered
// without its descriptor, or a descriptor without its construction, does
// not compile.

#include <array>
#include <cstddef>
#include <utility>
#include <variant>

#include "tev3_api/feature_api/writer_options.hpp"
#include "tev3_api/feature_api/writer_record.hpp"

namespace tev3_api::feature_api::writer_options {

namespace detail {
template <std::size_t... I>
consteval auto every_writer_descriptor(std::index_sequence<I...>) {
    return std::array<WriterDescriptor, sizeof...(I)>{
        writer_descriptor<std::variant_alternative_t<I, WriterOptions>>...};
}
}  // namespace detail

// Every writer's descriptor, in the variant's order.
inline constexpr auto kWriterDescriptors =
    detail::every_writer_descriptor(std::make_index_sequence<std::variant_size_v<WriterOptions>>{});

// A writer that needs an SRS refuses its absence in words of its own.
static_assert([] {
    for (const auto& d : kWriterDescriptors) {
        if (d.srs.policy == SrsPolicy::Required && d.srs.missing_message.empty()) return false;
    }
    return true;
}());

// Every writer is built from its descriptor alone.
static_assert([] {
    for (const auto& d : kWriterDescriptors) {
        if (d.construct == nullptr) return false;
    }
    return true;
}(), "every writer descriptor names its construction");

// A writer whose positions end in a system of its own names that system.
static_assert([] {
    for (const auto& d : kWriterDescriptors) {
        if (d.final_system != nullptr && !d.transforms_positions) return false;
    }
    return true;
}(), "a writer with a final system of its own transforms the positions");

// The descriptor of the options' writer.
inline const WriterDescriptor& descriptor_of(const WriterOptions& options) {
    return kWriterDescriptors[options.index()];
}

}  // namespace tev3_api::feature_api::writer_options
