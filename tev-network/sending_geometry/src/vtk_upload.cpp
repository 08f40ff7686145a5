/*
 * Reads a VTK file and streams it into an upload. File and plan are dealt with before the
 * collection is opened, so an unreadable file fails without starting a request. The model is then
 * converted into the open sender, which goes back to the caller unfinished: the caller has to
 * finish it to complete the upload.
 */
#include "tev_network/sending_geometry/vtk_upload.hpp"

namespace tev_network::sending_geometry {

template <typename Family>
asio::awaitable<tev_helper::Result<std::unique_ptr<CollectionSender<Family>>>> read_vtk_upload(
    FeatureTransfer<Family>& transfer, std::filesystem::path input_dir, const std::string& file_name,
    std::uint64_t* points) {
    auto model = tev_parsers::vtk::read_vtk_file(std::move(input_dir), file_name);
    if (!model) co_return std::unexpected(std::move(model).error());
    auto plan = tev_parsers::vtk::plan_read(*model);
    if (!plan) co_return std::unexpected(std::move(plan).error());
    GeometryMeta meta;
    meta.name = plan->name;
    meta.origin = plan->origin;
    auto sender =
        co_await open_collection(transfer, std::move(meta), tev_parsers::vtk::property_targets(plan->decision.properties));
    if (!sender) co_return std::unexpected(std::move(sender).error());
    auto converted = co_await tev_parsers::vtk::convert_model(*model, *plan, **sender);
    if (!converted) co_return std::unexpected(std::move(converted).error());
    if (points != nullptr) {
        // The count is written only for a model of a single piece that has points; otherwise
        // `*points` keeps the caller's value. Three coordinates make a point, so a count of 12
        // gives 4.
        if (auto piece = tev_parsers::vtk::single_piece(*model); piece && (*piece)->points) {
            *points = (*piece)->points->count / 3;
        }
    }
    co_return std::move(*sender);
}

template asio::awaitable<tev_helper::Result<std::unique_ptr<CollectionSender<CreateFamily>>>>
read_vtk_upload(FeatureTransfer<CreateFamily>&, std::filesystem::path, const std::string&, std::uint64_t*);
template asio::awaitable<tev_helper::Result<std::unique_ptr<CollectionSender<UpdateFamily>>>>
read_vtk_upload(FeatureTransfer<UpdateFamily>&, std::filesystem::path, const std::string&, std::uint64_t*);

} // namespace tev_network::sending_geometry
