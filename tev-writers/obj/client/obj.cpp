/*
 * Adapts the client's OBJ options to the OBJ writer of tev_writers. Both entry points turn the
 * options into a settings object through writer_settings. From there, build wraps it in a boxed
 * writer that gives each geometry its own pair of files, while archive puts it in an
 * ObjArchiveWriter, whose one settings object lives from begin_archive through the writes to
 * finish.
 */
#include "tev3_api/writers/obj.hpp"

#include "tev3_api/feature_api/writer_build.hpp"
#include "tev_writers/obj.hpp"
#include "tev3_api/client_helper/sub_writer.hpp"

namespace tev3_api::writers::obj {

namespace bw = feature_api::boxed_writer_helper;
namespace rg = tev_network::receiving_geometry;
namespace wo = feature_api::writer_options;

namespace {

// The OBJ writer object of the options (no label).
tev_writers::ObjWriterSettings writer_settings(const wo::ObjOptions& o) {
    // Either enum is reduced to one bool: an up axis other than Z counts as Y up, and an
    // orientation other than LeftHanded as right-handed.
    return tev_writers::obj::make_writer(o.up_axis == decltype(o.up_axis)::Z,
                                         o.coordinate_orientation == decltype(o.coordinate_orientation)::LeftHanded,
                                         o.write_normals);
}

// One writer object for every geometry of the archive, so they append to
// one OBJ/MTL pair named after the archive (mtl1, mtl2, …; relative
// numbering after the first).
class ObjArchiveWriter final : public MultiGeometryWriter {
public:
    explicit ObjArchiveWriter(tev_writers::ObjWriterSettings writer) : writer_(std::move(writer)) {}
    [[nodiscard]] std::type_index type_id() const override { return typeid(ObjArchiveWriter); }
    // The kind is not needed ahead of the writes: write_geometry looks at the kind of each
    // geometry it gets.
    Result<void> set_geometry_kind(tev_geometry::GeometryKind /*kind*/) override { return {}; }
    Result<tev_writers::FileWriter> begin_archive(tev_writers::FileWriter files, std::string_view name) override {
        // A name that is already set wins over the archive's. The first write may still replace it
        // with a free stem.
        if (!writer_.output_name) writer_.output_name = std::string(name);
        return files;
    }
    FilesResult write_boxed(tev_writers::FileWriter files, tev_geometry::BufferedGeometry geometry) override {
        // writer_ goes in by reference, so the header flag, the stem and the material count carry
        // over to the next geometry.
        co_return tev_writers::obj::write_geometry(writer_, std::move(files), geometry);
    }
    asio::awaitable<Result<void>> finish(tev_writers::FileWriter& files) override {
        if (!writer_.output_name) co_return Result<void>{};
        // The entries are closed under the stem in writer_, not under the archive's name, as the
        // first write may have moved on to a stem such as A_1.
        if (auto r = files.close_entry(*writer_.output_name, "obj"); !r) co_return r;
        co_return files.close_entry(*writer_.output_name, "mtl");
    }

private:
    tev_writers::ObjWriterSettings writer_;
};

}  // namespace

Result<Writer> build(const WriterBuild& build) {
    return tev_writers::obj::boxed_obj_writer(writer_settings(build.options<wo::ObjOptions>()));
}

ArchiveResult archive(const ArchiveBuild& build) {
    return std::unique_ptr<MultiGeometryWriter>(
        std::make_unique<ObjArchiveWriter>(writer_settings(build.options<wo::ObjOptions>())));
}

std::optional<std::string> preexisting_archive(const WriterOptions& options) {
    return std::get<wo::ObjOptions>(options).use_preexisting_archive;
}

Result<void> sub_writer(client_helper::sub_writer::SubWriterRequest& request) {
    request.plan = client_helper::sub_writer::ObjPlan{std::get<wo::ObjOptions>(request.options)};
    return {};
}

}  // namespace tev3_api::writers::obj
