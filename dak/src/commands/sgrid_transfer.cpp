// The feature transfer calls of the structured-grid road. Until the streamed
// save, the exact staging check and the streamed grid upload are part of
// the build, each answers that it is not.

#include "sgrid_transfer.hpp"

namespace dak::add_feature::sgrid_transfer {

asio::awaitable<tev_helper::Result<SavedGrid>> save(tev3_api::TevApi&, std::int64_t, std::int32_t,
                                                    const std::filesystem::path&) {
    co_return tev_helper::fail("The streamed save of grids is not part of this build.");
}

tev_helper::Result<void> refuse_unstageable(const std::filesystem::path&, const std::string&) {
    return tev_helper::fail("The exact staging check is not part of this build.");
}

asio::awaitable<tev_helper::Result<std::int64_t>> create(tev3_api::TevApi&, NewGridUpload) {
    co_return tev_helper::fail("The streamed upload of grids is not part of this build.");
}

asio::awaitable<tev_helper::Result<void>> update(tev3_api::TevApi&, GridUpdate) {
    co_return tev_helper::fail("The streamed update of grids is not part of this build.");
}

} // namespace dak::add_feature::sgrid_transfer
