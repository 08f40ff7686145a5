/*
 * Picks the SEG-Y reader that an upload request names and runs it against the upload sink, so that
 * what is read goes to the sink while the file is still being read. The request, directory and
 * file name are moved into the chosen reader; the sink is only referenced and must live until the
 * read has ended.
 */
#include "tev_network/sending_geometry/segy_upload.hpp"

#include "tev_parsers/picked_segy_horizons/reader_impl.hpp"
#include "tev_parsers/segy/readers_impl.hpp"

namespace tev_network::sending_geometry {

template <typename Family>
asio::awaitable<tev_helper::Result<void>> read_segy_into(SegyUploadRead read, std::filesystem::path directory,
                                                         std::string file_name, SegyUploadSink<Family>& sink) {
    using W = SegyUploadRead::Which;
    // There is no default case, so a compiler can point out an enumerator that has no reader here.
    switch (read.which) {
    case W::Grid:
        co_return co_await tev_parsers::segy::read_segy_grid(std::move(directory), std::move(file_name),
                                                            std::move(read.settings), sink);
    case W::Points:
        co_return co_await tev_parsers::segy::read_segy_points(std::move(directory), std::move(file_name),
                                                              std::move(read.settings), sink);
    case W::Line:
        co_return co_await tev_parsers::segy::read_segy_line(std::move(directory), std::move(file_name),
                                                            std::move(read.settings), sink);
    // Picked horizons take no settings: `read.settings` is left unused in this case.
    case W::PickedHorizons:
        co_return co_await tev_parsers::picked_segy_horizons::read_picked_horizons(std::move(directory),
                                                                                  std::move(file_name), sink);
    }
    // Reached only when `which` holds a value outside the four cases; nothing has been read or
    // sent by then.
    co_return tev_helper::fail("unknown SEG-Y reader");
}

// Callers link against these two instantiations, one a family.
template asio::awaitable<tev_helper::Result<void>> read_segy_into<CreateFamily>(SegyUploadRead, std::filesystem::path,
                                                                                std::string,
                                                                                SegyUploadSink<CreateFamily>&);
template asio::awaitable<tev_helper::Result<void>> read_segy_into<UpdateFamily>(SegyUploadRead, std::filesystem::path,
                                                                                std::string,
                                                                                SegyUploadSink<UpdateFamily>&);

} // namespace tev_network::sending_geometry
