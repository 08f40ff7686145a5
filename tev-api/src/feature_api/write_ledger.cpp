#include "tev3_api/feature_api/write_ledger.hpp"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tev3_api/feature_api/writer_descriptor.hpp"

namespace tev3_api::feature_api::write_ledger {

std::string_view writer_title(std::string_view variant) {
    // The title of the writer's descriptor; a name no writer has stays as it is.
    for (const auto& writer : writer_options::kWriterDescriptors) {
        if (writer.name == variant) return writer.title;
    }
    return variant;
}

std::shared_ptr<tev_geometry::ColumnLedger> open_ledger(tev_writers::file_writer::FileWriter& files,
                                                        const tev_geometry::BufferedGeometry& geometry) {
    if (files.column_ledger() != nullptr) return nullptr;
    auto ledger = std::make_shared<tev_geometry::ColumnLedger>(tev_geometry::ColumnLedger::of(geometry));
    files.set_column_ledger(ledger);
    return ledger;
}

void close_ledger(const std::shared_ptr<tev_geometry::ColumnLedger>& ledger,
                  tev_writers::file_writer::FileWriter& files, std::string_view variant, std::string_view geometry_name) {
    if (!ledger) return;
    files.set_column_ledger(nullptr);
    // The files of this write: its entries (open or finished), else the
    // files it registered, else the geometry it wrote.
    std::vector<std::string> names = files.entry_file_names();
    if (names.empty()) {
        for (const auto& p : files.written_files()) names.push_back(p.string());
    }
    constexpr std::size_t kShown = 5;
    std::string file;
    if (names.empty()) {
        file = std::string(geometry_name);
    } else if (names.size() <= kShown) {
        file = fmt::format("{}", fmt::join(names, ", "));
    } else {
        file = fmt::format("{} and {} more files", fmt::join(names.begin(), names.begin() + kShown, ", "),
                           names.size() - kShown);
    }
    ledger->warn(writer_title(variant), file);
}

} // namespace tev3_api::feature_api::write_ledger
