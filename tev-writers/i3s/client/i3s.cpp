#include "tev3_api/writers/i3s.hpp"

#include "tev3_api/feature_api/writer_build.hpp"
#include "tev_writers/i3s.hpp"

namespace tev3_api::writers::i3s {

Result<Writer> build(const WriterBuild& build) {
    auto settings = feature_api::boxed_writer_helper::i3s_writer_settings(build.args.first_feature_id, build.args.header);
    if (!settings) return std::unexpected(std::move(settings.error()));
    auto writer = tev_writers::i3s::I3sWriter::create({std::move(settings->wkt), settings->feature_id});
    if (!writer) return std::unexpected(std::move(writer.error()));
    return tev_writers::i3s::boxed_i3s_writer(std::move(*writer));
}

}  // namespace tev3_api::writers::i3s
