#pragma once

// The entries through which the feature transfer reaches every writer: one
// type-erased `BoxedWriter` per output format and geometry form, built from
// the writer's settings and its concrete run.
//
// An entry never changes its settings: every write copies them into a run
// configuration, names the output after the geometry handed in (the
// collection, not its first part) and hands the output-file set to the
// concrete run. One writer object serves any number of geometries, also at
// the same time.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tev_geometry/error.hpp"
#include "tev_geometry/geometry.hpp"
#include "tev_helper/error.hpp"
#include "tev_helper/guard.hpp"
#include "tev_helper/quoted.hpp"
#include "tev_parsers/reader_interface.hpp"
#include "tev_writers/file_writer.hpp"

namespace tev_writers {

using file_writer::FileWriter;
using tev_geometry::GeometryKind;
using tev_helper::Result;

// ---------------------------------------------------------------- geometry forms

// How the entries read one geometry form: its kind, its own name and its
// first part (null for a leaf, or for a collection without parts).
template <typename G>
struct GeometryForm;

template <>
struct GeometryForm<tev_geometry::BufferedGeometry> {
    using G = tev_geometry::BufferedGeometry;
    static GeometryKind kind(const G& g) { return g.kind(); }
    static const std::string& name(const G& g) { return g.metadata().name; }
    static const G* first_part(const G& g) {
        const tev_geometry::ReadableSubdividedGeometry* c = nullptr;
        if (g.kind() == GeometryKind::Profile) c = g.get_if<GeometryKind::Profile>();
        if (g.kind() == GeometryKind::SubdividedGeometry) c = g.get_if<GeometryKind::SubdividedGeometry>();
        return c == nullptr || c->parts.empty() ? nullptr : &c->parts.front();
    }
};

inline bool is_collection(GeometryKind k) {
    return k == GeometryKind::Profile || k == GeometryKind::SubdividedGeometry;
}

// The kind of the geometry itself, or for a collection that of its first
// part, followed through nested collections. A chain that ends in an empty
// collection has no leaf: EmptyCollection.
template <typename G>
Result<GeometryKind> leaf_kind(const G& geometry) {
    const G* g = &geometry;
    while (is_collection(GeometryForm<G>::kind(*g))) {
        g = GeometryForm<G>::first_part(*g);
        if (g == nullptr) return tev_geometry::geometry_fail(tev_geometry::geometry_error::EmptyCollection{});
    }
    return GeometryForm<G>::kind(*g);
}

// Two-letter GOCAD extension of a leaf kind ("vs", "ts", "pl", ...).
std::string_view gocad_extension(GeometryKind leaf);

// ---------------------------------------------------------------- BoxedWriter

// A writer behind one interface: its type identity, and `write_boxed`,
// which takes the output-file set and the geometry and gives the set back.
// The writer must outlive the operation (its settings are borrowed); the
// operation does nothing until it is awaited.
template <typename G>
class BoxedWriter {
public:
    struct Interface {
        virtual ~Interface() = default;
        [[nodiscard]] virtual std::type_index type_id() const = 0;
        virtual asio::awaitable<Result<FileWriter>> write_boxed(FileWriter files, G geometry) const = 0;
    };

    explicit BoxedWriter(std::shared_ptr<const Interface> writer) : writer_(std::move(writer)) {}

    [[nodiscard]] std::type_index type_id() const { return writer_->type_id(); }
    // Whatever the writer throws (an allocation that failed, a broken
    // invariant) comes back as this write's error naming the output and
    // the geometry ("{folder}: out of memory while writing \"{name}\"").
    [[nodiscard]] asio::awaitable<Result<FileWriter>> write_boxed(FileWriter files, G geometry) const {
        const std::string place = files.output_directory().string();
        const std::string object = object_text(geometry);
        try {
            co_return co_await writer_->write_boxed(std::move(files), std::move(geometry));
        } catch (...) {
            co_return std::unexpected(tev_helper::error_of_exception(std::current_exception(), place, object,
                                                                     tev_helper::Access::Writing));
        }
    }

private:
    // The geometry as a failure names it: its name quoted, where its form
    // has one.
    static std::string object_text(const G& geometry) {
        if constexpr (requires { GeometryForm<G>::name(geometry); }) {
            const std::string& name = GeometryForm<G>::name(geometry);
            if (!name.empty()) return tev_helper::quoted(name);
        }
        return "the geometry";
    }

    std::shared_ptr<const Interface> writer_;
};

// ---------------------------------------------------------------- settings

// Where the GOCAD output goes: Opened (the entry opened the file named
// `name` itself) or Separate (the writer opens one file per object).
struct GocadOutputTarget {
    enum class Mark : std::uint8_t { Opened = 0, Separate = 1 };
    Mark mark = Mark::Opened;
    std::string name;
    friend bool operator==(const GocadOutputTarget&, const GocadOutputTarget&) = default;
};

struct GocadWriterSettings {
    GocadOutputTarget output_target;
    std::string extension;
    bool gocad_write_feature_attributes = false;
    bool gocad_write_geometries_as_separate_file = false;
};

// The entry touches only `output_name`; the rest belongs to the OBJ writer.
struct ObjWriterSettings {
    std::optional<std::string> option_text;
    std::optional<std::string> output_name;
    std::uint64_t option_number = 0;
    std::array<bool, 4> flags{};
};

// ---------------------------------------------------------------- concrete runs

// The concrete writer runs the entries hand over to: run configuration,
// output-file set, geometry in; the set back out.
template <typename G>
using GocadRun = std::function<asio::awaitable<Result<FileWriter>>(GocadWriterSettings, FileWriter, G)>;
template <typename G>
using ObjRun = std::function<asio::awaitable<Result<FileWriter>>(ObjWriterSettings, FileWriter, G)>;

namespace detail {

template <typename G, typename Settings, typename Tag>
struct Entry : BoxedWriter<G>::Interface {
    Entry(Settings s, std::function<asio::awaitable<Result<FileWriter>>(const Settings&, FileWriter, G)> body)
        : settings(std::move(s)), run(std::move(body)) {}
    [[nodiscard]] std::type_index type_id() const override { return typeid(Entry); }
    asio::awaitable<Result<FileWriter>> write_boxed(FileWriter files, G geometry) const override {
        co_return co_await run(settings, std::move(files), std::move(geometry));
    }
    Settings settings;
    std::function<asio::awaitable<Result<FileWriter>>(const Settings&, FileWriter, G)> run;
};

struct GocadTag {};
struct ObjTag {};

} // namespace detail

// ---------------------------------------------------------------- entries

template <typename G>
BoxedWriter<G> gocad_writer(GocadWriterSettings settings, GocadRun<G> concrete) {
    auto body = [concrete = std::move(concrete)](const GocadWriterSettings& s, FileWriter files,
                                                 G geometry) -> asio::awaitable<Result<FileWriter>> {
        GocadWriterSettings config = s;
        const std::string name = GeometryForm<G>::name(geometry);
        auto leaf = leaf_kind(geometry);
        if (leaf) config.extension = std::string(gocad_extension(*leaf));
        if (config.gocad_write_geometries_as_separate_file) {
            // Every object names its own file: a collection without parts
            // has no extension and writes nothing, which is no failure.
            config.output_target = {GocadOutputTarget::Mark::Separate, name};
        } else {
            if (!leaf) co_return std::unexpected(std::move(leaf.error()));
            // Opened here so that the file exists even when the writer puts
            // nothing into it.
            auto opened = files.file_for_single_extension(name, config.extension);
            if (!opened) co_return std::unexpected(std::move(opened.error()));
            config.output_target = {GocadOutputTarget::Mark::Opened, name};
        }
        co_return co_await concrete(std::move(config), std::move(files), std::move(geometry));
    };
    return BoxedWriter<G>(
        std::make_shared<const detail::Entry<G, GocadWriterSettings, detail::GocadTag>>(std::move(settings), body));
}

template <typename G>
BoxedWriter<G> obj_writer(ObjWriterSettings settings, ObjRun<G> concrete) {
    auto body = [concrete = std::move(concrete)](const ObjWriterSettings& s, FileWriter files,
                                                 G geometry) -> asio::awaitable<Result<FileWriter>> {
        ObjWriterSettings config = s;
        config.output_name = GeometryForm<G>::name(geometry);
        auto leaf = leaf_kind(geometry);
        if (!leaf) co_return std::unexpected(std::move(leaf.error()));
        co_return co_await concrete(std::move(config), std::move(files), std::move(geometry));
    };
    return BoxedWriter<G>(
        std::make_shared<const detail::Entry<G, ObjWriterSettings, detail::ObjTag>>(std::move(settings), body));
}

// A writer that is itself a boxed writer (the profile writer wraps one so):
// the call goes straight through.
template <typename G>
BoxedWriter<G> boxed_writer(BoxedWriter<G> inner) {
    struct Forward : BoxedWriter<G>::Interface {
        explicit Forward(BoxedWriter<G> w) : inner(std::move(w)) {}
        [[nodiscard]] std::type_index type_id() const override { return typeid(Forward); }
        asio::awaitable<Result<FileWriter>> write_boxed(FileWriter files, G geometry) const override {
            co_return co_await inner.write_boxed(std::move(files), std::move(geometry));
        }
        BoxedWriter<G> inner;
    };
    return BoxedWriter<G>(std::make_shared<const Forward>(std::move(inner)));
}

// ---------------------------------------------------------------- parser entries

// The transfer runs a reader on a downloaded file through these: into
// memory, or into the upload of a new feature or of an update. Each is the
// `run_parser` operation for its arguments: nothing runs before it is
// awaited, and the reader's result comes back unchanged. The reader must
// outlive the operation.
inline asio::awaitable<Result<tev_geometry::ReadableSubdividedGeometry>> parse_to_memory(
    const tev_parsers::Parser<tev_parsers::MemorySink>& reader, std::filesystem::path input_dir,
    std::string file_name) {
    return tev_parsers::run_parser(std::move(input_dir), reader, std::move(file_name), tev_parsers::MemorySink{});
}

template <typename UploadSink>
asio::awaitable<Result<typename UploadSink::Output>> parse_for_new_feature(const tev_parsers::Parser<UploadSink>& reader,
                                                                           std::filesystem::path input_dir,
                                                                           std::string file_name, UploadSink sink) {
    return tev_parsers::run_parser(std::move(input_dir), reader, std::move(file_name), std::move(sink));
}

template <typename UploadSink>
asio::awaitable<Result<typename UploadSink::Output>> parse_for_update(const tev_parsers::Parser<UploadSink>& reader,
                                                                      std::filesystem::path input_dir,
                                                                      std::string file_name, UploadSink sink) {
    return tev_parsers::run_parser(std::move(input_dir), reader, std::move(file_name), std::move(sink));
}

// ---------------------------------------------------------------- upload sink

// The sink the two upload parser entries feed: the server client, the
// upload request, a progress counter that all copies of the sink share, and
// the caller's shared handle.
namespace detail {
// A client that names what its upload yields makes the sink usable by the
// parser entries above (they need `Sink::Output`).
template <typename Client, typename = void>
struct UploadOutputOf {};
template <typename Client>
struct UploadOutputOf<Client, std::void_t<typename Client::Output>> {
    using Output = typename Client::Output;
};
} // namespace detail

template <typename Client, typename Request, typename Handle>
struct FeatureTransfer : detail::UploadOutputOf<Client> {
    Client client;
    Request request;
    std::shared_ptr<std::atomic<std::uint64_t>> progress;
    Handle handle;

    static FeatureTransfer with_progress(Client client, Request request, Handle handle) {
        return FeatureTransfer{{}, std::move(client), std::move(request),
                               std::make_shared<std::atomic<std::uint64_t>>(0), std::move(handle)};
    }
};

} // namespace tev_writers
