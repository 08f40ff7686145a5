#include "tev_writers/gocad/streamed.hpp"


namespace tev_writers::gocad {

namespace rg = tev_network::receiving_geometry;

asio::awaitable<Result<FileWriter>> write_download(bool write_feature_attributes,
                                                   bool write_geometries_as_separate_file, FileWriter files,
                                                   rg::FeatureDownload& download) {
    // The download routes every stream of every part through small bounded
    // channels: a writer that reads one part (or one stream) ahead of the
    // others stalls the download as soon as the other channels fill. The
    // download's own assembly reads all of them side by side, so the
    // feature is taken from it and written from memory.
    auto geometry = co_await download.into_buffered_geometry();
    if (!geometry) co_return std::unexpected(std::move(geometry.error()).context("reading the download"));
    co_return co_await make_writer(write_feature_attributes, write_geometries_as_separate_file)
        .write_boxed(std::move(files), std::move(*geometry));
}

BoxedWriter<Download> make_download_writer(bool write_feature_attributes, bool write_geometries_as_separate_file) {
    struct Entry : BoxedWriter<Download>::Interface {
        bool attributes = false;
        bool separate = false;
        [[nodiscard]] std::type_index type_id() const override { return typeid(Entry); }
        asio::awaitable<Result<FileWriter>> write_boxed(FileWriter files, Download download) const override {
            if (!download) co_return tev_helper::fail("No download to write");
            co_return co_await write_download(attributes, separate, std::move(files), *download);
        }
    };
    auto entry = std::make_shared<Entry>();
    entry->attributes = write_feature_attributes;
    entry->separate = write_geometries_as_separate_file;
    return BoxedWriter<Download>(std::move(entry));
}

} // namespace tev_writers::gocad
