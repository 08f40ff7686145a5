#pragma once

// Every reader's files past the memory budget, by the name of its format:
// the forms the reader-bounds tables make (each folder's
// tests/make_expansions.py writes them) and read, first form first, and how
// the reader must meet each. A table by hand on purpose: it says what each
// reader must do with such a file, which no descriptor tells.
// ReaderBoundsTable.HoldsEveryReaderOfTheFactory fails for a registered
// reader without a row, naming the row and the generator to add.

#include <map>
#include <string_view>
#include <vector>

namespace reader_bounds_test {

// A sub-file of a composite profile: its kind and its name, read as GOCAD.
struct ProfileSubFile {
    std::string_view kind;
    std::string_view file;
};

// One way of a file to declare or hold more than the memory budget: a
// reader's first encoding and each other encoding of the same reader.
struct HostileForm {
    std::string_view form;  // its name in the folder's make_expansions.py
    // The expansion is declared by the file (a decoded size, a count the
    // bytes do not back): refused on both roads. Otherwise the file holds
    // its records itself and the upload streams them.
    bool declared = true;
    // Records of the file's own that the reader gathers into one batch
    // before it sends any: refused on the upload too.
    bool one_batch = false;
    // A streamed upload whose reader's own buffer may pass a small budget.
    bool buffer_may_pass = false;
    // The read's options: its model, its sub-feature, a profile's files.
    std::string_view model_name;
    std::string_view subfeature_id;
    std::vector<ProfileSubFile> profile_files;
};

inline const std::map<std::string_view, std::vector<HostileForm>>& hostile_rows() {
    static const std::map<std::string_view, std::vector<HostileForm>> rows{
        {"SFS", {{.form = "sfs", .declared = false, .buffer_may_pass = true}}},
        {"SFSPLUS", {{.form = "sfs", .declared = false, .buffer_may_pass = true}}},
        {"ISATIS", {{.form = "isatis", .declared = false}}},
        // Beyond the first: a table of sparse vertex ids, of a file read whole.
        {"GOCAD", {{.form = "gocad"}, {.form = "gocad_sparse", .declared = false, .one_batch = true}}},
        {"RESQML", {{.form = "resqml", .subfeature_id = "d0000001-0000-4000-8000-000000000000"}}},
        {"GPKG", {{.form = "gpkg", .declared = false, .one_batch = true}}},
        // One record, held whole (the collection: one MultiPointZ of all the points).
        {"SHP", {{.form = "shp", .declared = false, .one_batch = true}}},
        {"SHPCOLLECTION", {{.form = "shp", .declared = false, .one_batch = true}}},
        {"SHPPOINTCLOUD", {{.form = "shp_points", .declared = false, .model_name = "cloud"}}},
        {"STL", {{.form = "stl", .declared = false}}},
        {"X3DOMBIN", {{.form = "x3dom", .declared = false, .buffer_may_pass = true}}},
        // A face may name any earlier position: the file is loaded whole
        // before its first model is sent, one batch.
        {"OBJ", {{.form = "obj", .declared = false, .one_batch = true}}},
        {"GEOH5", {{.form = "geoh5", .subfeature_id = "/GEOSCIENCE/Groups/{g}/Objects/{o}"}}},
        // Beyond the first: one stored chunk far larger than its grid.
        {"NETCDF", {{.form = "netcdf"}, {.form = "netcdf_chunk"}}},
        {"FDSN", {{.form = "fdsn", .declared = false}}},
        {"SURPAC", {{.form = "surpac", .declared = false}}},
        {"SAXQUAKE", {{.form = "sax_quake", .declared = false}}},
        // A legacy binary file holds its values itself (sparse on disk); the
        // text forms hold them as text, eight budgets of it. Each is one
        // grid, held whole before it is sent: refused on both roads.
        {"VTK",
         {{.form = "vtk"},
          {.form = "vtk_legacy_binary"},
          {.form = "vtk_legacy_ascii", .declared = false, .one_batch = true},
          {.form = "vtk_xml_ascii", .declared = false, .one_batch = true},
          {.form = "vtk_xml_base64", .declared = false, .one_batch = true}}},
        {"SEGY", {{.form = "segy"}}},
        {"SEGYPOINT", {{.form = "segy_traces", .declared = false, .buffer_may_pass = true}}},
        {"SEGYLINE", {{.form = "segy_traces", .declared = false, .buffer_may_pass = true}}},
        // The picks are gathered whole before the horizon is sent.
        {"PICKED_SEGY_HORIZONS", {{.form = "picked_horizons", .declared = false, .one_batch = true}}},
        // Beyond the first: unreferenced entity records, of a file read whole.
        {"IFC", {{.form = "ifc"}, {.form = "ifc_points", .declared = false, .one_batch = true}}},
        // Each sub-feature file is read whole before the profile is sent.
        {"COMPOSITE_PROFILE_PARSER",
         {{.form = "profile",
           .declared = false,
           .one_batch = true,
           .model_name = "profile",
           .profile_files = {{"Position Line", "line.pl"}, {"Horizon", "horizon.pl"}}}}},
    };
    return rows;
}

// Grids of a reader of grids whose rows' files hold none, made by its
// folder's generator and read inside the budget:
// ReaderBoundsTable.EveryReaderOfGridsHasItsPlacementInput reads them beside
// the rows' twins, so that it sees the reader give a grid.
inline const std::map<std::string_view, std::vector<HostileForm>>& grid_twins() {
    static const std::map<std::string_view, std::vector<HostileForm>> rows{
        // Its row is a TIN; a 2-D grid and an IJK lattice as the reader
        // takes them by default.
        {"RESQML",
         {{.form = "resqml_grid2d", .subfeature_id = "d0000001-0000-4000-8000-000000000000"},
          {.form = "resqml_ijk", .subfeature_id = "d0000001-0000-4000-8000-000000000000"}}},
    };
    return rows;
}

}  // namespace reader_bounds_test
