#include "tev_writers/gocad/streamed.hpp"

#include "detail.hpp"
#include "tev_geometry/error.hpp"

namespace tev_writers::gocad {

namespace {

namespace rg = tev_network::receiving_geometry;

asio::awaitable<Result<std::optional<BufferedGeometry>>> next_part(rg::CollectionReceiver& parts, std::size_t index) {
    auto part = co_await parts.next_part();
    if (!part) co_return std::unexpected(std::move(part.error()));
    if (!*part) co_return std::optional<BufferedGeometry>();
    const std::string what = fmt::format("part {} ({} '{}') of the download", index + 1,
                                         tev_geometry::kind_name((*part)->kind()), (*part)->metadata().name);
    auto g = co_await std::move(**part).into_buffered_geometry();
    if (!g) co_return std::unexpected(std::move(g.error()).context("reading " + what));
    co_return std::optional<BufferedGeometry>(std::move(*g));
}

asio::awaitable<Result<void>> write_parts(GocadWriter writer, FileWriter& files, rg::FeatureDownload& download) {
    auto& parts = download.parts();
    const auto& meta = parts.meta();
    std::optional<detail::PartWriter> part_writer;
    std::size_t index = 0;
    for (;;) {
        auto part = co_await next_part(parts, index);
        if (!part) co_return std::unexpected(std::move(part.error()));
        if (!*part) break;
        if (index++ == 0) {
            // The first part names the extension of the one output file,
            // as the entry does for a collection in memory.
            auto leaf = leaf_kind(**part);
            if (leaf) writer.extension = std::string(gocad_extension(*leaf));
            if (!writer.write_geometries_as_separate_file) {
                if (!leaf) co_return std::unexpected(std::move(leaf.error()));
                auto opened = files.file_for_single_extension(writer.name, writer.extension);
                if (!opened) co_return std::unexpected(std::move(opened.error()));
            }
            part_writer.emplace(files, writer, meta.kind, meta.metadata.name);
        }
        if (auto r = part_writer->add(**part); !r) co_return std::unexpected(std::move(r.error()));
    }
    if (!part_writer) {
        if (!writer.write_geometries_as_separate_file) {
            co_return tev_geometry::geometry_fail(tev_geometry::geometry_error::EmptyCollection{});
        }
        co_return Result<void>{};
    }
    co_return part_writer->finish();
}

} // namespace

asio::awaitable<Result<FileWriter>> write_download(bool write_feature_attributes,
                                                   bool write_geometries_as_separate_file, FileWriter files,
                                                   rg::FeatureDownload& download) {
    auto& parts = download.parts();
    if (!parts.is_collection()) {
        auto part = co_await next_part(parts, 0);
        if (!part) co_return std::unexpected(std::move(part.error()));
        if (!*part) co_return tev_helper::fail("The download holds no geometry");
        auto written = co_await make_writer(write_feature_attributes, write_geometries_as_separate_file)
                           .write_boxed(std::move(files), std::move(**part));
        if (!written) co_return written;
        auto outcome = co_await download.outcome();
        if (!outcome) co_return std::unexpected(std::move(outcome.error()));
        co_return written;
    }
    GocadWriter writer;
    writer.naming = write_geometries_as_separate_file ? Naming::FilePerObject : Naming::SingleFile;
    writer.name = parts.meta().metadata.name;
    writer.write_feature_attributes = write_feature_attributes;
    writer.write_geometries_as_separate_file = write_geometries_as_separate_file;
    {
        auto span = TEV_INFO_SPAN(kTarget, "add_to_archive");
        auto written = co_await write_parts(writer, files, download);
        if (!written) co_return std::unexpected(std::move(written.error()));
    }
    auto outcome = co_await download.outcome();
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    co_return files;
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
