#include "tev_writers/gdal_based.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <gdal.h>
#include <ogr_api.h>
#include <sqlite3.h>

namespace tev_writers::gdal_based {

using tev_geometry::Point;
using tev_helper::failf;

namespace {

constexpr std::size_t kBlock = 8192;  // points a block, read and written

// Where a stand-in's points come from: the model (borrowed), or a range of
// the scratch file.
struct PointRange {
    // A non-null data pointer is what marks a range as borrowed. first and count then stay 0, so
    // the number of points has to come from borrowed.size().
    std::span<const Point> borrowed;
    // Counted in points, not bytes: with first 1000, reading from point 8192 of the range starts
    // at byte (1000 + 8192) * 24 = 220608 of the scratch file.
    std::uint64_t first = 0;
    std::uint64_t count = 0;
};

// Quoted as an SQL identifier, with inner quotes doubled: a"b becomes "a""b". Names of layers and
// columns are pasted into statements, since SQL has no parameters for identifiers.
std::string sql_name(std::string_view name) {
    std::string out = "\"";
    for (const char c : name) {
        out += c;
        if (c == '"') out += '"';
    }
    return out + "\"";
}

// Swapping is its own inverse, so the same function reads and writes big-endian fields. On a
// little-endian machine 0x00000032 becomes 0x32000000 and back.
std::uint32_t big_endian(std::uint32_t v) { return std::endian::native == std::endian::big ? v : std::byteswap(v); }

Result<std::string> read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return failf("Cannot open {} again to write its points", path.string());
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return failf("Cannot open {} again to write its points", path.string());
    std::string text(static_cast<std::size_t>(size), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A short read is an error: the callers index into the text by offsets and rely on having all
    // of it.
    if (static_cast<std::uint64_t>(in.gcount()) != size) return failf("Cannot read {} again", path.string());
    return text;
}

// The layer's index triggers call the GeoPackage geometry functions, which
// only GDAL's own connections know. Here they answer "unknown", so that
// no trigger re-indexes the row: its index entry is the stand-in's box,
// which is the points' box. (A function that read the new blob would make
// SQLite build it whole in memory, once per trigger.)
void unknown_geometry_value(sqlite3_context* context, int, sqlite3_value**) { sqlite3_result_null(context); }

// The text of one SQL identifier as SQLite compares it: unquoted, case
// folded (ASCII only, as SQLite folds it).
std::string identifier_key(std::string_view text) {
    std::string out;
    if (!text.empty() && (text.front() == '"' || text.front() == '`' || text.front() == '[')) {
        const char close = text.front() == '[' ? ']' : text.front();
        for (std::size_t i = 1; i < text.size(); ++i) {
            if (text[i] == close) {
                // A doubled quote stands for one quote and the name goes on, so "A""b" INTEGER
                // gives a"b. Brackets have no such escape and end at the first closing one.
                if (close != ']' && i + 1 < text.size() && text[i + 1] == close) {
                    out += close;
                    ++i;
                    continue;
                }
                break;
            }
            out += text[i];
        }
    } else {
        for (const char c : text) {
            // A bare name ends at a blank or an opening parenthesis, so that UNIQUE(a) gives
            // unique and Geom BLOB gives geom.
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '(') break;
            out += c;
        }
    }
    for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
}

// The table's CREATE statement with the definition of `column` moved
// behind the other columns' (before any table constraint), or nothing
// where the statement is not one this can read.
std::optional<std::string> with_column_last(std::string_view sql, std::string_view column) {
    // The definitions: split at the commas between the outer parentheses
    // that no quote, bracket or inner parenthesis holds.
    std::size_t open = std::string_view::npos;
    std::size_t close = std::string_view::npos;
    std::vector<std::size_t> commas;
    int depth = 0;
    char quote = 0;
    for (std::size_t i = 0; i < sql.size(); ++i) {
        const char c = sql[i];
        if (quote != 0) {
            if (c == quote) quote = 0;  // a doubled quote closes and opens again
            continue;
        }
        if (c == '"' || c == '\'' || c == '`') {
            quote = c;
        } else if (c == '[') {
            // A bracket closes with a different character than it opens with, so the closing one
            // is what is remembered.
            quote = ']';
        } else if (c == '(') {
            if (depth++ == 0 && open == std::string_view::npos) open = i;
        } else if (c == ')') {
            if (--depth == 0 && close == std::string_view::npos) close = i;
        } else if (c == ',' && depth == 1 && close == std::string_view::npos) {
            // Depth 1 leaves out commas inside a type or a check, as in DECIMAL(10,2), which sit
            // at depth 2. Once the outer parenthesis has closed, commas no longer count.
            commas.push_back(i);
        }
    }
    // An unclosed quote means the scan lost its place, so the split cannot be relied on.
    if (open == std::string_view::npos || close == std::string_view::npos || quote != 0) return std::nullopt;
    std::vector<std::string_view> parts;
    std::size_t from = open + 1;
    for (const std::size_t comma : commas) {
        parts.push_back(sql.substr(from, comma - from));
        from = comma + 1;
    }
    parts.push_back(sql.substr(from, close - from));
    // Leading blanks alone are skipped, for comparing; the parts themselves keep their spacing and
    // go into the new statement unchanged.
    const auto trimmed = [](std::string_view p) {
        const auto first = p.find_first_not_of(" \t\r\n");
        return first == std::string_view::npos ? std::string_view() : p.substr(first);
    };
    const auto is_constraint = [&](std::string_view p) {
        const std::string key = identifier_key(trimmed(p));
        // A quoted word is a column's name even if it reads like a keyword: "check" TEXT is a
        // column, CHECK (a > 0) is a constraint.
        const bool quoted = !trimmed(p).empty() && (trimmed(p).front() == '"' || trimmed(p).front() == '`' ||
                                                    trimmed(p).front() == '[');
        return !quoted && (key == "constraint" || key == "primary" || key == "unique" || key == "check" ||
                           key == "foreign");
    };
    const std::string wanted = identifier_key(column);
    std::size_t found = parts.size();
    std::size_t columns = 0;
    // SQL puts table constraints after the columns, so the first one ends the search. columns is
    // then the number of column definitions.
    for (std::size_t k = 0; k < parts.size() && !is_constraint(parts[k]); ++k) {
        if (identifier_key(trimmed(parts[k])) == wanted) found = k;
        columns = k + 1;
    }
    if (found == parts.size()) return std::nullopt;
    std::vector<std::string_view> order;
    // For fid, geom, name, UNIQUE (name), found is 1 and columns is 3: geom is skipped at its
    // place and added after name, giving fid, name, geom, UNIQUE (name). The column is added
    // behind the last definition, which has to be a different one; move_geometry_last() returns
    // before this call where the column is last already.
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k == found) continue;
        order.push_back(parts[k]);
        if (k + 1 == columns) order.push_back(parts[found]);
    }
    std::string out(sql.substr(0, open + 1));
    for (std::size_t k = 0; k < order.size(); ++k) {
        if (k > 0) out += ',';
        out += order[k];
    }
    // From the closing parenthesis on, so that table options behind it are kept.
    out += sql.substr(close);
    return out;
}

// The text of one column of a query's rows, one a row (a NULL as
// nothing), or nothing where the query fails.
std::optional<std::vector<std::optional<std::string>>> texts_of(sqlite3* db, const std::string& query,
                                                                const std::string& argument, int column = 0) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, query.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        sqlite3_finalize(statement);
        return std::nullopt;
    }
    // The argument is bound only where the query has a place for it; other callers pass an empty
    // one. SQLITE_TRANSIENT makes SQLite take its own copy.
    if (query.find("?1") != std::string::npos) {
        sqlite3_bind_text(statement, 1, argument.c_str(), static_cast<int>(argument.size()), SQLITE_TRANSIENT);
    }
    std::vector<std::optional<std::string>> out;
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
        if (text == nullptr) {
            out.emplace_back();
        } else {
            // The byte count is asked for after the text, because the conversion to text can
            // change it.
            out.emplace_back(std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column))));
        }
    }
    sqlite3_finalize(statement);
    // Any end other than SQLITE_DONE is an error, and the rows read so far are dropped rather than
    // passed off as the full answer.
    if (step != SQLITE_DONE) return std::nullopt;
    return out;
}

// The table made again with its geometry column behind its fields. SQLite
// keeps a zero-filled blob unexpanded only as the last value of a record:
// before a field, the blob a stand-in is resized to would be built whole in
// memory. The table keeps its name, rows (the stand-ins still small), fid
// sequence, indexes and triggers; readers know its columns by name, so
// they read the same layer. Leaves the table as it is where its statement
// is not one this reads (the blob is then expanded, the file the same).
Result<void> move_geometry_last(sqlite3* db, const std::string& table, const std::string& column) {
    const auto failed = [&](std::string_view what) {
        return failf("Cannot {} the table {}: {}", what, table, sqlite3_errmsg(db));
    };
    // In the rows of table_info, column 1 is the name, 2 the declared type and 5 the position in
    // the primary key, 0 for a column outside it. The three lists run in step, one entry for each
    // table column.
    const auto names = texts_of(db, fmt::format("PRAGMA table_info({})", sql_name(table)), {}, 1);
    const auto types = texts_of(db, fmt::format("PRAGMA table_info({})", sql_name(table)), {}, 2);
    const auto keys = texts_of(db, fmt::format("PRAGMA table_info({})", sql_name(table)), {}, 5);
    if (!names || !types || !keys || names->empty() || names->size() != types->size() || names->size() != keys->size()) {
        return failed("read");
    }
    // Both names are quoted first so that identifier_key() folds the case without cutting at a
    // blank: unquoted, "my geom" would compare as "my".
    if (names->back() && identifier_key(sql_name(*names->back())) == identifier_key(sql_name(column))) return {};
    const auto create = texts_of(db, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?1", table);
    if (!create || create->size() != 1 || !create->front()) return failed("read");
    const auto reordered = with_column_last(*create->front(), sql_name(column));
    if (!reordered) return {};
    // Read before anything changes, since dropping the old table removes its indexes and triggers
    // from the schema. Indexes that SQLite makes itself for constraints have no sql and come back
    // with the CREATE statement.
    const auto dependents = texts_of(
        db, "SELECT sql FROM sqlite_master WHERE tbl_name = ?1 AND type IN ('index', 'trigger') AND sql NOT NULL ORDER BY rowid",
        table);
    if (!dependents) return failed("read");
    // The rowid is copied with the rows: as the fid where that is the
    // table's integer key, else on its own.
    std::size_t integer_keys = 0;
    for (std::size_t k = 0; k < names->size(); ++k) {
        std::string type = types->at(k).value_or("");
        for (char& c : type) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        // The sum is 1 exactly where the key is a single INTEGER column, which SQLite treats as
        // the rowid itself. Two INTEGER columns give 2, and so does one TEXT column.
        if (keys->at(k).value_or("0") != "0") integer_keys += type == "INTEGER" ? 1 : 2;
    }
    // Where the key is the rowid, naming both would list the same value twice; elsewhere the rowid
    // must be copied by name, or the rows would be numbered anew and the noted fids would miss
    // them.
    std::string columns = integer_keys == 1 ? "" : "rowid";
    for (const auto& name : *names) {
        if (!columns.empty()) columns += ", ";
        columns += sql_name(name.value_or(""));
    }
    std::string moving = "tev_moving_" + table;
    // For a table roads the names tried are tev_moving_roads, tev_moving_roads_2,
    // tev_moving_roads_3 and so on. The comparison ignores case because SQLite's table names do.
    for (int k = 2;; ++k) {
        const auto taken = texts_of(db, "SELECT name FROM sqlite_master WHERE name = ?1 COLLATE NOCASE", moving);
        if (!taken) return failed("read");
        if (taken->empty()) break;
        moving = fmt::format("tev_moving_{}_{}", table, k);
    }
    const auto exec = [&](const std::string& statement) {
        return sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    };
    // The old table's triggers go with it (renamed without rewriting any
    // other statement), and are made again on the new one; its fid
    // sequence's row (renamed with it) is the new table's again.
    const bool sequence = texts_of(db, "SELECT name FROM sqlite_master WHERE name = 'sqlite_sequence'", {})
                              .value_or(std::vector<std::optional<std::string>>{})
                              .size() == 1;
    // As a string value, not an identifier: single quotes outside, inner ones doubled, so O'Hare
    // becomes 'O''Hare'.
    const auto literal = [](std::string_view text) {
        std::string out = "'";
        for (const char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
        return out + "'";
    };
    // The order matters: the rename frees the name for the new table, the rows are copied while
    // both exist, and the old table goes last. The copy can give the new table a sequence row of
    // its own, so that one is deleted before the old row takes the name back; this keeps the
    // highest fid ever given out. The chain stops at the first failure, and the caller's
    // transaction is then not committed.
    if (!exec(fmt::format("ALTER TABLE {} RENAME TO {}", sql_name(table), sql_name(moving))) || !exec(*reordered) ||
        !exec(fmt::format("INSERT INTO {0} ({1}) SELECT {1} FROM {2}", sql_name(table), columns, sql_name(moving))) ||
        (sequence && !exec(fmt::format("DELETE FROM sqlite_sequence WHERE name = {0}; UPDATE sqlite_sequence SET name = "
                                       "{0} WHERE name = {1}",
                                       literal(table), literal(moving)))) ||
        !exec(fmt::format("DROP TABLE {}", sql_name(moving)))) {
        return failed("rewrite");
    }
    // After the copy, so that no trigger fires for the copied rows, and after the drop, because
    // index names are unique in a database and the old table held them until then. The query left
    // out NULL statements, so each one can be dereferenced.
    for (const auto& statement : *dependents) {
        if (!exec(*statement)) return failed("rewrite");
    }
    return {};
}

} // namespace

struct LargeMultiPoints::State {
    struct Entry {
        // The rowid in a GeoPackage table, or the record's position counted from 0 in a Shapefile.
        std::int64_t fid = 0;
        PointRange points;
    };
    struct Target {
        bool geopackage = false;
        std::string table;
        std::string column;
        std::vector<Entry> entries;
    };
    // By file: the Shapefile's .shp, or the GeoPackage.
    std::map<std::filesystem::path, std::map<std::string, Target>> targets;
    // Made by the first add() that has to copy its points. A tmpfile() has no lasting name and is
    // removed when it is closed.
    std::FILE* scratch = nullptr;
    // Points written so far, which is also where the next range begins.
    std::uint64_t scratch_points = 0;

    ~State() {
        if (scratch != nullptr) std::fclose(scratch);
    }

    // Points [from, from + out.size()) of a range.
    Result<void> read(const PointRange& range, std::uint64_t from, std::span<Point> out) const {
        // An empty copied range takes this branch too: it has nothing to read, and the copy of no
        // elements does nothing.
        if (range.borrowed.data() != nullptr || range.count == 0) {
            std::copy_n(range.borrowed.begin() + static_cast<std::ptrdiff_t>(from), out.size(), out.begin());
            return {};
        }
        // Every read seeks first, so ranges can be read in any order and more than once; the
        // Shapefile path goes over the same range up to three times.
        if (std::fseek(scratch, static_cast<long>((range.first + from) * sizeof(Point)), SEEK_SET) != 0 ||
            std::fread(out.data(), sizeof(Point), out.size(), scratch) != out.size()) {
            return failf("Cannot read back the points of a multi-point from the scratch file");
        }
        return {};
    }

    Result<void> fill_geopackage(const std::filesystem::path& file, const std::map<std::string, Target>& tables) const;
    Result<void> rewrite_shapefile(const std::filesystem::path& shp, const Target& target) const;
};

// Defined here rather than in the header, because destroying the state needs the complete State.
LargeMultiPoints::LargeMultiPoints() = default;
LargeMultiPoints::~LargeMultiPoints() = default;
LargeMultiPoints::LargeMultiPoints(LargeMultiPoints&&) noexcept = default;
LargeMultiPoints& LargeMultiPoints::operator=(LargeMultiPoints&&) noexcept = default;

// True again after finish(), which takes the state away.
bool LargeMultiPoints::empty() const { return !state_ || state_->targets.empty(); }

// Needs at least one point. The corners are put together coordinate by coordinate and need not be
// points of the set: (1,5,0) and (3,2,9) give (1,2,0) and (3,5,9). Comparisons with NaN are false,
// so a NaN in the first point stays and one in a later point is passed over.
std::array<Point, 2> stand_in_corners(std::span<const Point> points) {
    // As the Shapefile driver computes the box of a shape: from the first
    // point on, comparison by comparison.
    Point lo = points.front();
    Point hi = points.front();
    for (const Point& p : points) {
        if (p.x < lo.x) lo.x = p.x;
        if (p.y < lo.y) lo.y = p.y;
        if (p.z < lo.z) lo.z = p.z;
        if (p.x > hi.x) hi.x = p.x;
        if (p.y > hi.y) hi.y = p.y;
        if (p.z > hi.z) hi.z = p.z;
    }
    return {lo, hi};
}

// Has to be called while the dataset is open, since path, layer and column names are asked of GDAL
// here. With borrowed set, the points must stay where they are until finish() has run; otherwise
// they are copied before this returns.
Result<void> LargeMultiPoints::add(void* dataset, void* layer, std::int64_t fid, std::span<const Point> points,
                                   bool borrowed) {
    if (!state_) state_ = std::make_unique<State>();
    auto* l = static_cast<OGRLayerH>(layer);
    const char* files_of = GDALGetDescription(static_cast<GDALDatasetH>(dataset));
    const char* layer_name = OGR_L_GetName(l);
    if (files_of == nullptr || layer_name == nullptr) return failf("GDAL method 'OGR_L_GetName' returned a NULL pointer");
    const GDALDriverH driver = GDALGetDatasetDriver(static_cast<GDALDatasetH>(dataset));
    const char* driver_name = driver == nullptr ? nullptr : GDALGetDriverShortName(driver);
    const bool geopackage = driver_name != nullptr && std::string_view(driver_name) == "GPKG";
    std::filesystem::path file(files_of);
    State::Target* target = nullptr;
    if (geopackage) {
        const char* column = OGR_L_GetGeometryColumn(l);
        if (column == nullptr) return failf("GDAL method 'OGR_L_GetGeometryColumn' returned a NULL pointer");
        target = &state_->targets[file][layer_name];
        target->table = layer_name;
        target->column = column;
    } else {
        // For a Shapefile the dataset's description is taken as the folder, with one .shp for each
        // layer. The inner key stays empty, so such a file has a single target, which finish()
        // takes with begin().
        file /= std::string(layer_name) + ".shp";
        target = &state_->targets[file][""];
    }
    target->geopackage = geopackage;
    PointRange range;
    if (borrowed) {
        range.borrowed = points;
    } else {
        if (state_->scratch == nullptr) {
            state_->scratch = std::tmpfile();
            if (state_->scratch == nullptr) return failf("Cannot make a scratch file for the points of a multi-point");
        }
        range.first = state_->scratch_points;
        range.count = points.size();
        // Points go to the scratch file as raw memory; without padding, what is written is just
        // the three coordinates.
        static_assert(sizeof(Point) == 3 * sizeof(double));
        if (std::fseek(state_->scratch, 0, SEEK_END) != 0 ||
            std::fwrite(points.data(), sizeof(Point), points.size(), state_->scratch) != points.size()) {
            return failf("Cannot write the points of a multi-point to the scratch file");
        }
        // Advanced only after the whole range was written, and the entry is added below after
        // that, so a failed write leaves no entry behind.
        state_->scratch_points += points.size();
    }
    target->entries.push_back(State::Entry{fid, range});
    return {};
}

Result<void> LargeMultiPoints::finish() {
    if (empty()) return {};
    // Moved into a local, so the scratch file is closed on every way out and a second call finds
    // nothing to do.
    auto state = std::move(state_);
    // Flushed before the first read, so that a full disk shows up here and not as missing points
    // later.
    if (state->scratch != nullptr && std::fflush(state->scratch) != 0) {
        return failf("Cannot write the points of a multi-point to the scratch file");
    }
    for (const auto& [file, tables] : state->targets) {
        if (tables.empty()) continue;
        // The tables of one file come from the same driver, so the first one tells which way to
        // go. The first error ends the loop; files finished before it keep their new points.
        if (tables.begin()->second.geopackage) {
            if (auto r = state->fill_geopackage(file, tables); !r) return r;
        } else {
            if (auto r = state->rewrite_shapefile(file, tables.begin()->second); !r) return r;
        }
    }
    return {};
}

// The .shp and .shx rewritten with every point of every stand-in: each a
// MultiPointZ record of the stand-in's type, box and ranges, with the
// points' x y pairs, then their z values (and, where the driver wrote
// measures, the stand-in's measure for every point); the other records as
// they were. The offsets of the .shx follow.
Result<void> LargeMultiPoints::State::rewrite_shapefile(const std::filesystem::path& shp, const Target& target) const {
    constexpr std::size_t kHeader = 100;
    constexpr std::size_t kRecordHeader = 8;
    constexpr std::size_t kFixed = 40;  // type, box, number of points
    auto shx_path = shp;
    shx_path.replace_extension(".shx");
    const auto old = read_whole(shp);
    if (!old) return std::unexpected(old.error());
    const auto index = read_whole(shx_path);
    if (!index) return std::unexpected(index.error());
    const auto unexpected = [&] {
        return failf("The Shapefile driver wrote an unexpected multi-point record into {}", shp.string());
    };
    // The .shx holds 8 bytes for each record behind its header: 124 bytes mean (124 - 100) / 8 = 3
    // records.
    if (old->size() < kHeader || index->size() < kHeader || (index->size() - kHeader) % 8 != 0) return unexpected();
    const std::size_t records = (index->size() - kHeader) / 8;
    std::map<std::int64_t, const PointRange*> by_record;
    for (const auto& e : target.entries) by_record[e.fid] = &e.points;

    // Written beside the .shp, so that the rename at the end stays within one folder and the old
    // file remains whole until then.
    const auto tmp = std::filesystem::path(shp.string() + ".points");
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return failf("Cannot write the points of {}", shp.string());
    // The .shx header is kept as it is: neither the number of records nor the box changes, and so
    // neither does its length.
    std::string new_index = index->substr(0, kHeader);
    out.write(old->data(), static_cast<std::streamsize>(kHeader));
    std::uint64_t at = kHeader;  // bytes written
    std::vector<Point> points(kBlock);
    std::vector<double> block;
    // Room for the largest case, a full block of x y pairs; the z values and measures need half of
    // that.
    block.reserve(2 * kBlock);
    bool ok = true;
    // A stream of one value (or pair) a point from a range.
    auto stream = [&](const PointRange& range, std::uint64_t n, auto&& value_of) -> Result<void> {
        // A range of 20000 points goes out in blocks of 8192, 8192 and 3616. The format keeps
        // pairs, z values and measures in separate runs, hence one pass over the range for each.
        for (std::uint64_t from = 0; from < n; from += kBlock) {
            const auto m = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, n - from));
            if (auto r = read(range, from, std::span<Point>(points.data(), m)); !r) return r;
            block.clear();
            for (std::size_t i = 0; i < m; ++i) value_of(points[i], block);
            out.write(reinterpret_cast<const char*>(block.data()),
                      static_cast<std::streamsize>(block.size() * sizeof(double)));
        }
        return {};
    };
    static_assert(std::endian::native == std::endian::little, "Shapefile doubles are little-endian");
    for (std::size_t k = 0; k < records; ++k) {
        std::uint32_t offset_words = 0;
        std::uint32_t length_words = 0;
        std::memcpy(&offset_words, index->data() + kHeader + 8 * k, 4);
        std::memcpy(&length_words, index->data() + kHeader + 8 * k + 4, 4);
        // The fields count 16-bit words, so 50 in the file means byte 100.
        const std::uint64_t offset = 2 * static_cast<std::uint64_t>(big_endian(offset_words));
        const std::uint64_t length = 2 * static_cast<std::uint64_t>(big_endian(length_words));
        // Tested before any pointer into the record is used, as the offsets come from a file.
        if (offset + kRecordHeader + length > old->size()) return unexpected();
        const char* head = old->data() + offset;
        const char* record = head + kRecordHeader;
        std::uint64_t content = length;
        const auto found = by_record.find(static_cast<std::int64_t>(k));
        if (found == by_record.end()) {
            out.write(head, static_cast<std::streamsize>(kRecordHeader + length));
        } else {
            // A two-point record is 40 + 32 + 16 + 16 = 104 bytes long without measures and 136
            // with them; the length is what tells the two apart.
            const bool measures = length == kFixed + 2 * 16 + 16 + 2 * 8 + 16 + 2 * 8;
            std::int32_t type = 0;
            std::int32_t count = 0;
            if (length >= kFixed) {
                std::memcpy(&type, record, 4);
                std::memcpy(&count, record + 36, 4);
            }
            if ((!measures && length != kFixed + 2 * 16 + 16 + 2 * 8) || type != 18 || count != 2) return unexpected();
            const PointRange& range = *found->second;
            const std::uint64_t n = range.borrowed.data() != nullptr ? range.borrowed.size() : range.count;
            const std::uint64_t per_point = 16 + 8 + (measures ? 8 : 0);
            // The length without the record header. Three points without measures take 40 + 16 + 3
            // * 24 = 128 bytes.
            content = kFixed + 16 + (measures ? 16 : 0) + per_point * n;
            // The format's counts and lengths are signed 32-bit fields, so a larger value is
            // refused before it is narrowed below.
            if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()) ||
                (kRecordHeader + content) / 2 > std::numeric_limits<std::int32_t>::max()) {
                return failf("{} points are more than one Shapefile multi-point can hold", n);
            }
            std::string fixed(head, kRecordHeader + kFixed);
            const std::uint32_t content_words = big_endian(static_cast<std::uint32_t>(content / 2));
            const auto points_n = static_cast<std::int32_t>(n);
            std::memcpy(fixed.data() + 4, &content_words, 4);
            std::memcpy(fixed.data() + kRecordHeader + 36, &points_n, 4);
            out.write(fixed.data(), static_cast<std::streamsize>(fixed.size()));
            auto r = stream(range, n, [](const Point& p, std::vector<double>& b) {
                b.push_back(p.x);
                b.push_back(p.y);
            });
            if (!r) return r;
            out.write(record + kFixed + 32, 16);  // the z range
            r = stream(range, n, [](const Point& p, std::vector<double>& b) { b.push_back(p.z); });
            if (!r) return r;
            if (measures) {
                // Another 16 bytes skip the z range and 16 more the two z values. The measure
                // range is followed by the measures, of which the first is used for all points.
                out.write(record + kFixed + 32 + 16 + 16, 16);  // the measure range
                double m = 0;
                std::memcpy(&m, record + kFixed + 32 + 16 + 16 + 16, 8);
                r = stream(range, n, [m](const Point&, std::vector<double>& b) { b.push_back(m); });
                if (!r) return r;
            }
        }
        // Offsets and lengths are counted in 16-bit words in 32-bit fields.
        if (at / 2 > std::numeric_limits<std::int32_t>::max()) {
            return failf("The points of {} are more than one Shapefile can hold", shp.string());
        }
        // Written for untouched records too, because a grown record shifts all that follow it.
        const std::uint32_t entry[2] = {big_endian(static_cast<std::uint32_t>(at / 2)),
                                        big_endian(static_cast<std::uint32_t>(content / 2))};
        new_index.append(reinterpret_cast<const char*>(entry), 8);
        // A record of 128 content bytes at 100 puts the next one at 236, which the index stores as
        // 118.
        at += kRecordHeader + content;
    }
    if (at / 2 > std::numeric_limits<std::int32_t>::max()) {
        return failf("The points of {} are more than one Shapefile can hold", shp.string());
    }
    // The file's length in the header.
    const std::uint32_t file_words = big_endian(static_cast<std::uint32_t>(at / 2));
    out.seekp(24);
    out.write(reinterpret_cast<const char*>(&file_words), 4);
    out.close();
    // A stream keeps its failed state, so one test after the close covers all the writes above,
    // including the last flush.
    ok = static_cast<bool>(out);
    if (!ok) {
        std::error_code ignored;
        std::filesystem::remove(tmp, ignored);
        return failf("Cannot write the points of {}", shp.string());
    }
    std::error_code ec;
    std::filesystem::rename(tmp, shp, ec);
    if (ec) return failf("Cannot write the points of {}: {}", shp.string(), ec.message());
    // Written after the rename, since its offsets fit the new .shp and not the old one.
    std::ofstream index_out(shx_path, std::ios::binary | std::ios::trunc);
    index_out.write(new_index.data(), static_cast<std::streamsize>(new_index.size()));
    index_out.close();
    if (!index_out) return failf("Cannot write {}", shx_path.string());
    return {};
}

// Each stand-in's blob replaced by the multi-point of every point: a
// zero-filled blob of the final size, then filled in blocks through
// SQLite's incremental blob writes (no copy of the points is made), its
// table's geometry column moved last first (move_geometry_last). One
// transaction: the file never holds a half-written multi-point.
Result<void> LargeMultiPoints::State::fill_geopackage(const std::filesystem::path& file,
                                                      const std::map<std::string, Target>& tables) const {
    sqlite3* db = nullptr;
    const auto close_db = [&] { sqlite3_close(db); };
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        // SQLite can hand out a connection even when opening fails, and it has to be closed as
        // well.
        close_db();
        return failf("Cannot open {} again to write its points", file.string());
    }
    auto failed = [&](std::string_view what, std::string_view table) {
        auto e = failf("Cannot {} the points of {}: {}", what, table, sqlite3_errmsg(db));
        close_db();
        return e;
    };
    for (const char* name : {"ST_IsEmpty", "ST_MinX", "ST_MaxX", "ST_MinY", "ST_MaxY"}) {
        if (sqlite3_create_function(db, name, 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, unknown_geometry_value,
                                    nullptr, nullptr) != SQLITE_OK) {
            return failed("prepare", file.string());
        }
    }
    // Renaming a table then touches no other statement of the schema.
    if (sqlite3_exec(db, "PRAGMA legacy_alter_table = ON", nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return failed("write", file.string());
    }
    std::vector<Point> points(kBlock);
    for (const auto& [table, target] : tables) {
        // Done while the blobs are still small, so that copying the rows is cheap. The rowids
        // survive the move, so the entries' fids still find their rows.
        if (auto r = move_geometry_last(db, target.table, target.column); !r) {
            close_db();
            return r;
        }
        for (const auto& entry : target.entries) {
            // The stand-in: a header, then byte order, type, count 2 and two
            // points of byte order, type and x y z.
            const std::string select = fmt::format("SELECT {} FROM {} WHERE rowid = {}", sql_name(target.column),
                                                   sql_name(target.table), entry.fid);
            sqlite3_stmt* statement = nullptr;
            if (sqlite3_prepare_v2(db, select.c_str(), -1, &statement, nullptr) != SQLITE_OK ||
                sqlite3_step(statement) != SQLITE_ROW) {
                sqlite3_finalize(statement);
                return failed("find", table);
            }
            const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, 0));
            // Copied before the statement is finalized, which ends the life of the blob's memory.
            const std::string stand_in =
                bytes == nullptr ? std::string() : std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement, 0)));
            sqlite3_finalize(statement);
            // Byte order, type and three doubles: 29 bytes for one point.
            constexpr std::size_t kPoint = 1 + 4 + 24;
            std::uint32_t count = 0;
            const std::size_t head_size = stand_in.size() >= 2 * kPoint + 9 ? stand_in.size() - 2 * kPoint : 0;
            if (head_size > 0) std::memcpy(&count, stand_in.data() + head_size - 4, 4);
            // The size is tested first, as the indexes below would otherwise run off the front.
            // The byte-order marks have to be 1, little-endian, because count and coordinates are
            // copied as the machine holds them.
            if (head_size < 8 + 9 || stand_in.compare(0, 2, "GP") != 0 || stand_in[head_size - 9] != 1 || count != 2 ||
                stand_in[head_size] != 1) {
                close_db();
                return failf("The GeoPackage driver wrote an unexpected multi-point into {}", table);
            }
            const PointRange& range = entry.points;
            const std::uint64_t n = range.borrowed.data() != nullptr ? range.borrowed.size() : range.count;
            // With a head of 49 bytes, a million points need 49 + 29000000 = 29000049. SQLite's
            // blob offsets are int, which limits the total.
            const std::uint64_t size = head_size + kPoint * n;
            if (n > std::numeric_limits<std::uint32_t>::max() ||
                size > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
                close_db();
                return failf("{} points are more than one GeoPackage multi-point can hold", n);
            }
            const std::string update = fmt::format("UPDATE {} SET {} = zeroblob({}) WHERE rowid = {}",
                                                   sql_name(target.table), sql_name(target.column), size, entry.fid);
            if (sqlite3_exec(db, update.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
                return failed("make room for", table);
            }
            sqlite3_blob* blob = nullptr;
            // Opened after the UPDATE, since changing a row invalidates blob handles that are open
            // on it. The 1 asks for write access; a blob handle cannot change the size, so the
            // UPDATE had to set it.
            if (sqlite3_blob_open(db, "main", target.table.c_str(), target.column.c_str(), entry.fid, 1, &blob) !=
                SQLITE_OK) {
                return failed("open", table);
            }
            // The head goes out first in the same buffer. Its envelope is left alone, being the
            // box of all points already; the count alone is patched.
            std::string block = stand_in.substr(0, head_size);
            const auto n32 = static_cast<std::uint32_t>(n);
            std::memcpy(block.data() + head_size - 4, &n32, 4);
            const std::string point_head = stand_in.substr(head_size, 5);
            int at = 0;
            bool ok = true;
            // Appends at the running offset and empties the buffer. Once a write has failed, ok
            // stays false and later calls write nothing.
            auto put = [&] {
                ok = ok && sqlite3_blob_write(blob, block.data(), static_cast<int>(block.size()), at) == SQLITE_OK;
                at += static_cast<int>(block.size());
                block.clear();
            };
            static_assert(std::endian::native == std::endian::little, "the stand-in's byte order is the machine's");
            for (std::uint64_t from = 0; from < n && ok; from += kBlock) {
                const auto m = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, n - from));
                if (auto r = read(range, from, std::span<Point>(points.data(), m)); !r) {
                    sqlite3_blob_close(blob);
                    close_db();
                    return r;
                }
                for (std::size_t i = 0; i < m; ++i) {
                    const Point& p = points[i];
                    block += point_head;
                    block.append(reinterpret_cast<const char*>(&p.x), 8);
                    block.append(reinterpret_cast<const char*>(&p.y), 8);
                    block.append(reinterpret_cast<const char*>(&p.z), 8);
                }
                // A full block is 8192 * 29 = 237568 bytes, just under this limit, so full blocks
                // are written two at a time.
                if (block.size() >= 256 * 1024) put();
            }
            // What is left in the buffer, or the head alone where there are no points.
            if (ok) put();
            // Closed even after a failed write, since the connection cannot be closed while a blob
            // handle is open. The close can report an error of its own, so it counts as well.
            const bool closed = sqlite3_blob_close(blob) == SQLITE_OK;
            if (!ok || !closed) return failed("write", table);
        }
    }
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return failed("write", file.string());
    // The result is tested because SQLite refuses to close a connection that still has open
    // statements or blobs.
    if (sqlite3_close(db) != SQLITE_OK) return failf("Cannot close {}", file.string());
    return {};
}

} // namespace tev_writers::gdal_based
