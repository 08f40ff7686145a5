#include "tev3_api/feature_api/writer_options.hpp"

#include "tev3_api/feature_api/writer_descriptor.hpp"

namespace tev3_api::feature_api::writer_options {

// The name is the writer's descriptor's: an options type added to the
// variant without its descriptor does not compile, wherever in the variant
// it is put.
std::string_view variant_name(const WriterOptions& options) { return descriptor_of(options).name; }

} // namespace tev3_api::feature_api::writer_options
