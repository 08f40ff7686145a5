#include "tev_geometry/column_ledger.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tev_geometry/geometry.hpp"
#include "tev_helper/log.hpp"

namespace tev_geometry {

namespace {

const ReadableSubdividedGeometry* ledger_parts_of(const BufferedGeometry& g) {
    if (g.kind() == GeometryKind::Profile) return g.get_if<GeometryKind::Profile>();
    if (g.kind() == GeometryKind::SubdividedGeometry) return g.get_if<GeometryKind::SubdividedGeometry>();
    return nullptr;
}

// Names each once, in first-seen order.
class Unique {
public:
    void add(const std::string& name) {
        if (seen_.insert(name).second) names.push_back(name);
    }
    std::vector<std::string> names;

private:
    std::unordered_set<std::string> seen_;
};

// A list of names as one field: a collection may hold 100,000s of parts,
// the event names the first ones and counts the rest.
std::string joined(const std::vector<std::string>& names, std::string_view rest) {
    constexpr std::size_t kShown = 20;
    if (names.size() <= kShown) return fmt::format("{}", fmt::join(names, ", "));
    return fmt::format("{} and {} more {}", fmt::join(names.begin(), names.begin() + kShown, ", "),
                       names.size() - kShown, rest);
}

} // namespace

void ColumnLedger::add_part(std::string name, const std::vector<std::string>& columns) {
    const std::size_t index = parts_.size();
    Part part{std::move(name), {}};
    for (const auto& c : columns) {
        by_column_[c].push_back(Place{index, part.columns.size()});
        part.columns.push_back(Column{c, false, {}});
    }
    by_part_[part.name].push_back(index);
    parts_.push_back(std::move(part));
}

ColumnLedger ColumnLedger::of(const BufferedGeometry& geometry) {
    ColumnLedger ledger;
    // Nested collections from a list, not by recursion: nesting comes from
    // outside.
    std::vector<const BufferedGeometry*> pending{&geometry};
    while (!pending.empty()) {
        const BufferedGeometry* g = pending.back();
        pending.pop_back();
        if (const auto* c = ledger_parts_of(*g)) {
            for (auto it = c->parts.rbegin(); it != c->parts.rend(); ++it) pending.push_back(&*it);
            continue;
        }
        std::vector<std::string> columns;
        columns.reserve(g->metadata().properties.size());
        for (const auto& p : g->metadata().properties) columns.push_back(p.name());
        ledger.add_part(g->metadata().name, columns);
    }
    return ledger;
}

void ColumnLedger::wrote(std::string_view column) {
    const auto it = by_column_.find(std::string(column));
    if (it == by_column_.end()) return;
    for (const Place& at : it->second) parts_[at.part].columns[at.column].written = true;
}

void ColumnLedger::wrote(std::string_view part, std::string_view column) {
    const auto it = by_part_.find(std::string(part));
    if (it == by_part_.end()) return;
    for (const std::size_t p : it->second) {
        for (auto& c : parts_[p].columns) {
            if (c.name == column) c.written = true;
        }
    }
}

void ColumnLedger::wrote_part(std::string_view part) {
    const auto it = by_part_.find(std::string(part));
    if (it == by_part_.end()) return;
    for (const std::size_t p : it->second) {
        for (auto& c : parts_[p].columns) c.written = true;
    }
}

void ColumnLedger::wrote_all() {
    for (auto& p : parts_) {
        for (auto& c : p.columns) c.written = true;
    }
}

void ColumnLedger::wrote_columns_of(const BufferedGeometry& geometry) {
    std::vector<const BufferedGeometry*> pending{&geometry};
    while (!pending.empty()) {
        const BufferedGeometry* g = pending.back();
        pending.pop_back();
        if (const auto* c = ledger_parts_of(*g)) {
            for (const auto& part : c->parts) pending.push_back(&part);
            continue;
        }
        for (const auto& p : g->metadata().properties) wrote(p.name());
    }
}

void ColumnLedger::left_out(std::string_view column, std::string why) {
    const auto it = by_column_.find(std::string(column));
    if (it == by_column_.end()) return;
    for (const Place& at : it->second) parts_[at.part].columns[at.column].why = why;
}

void ColumnLedger::left_out(std::string_view part, std::string_view column, std::string why) {
    const auto it = by_part_.find(std::string(part));
    if (it == by_part_.end()) return;
    for (const std::size_t p : it->second) {
        for (auto& c : parts_[p].columns) {
            if (c.name == column) c.why = why;
        }
    }
}

void ColumnLedger::filled(std::string_view column) {
    if (std::find(filled_.begin(), filled_.end(), column) == filled_.end()) filled_.emplace_back(column);
}

ColumnLedger::Summary ColumnLedger::summary(std::string_view writer) const {
    Unique parts;
    Unique columns;
    Unique why;
    bool unexplained = false;
    std::unordered_set<std::string> written;
    for (const auto& p : parts_) {
        for (const auto& c : p.columns) {
            if (c.written) {
                written.insert(c.name);
                continue;
            }
            parts.add(p.name);
            columns.add(c.name);
            if (c.why.empty()) {
                unexplained = true;
            } else {
                why.add(c.why);
            }
        }
    }
    if (unexplained) why.add(fmt::format("the {} format has no place for them", writer));
    Summary out{std::move(parts.names), std::move(columns.names), std::move(why.names), {}};
    for (const auto& f : filled_) {
        if (written.contains(f)) out.filled.push_back(f);
    }
    return out;
}

void ColumnLedger::warn(std::string_view writer, std::string_view file) const {
    namespace log = tev_helper::log;
    const Summary s = summary(writer);
    if (s.empty()) return;
    // The fields hold views: every text lives until the event is out.
    const std::string filled = fmt::format("{}", fmt::join(s.filled, ", "));
    if (s.columns.empty()) {
        TEV_WARN("tev_writers::ledger", "Columns some parts lack hold missing values for those parts",
                 log::field("desktop", true), log::field("file", file), log::field("columns", filled));
        return;
    }
    const std::string parts = joined(s.parts, "parts");
    const std::string columns = joined(s.columns, "columns");
    const std::string why = fmt::format("{}", fmt::join(s.why, "; "));
    if (s.filled.empty()) {
        TEV_WARN("tev_writers::ledger", "Columns are left out of the file", log::field("desktop", true),
                 log::field("file", file), log::field("parts", parts), log::field("columns", columns),
                 log::field("why", why));
        return;
    }
    TEV_WARN("tev_writers::ledger", "Columns are left out of the file", log::field("desktop", true),
             log::field("file", file), log::field("parts", parts), log::field("columns", columns),
             log::field("why", why), log::field("filled", filled));
}

} // namespace tev_geometry
