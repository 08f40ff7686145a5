#pragma once

// The composite profile reader: one geological profile assembled from a
// position-line file and one file per sub-feature kind, each read by the
// reader of its own format into memory. The sub-features are placed into
// the vertical plane through the position line (from stations and heights,
// or from plan-view points snapped onto the line), every part is tagged
// with its kind, and the position line comes last.
//
// The body is one template over the output (tev_parsers/profile_parser/
// read_impl.hpp): the in-memory collection here, the upload in upload.hpp.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "tev_helper/error.hpp"
#include "tev_parsers/reader_interface.hpp"
#include "tev_parsers/profile_parser/position_line.hpp"

namespace tev_parsers::profile_parser {

// Paper2d: x is the station along the position line and y the height;
// RealWorld3d: x and y lie in plan on the position line, z is the height.
enum class ProfileCoordinateSpace : std::uint8_t { Paper2d = 0, RealWorld3d = 1 };

inline constexpr std::string_view kDefaultPositionLineKind = "Position Line";

struct CompositeProfileOptions {
    ProfileGating gating;
    std::string position_line_subfeature_kind{kDefaultPositionLineKind};
    std::string model_name;
    double exaggeration = 1.0;
    std::uint64_t position_line_idx = 0;
};

// The defaults: ScaleWithMargin 0.05, "Position Line", exaggeration 1,
// the first part of the position-line file.
CompositeProfileOptions composite_profile_defaults(std::string model_name);

struct ProfileSubfeatureReader {
    std::string subfeature_kind;
    std::string file_name;
    BoxedParser<MemorySink> reader;
    ProfileCoordinateSpace coordinate_space = ProfileCoordinateSpace::Paper2d;
};

void register_sub_reader(std::vector<ProfileSubfeatureReader>& readers, BoxedParser<MemorySink> reader,
                         std::string subfeature_kind, std::string file_name, ProfileCoordinateSpace space);

// What every run reads with; built once and only read afterwards, shared
// by the reader objects of the three outputs.
struct CompositeProfileSetup {
    CompositeProfileOptions options;
    BoxedParser<MemorySink> position_line_reader;
    std::vector<ProfileSubfeatureReader> subfeature_readers;
};

// The in-memory reader: the file name given to `parse` is the position
// line's file.
class CompositeProfileParser final : public Parser<MemorySink> {
public:
    explicit CompositeProfileParser(std::shared_ptr<const CompositeProfileSetup> setup) : setup_(std::move(setup)) {}
    asio::awaitable<tev_helper::Result<MemorySink::Output>> parse(std::filesystem::path input_dir, std::string file_name,
                                                                  MemorySink sink) const override;

private:
    std::shared_ptr<const CompositeProfileSetup> setup_;
};

} // namespace tev_parsers::profile_parser
