#pragma once

// Writers that fill one output archive with many geometries, and the
// adapter that gives an ordinary single-geometry writer that face.
//
// Holders call `set_geometry_kind` where they know the kind, `begin_archive`
// once, `write_boxed` once per geometry (each run to its end before the
// next starts) and `finish` once at the end. The output-file set travels
// through the writer: every operation that takes it by value hands it back.

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <typeindex>
#include <typeinfo>

#include <asio/awaitable.hpp>

#include "tev_geometry/geometry.hpp"
#include "tev_helper/error.hpp"
#include "tev_writers/file_writer.hpp"
#include "tev_writers/gdal_layer_options.hpp"
#include "tev_writers/writer_entries.hpp"

namespace tev_writers {

class MultigeometryWriter {
public:
    virtual ~MultigeometryWriter() = default;

    // The concrete writer's type, by which a holder can recognise it.
    [[nodiscard]] virtual std::type_index type_id() const = 0;
    virtual Result<void> set_geometry_kind(tev_geometry::GeometryKind kind) = 0;
    virtual Result<FileWriter> begin_archive(FileWriter files, std::string_view name) = 0;
    // Borrows the writer until the operation completes.
    virtual asio::awaitable<Result<FileWriter>> write_boxed(FileWriter files, tev_geometry::BufferedGeometry geometry) = 0;
    // The last call: closes the archive into `files`. The holder drops the
    // writer afterwards (`finish_writer` does both).
    virtual asio::awaitable<Result<void>> finish(FileWriter& files) = 0;

    // A writer that appends layers to a GeoPackage another writer made
    // takes that file (none: it has nowhere to write), the name of the one
    // layer all its geometries go into and the options that layer is made
    // with (none: GDAL's defaults), and answers true; it then needs neither
    // `set_geometry_kind` nor `begin_archive`. Every other writer answers
    // false and stays as it was.
    virtual bool accept_gdal_layer(const std::optional<std::filesystem::path>& /*target*/,
                                   std::string_view /*layer_name*/,
                                   const std::optional<GdalLayerOptions>& /*layer_options*/) {
        return false;
    }
};

// Finishes the archive and drops the writer, whatever the outcome.
inline asio::awaitable<Result<void>> finish_writer(std::unique_ptr<MultigeometryWriter> writer, FileWriter& files) {
    auto done = co_await writer->finish(files);
    writer.reset();
    co_return done;
}

// A single-geometry writer behind the multigeometry face: no archive of
// its own (the name is ignored), each geometry written by the writer's
// `write_boxed`, and nothing to close at the end. With `separate_outputs`
// the files the set holds open are closed before each geometry, so that
// every geometry becomes an output of its own.
class SingleWriterAdapter final : public MultigeometryWriter {
public:
    explicit SingleWriterAdapter(BoxedWriter<tev_geometry::BufferedGeometry> writer, bool separate_outputs = false)
        : writer_(std::move(writer)), separate_outputs_(separate_outputs) {}

    [[nodiscard]] std::type_index type_id() const override { return typeid(SingleWriterAdapter); }
    Result<void> set_geometry_kind(tev_geometry::GeometryKind) override { return {}; }
    Result<FileWriter> begin_archive(FileWriter files, std::string_view) override { return files; }
    asio::awaitable<Result<FileWriter>> write_boxed(FileWriter files, tev_geometry::BufferedGeometry geometry) override {
        if (separate_outputs_) {
            if (auto closed = files.close_files(); !closed) co_return std::unexpected(std::move(closed.error()));
        }
        co_return co_await writer_.write_boxed(std::move(files), std::move(geometry));
    }
    asio::awaitable<Result<void>> finish(FileWriter&) override { co_return Result<void>{}; }

private:
    BoxedWriter<tev_geometry::BufferedGeometry> writer_;
    bool separate_outputs_ = false;
};

} // namespace tev_writers
