/*
 * Reads a VTK file into a model, plans the read, opens a collection on the target and converts the
 * model into it, stopping at the first step that fails.
 */
#include "tev_parsers/vtk/upload.hpp"

#include <utility>

#include "tev_parsers/vtk/reader.hpp"

namespace tev_parsers::vtk {

asio::awaitable<tev_helper::Result<std::unique_ptr<UploadCollection>>>
upload(UploadTarget& target, std::filesystem::path input_dir, std::string file_name, std::uint64_t* points_read) {
    auto model = read_vtk_file(std::move(input_dir), file_name);
    if (!model) co_return std::unexpected(std::move(model).error());
    auto plan = plan_read(*model);
    if (!plan) co_return std::unexpected(std::move(plan).error());
    UploadMeta meta;
    meta.name = plan->name;
    meta.origin = plan->origin;
    // Opened only once reading and planning have succeeded, so a file that fails either never
    // reaches the target.
    auto collection = co_await target.open(std::move(meta), property_targets(plan->decision.properties));
    if (!collection) co_return std::unexpected(std::move(collection).error());
    auto converted = co_await convert_model(*model, *plan, **collection);
    if (!converted) co_return std::unexpected(std::move(converted).error());
    if (points_read != nullptr) {
        // `count` is of coordinates, not points: 12 values report 4. Without a single piece
        // holding points, the caller's value stays untouched.
        if (auto piece = single_piece(*model); piece && (*piece)->points) *points_read = (*piece)->points->count / 3;
    }
    co_return std::move(*collection);
}

} // namespace tev_parsers::vtk
