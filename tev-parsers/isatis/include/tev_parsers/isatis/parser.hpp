#pragma once

// The Isatis data readers: after the header check and the grid set-up
// (header.hpp), the records are read one at a time and each value goes
// straight into a sink: the grid part of an in-memory collection, or the
// grid part of an upload (upload.hpp, over the readers' upload interface).
// The record loop is written once, over the sink; an in-memory push never
// suspends.
//
// Records are CSV: one-byte separator, double quotes with doubled quotes
// inside, quoted fields may hold separators and line ends, a record ends at
// "\r\n", "\n" or "\r", empty lines and lines that begin with "#" are
// skipped, every record has the first record's field count.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <fmt/format.h>

#include "tev_geometry/geometry.hpp"
#include "tev_geometry/push_outcome.hpp"
#include "tev_helper/error.hpp"
#include "tev_helper/log.hpp"
#include "tev_helper/log_asio.hpp"
#include "tev_parsers/isatis/header.hpp"
#include "tev_parsers/reader_interface.hpp"

namespace tev_parsers::isatis {

// ---- values ----

// A decimal number with "." as decimal point (optional sign, digits,
// optional exponent) or inf, infinity, nan in any case; nothing may stand
// around it. None when the text is no such number.
std::optional<double> parse_f64(std::string_view text);
// The same, rounded once to the nearest 32-bit float (infinity beyond).
std::optional<float> parse_f32(std::string_view text);
// Integer text exactly (2^53 + 1 stays itself); any other number cut toward
// zero with saturation, NaN 0.
std::optional<std::int64_t> parse_i64(std::string_view text);

// ---- CSV records ----

// Reads records from a buffered source (`fill_buf`, `consume`) into one
// reused record buffer.
template <typename Source>
class CsvReader {
public:
    CsvReader(Source& source, char separator) : source_(&source), separator_(separator) {}

    // The next record; false at the end of the input.
    tev_helper::Result<bool> next() {
        bytes_.clear();
        ends_.clear();
        // Empty lines and comment lines between records.
        for (;;) {
            auto c = peek();
            if (!c) return std::unexpected(std::move(c.error()));
            if (*c < 0) return false;
            if (*c == '\n' || *c == '\r') {
                source_->consume(1);
                continue;
            }
            if (*c == '#') {
                if (auto s = skip_line(); !s) return std::unexpected(std::move(s.error()));
                continue;
            }
            break;
        }
        for (;;) {
            auto c = peek();
            if (!c) return std::unexpected(std::move(c.error()));
            if (*c == '"') {
                source_->consume(1);
                if (auto q = quoted(); !q) return std::unexpected(std::move(q.error()));
            }
            // Unquoted text, or what follows a closing quote, up to the end
            // of the field.
            int end = -1;
            for (;;) {
                auto buf = source_->fill_buf();
                if (!buf) return std::unexpected(std::move(buf).error());
                if (buf->empty()) break;
                std::size_t i = 0;
                while (i < buf->size()) {
                    const char b = (*buf)[i];
                    if (b == separator_ || b == '\n' || b == '\r') break;
                    ++i;
                }
                bytes_.append(buf->data(), i);
                source_->consume(i);
                if (i < buf->size()) {
                    end = static_cast<unsigned char>((*buf)[i]);
                    source_->consume(1);
                    break;
                }
            }
            ends_.push_back(bytes_.size());
            if (end != static_cast<unsigned char>(separator_)) break;
        }
        ++records_;
        if (expected_ == 0) {
            expected_ = ends_.size();
        } else if (ends_.size() != expected_) {
            return tev_helper::failf("CSV error: record {} has {} fields, but the first record has {}", records_,
                                     ends_.size(), expected_);
        }
        return true;
    }

    [[nodiscard]] std::size_t size() const { return ends_.size(); }
    [[nodiscard]] std::string_view field(std::size_t i) const {
        const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
        return std::string_view(bytes_).substr(begin, ends_[i] - begin);
    }

private:
    // The next byte (0..255), -1 at the end.
    tev_helper::Result<int> peek() {
        auto buf = source_->fill_buf();
        if (!buf) return std::unexpected(std::move(buf).error());
        if (buf->empty()) return -1;
        return static_cast<unsigned char>(buf->front());
    }
    tev_helper::Result<void> skip_line() {
        for (;;) {
            auto buf = source_->fill_buf();
            if (!buf) return std::unexpected(std::move(buf).error());
            if (buf->empty()) return {};
            const auto at = buf->find_first_of("\r\n");
            if (at != std::string_view::npos) {
                source_->consume(at + 1);
                return {};
            }
            source_->consume(buf->size());
        }
    }
    // After the opening quote: up to the closing one, "" giving one quote.
    // The end of the input closes the field.
    tev_helper::Result<void> quoted() {
        for (;;) {
            auto buf = source_->fill_buf();
            if (!buf) return std::unexpected(std::move(buf).error());
            if (buf->empty()) return {};
            const auto q = buf->find('"');
            if (q == std::string_view::npos) {
                bytes_.append(buf->data(), buf->size());
                source_->consume(buf->size());
                continue;
            }
            bytes_.append(buf->data(), q);
            source_->consume(q + 1);
            auto c = peek();
            if (!c) return std::unexpected(std::move(c.error()));
            if (*c != '"') return {};
            bytes_.push_back('"');
            source_->consume(1);
        }
    }

    Source* source_;
    char separator_;
    std::string bytes_;
    std::vector<std::size_t> ends_;
    std::size_t expected_ = 0;
    std::uint64_t records_ = 0;
};

// ---- one read ----

enum class ValueKind : std::uint8_t { Int64, Float64, Float32, String };

// How one described field of a record is read.
struct FieldStep {
    std::int64_t id = 0;          // the record column is id − 1
    bool elevation = false;       // else the next property column
    ValueKind kind = ValueKind::Float64;
    std::string ffff;
};

// Everything before the first record: the checked header with its file at
// the data, the grid set-up and the steps of one record.
struct PreparedRead {
    OpenHeader open;
    GridKind kind = GridKind::Voxet;
    GridSetup setup;
    std::vector<FieldStep> steps;
    std::uint64_t cells = 0;
};

// read_header, then the checks that need no data (a decimal symbol other
// than "."; a requested type this reader cannot fill; zero cells), then
// setup_grid. Nothing has been read of the data when it returns.
tev_helper::Result<PreparedRead> prepare_read(const std::filesystem::path& directory, std::string_view file_name,
                                              std::span<const CrossParseProperty> requested);

// Drops the `nskip` lines after the header (all remaining ones when
// negative); a dropped line that is not UTF-8 fails.
tev_helper::Result<void> skip_lines(LocalFile& input, std::int64_t nskip);

namespace detail {
inline std::string invalid_field(std::int64_t column, std::size_t fields) {
    return fmt::format("Invalid field accessed. Tried to get {} but only {} fields exist", column, fields);
}
} // namespace detail

// What the record loop pushes into. `k` is the property column's place.
template <typename S>
concept GridSink = requires(S& s, std::size_t k, std::optional<std::int64_t> i, std::optional<double> d,
                            std::optional<float> f, std::optional<std::string_view> t) {
    { s.push_i64(k, i) } -> std::same_as<tev_helper::Result<tev_geometry::PushOutcome<>>>;
    { s.push_f64(k, d) } -> std::same_as<tev_helper::Result<tev_geometry::PushOutcome<>>>;
    { s.push_f32(k, f) } -> std::same_as<tev_helper::Result<tev_geometry::PushOutcome<>>>;
    { s.push_string(k, t) } -> std::same_as<tev_helper::Result<tev_geometry::PushOutcome<>>>;
    { s.push_elevation(d) } -> std::same_as<tev_helper::Result<tev_geometry::PushOutcome<>>>;
};

// Skips the nskip lines, reads every record into the sink and checks the
// count. The sink's pending sends are awaited one by one, so the reading
// never runs ahead of the upload.
template <GridSink Sink>
asio::awaitable<tev_helper::Result<void>> read_records(PreparedRead& read, Sink& sink) {
    auto& input = read.open.input;
    const auto& infos = read.open.header.file_infos;
    if (auto s = skip_lines(input, infos.nskip.value_or(0)); !s) co_return s;
    CsvReader<LocalFile> csv(input, infos.separator.value_or(','));
    std::uint64_t records = 0;
    for (;;) {
        auto more = csv.next();
        if (!more) co_return std::unexpected(std::move(more.error()));
        if (!*more) break;
        bool any = false;
        std::size_t k = 0;
        for (const auto& step : read.steps) {
            const std::int64_t column = step.id - 1;
            if (column < 0 || static_cast<std::uint64_t>(column) >= csv.size()) {
                co_return tev_helper::fail(detail::invalid_field(column, csv.size()));
            }
            any = true;
            const std::string_view text = csv.field(static_cast<std::size_t>(column));
            const bool missing = text == step.ffff;
            tev_helper::Result<tev_geometry::PushOutcome<>> pushed = std::uint64_t{0};
            if (step.elevation) {
                pushed = sink.push_elevation(missing ? std::nullopt : parse_f64(text));
            } else {
                switch (step.kind) {
                case ValueKind::Int64: pushed = sink.push_i64(k, missing ? std::nullopt : parse_i64(text)); break;
                case ValueKind::Float64: pushed = sink.push_f64(k, missing ? std::nullopt : parse_f64(text)); break;
                case ValueKind::Float32: pushed = sink.push_f32(k, missing ? std::nullopt : parse_f32(text)); break;
                case ValueKind::String:
                    pushed = sink.push_string(k, missing ? std::nullopt : std::optional<std::string_view>(text));
                    break;
                }
                ++k;
            }
            if (!pushed) co_return std::unexpected(std::move(pushed.error()));
            if (!pushed->is_ready()) {
                auto sent = co_await std::move(*pushed).resolve();
                if (!sent) co_return std::unexpected(std::move(sent.error()));
            }
        }
        if (any) ++records;
    }
    if (read.cells == 0) co_return tev_helper::fail("Voxet cell count is zero. Empty voxet will not be uploaded");
    if (records != read.cells) {
        co_return tev_helper::failf("Found incorrect amount of data. {} elements found but {} elements expected.",
                                    records, read.cells);
    }
    co_return tev_helper::Result<void>{};
}

// Runs a read inside the span "parse_file" (target tev_parsers::isatis,
// INFO); with the span disabled the read runs as it is.
template <typename T>
asio::awaitable<tev_helper::Result<T>> in_parse_file_span(asio::awaitable<tev_helper::Result<T>> task) {
    auto span = TEV_INFO_SPAN("tev_parsers::isatis", "parse_file");
    if (span.is_none()) co_return co_await std::move(task);
    // The span's runner needs a result it can make empty.
    auto wrapped = [](asio::awaitable<tev_helper::Result<T>> t) -> asio::awaitable<std::optional<tev_helper::Result<T>>> {
        co_return co_await std::move(t);
    };
    auto r = co_await tev_helper::log::in_span(std::move(span), wrapped(std::move(task)));
    co_return std::move(*r);
}

// The in-memory grid part the records fill.
class MemoryGridSink {
public:
    explicit MemoryGridSink(tev_geometry::BufferedVoxet& grid) : grid_(&grid) {}
    tev_helper::Result<tev_geometry::PushOutcome<>> push_i64(std::size_t k, std::optional<std::int64_t> v);
    tev_helper::Result<tev_geometry::PushOutcome<>> push_f64(std::size_t k, std::optional<double> v);
    tev_helper::Result<tev_geometry::PushOutcome<>> push_f32(std::size_t k, std::optional<float> v);
    tev_helper::Result<tev_geometry::PushOutcome<>> push_string(std::size_t k, std::optional<std::string_view> v);
    tev_helper::Result<tev_geometry::PushOutcome<>> push_elevation(std::optional<double> v);

private:
    tev_geometry::BufferedVoxet* grid_;
};

// The reader into memory: a collection with one voxet or elevation-grid
// part holding every value of the file.
asio::awaitable<tev_helper::Result<tev_geometry::ReadableSubdividedGeometry>>
parse_file(std::filesystem::path directory, std::vector<CrossParseProperty> requested, std::string file_name);

// The parser the format dispatch makes for an Isatis file read into memory.
class IsatisParser final : public Parser<MemorySink> {
public:
    explicit IsatisParser(std::vector<CrossParseProperty> requested) : requested_(std::move(requested)) {}
    asio::awaitable<tev_helper::Result<Output>> parse(std::filesystem::path input_dir, std::string file_name,
                                                      MemorySink sink) const override;

private:
    std::vector<CrossParseProperty> requested_;
};

} // namespace tev_parsers::isatis
