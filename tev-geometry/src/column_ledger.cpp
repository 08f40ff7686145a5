/*
 * Records which columns of a geometry reach an output file and reports the difference as one
 * warning. ColumnLedger::of lists the parts and their columns, the writer then reports what it
 * wrote, renamed, cut, merged or dropped, and summary works out what remains. Columns start as not
 * written, so anything the writer says nothing about is reported as left out. The lookup tables
 * store positions in parts_, not pointers, so parts_ may grow but must not be reordered or
 * shortened. Reports about column or part names the ledger does not hold mark nothing.
 */
#include "tev_geometry/column_ledger.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tev_geometry/geometry.hpp"
#include "tev_helper/log.hpp"

namespace tev_geometry {

namespace {

// Both kinds hold a list of sub-geometries and are walked through the same type. A null result
// means the geometry is a part of its own, with columns to record.
const ReadableSubdividedGeometry* ledger_parts_of(const BufferedGeometry& g) {
    if (g.kind() == GeometryKind::Profile) return g.get_if<GeometryKind::Profile>();
    if (g.kind() == GeometryKind::SubdividedGeometry) return g.get_if<GeometryKind::SubdividedGeometry>();
    return nullptr;
}

// Names each once, in first-seen order.
class Unique {
public:
    // The set answers whether a name is new and the vector keeps the order, so reports read in the
    // order of the parts. Callers move names out when they are done adding.
    void add(const std::string& name) {
        if (seen_.insert(name).second) names.push_back(name);
    }
    std::vector<std::string> names;

private:
    std::unordered_set<std::string> seen_;
};

// A column's name as the WARN shows it: an empty one as "" rather than
// nothing between two commas.
std::string shown(const std::string& name) { return name.empty() ? std::string("\"\"") : name; }

// A list of names as one field: a collection may hold 100,000s of parts,
// the event names the first ones and counts the rest.
std::string joined(const std::vector<std::string>& names, std::string_view rest) {
    // With 25 names and rest as "parts", the text lists 20 and ends in "and 5 more parts".
    constexpr std::size_t kShown = 20;
    if (names.size() <= kShown) return fmt::format("{}", fmt::join(names, ", "));
    return fmt::format("{} and {} more {}", fmt::join(names.begin(), names.begin() + kShown, ", "),
                       names.size() - kShown, rest);
}

} // namespace

// Every path that marks a column as written comes through here, so a column of a dropped part
// stays unwritten even when a later call names it.
void ColumnLedger::mark_written(Column& c) {
    if (!c.dropped) c.written = true;
}

// Stores one part and enters it in both lookup tables. Part names may repeat, so by_part_ holds a
// list of positions for each name, and by_column_ one entry for each column.
void ColumnLedger::add_part(std::string name, const std::vector<std::string>& columns,
                            const std::vector<MeshPropertyAlignment>& alignments) {
    const std::size_t index = parts_.size();
    Part part{std::move(name), {}};
    for (std::size_t k = 0; k < columns.size(); ++k) {
        const auto& c = columns[k];
        // The sizes are read before the column and the part are appended, so they are the
        // positions the two are about to take.
        by_column_[c].push_back(Place{index, part.columns.size()});
        // A column beyond the end of alignments has an unknown alignment, which the calls that
        // filter by alignment treat as a match.
        part.columns.push_back(Column{c, false, false, {}, k < alignments.size() ? std::optional(alignments[k]) : std::nullopt});
    }
    // Has to happen before the part is moved into parts_, as its name is read here.
    by_part_[part.name].push_back(index);
    parts_.push_back(std::move(part));
}

// Copies the names and alignments, so the ledger does not depend on the geometry afterwards. The
// collections themselves do not become parts; their own metadata is not recorded.
ColumnLedger ColumnLedger::of(const BufferedGeometry& geometry) {
    ColumnLedger ledger;
    // Nested collections from a list, not by recursion: nesting comes from
    // outside.
    std::vector<const BufferedGeometry*> pending{&geometry};
    while (!pending.empty()) {
        const BufferedGeometry* g = pending.back();
        pending.pop_back();
        if (const auto* c = ledger_parts_of(*g)) {
            // The list is taken from its end, so children are pushed in reverse to come out in
            // their stored order. That order shows in the report and decides which of several
            // equally named parts dropped picks first.
            for (auto it = c->parts.rbegin(); it != c->parts.rend(); ++it) pending.push_back(&*it);
            continue;
        }
        std::vector<std::string> columns;
        std::vector<MeshPropertyAlignment> alignments;
        columns.reserve(g->metadata().properties.size());
        alignments.reserve(g->metadata().properties.size());
        for (const auto& p : g->metadata().properties) {
            columns.push_back(p.name());
            alignments.push_back(p.alignment);
        }
        ledger.add_part(g->metadata().name, columns, alignments);
    }
    return ledger;
}

// Marks the column in every part that has it, whatever its alignment. Writers that store a column
// for some parts only need the overloads with a part name, or the others would wrongly count as
// written.
void ColumnLedger::wrote(std::string_view column) {
    const auto it = by_column_.find(std::string(column));
    if (it == by_column_.end()) return;
    for (const Place& at : it->second) mark_written(parts_[at.part].columns[at.column]);
}

// Tells a cell column from a vertex column of the same name, so that writing one does not hide the
// loss of the other.
void ColumnLedger::wrote(std::string_view column, MeshPropertyAlignment alignment) {
    const auto it = by_column_.find(std::string(column));
    if (it == by_column_.end()) return;
    for (const Place& at : it->second) {
        auto& c = parts_[at.part].columns[at.column];
        if (!c.alignment || *c.alignment == alignment) mark_written(c);
    }
}

template <typename F>
void ColumnLedger::each_in_part(std::size_t part, std::string_view column, std::optional<MeshPropertyAlignment> alignment,
                                F&& f) {
    // Calls f on each column of one part that fits the name and, if given, the alignment. All are
    // visited, as one part can hold a name twice. The part is a position in parts_, which must be
    // valid.
    for (auto& c : parts_[part].columns) {
        if (c.name == column && (!alignment || !c.alignment || *c.alignment == *alignment)) f(c);
    }
}

void ColumnLedger::wrote(std::string_view part, std::string_view column) {
    const auto it = by_part_.find(std::string(part));
    if (it == by_part_.end()) return;
    // Parts that share a name cannot be told apart here, so the column is marked in all of them.
    for (const std::size_t p : it->second) each_in_part(p, column, std::nullopt, [](Column& c) { mark_written(c); });
}

void ColumnLedger::wrote(std::string_view part, std::string_view column, MeshPropertyAlignment alignment) {
    const auto it = by_part_.find(std::string(part));
    if (it == by_part_.end()) return;
    for (const std::size_t p : it->second) each_in_part(p, column, alignment, [](Column& c) { mark_written(c); });
}

void ColumnLedger::wrote_part(std::string_view part) {
    const auto it = by_part_.find(std::string(part));
    if (it == by_part_.end()) return;
    for (const std::size_t p : it->second) {
        for (auto& c : parts_[p].columns) mark_written(c);
    }
}

void ColumnLedger::wrote_all() {
    for (auto& p : parts_) {
        for (auto& c : p.columns) mark_written(c);
    }
}

// Takes the columns from another geometry, for instance the one actually handed to the file
// format, and marks them by name and alignment in all parts of the ledger. The part names in that
// geometry play no role.
void ColumnLedger::wrote_columns_of(const BufferedGeometry& geometry) {
    std::vector<const BufferedGeometry*> pending{&geometry};
    while (!pending.empty()) {
        const BufferedGeometry* g = pending.back();
        pending.pop_back();
        if (const auto* c = ledger_parts_of(*g)) {
            // Unlike in of, the order of the walk does not matter, because marking gives the same
            // result in any order.
            for (const auto& part : c->parts) pending.push_back(&part);
            continue;
        }
        for (const auto& p : g->metadata().properties) wrote(p.name(), p.alignment);
    }
}

// Only notes a reason; it does not undo a written mark, and summary ignores the reason of a
// written column. A writer may therefore note reasons first and mark columns later. A second
// reason replaces the first.
void ColumnLedger::left_out(std::string_view column, std::string why) {
    const auto it = by_column_.find(std::string(column));
    if (it == by_column_.end()) return;
    for (const Place& at : it->second) parts_[at.part].columns[at.column].why = why;
}

void ColumnLedger::left_out(std::string_view part, std::string_view column, std::string why) {
    const auto it = by_part_.find(std::string(part));
    if (it == by_part_.end()) return;
    for (const std::size_t p : it->second) each_in_part(p, column, std::nullopt, [&](Column& c) { c.why = why; });
}

// Needed when one part has a cell and a vertex column of one name and the reason applies to one of
// the two.
void ColumnLedger::left_out(std::string_view part, std::string_view column, MeshPropertyAlignment alignment,
                            std::string why) {
    const auto it = by_part_.find(std::string(part));
    if (it == by_part_.end()) return;
    for (const std::size_t p : it->second) each_in_part(p, column, alignment, [&](Column& c) { c.why = why; });
}

// Notes a column once, however many parts lack it. summary reports it only if some part's column
// of that name was written.
void ColumnLedger::filled(std::string_view column) {
    if (std::find(filled_.begin(), filled_.end(), column) == filled_.end()) filled_.emplace_back(column);
}

// A renamed column counts as written, so the caller needs no separate call to wrote. rename_of_
// maps the name to its place in renamed_; a second rename of the same column overwrites that entry
// and keeps its place in the report.
void ColumnLedger::renamed(std::string_view column, std::string written_as, std::string why) {
    wrote(column);
    const auto [at, added] = rename_of_.emplace(std::string(column), renamed_.size());
    if (added) {
        renamed_.push_back(Rename{std::string(column), std::move(written_as), std::move(why)});
    } else {
        renamed_[at->second] = Rename{std::string(column), std::move(written_as), std::move(why)};
    }
}

// Brings renames and groups over from another ledger; its dropped, merged, cut and filled entries
// stay behind. Each rename taken also marks the column as written in this ledger, since it goes
// through renamed.
void ColumnLedger::take_renames(const ColumnLedger& other) {
    std::unordered_set<std::string_view> written;
    for (const auto& p : other.parts_) {
        for (const auto& c : p.columns) {
            // A rename counts only if the other ledger wrote the column. The views point into its
            // names, which do not change during the call.
            if (c.written) written.insert(c.name);
        }
    }
    for (const auto& r : other.renamed_) {
        if (written.contains(r.column)) renamed(r.column, r.written_as, r.why);
    }
    groups_.insert(groups_.end(), other.groups_.begin(), other.groups_.end());
}

// Replaces the general sentence that summary gives for columns left out without a reason of their
// own.
void ColumnLedger::no_place(std::string why) { no_place_ = std::move(why); }

// Called once for each shortened text and adds up by column: lengths of 300 and 500 give one entry
// with 2 texts and 500 as the longest.
void ColumnLedger::cut(std::string_view column, std::uint64_t bytes) {
    const auto [at, fresh] = cut_of_.try_emplace(std::string(column), cut_.size());
    if (fresh) cut_.push_back({std::string(column), 0, 0});
    auto& c = cut_[at->second];
    ++c.texts;
    c.longest = std::max(c.longest, bytes);
}

void ColumnLedger::merged(std::vector<std::string> parts) {
    merged_.insert(merged_.end(), std::make_move_iterator(parts.begin()), std::make_move_iterator(parts.end()));
}

// Marks one part as missing from the file. Part names may repeat, so the column names help to find
// the right one, and each call claims a part not yet claimed. The part is listed in the report
// even if the ledger has none of that name.
void ColumnLedger::dropped(std::string_view part, std::string_view kind, const std::vector<std::string>& columns,
                           const std::string& why) {
    dropped_.push_back(fmt::format("\"{}\" ({})", part, kind));
    const auto it = by_part_.find(std::string(part));
    if (it == by_part_.end()) return;
    const auto free = [&](std::size_t p) {
        // A part counts as claimed once a column of it is marked, so one without columns stays
        // free; marking it would change nothing in any case.
        return std::none_of(parts_[p].columns.begin(), parts_[p].columns.end(), [](const Column& c) { return c.dropped; });
    };
    const auto same_columns = [&](std::size_t p) {
        // Count and order must match as well as the names.
        const auto& held = parts_[p].columns;
        if (held.size() != columns.size()) return false;
        for (std::size_t k = 0; k < held.size(); ++k) {
            if (held[k].name != columns[k]) return false;
        }
        return true;
    };
    std::optional<std::size_t> at;
    for (const std::size_t p : it->second) {
        if (!at && free(p) && same_columns(p)) at = p;
    }
    // No exact match: the first free part of the name is taken instead. With parts "a" holding x
    // and "a" holding y, a call with column y claims the second, and a later call with column z
    // falls back to the first.
    for (const std::size_t p : it->second) {
        if (!at && free(p)) at = p;
    }
    if (!at) return;
    for (auto& c : parts_[*at].columns) {
        c.dropped = true;
        // Takes back an earlier mark, while the dropped flag stops later ones, so the outcome is
        // the same whether the columns were reported before or after the drop.
        c.written = false;
        c.why = why;
    }
}

// The line is formatted at once; repeats are allowed here and removed in summary.
void ColumnLedger::grouped(std::string_view part, std::string_view object, std::string_view group) {
    groups_.push_back(fmt::format("\"{}\" \u2192 {} (object \"{}\")", part, group, object));
}

// Builds the report without changing the ledger, so it can be asked for at any time. The lists
// name parts and columns once each, in the order they were found.
ColumnLedger::Summary ColumnLedger::summary(std::string_view writer) const {
    Unique parts;
    Unique columns;
    Unique why;
    bool unexplained = false;
    // Collected over all parts before any column is reported, because the wording for a column in
    // the first part can depend on the last.
    std::unordered_set<std::string> written;
    for (const auto& p : parts_) {
        for (const auto& c : p.columns) {
            if (c.written) written.insert(c.name);
        }
    }
    for (const auto& p : parts_) {
        // Names the part holds more than once (a cell and a vertex column
        // of one name): such a column is named with its alignment.
        std::unordered_set<std::string_view> seen;
        std::unordered_set<std::string_view> twice;
        for (const auto& c : p.columns) {
            if (!seen.insert(c.name).second) twice.insert(c.name);
        }
        for (const auto& c : p.columns) {
            if (c.written) continue;
            parts.add(p.name);
            // The alignment goes first because the part name would not separate two columns of the
            // same part. If part "a" wrote p and part "b" did not, the next branch shows p (part
            // "b"); a name nobody wrote appears plainly, once for all parts.
            if (twice.contains(c.name) && c.alignment) {
                columns.add(fmt::format("{} ({})", c.name,
                                        *c.alignment == MeshPropertyAlignment::Vertex ? "vertex" : "cell"));
            } else if (written.contains(c.name)) {
                // Another part's column of the name is written: this part's
                // is named with its part.
                columns.add(fmt::format("{} (part \"{}\")", c.name, p.name));
            } else {
                columns.add(shown(c.name));
            }
            if (c.why.empty()) {
                unexplained = true;
            } else {
                why.add(c.why);
            }
        }
    }
    // One sentence covers all the columns without a reason and comes after the specific ones.
    if (unexplained) why.add(no_place_.empty() ? fmt::format("the {} format has no place for them", writer) : no_place_);
    Summary out;
    out.parts = std::move(parts.names);
    out.columns = std::move(columns.names);
    out.why = std::move(why.names);
    out.merged = merged_;
    out.dropped = dropped_;
    Unique groups;
    for (const auto& g : groups_) groups.add(g);
    out.groups = std::move(groups.names);
    for (const auto& f : filled_) {
        // Missing values for a column are in the file only if the column itself is.
        if (written.contains(f)) out.filled.push_back(f);
    }
    Unique renamed_why;
    for (const auto& r : renamed_) {
        // A rename of a column no part holds tells nothing.
        if (!written.contains(r.column)) continue;
        out.renamed.push_back(fmt::format("{} \u2192 {}", shown(r.column), r.written_as));
        renamed_why.add(r.why);
    }
    out.renamed_why = std::move(renamed_why.names);
    for (const auto& c : cut_) {
        out.cut.push_back(fmt::format("{} ({} {}, the longest {} bytes)", c.column, c.texts,
                                      c.texts == 1 ? "text" : "texts", c.longest));
    }
    return out;
}

// Sends at most one event for a write, and none if there is nothing to tell. Call it after the
// writer has made all its reports, as columns not yet marked would appear as left out.
void ColumnLedger::warn(std::string_view writer, std::string_view file) const {
    namespace log = tev_helper::log;
    const Summary s = summary(writer);
    if (s.empty()) return;
    // Checked before the fields are built, which spares the formatting when the event would be
    // discarded.
    if (!log::enabled(log::Level::Warn, "tev_writers::ledger")) return;
    // One event, its fields as the write has them: what was left out (and
    // why), what was written under other names, what holds missing values.
    std::vector<log::Field> fields{log::field("desktop", true), log::field("file", std::string(file))};
    std::vector<std::string> why;
    std::string message;
    // The message names the first thing found, with lost data ahead of changes of form. The other
    // findings are not lost: their fields are added below whatever the message says.
    if (!s.columns.empty()) {
        message = "Columns are left out of the file";
        fields.push_back(log::field("parts", joined(s.parts, "parts")));
        fields.push_back(log::field("columns", joined(s.columns, "columns")));
        why = s.why;
    } else if (!s.dropped.empty()) {
        message = "Parts are left out of the file";
    } else if (!s.renamed.empty()) {
        message = "Columns are written under other names";
    } else if (!s.filled.empty()) {
        message = "Columns some parts lack hold missing values for those parts";
    } else if (!s.cut.empty()) {
        message = "Texts are longer than the file's fields hold and were cut";
    } else if (!s.merged.empty()) {
        message = "Parts are written as one object";
    } else {
        message = "Parts are written as numbered groups";
    }
    if (!s.merged.empty()) fields.push_back(log::field("merged", joined(s.merged, "parts")));
    if (!s.groups.empty()) fields.push_back(log::field("groups", joined(s.groups, "groups")));
    if (!s.dropped.empty()) fields.push_back(log::field("dropped", joined(s.dropped, "parts")));
    if (!s.renamed.empty()) {
        fields.push_back(log::field("renamed", joined(s.renamed, "columns")));
        // Reasons for renames join those for left-out columns in the one "why" field, so the
        // reader gets them in that order, split by semicolons.
        why.insert(why.end(), s.renamed_why.begin(), s.renamed_why.end());
    }
    if (!why.empty()) fields.push_back(log::field("why", fmt::format("{}", fmt::join(why, "; "))));
    if (!s.filled.empty()) {
        // A WARN of filled columns alone names them as its columns.
        fields.push_back(log::field(s.columns.empty() && s.renamed.empty() ? "columns" : "filled",
                                    fmt::format("{}", fmt::join(s.filled, ", "))));
    }
    if (!s.cut.empty()) fields.push_back(log::field("cut", fmt::format("{}", fmt::join(s.cut, ", "))));
    log::emit(log::Event{log::Level::Warn, "tev_writers::ledger", std::move(message), std::move(fields)});
}

} // namespace tev_geometry
