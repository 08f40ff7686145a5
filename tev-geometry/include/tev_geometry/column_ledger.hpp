#pragma once

// The ledger of one write: every part and column handed to a writer, and
// what the writer says it wrote. Whatever it did not write is named in one
// WARN at the end of the write (file, parts, columns, why), so that no
// column leaves the program without a word, whichever writer had it.
//
// Parts are known by name (a collection's parts, nested ones flattened; a
// leaf geometry is its own one part). A writer reports a column written
// for every part that holds it (a writer of one object that takes the
// union of its parts' columns) or for one part by name (a writer of one
// object per part); a column it had no place for may carry its reason,
// and a writer may say once what its file holds instead (the reason of
// every column it left out without one). A column written under another
// name (a format's short field names) is named with the name it has in
// the file. A column is known by its name and its alignment: a part's cell
// column and vertex column of one name are two columns, each written or
// named (a report without an alignment reaches both).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tev_geometry/common/property.hpp"

namespace tev_geometry {

class BufferedGeometry;

class ColumnLedger {
public:
    ColumnLedger() = default;
    // The parts and columns of the geometry (linear in its parts and columns).
    static ColumnLedger of(const BufferedGeometry& geometry);

    // A part that arrives while the write runs (a download handed to its
    // writer part by part), with its columns' names (and alignments, one a
    // column, where known).
    void add_part(std::string name, const std::vector<std::string>& columns,
                  const std::vector<MeshPropertyAlignment>& alignments = {});

    // The column is written for every part that holds it.
    void wrote(std::string_view column);
    void wrote(std::string_view column, MeshPropertyAlignment alignment);
    // The column is written for the parts of that name.
    void wrote(std::string_view part, std::string_view column);
    void wrote(std::string_view part, std::string_view column, MeshPropertyAlignment alignment);
    // Every column of the parts of that name is written.
    void wrote_part(std::string_view part);
    // Every column of every part is written.
    void wrote_all();
    // Every column the geometry holds (its parts' columns too) is written,
    // by name: for a writer that writes the geometry it made of the parts.
    void wrote_columns_of(const BufferedGeometry& geometry);
    // Why the column is not written (every part that holds it; a reason
    // given for a column later written is not used).
    void left_out(std::string_view column, std::string why);
    void left_out(std::string_view part, std::string_view column, std::string why);
    void left_out(std::string_view part, std::string_view column, MeshPropertyAlignment alignment, std::string why);
    // The column was written as the union of the parts' columns: the rows
    // of the parts that lack it hold missing values.
    void filled(std::string_view column);
    // The column is written (for every part that holds it) under another
    // name, `written_as`, for the reason `why`.
    void renamed(std::string_view column, std::string written_as, std::string why);
    // The renames of another ledger of the same write (a tile's, written
    // into a file of its own) of the columns that ledger has written, and
    // its parts written as numbered groups.
    void take_renames(const ColumnLedger& other);
    // What the file holds, as the reason of every column left out without
    // a reason of its own (the last one given counts).
    void no_place(std::string why);
    // A text of the column, `bytes` long, was cut to what the file's field
    // holds: the WARN names each such column once, with how many of its
    // texts were cut and the longest.
    void cut(std::string_view column, std::uint64_t bytes);
    // The parts written as one object of the file (a format that holds one
    // object, or one a kind, merges them): the WARN names them.
    void merged(std::vector<std::string> parts);
    // A part left out of the file whole, of `kind` (a kind the object it
    // would join cannot hold): the WARN names it, and its columns as left
    // out for `why`, even where a part written has a column of that name.
    // Of several parts of that name, the first not yet left out whose
    // column names are `columns` (else the first not yet left out).
    void dropped(std::string_view part, std::string_view kind, const std::vector<std::string>& columns,
                 const std::string& why);
    // The part is written as the group `group` of the object `object` (a
    // format that numbers its groups): the WARN names which part each
    // group holds.
    void grouped(std::string_view part, std::string_view object, std::string_view group);

    struct Summary {
        // Names in first-seen order, each once; a column whose part holds
        // another of its name is named with its alignment ("Zeros (cell)"),
        // one left out of a part while another part's column of its name
        // is written with its part ("a (part "fault")").
        std::vector<std::string> parts;
        std::vector<std::string> columns;
        // The reasons given, each once; the default when none was.
        std::vector<std::string> why;
        // Written columns that some parts lack (missing values for them).
        std::vector<std::string> filled;
        // Columns written under another name, "name → written name", each
        // once, and the reasons of the renames.
        std::vector<std::string> renamed;
        std::vector<std::string> renamed_why;
        // Columns some of whose texts were cut, "name (n texts, the longest
        // b bytes)".
        std::vector<std::string> cut;
        // The parts merged into one object, and the parts left out whole
        // ("fault" (MultiLine)), each in the order given.
        std::vector<std::string> merged;
        std::vector<std::string> dropped;
        // The parts written as numbered groups, "\"top\" → group_0
        // (object \"model\")", in the order given.
        std::vector<std::string> groups;
        [[nodiscard]] bool empty() const {
            return columns.empty() && filled.empty() && renamed.empty() && cut.empty() && merged.empty() &&
                   dropped.empty() && groups.empty();
        }
    };
    // What was not written; `writer` names the writer in the default reason.
    [[nodiscard]] Summary summary(std::string_view writer) const;

    // The one WARN of the write about `file` (nothing when all was written).
    void warn(std::string_view writer, std::string_view file) const;

    [[nodiscard]] std::size_t part_count() const { return parts_.size(); }

private:
    struct Column {
        std::string name;
        bool written = false;
        // Of a part left out whole: never written, whoever writes its name.
        bool dropped = false;
        std::string why;
        std::optional<MeshPropertyAlignment> alignment;  // unknown: any report of its name reaches it
    };
    static void mark_written(Column& c);
    // Marks the columns of that name (and alignment, when given) in the part.
    template <typename F>
    void each_in_part(std::size_t part, std::string_view column, std::optional<MeshPropertyAlignment> alignment, F&& f);
    struct Part {
        std::string name;
        std::vector<Column> columns;
    };
    struct Place {
        std::size_t part;
        std::size_t column;
    };

    std::vector<Part> parts_;
    std::unordered_map<std::string, std::vector<Place>> by_column_;
    std::unordered_map<std::string, std::vector<std::size_t>> by_part_;
    std::vector<std::string> filled_;
    struct Rename {
        std::string column;
        std::string written_as;
        std::string why;
    };
    std::vector<Rename> renamed_;
    std::unordered_map<std::string, std::size_t> rename_of_;
    std::string no_place_;
    struct Cut {
        std::string column;
        std::uint64_t texts = 0;
        std::uint64_t longest = 0;
    };
    std::vector<Cut> cut_;
    std::unordered_map<std::string, std::size_t> cut_of_;
    std::vector<std::string> merged_;
    std::vector<std::string> dropped_;
    std::vector<std::string> groups_;
};

} // namespace tev_geometry
