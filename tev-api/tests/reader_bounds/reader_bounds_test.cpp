// Every reader of the reader factory, one row each per road, against files
// that expand past the memory budget and their twins just inside it, read
// into memory, uploaded to the test storage server and listed (the model
// information of a local file, read_feature_headers):
//
// - a file set whose read holds 256 times the budget (compressed zeros, a
//   sparse file, one map placed many times; eight times it in plain records
//   where the format has no smaller form) is refused with the budget text,
//   in a child held to 2 GiB of address space, its peak within one and a
//   half budgets and 64 MiB (the program's own share): the read's one
//   memory account refuses the first charge or allocation past the budget,
//   before the values are made;
// - the same form at a sixteenth of the budget reads, and uploads;
// - the listing runs inside an account as a read does: it lists the file
//   (a reader that reads headers only) or is refused with the budget text,
//   and its peak keeps the same bound.
//
// Where a format's expansion is only its own records (text, no declared
// size), the upload streams them: what the client holds at once is a
// batch, so that row's upload is stored while its read into memory is
// refused. A reader that gathers its records into one batch before any of
// it is sent (the OBJ loader holds the whole file, a profile reads each of
// its files whole) holds it all at once on the upload as well: its lists' growth is charged until the batch
// leaves, and that row is refused on both roads.
//
// The rows are the factory's own list: every FileFormat value with a
// reader row, each with its forms in hostile_rows.hpp, whose files the
// reader's folder makes (tests/make_expansions.py, run through this
// folder's make_expansions.py); a reader added to the factory needs both.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "test_server/client.hpp"
#include "test_server/fixture.hpp"
#include "test_server/seed.hpp"
#include "grid_placement_rows.hpp"
#include "hostile_rows.hpp"
#include "tev3_api/client_helper.hpp"
#include "tev3_api/feature_api/boxed_parser_helper.hpp"
#include "tev3_api/feature_api/upload_feature.hpp"
#include "tev3_api/formats/registry.hpp"
#include "tev_testing/child_process.hpp"
#include "tev_testing/limited_child.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"

namespace reader_bounds_test {

namespace fs = std::filesystem;
using tev3_api::client_helper::FileFormat;
using tev3_api::feature_api::boxed_parser_helper::FileParsingOptions;

constexpr std::uint64_t kBudget = std::uint64_t{2} << 20;
constexpr std::int64_t kClass = 7951;

// How a reader's files are made and read.
struct Form {
    std::string form;  // its name in the folder's make_expansions.py
    FileParsingOptions options;
    // The expansion is declared by the file (a decoded size, a count the
    // bytes do not back): refused on both roads. Otherwise the file holds
    // its records itself and the upload streams them.
    bool declared = true;
    // Records of the file's own that the reader gathers into one batch
    // before it sends any: refused on the upload too.
    bool one_batch = false;
    // A streamed upload whose reader's own buffer may pass the table's
    // small budget: stored, or refused by the budget.
    bool buffer_may_pass = false;
};

// Every form a reader takes, as its row names them: its first form, and
// the other encodings of the same reader (each a row of its own).
std::vector<Form> forms_in(const std::map<std::string_view, std::vector<HostileForm>>& table, FileFormat format) {
    const auto row = table.find(tev3_api::client_helper::name(format));
    if (row == table.end()) return {};
    std::vector<Form> out;
    for (const HostileForm& h : row->second) {
        Form f{std::string(h.form), {}, h.declared, h.one_batch, h.buffer_may_pass};
        if (!h.model_name.empty()) f.options.model_name = std::string(h.model_name);
        if (!h.subfeature_id.empty()) f.options.subfeature_id = std::string(h.subfeature_id);
        for (const ProfileSubFile& sub : h.profile_files) {
            tev3_api::parser_api::types::ProfileParserSetting s;
            s.subfeature_kind = std::string(sub.kind);
            s.file_name = std::string(sub.file);
            s.parser = FileFormat::GOCAD;
            f.options.geological_profile_subparser_settings.push_back(std::move(s));
        }
        out.push_back(std::move(f));
    }
    return out;
}

std::vector<Form> forms_of(FileFormat format) { return forms_in(hostile_rows(), format); }

// Every format the factory reads: the registry's reader descriptors.
std::vector<FileFormat> every_reader() {
    std::vector<FileFormat> out;
    for (const tev3_api::formats::ReaderDescriptor* reader : tev3_api::formats::readers()) out.push_back(reader->format);
    std::sort(out.begin(), out.end());
    return out;
}

std::string name_of(FileFormat f) { return std::string(tev3_api::client_helper::name(f)); }

// The format folder of every reader (the one whose descriptors name it),
// relative to the source tree: the registry's folders in the order the
// build registered them, which is READER_FOLDERS's.
std::string folder_of(FileFormat format) {
    static const std::map<FileFormat, std::string> folders = [] {
        std::vector<std::string> paths;
        std::string_view all = READER_FOLDERS;
        while (!all.empty()) {
            const std::size_t comma = all.find(',');
            paths.emplace_back(all.substr(0, comma));
            all = comma == std::string_view::npos ? std::string_view{} : all.substr(comma + 1);
        }
        std::map<FileFormat, std::string> out;
        const auto functions = tev3_api::formats::reader_folders();
        for (std::size_t i = 0; i < functions.size() && i < paths.size(); ++i) {
            for (const tev3_api::formats::ReaderDescriptor& d : functions[i]()) out[d.format] = paths[i];
        }
        return out;
    }();
    const auto found = folders.find(format);
    return found == folders.end() ? std::string() : found->second;
}

// What the folder's generator said when the files of a form were not made.
std::map<std::string, std::string>& not_made_texts() {
    static std::map<std::string, std::string> texts;
    return texts;
}

std::string not_made(const std::string& form) {
    const auto text = not_made_texts().find(form);
    return fmt::format("{}: the files were not made{}", form,
                       text == not_made_texts().end() ? "" : ": " + text->second);
}

// Stands for the main file's name in a limited child, which makes no files:
// its directory is its parent's by the time its body runs (main_file).
constexpr std::string_view kMadeByTheParent = "(made by the parent)";

// The files of `form` at `bytes` decoded bytes, made once per program: the
// rows of one form and size (each road, beyond the budget or inside it)
// read the same files, and making some of them takes seconds. Empty when
// they could not be made; the main file's name is in its ".main".
fs::path made_once(FileFormat format, const std::string& form, std::uint64_t bytes) {
    return tev_testing::fixture_dir(fmt::format("ferrox-reader-bounds-{}-{}", form, bytes), [&](const fs::path& out) {
        const auto made = tev_testing::run(
            EXPANSIONS_PYTHON, {EXPANSIONS_SCRIPT, folder_of(format), form, out.string(), std::to_string(bytes)});
        if (!made.status.success()) {
            not_made_texts()[form] = made.stderr_text;
            return false;
        }
        std::string name = made.stdout_text;
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
        tev_testing::write_file(out / ".main", name);
        return true;
    });
}

// The main file of `format`'s `form` at `bytes` decoded bytes, in `dir`: links to the
// files made once (a sparse file stays sparse), each row in a folder of its
// own, so that what a read leaves beside its file is the row's alone.
std::string make_files(FileFormat format, const std::string& form, const fs::path& dir, std::uint64_t bytes) {
    const fs::path main = dir / ".main";
    if (tev_testing::in_limited_child()) return std::string(kMadeByTheParent);
    const fs::path made = made_once(format, form, bytes);
    if (made.empty()) return "";
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(made, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const fs::path to = dir / fs::relative(it->path(), made);
        if (it->is_directory()) {
            fs::create_directories(to);
        } else {
            std::error_code linked;
            fs::create_hard_link(it->path(), to, linked);
            if (linked) fs::copy_file(it->path(), to);
        }
    }
    if (ec) return "";
    return tev_testing::read_file(main);
}

std::string read_in_memory(FileFormat format, const FileParsingOptions& options, const fs::path& dir,
                           const std::string& file) {
    auto reader = tev_testing::run(tev3_api::feature_api::boxed_parser_helper::construct_parser(format, options,
                                                                                                std::nullopt));
    if (!reader) return "construct: " + reader.error().full();
    auto read = tev_testing::run(tev_parsers::run_parser(dir, **reader, file, tev_parsers::MemorySink{}));
    return read ? std::string("read") : read.error().full();
}

std::string list(FileFormat format, const fs::path& dir, const std::string& file) {
    auto headers = tev3_api::client_helper::read_feature_headers(format, tev3_api::client_helper::ApiFeatureType::Unknown,
                                                                dir, file);
    return headers ? std::string("listed") : headers.error().full();
}

std::string upload(FileFormat format, const FileParsingOptions& options, const fs::path& dir, const std::string& file,
                   const test_server::TestServer& server, std::int64_t commit_id = 900) {
    test_server::client::Runtime rt;
    auto api = rt.run(test_server::client::connect(rt.holder(), test_server::client::open_channel(rt, server)));
    if (!*api) return "connect: " + api->error().full();
    tev3_api::feature_api::NewFeatureUpload up;
    up.parsing_options = options;
    up.directory = dir.string();
    up.file_name = file;
    up.name = file;
    up.feature_class_id = kClass;
    up.commit_id = commit_id;
    up.file_format = format;
    auto created = rt.run(tev3_api::feature_api::create_feature2(up, **api));
    return created ? std::string("uploaded") : created.error().full();
}

// With TEV_TESTING_ECHO=1 every row's outcome goes to stderr.
void echo(const std::string& row, const tev_testing::LimitedResult& got) {
    if (std::getenv("TEV_TESTING_ECHO") == nullptr) return;
    std::fprintf(stderr, "%s: %s (peak %llu MiB)\n", row.c_str(), got.text.c_str(),
                 static_cast<unsigned long long>(got.peak_rss_bytes >> 20));
}

// How a row reads its file.
enum class Road { InMemory, Uploaded, Listed };

struct Row {
    FileFormat format;
    std::size_t form;  // of forms_of
    bool beyond;       // past the budget, or a sixteenth of it
    Road road;
};

Form form_of_row(const Row& row) {
    return forms_of(row.format).at(row.form);
}

// The formats the listing reads (the others are listed by their own
// readers elsewhere: SEG-Y by its scan, a profile by its parts).
bool listed(FileFormat format) {
    const auto* reader = tev3_api::formats::reader(format);
    return reader != nullptr && reader->headers != nullptr;
}

std::vector<Row> every_row() {
    std::vector<Row> out;
    for (const FileFormat format : every_reader()) {
        const auto forms = forms_of(format);
        for (std::size_t form = 0; form < forms.size(); ++form) {
            for (const bool beyond : {true, false}) {
                for (const Road road : {Road::InMemory, Road::Uploaded, Road::Listed}) {
                    if (road == Road::Listed && (!beyond || !listed(format))) continue;
                    out.push_back({format, form, beyond, road});
                }
            }
        }
    }
    return out;
}

std::string row_name(const testing::TestParamInfo<Row>& info) {
    std::string name = name_of(info.param.format);
    for (auto& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    const char* road = info.param.road == Road::InMemory ? "InMemory"
                       : info.param.road == Road::Uploaded ? "Uploaded"
                                                           : "Listed";
    if (info.param.form != 0) name += "_" + form_of_row(info.param).form;
    return fmt::format("{}_{}_{}", name, info.param.beyond ? "Beyond" : "Inside", road);
}

// The peak of a refused read: one and a half budgets, and what the program
// takes of its own.
constexpr std::uint64_t kPeakBound = kBudget * 3 / 2 + (std::uint64_t{64} << 20);

class ReaderBounds : public testing::TestWithParam<Row> {};

// A row made ready: its files, and the server of an upload.
struct Prepared {
    std::unique_ptr<tev_testing::TempDir> dir;
    std::string file;  // empty: the files were not made
    std::unique_ptr<test_server::TestServer> server;
    Form form;
};

Prepared prepare_form(FileFormat format, Form form, std::uint64_t bytes, bool uploaded) {
    Prepared p;
    p.form = std::move(form);
    p.dir = std::make_unique<tev_testing::TempDir>("ferrox-reader-bounds");
    p.file = make_files(format, p.form.form, p.dir->path(), bytes);
    if (uploaded) {
        p.server = std::make_unique<test_server::TestServer>(test_server::ServerOptions{
            .seed = "source",
            .seed_json = test_server::seed::classes(
                {test_server::seed::feature_class(kClass, "Anything", "FeatureType_SubdividedGeometry")}),
            .tls = true});
    }
    return p;
}

Prepared prepare(FileFormat format, std::uint64_t bytes, bool uploaded, std::size_t form = 0) {
    return prepare_form(format, forms_of(format).at(form), bytes, uploaded);
}

// The main file's name when the body runs (in a limited child, from its
// parent's directory, which is the child's by then).
std::string main_file(const Prepared& p) {
    return p.file == kMadeByTheParent ? tev_testing::read_file(p.dir->path() / ".main") : p.file;
}

// What the limited child runs: the read into memory or the upload, with
// FERROX_MEMORY_BUDGET at kBudget; "read", "uploaded" or the error's text.
std::function<std::string()> read_or_upload(const Prepared& p, FileFormat format, Road road = Road::InMemory) {
    return [&p, format, road] {
        ::setenv("FERROX_MEMORY_BUDGET", std::to_string(kBudget).c_str(), 1);
        const std::string file = main_file(p);
        if (road == Road::Listed) return list(format, p.dir->path(), file);
        return p.server ? upload(format, p.form.options, p.dir->path(), file, *p.server)
                        : read_in_memory(format, p.form.options, p.dir->path(), file);
    };
}

const tev_testing::Limits kLimits{.address_space = std::uint64_t{2} << 30, .cpu_seconds = 60};

// Each row its own test: the child that runs it again starts no other
// row's server and makes no other row's files.
TEST_P(ReaderBounds, AnExpansionPastTheBudgetIsRefusedAndOneInsideItReads) {
    const Row row = GetParam();
    const std::optional<Form> form = form_of_row(row);
    // A declared expansion costs its file next to nothing: 256 budgets,
    // so that a read that took them would stand out. Records of the file's
    // own take their bytes on disk: eight budgets.
    const std::uint64_t bytes = !row.beyond ? kBudget / 16 : form->declared ? 256 * kBudget : 8 * kBudget;
    const bool uploaded = row.road == Road::Uploaded;
    const Prepared p = prepare(row.format, bytes, uploaded, row.form);
    ASSERT_FALSE(p.file.empty()) << not_made(p.form.form);
    const auto got = tev_testing::run_limited(kLimits, read_or_upload(p, row.format, row.road));
    echo(row_name({row, 0}), got);
    EXPECT_TRUE(got.status.exited && got.status.code == 0) << got.describe();
    EXPECT_EQ(got.text.find("out of memory"), std::string::npos) << got.text;
    const std::string refusal = fmt::format("more than the memory budget of {} bytes", kBudget);
    if (row.road == Road::Listed) {
        // Headers only, or the whole model inside the account.
        if (got.text != "listed") {
            EXPECT_NE(got.text.find(refusal), std::string::npos) << got.text;
        }
        EXPECT_LT(got.peak_rss_bytes, kPeakBound) << got.describe();
    } else if (row.beyond && (form->declared || form->one_batch || !uploaded)) {
        EXPECT_NE(got.text.find(refusal), std::string::npos) << got.text;
        // Refused before the values were made: the budget and the
        // program's own share, not what the read would hold.
        EXPECT_LT(got.peak_rss_bytes, kPeakBound) << got.describe();
    } else if (row.beyond && form->buffer_may_pass && got.text != "uploaded") {
        EXPECT_NE(got.text.find(refusal), std::string::npos) << got.text;
        EXPECT_LT(got.peak_rss_bytes, kPeakBound) << got.describe();
    } else {
        EXPECT_EQ(got.text, uploaded ? "uploaded" : "read");
    }
}

INSTANTIATE_TEST_SUITE_P(EveryReader, ReaderBounds, testing::ValuesIn(every_row()), row_name);

// The features of the table's class the server holds.
std::size_t stored_features(test_server::TestServer& server) {
    const nlohmann::json stored = server.dump();
    for (const auto& cls : stored.at("featureClasses")) {
        // Ids of 64 bits are JSON texts.
        const auto& id = cls.at("id");
        if ((id.is_string() ? id.get<std::string>() : id.dump()) == std::to_string(kClass)) {
            return cls.at("features").size();
        }
    }
    return 0;
}

// A read is charged for its own work only: while another thread of the
// process holds 200 MB, every form the table reads inside the budget still
// reads and uploads, and six reads of it at once on six threads each keep
// their own account.
class OtherThreads : public testing::TestWithParam<Row> {};

TEST_P(OtherThreads, CostAReadNothing) {
    const Row row = GetParam();
    const Prepared p = prepare(row.format, kBudget / 16, row.road == Road::Uploaded, row.form);
    ASSERT_FALSE(p.file.empty()) << not_made(p.form.form);
    const auto got = tev_testing::run_limited(kLimits, [&p, &row] {
        std::vector<char> held;
        std::thread([&held] { held.assign(200'000'000, 'h'); }).join();
        std::string text = read_or_upload(p, row.format, row.road)();
        if (row.road == Road::InMemory && text == "read") {
            // The setting is in the environment by now; the threads only
            // read it.
            const std::string file = main_file(p);
            std::vector<std::string> texts(6);
            std::vector<std::thread> readers;
            for (auto& t : texts) {
                readers.emplace_back(
                    [&t, &p, &row, &file] { t = read_in_memory(row.format, p.form.options, p.dir->path(), file); });
            }
            for (auto& r : readers) r.join();
            for (const auto& t : texts) {
                if (t != "read") text = t;
            }
        }
        return fmt::format("{} ({} bytes held)", text, held.size());
    });
    echo(row_name({row, 0}) + " beside 200 MB", got);
    EXPECT_TRUE(got.status.exited && got.status.code == 0) << got.describe();
    EXPECT_EQ(got.text, fmt::format("{} (200000000 bytes held)", row.road == Road::Uploaded ? "uploaded" : "read"));
}

std::vector<Row> inside_rows() {
    std::vector<Row> out;
    for (const Row& row : every_row()) {
        if (!row.beyond && row.road != Road::Listed) out.push_back(row);
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(EveryReader, OtherThreads, testing::ValuesIn(inside_rows()), row_name);

// Under an address-space limit of the process (ulimit -v) and no setting,
// a read that the system cannot give the memory it asks for ends with the
// read's refusal (the budget's, or "out of memory while ..."), never with a
// signal, and the program goes on: a legacy VTK image, an OBJ grid, an IFC
// point file, a sparse GOCAD surface and a RESQML point set, in memory and
// uploaded.
struct LimitRow {
    FileFormat format;
    const char* form;
    std::uint64_t kib;  // the limit
    Road road;
};

class AddressSpaceLimit : public testing::TestWithParam<LimitRow> {};

TEST_P(AddressSpaceLimit, EndsAReadWithItsRefusal) {
    const LimitRow row = GetParam();
    std::optional<Form> form;
    for (const Form& f : forms_of(row.format)) {
        if (f.form == row.form) form = f;
    }
    ASSERT_TRUE(form) << row.form;
    const std::uint64_t bytes = form->declared ? 256 * kBudget : 8 * kBudget;
    const Prepared p = prepare_form(row.format, *form, bytes, row.road == Road::Uploaded);
    ASSERT_FALSE(p.file.empty()) << not_made(p.form.form);
    const auto got =
        tev_testing::run_limited({.address_space = row.kib << 10, .cpu_seconds = 60}, [&p, &row] {
            ::unsetenv("FERROX_MEMORY_BUDGET");
            const std::string file = main_file(p);
            std::string text = p.server ? upload(row.format, p.form.options, p.dir->path(), file, *p.server)
                                        : read_in_memory(row.format, p.form.options, p.dir->path(), file);
            // The program goes on: it still reads a small file.
            tev_testing::write_file(p.dir->path() / "small.ts",
                                    "GOCAD TSurf 1\nHEADER {\nname: s\n}\nTFACE\nVRTX 1 0 0 0\nVRTX 2 1 0 0\n"
                                    "VRTX 3 0 1 0\nTRGL 1 2 3\nEND\n");
            return text + "\nthen " + read_in_memory(FileFormat::GOCAD, {}, p.dir->path(), "small.ts");
        });
    echo(fmt::format("{} under {} KiB", row.form, row.kib), got);
    EXPECT_TRUE(got.status.exited && got.status.code == 0) << got.describe();
    const std::string first = got.text.substr(0, got.text.find('\n'));
    const bool ended = first == "read" || first == "uploaded" || first.find("memory budget") != std::string::npos ||
                       first.find("out of memory") != std::string::npos;
    EXPECT_TRUE(ended) << got.text;
    EXPECT_TRUE(got.text.ends_with("\nthen read")) << got.text;
}

std::vector<LimitRow> limit_rows() {
    std::vector<LimitRow> out;
    for (const auto& [format, form] :
         {std::pair{FileFormat::VTK, "vtk_legacy_binary"}, std::pair{FileFormat::OBJ, "obj"},
          std::pair{FileFormat::IFC, "ifc_points"}, std::pair{FileFormat::GOCAD, "gocad_sparse"},
          std::pair{FileFormat::RESQML, "resqml"}}) {
        for (const std::uint64_t kib : {700'000, 950'000, 1'200'000}) out.push_back({format, form, kib, Road::InMemory});
        // A RESQML point set the client streams is held by the test server
        // (which refuses it at its own limit): its upload row is the
        // server's, not the reader's.
        if (format != FileFormat::RESQML) out.push_back({format, form, 950'000, Road::Uploaded});
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Readers, AddressSpaceLimit, testing::ValuesIn(limit_rows()),
                         [](const testing::TestParamInfo<LimitRow>& info) {
                             return fmt::format("{}_{}_{}", info.param.form, info.param.kib,
                                                info.param.road == Road::Uploaded ? "Uploaded" : "InMemory");
                         });

// What a C library allocates inside one call of its own, where the file
// declares it: netCDF-C's tables of a netCDF-4 file of many variables and
// a classic file's attribute of declared characters (both taken inside the
// call that opens the file), variable-length strings whose lengths the
// library learns only as it reads them (a netCDF-4 string attribute, which
// netCDF-C reads with all of its object's at the first attribute call; a
// geoh5 object's Name, its other attributes, its text data of the object
// and of its vertices, each read whole inside one attribute or dataset
// read), the XML parser's tree of a VTK file of empty elements. Each is refused with the budget text on every
// road, within the bound of a refused read, and an upload stores nothing.
struct LibraryRow {
    FileFormat format;
    const char* form;
    Road road;
    const char* subfeature_id = "";  // the object read, for a reader that needs one
};

class LibraryAllocations : public testing::TestWithParam<LibraryRow> {};

TEST_P(LibraryAllocations, AreRefusedByTheBudgetWithinTheBound) {
    const LibraryRow row = GetParam();
    Form form{row.form};
    if (*row.subfeature_id != '\0') form.options.subfeature_id = row.subfeature_id;
    const Prepared p = prepare_form(row.format, std::move(form), 256 * kBudget, row.road == Road::Uploaded);
    ASSERT_FALSE(p.file.empty()) << not_made(p.form.form);
    // What the server stored is asked from here, not from the limited
    // child: a library that took much of the child's address space before
    // the refusal leaves too little of it for the test's own control
    // client (its RPC library then cannot start the thread its shutdown
    // waits for, and the child hangs after the upload has ended).
    const auto got = tev_testing::run_limited(kLimits, read_or_upload(p, row.format, row.road));
    echo(fmt::format("{} {}", row.form, static_cast<int>(row.road)), got);
    EXPECT_TRUE(got.status.exited && got.status.code == 0) << got.describe();
    EXPECT_NE(got.text.find(fmt::format("more than the memory budget of {} bytes", kBudget)), std::string::npos)
        << got.text;
    EXPECT_LT(got.peak_rss_bytes, kPeakBound) << got.describe();
    if (row.road == Road::Uploaded) {
        EXPECT_EQ(stored_features(*p.server), 0U) << got.text;
    }
}

std::vector<LibraryRow> library_rows() {
    std::vector<LibraryRow> out;
    struct Made {
        FileFormat format;
        const char* form;
        bool listed = true;  // the listing reads what expands (a data set's values it does not)
    };
    for (const auto& [format, form, listed] : {Made{FileFormat::NETCDF, "netcdf_variables"},
                                               Made{FileFormat::NETCDF, "netcdf_group_variables"},
                                               Made{FileFormat::NETCDF, "netcdf_attribute"},
                                               Made{FileFormat::NETCDF, "netcdf_string_attribute"},
                                               Made{FileFormat::NETCDF, "netcdf_string_fill"},
                                               Made{FileFormat::NETCDF, "netcdf_group_attribute"},
                                               Made{FileFormat::NETCDF, "netcdf_group_dimension_list"},
                                               Made{FileFormat::GEOH5, "geoh5_name"},
                                               Made{FileFormat::GEOH5, "geoh5_attribute"},
                                               Made{FileFormat::GEOH5, "geoh5_object_text"},
                                               Made{FileFormat::GEOH5, "geoh5_text", false},
                                               Made{FileFormat::VTK, "vtk_xml_elements"}}) {
        const char* subfeature = format == FileFormat::GEOH5 ? "/GEOSCIENCE/Groups/{g}/Objects/{o}" : "";
        for (const Road road : {Road::InMemory, Road::Uploaded, Road::Listed}) {
            if (road != Road::Listed || listed) out.push_back({format, form, road, subfeature});
        }
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(InsideOneCall, LibraryAllocations, testing::ValuesIn(library_rows()),
                         [](const testing::TestParamInfo<LibraryRow>& info) {
                             const Road road = info.param.road;
                             return fmt::format("{}_{}", info.param.form,
                                                road == Road::InMemory   ? "InMemory"
                                                : road == Road::Uploaded ? "Uploaded"
                                                                         : "Listed");
                         });

// What HDF5's error stack says of a file it cannot read reaches the user as
// one sentence naming the array (or the path) and the file, on the memory
// and upload roads, never the library's calls: a gzip chunk that does not
// inflate, an object path that names nothing.
struct FailureRow {
    const char* object;
    const char* want;
    Road road;
};

class LibraryFailures : public testing::TestWithParam<FailureRow> {};

TEST_P(LibraryFailures, AreOneSentenceNamingTheArrayAndTheFile) {
    const FailureRow row = GetParam();
    Form form{"geoh5_damaged"};
    form.options.subfeature_id = row.object;
    const Prepared p = prepare_form(FileFormat::GEOH5, std::move(form), kBudget / 16, row.road == Road::Uploaded);
    ASSERT_FALSE(p.file.empty()) << not_made(p.form.form);
    const auto got = tev_testing::run_limited(kLimits, read_or_upload(p, FileFormat::GEOH5, row.road));
    echo(fmt::format("{} {}", row.object, static_cast<int>(row.road)), got);
    EXPECT_TRUE(got.status.exited && got.status.code == 0) << got.describe();
    // The sentence itself, not a part of the read's context around it.
    EXPECT_TRUE(got.text.starts_with(row.want)) << got.text;
    // HDF5's calls are named "H5Dread()", "H5Z_pipeline(): ...".
    EXPECT_EQ(got.text.find("()"), std::string::npos) << got.text;
    EXPECT_EQ(got.text.find("H5"), std::string::npos) << got.text;
}

INSTANTIATE_TEST_SUITE_P(
    Geoh5, LibraryFailures,
    testing::Values(
        FailureRow{"/GEOSCIENCE/Groups/{g}/Objects/{bad}",
                   "Dataset /GEOSCIENCE/Groups/{g}/Objects/{bad}/Data/{d}/Data of damaged.geoh5: its chunk at 0 does "
                   "not inflate",
                   Road::InMemory},
        FailureRow{"/GEOSCIENCE/Groups/{g}/Objects/{bad}",
                   "Dataset /GEOSCIENCE/Groups/{g}/Objects/{bad}/Data/{d}/Data of damaged.geoh5: its chunk at 0 does "
                   "not inflate",
                   Road::Uploaded},
        FailureRow{"/GEOSCIENCE/Groups/{g}/Objects/{nothing}",
                   "HDF5 path /GEOSCIENCE/Groups/{g}/Objects/{nothing} of damaged.geoh5 names nothing in the file",
                   Road::InMemory},
        FailureRow{"/GEOSCIENCE/Groups/{g}/Objects/{nothing}",
                   "HDF5 path /GEOSCIENCE/Groups/{g}/Objects/{nothing} of damaged.geoh5 names nothing in the file",
                   Road::Uploaded}),
    [](const testing::TestParamInfo<FailureRow>& info) {
        return fmt::format("{}_{}", info.index < 2 ? "DamagedChunk" : "PathNamingNothing",
                           info.param.road == Road::Uploaded ? "Uploaded" : "InMemory");
    });

// An object of several arrays, each of them under the budget, is held
// against it as their sum: a TIN's points and triangles (RESQML), a
// surface's vertices, cells and data (geoh5), one and a half budgets in
// all, refused on both roads (in memory by the array or the list that went
// past, uploaded by the array).
class ObjectArrays : public testing::TestWithParam<std::pair<FileFormat, bool>> {};

TEST_P(ObjectArrays, AreHeldAgainstTheBudgetAsTheirSum) {
    const auto [format, uploaded] = GetParam();
    const Prepared p = prepare(format, kBudget * 3 / 2, uploaded);
    ASSERT_FALSE(p.file.empty()) << not_made(p.form.form);
    const auto got = tev_testing::run_limited(kLimits, read_or_upload(p, format));
    echo(name_of(format) + " sum", got);
    EXPECT_TRUE(got.status.exited && got.status.code == 0) << got.describe();
    EXPECT_NE(got.text.find(fmt::format("more than the memory budget of {} bytes", kBudget)), std::string::npos)
        << got.text;
}

INSTANTIATE_TEST_SUITE_P(ResqmlAndGeoh5, ObjectArrays,
                         testing::Values(std::pair{FileFormat::RESQML, false}, std::pair{FileFormat::RESQML, true},
                                         std::pair{FileFormat::GEOH5, false}, std::pair{FileFormat::GEOH5, true}),
                         [](const auto& info) {
                             return fmt::format("{}_{}", info.param.first == FileFormat::RESQML ? "Resqml" : "Geoh5",
                                                info.param.second ? "Uploaded" : "InMemory");
                         });

// An object whose arrays each fit the budget while their sum does not, is
// refused by the sum before the first chunk of any is decoded or sent: a
// TIN's points and triangles (201 MB and 402 MB points, each array half the
// sum), a 2-D grid's heights and node column, an IJK lattice's two cell
// columns (and its dead-cell marks), read as a voxet, at one and a half
// times the largest array. The peak stays under that array's own size, and
// the server is sent no message of the upload. Read as a structured grid,
// the IJK lattice is refused by its points, flags and values alike.
struct SumRow {
    const char* form;
    std::uint64_t total;  // the bytes the file's arrays decode to
    bool as_voxet;
    // The refusal's text for arrays of `array` bytes each.
    std::string (*text)(std::uint64_t array);
};

std::string sum_of(int arrays, std::uint64_t bytes) {
    return fmt::format("declares {} arrays; they need {} bytes", arrays, bytes);
}

const std::vector<SumRow>& sum_rows() {
    static const std::vector<SumRow> rows = {
        {"resqml", 402'000'000, false, [](std::uint64_t a) { return sum_of(2, 2 * a); }},
        {"resqml", 804'000'000, false, [](std::uint64_t a) { return sum_of(2, 2 * a); }},
        {"resqml_grid2d", 402'000'000, false, [](std::uint64_t a) { return sum_of(2, 2 * a); }},
        {"resqml_ijk", 402'000'000, true, [](std::uint64_t a) { return sum_of(3, 2 * a + a / 8); }},
        {"resqml_ijk", 402'000'000, false,
         [](std::uint64_t) { return std::string("their points, flags and values need"); }},
    };
    return rows;
}

class ResqmlObjectArrays : public testing::TestWithParam<std::tuple<std::size_t, bool>> {};

TEST_P(ResqmlObjectArrays, AreRefusedAsTheirSumBeforeTheFirstChunk) {
    const SumRow& row = sum_rows().at(std::get<0>(GetParam()));
    const bool uploaded = std::get<1>(GetParam());
    // A grid of `total` bytes holds 16 bytes a node, in rows of 1000
    // (make_expansions.py).
    const std::uint64_t array =
        row.form == std::string_view("resqml") ? row.total / 2 : row.total / 16 / 1000 * 1000 * 8;
    Form form{row.form};
    form.options.subfeature_id = "d0000001-0000-4000-8000-000000000000";
    if (row.as_voxet) form.options.fc_geometry_type = tev3_api::feature_class_api::types::FeatureType::Voxet;
    const std::uint64_t budget = array * 3 / 2;
    const Prepared p = prepare_form(FileFormat::RESQML, form, row.total, uploaded);
    ASSERT_FALSE(p.file.empty()) << not_made(p.form.form);
    const auto got = tev_testing::run_limited(
        {.address_space = std::uint64_t{4} << 30, .cpu_seconds = 60}, [&p, budget] {
            ::setenv("FERROX_MEMORY_BUDGET", std::to_string(budget).c_str(), 1);
            const std::string file = main_file(p);
            if (!p.server) return read_in_memory(FileFormat::RESQML, p.form.options, p.dir->path(), file);
            std::string text = upload(FileFormat::RESQML, p.form.options, p.dir->path(), file, *p.server);
            std::size_t sent = 0;
            for (const auto& call : p.server->journal("/TevFeatureApi/create_feature2")) {
                // Sizes, since a refused stream keeps no messages in the journal.
                sent += call.value("request_sizes", nlohmann::json::array()).size();
            }
            return fmt::format("{}\n{} upload messages", text, sent);
        });
    echo(fmt::format("RESQML sum, {} {}", row.form, row.total), got);
    EXPECT_TRUE(got.status.exited && got.status.code == 0) << got.describe();
    EXPECT_NE(got.text.find(row.text(array)), std::string::npos) << got.text;
    EXPECT_NE(got.text.find(fmt::format("more than the memory budget of {} bytes", budget)), std::string::npos)
        << got.text;
    EXPECT_LT(got.peak_rss_bytes, array) << got.describe();
    if (uploaded) {
        EXPECT_NE(got.text.find("\n0 upload messages"), std::string::npos) << got.text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    TinsAndGrids, ResqmlObjectArrays,
    testing::Combine(testing::Range(std::size_t{0}, sum_rows().size()), testing::Bool()),
    [](const testing::TestParamInfo<std::tuple<std::size_t, bool>>& info) {
        const SumRow& row = sum_rows().at(std::get<0>(info.param));
        return fmt::format("{}{}_{}_{}", row.form, row.as_voxet ? "_voxet" : "", row.total,
                           std::get<1>(info.param) ? "Uploaded" : "InMemory");
    });

// A file whose first object goes out before a later one passes the budget:
// a GOCAD collection of a small surface, then a surface whose sparse vertex
// ids the reader's table holds past it (eight budgets of them). The upload
// ends at once with the budget's refusal, its stream reset after the first
// object's messages, and the server keeps nothing of it: no feature, and no
// change in the commit the upload made for itself (the storage checks the
// commit at the first header, so it is made before anything is sent, and
// it has no call that removes one).
TEST(UploadRefusedAfterItsFirstMessages, EndsWithTheBudgetAndLeavesNothing) {
    tev_testing::TempDir dir("ferrox-reader-bounds");
    if (!tev_testing::in_limited_child()) {
        std::string text = "GOCAD TSurf 1\nHEADER {\nname: first\n}\nTFACE\nVRTX 1 0 0 0\nVRTX 2 1 0 0\n"
                           "VRTX 3 0 1 0\nTRGL 1 2 3\nEND\nGOCAD TSurf 1\nHEADER {\nname: second\n}\nTFACE\n";
        const std::uint64_t n = 8 * kBudget / 40;
        for (std::uint64_t i = 0; i < n; ++i) {
            text += fmt::format("VRTX {} {} {} 0\n", 1'000'000'000'000 + 7919 * i, i % 1000, i / 1000);
        }
        text += "TRGL 1000000000000 1000000007919 1000000015838\nEND\n";
        dir.write_file("two.ts", text);
    }
    test_server::TestServer server(
        {.seed = "source",
         .seed_json = test_server::seed::classes(
             {test_server::seed::feature_class(kClass, "Anything", "FeatureType_SubdividedGeometry")}),
         .tls = true});
    const auto got = tev_testing::run_limited(kLimits, [&dir, &server] {
        // A hang is a fault of its own: the child ends, and says so.
        std::thread([] {
            std::this_thread::sleep_for(std::chrono::seconds(60));
            std::fputs("the upload did not end within 60 s\n", stderr);
            std::_Exit(3);
        }).detach();
        ::setenv("FERROX_MEMORY_BUDGET", std::to_string(kBudget).c_str(), 1);
        const std::size_t commits_before = server.dump().at("commits").size();
        const std::string text = upload(FileFormat::GOCAD, {}, dir.path(), "two.ts", server, -1);
        auto calls = server.journal("/TevFeatureApi/create_feature2");
        for (int i = 0; i < 100 && (calls.empty() || !calls.back().contains("cancelled")); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            calls = server.journal("/TevFeatureApi/create_feature2");
        }
        const nlohmann::json stored = server.dump();
        std::size_t features = 0;
        for (const auto& cls : stored.at("featureClasses")) {
            // Ids of 64 bits are JSON texts.
            const auto& id = cls.at("id");
            if ((id.is_string() ? id.get<std::string>() : id.dump()) == std::to_string(kClass)) {
                features = cls.at("features").size();
            }
        }
        std::size_t changes = 0;
        for (const auto& [commit, list] : stored.at("commitChanges").items()) changes += list.size();
        // A stream that ends refused keeps only its messages' sizes in the
        // journal (the server drops what it held of them).
        const std::size_t messages =
            calls.empty() ? 0 : calls.back().value("request_sizes", nlohmann::json::array()).size();
        return fmt::format("{}\n{} call(s), {} message(s), {}\n{} new commit(s), {} change(s), {} feature(s)", text,
                           calls.size(), messages,
                           !calls.empty() && calls.back().value("cancelled", false) ? "reset" : "not reset",
                           stored.at("commits").size() - commits_before, changes, features);
    });
    echo("refused after its first messages", got);
    ASSERT_TRUE(got.status.exited && got.status.code == 0) << got.describe();
    EXPECT_NE(got.text.find(fmt::format("more than the memory budget of {} bytes", kBudget)), std::string::npos)
        << got.text;
    // The first surface's messages (a collection's header, the part's, its
    // points and its triangle) may be on their way when the refusal comes,
    // and the reset may overtake all of them: run after the program's other
    // cases none has reached the server by then. The call was made and reset.
    const std::regex sent(R"(\n1 call\(s\), ([0-9]+) message\(s\), reset\n)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(got.text, m, sent)) << got.text;
    EXPECT_LE(std::stoul(m[1]), 5U) << got.text;
    EXPECT_NE(got.text.find(" 0 change(s), 0 feature(s)"), std::string::npos) << got.text;
    EXPECT_LT(got.peak_rss_bytes, kPeakBound) << got.describe();
}

// Every reader whose files hold grids has its input in the grid placement
// table (tev-writers/tests/grid_placement_test.cpp), where every writer of
// grids writes what it read and the sample keys are found at their places:
// each reader's own files inside the budget (its forms' twins, and the
// grids of grid_twins() for a reader whose forms hold none) are read, and a
// reader that gives a grid part (a SEG-Y cube among them) is on the table's
// list. A new reader of grids fails here until the table reads it.
TEST(ReaderBoundsTable, EveryReaderOfGridsHasItsPlacementInput) {
    using tev_geometry::GeometryKind;
    const std::set<std::string_view> placed(grid_placement::kPlacedReaders.begin(), grid_placement::kPlacedReaders.end());
    std::set<std::string> seen;
    for (const FileFormat format : every_reader()) {
        const std::string name = name_of(format);
        seen.insert(name);
        std::optional<std::string> grid_form;
        std::vector<Form> forms = forms_of(format);
        for (Form& twin : forms_in(grid_twins(), format)) forms.push_back(std::move(twin));
        for (const Form& form : forms) {
            tev_testing::TempDir dir("ferrox-reader-bounds-grids");
            const std::string file = make_files(format, form.form, dir.path(), kBudget / 16);
            ASSERT_FALSE(file.empty()) << not_made(form.form);
            auto reader = tev_testing::run(
                tev3_api::feature_api::boxed_parser_helper::construct_parser(format, form.options, std::nullopt));
            ASSERT_TRUE(reader) << form.form << ": " << reader.error().full();
            auto read = tev_testing::run(tev_parsers::run_parser(dir.path(), **reader, file, tev_parsers::MemorySink{}));
            ASSERT_TRUE(read) << form.form << ": " << read.error().full();
            for (const auto& part : read->parts) {
                const GeometryKind kind = part.kind();
                if (kind == GeometryKind::Voxet || kind == GeometryKind::ElevationGrid || kind == GeometryKind::SGrid ||
                    kind == GeometryKind::Segy3D) {
                    grid_form = form.form;
                }
            }
        }
        if (grid_form) {
            EXPECT_TRUE(placed.contains(name))
                << name << " reads grids (its form " << *grid_form
                << "), and the grid placement table reads none of its files: add a grid of it to inputs() in "
                   "tev-writers/tests/grid_placement_test.cpp and its name to kPlacedReaders in "
                   "tev-writers/tests/grid_placement_rows.hpp";
        }
    }
    for (const std::string_view name : grid_placement::kPlacedReaders) {
        EXPECT_TRUE(seen.contains(std::string(name))) << name << " of kPlacedReaders is no registered reader";
    }
}

// Every reader of the factory has its forms in the table, and every row is
// a registered reader's: a reader that joins the factory without them fails
// here with the row and the generator to add.
TEST(ReaderBoundsTable, HoldsEveryReaderOfTheFactory) {
    std::set<std::string> seen;
    for (const FileFormat format : every_reader()) {
        const std::string name = name_of(format);
        seen.insert(name);
        std::string form = name;
        std::transform(form.begin(), form.end(), form.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        EXPECT_FALSE(forms_of(format).empty())
            << name << " reads files, and the reader-bounds table names no expansion of them: add {\"" << name
            << "\", {{.form = \"" << form << "\", .declared = ...}}} to hostile_rows() in "
            << "tev-api/tests/reader_bounds/hostile_rows.hpp, and the form to FORMS in " << folder_of(format)
            << "/tests/make_expansions.py (a function that writes a file past the budget)";
        EXPECT_FALSE(folder_of(format).empty()) << name << " has no folder among READER_FOLDERS";
    }
    for (const auto& [name, forms] : hostile_rows()) {
        EXPECT_TRUE(seen.contains(std::string(name))) << name << " of hostile_rows() is no registered reader";
    }
}

}  // namespace reader_bounds_test
