/*
 * Reads an Isatis grid file into geometry held in memory, and supplies the number parsing, line
 * skipping and preparation needed for that. prepare_read comes first: it reads the header, settles
 * the grid kind, cell count and column setup, and lists one step per usable field. read_records
 * then gets that result together with a sink, here MemoryGridSink, which appends each value to the
 * column of a BufferedVoxet. A column is addressed by its place in metadata.properties, and
 * elevation has a separate push without an index. Failures travel back as Result values, and the
 * first one ends the read.
 */
#include "tev_parsers/isatis/parser.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "tev_parsers/sfs/lexical.hpp"

namespace tev_parsers::isatis {

namespace {

// The sign and the character after it, as the number syntax allows them:
// one optional sign; from_chars takes "-" but not "+".
std::optional<std::string_view> unsigned_body(std::string_view text, bool& negative) {
    negative = false;
    if (text.empty()) return std::nullopt;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    const char c = text.front();
    const bool digit_or_point = (c >= '0' && c <= '9') || c == '.';
    const bool word = c == 'i' || c == 'I' || c == 'n' || c == 'N';
    // This also refuses a second sign: "+-5" leaves "-5" here, which from_chars would otherwise
    // accept.
    if (!digit_or_point && !word) return std::nullopt;
    // "nan(...)" is no number here.
    if (word && text.find('(') != std::string_view::npos) return std::nullopt;
    return text;
}

// Parses the magnitude without its sign and negates at the end, so "-0" keeps its negative zero.
// The whole text has to be a number: "12abc" and "5 " give nullopt.
template <typename T>
std::optional<T> parse_float(std::string_view text) {
    bool negative = false;
    auto body = unsigned_body(text, negative);
    if (!body) return std::nullopt;
    T value{};
    const auto [ptr, ec] = std::from_chars(body->data(), body->data() + body->size(), value, std::chars_format::general);
    // Tested before ec on purpose. On a range error ptr stands past the number, so "1e999x" is
    // still refused here; on invalid text ptr stays at the start of a non-empty body, so that
    // leaves here too.
    if (ptr != body->data() + body->size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Beyond the range: infinity; below the smallest subnormal: zero.
        const std::string copy(*body);
        // A range error leaves value untouched, so the text is read a second time. strtod needs a
        // terminating zero, which a view does not promise, hence the copy.
        const double wide = std::strtod(copy.c_str(), nullptr);
        value = static_cast<T>(wide);
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

// 67,108,864 bytes for one skipped line, so that input without line breaks ends in an error
// instead of growing the buffer without limit.
constexpr std::size_t kMaxSkippedLine = std::size_t{64} << 20;

// prepare_read refuses every type but the four it can read before calling this, so on that path
// the default stands for Float64 alone.
ValueKind kind_of(tev_geometry::PropertyType t) {
    switch (t) {
    case tev_geometry::PropertyType::Integer: return ValueKind::Int64;
    case tev_geometry::PropertyType::Float32: return ValueKind::Float32;
    case tev_geometry::PropertyType::String: return ValueKind::String;
    default: return ValueKind::Float64;
    }
}

// V has to be the element type that property k was created with. The kind stored in each FieldStep
// comes from the same property type, which keeps the two in agreement.
template <typename V>
tev_geometry::CachedPropertyContainer<V>& column(tev_geometry::BufferedVoxet& grid, std::size_t k) {
    return std::get<tev_geometry::CachedPropertyContainer<V>>(grid.metadata.properties[k].raw.data);
}

} // namespace

std::optional<double> parse_f64(std::string_view text) { return parse_float<double>(text); }
std::optional<float> parse_f32(std::string_view text) { return parse_float<float>(text); }

// Accepts any number text, not just integers: "12.7" gives 12, "-12.7" gives -12 and "1e3" gives
// 1000. Values beyond the range are clamped, and only text that is no number gives nullopt.
std::optional<std::int64_t> parse_i64(std::string_view text) {
    bool negative = false;
    // Called for its check only. Once it succeeds, text is known not to be empty, which
    // text.front() below relies on.
    auto body = unsigned_body(text, negative);
    if (!body) return std::nullopt;
    // Integer text goes straight to an integer: through a double, 2^53 + 1
    // would come back as 2^53.
    std::string_view whole = text.front() == '+' ? text.substr(1) : text;
    std::int64_t exact = 0;
    const auto [ptr, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), exact);
    if (ec == std::errc() && ptr == whole.data() + whole.size()) return exact;
    // Reached by fractions, exponents, "inf" and "nan", and by integers too long for 64 bits.
    const auto value = parse_f64(text);
    if (!value) return std::nullopt;
    // NaN becomes the value 0, not a missing value; converting it with a cast would be undefined.
    if (std::isnan(*value)) return 0;
    // The bound is 2^63, which a double holds exactly, while the largest int64 would round up to
    // it. Anything from there on must not reach the cast.
    if (*value >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (*value <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(*value);
}

// Skips nskip lines, or everything up to the end of the input when nskip is negative. Running out
// of lines early is no error. Skipped text must still be valid UTF-8.
tev_helper::Result<void> skip_lines(LocalFile& input, std::int64_t nskip) {
    std::string line;
    for (std::int64_t i = 0; nskip < 0 || i < nskip; ++i) {
        line.clear();
        auto n = read_line(input, line, kMaxSkippedLine, "Isatis line too long");
        if (!n) return std::unexpected(std::move(n.error()));
        if (*n == 0) break;
        const auto utf8 = sfs::check_utf8(line, true);
        if (utf8.error) return tev_helper::fail("stream did not contain valid UTF-8");
    }
    return {};
}

// Does all the work that can fail before the first record is read, so callers create their output
// only after the header and column types are accepted.
tev_helper::Result<PreparedRead> prepare_read(const std::filesystem::path& directory, std::string_view file_name,
                                              std::span<const CrossParseProperty> requested) {
    auto open = read_header(directory, file_name);
    if (!open) return std::unexpected(std::move(open.error()));
    PreparedRead read{std::move(*open), GridKind::Voxet, {}, {}, 0};
    auto& header = read.open.header;
    // Values are read with the decimal point; a file written with another
    // decimal symbol would otherwise turn into missing values throughout.
    if (header.file_infos.decimal_symbol && *header.file_infos.decimal_symbol != '.') {
        return tev_helper::fail("Only the decimal point is supported as csv_decimal_symbol");
    }
    read.kind = grid_kind(header);
    read.cells = cell_count(header);
    if (read.cells == 0) return tev_helper::fail("Voxet cell count is zero. Empty voxet will not be uploaded");
    // The setup gets the last path component only: "a/b.txt" is passed on as "b.txt".
    const auto slash = file_name.find_last_of('/');
    auto setup = setup_grid(header, slash == std::string_view::npos ? file_name : file_name.substr(slash + 1),
                            requested);
    if (!setup) return std::unexpected(std::move(setup.error()));
    read.setup = std::move(*setup);
    // Index into the setup's properties, which hold no entry for the elevation column. With ids 1,
    // 2, 3 and elevation_column 1, id 2 is the elevation, and ids 1 and 3 take properties 0 and 1.
    // A field skipped here must have no property either, or later columns would shift.
    std::size_t k = 0;
    for (const auto& f : header.fields) {
        if (!f.name || !f.id) continue;
        FieldStep step;
        step.id = *f.id;
        step.ffff = f.ffff.value_or(std::string());
        // Field ids count from 1, elevation_column from 0.
        step.elevation = read.setup.elevation_column && *f.id - 1 == static_cast<std::int64_t>(*read.setup.elevation_column);
        if (!step.elevation) {
            const auto type = read.setup.common.properties.at(k).raw.type();
            using T = tev_geometry::PropertyType;
            if (type == T::Timestamp) {
                return tev_helper::failf("Timestamp data is not supported by the ISATIS reader ({})", *f.name);
            }
            if (type != T::Integer && type != T::Float64 && type != T::Float32 && type != T::String) {
                return tev_helper::failf("{} data can not be read from an ISATIS file ({})",
                                         tev_geometry::display(type), *f.name);
            }
            step.kind = kind_of(type);
            ++k;
        }
        read.steps.push_back(std::move(step));
    }
    return read;
}

// The four typed pushes differ only in the container they select; nullopt is passed on as a
// missing value, so the column still advances by one.
tev_helper::Result<tev_geometry::PushOutcome<>> MemoryGridSink::push_i64(std::size_t k, std::optional<std::int64_t> v) {
    return column<std::int64_t>(*grid_, k).push(v);
}
tev_helper::Result<tev_geometry::PushOutcome<>> MemoryGridSink::push_f64(std::size_t k, std::optional<double> v) {
    return column<double>(*grid_, k).push(v);
}
tev_helper::Result<tev_geometry::PushOutcome<>> MemoryGridSink::push_f32(std::size_t k, std::optional<float> v) {
    return column<float>(*grid_, k).push(v);
}
tev_helper::Result<tev_geometry::PushOutcome<>> MemoryGridSink::push_string(std::size_t k,
                                                                           std::optional<std::string_view> v) {
    // The container owns its strings, so the viewed characters are copied.
    return column<std::string>(*grid_, k).push(v ? std::optional<std::string>(std::string(*v)) : std::nullopt);
}
tev_helper::Result<tev_geometry::PushOutcome<>> MemoryGridSink::push_elevation(std::optional<double> v) {
    return tev_geometry::push_elevation(grid_->elevation, v);
}

namespace {

// The parameters are taken by value so that they live in the coroutine frame, since prepare_read
// is handed views of them.
asio::awaitable<tev_helper::Result<tev_geometry::ReadableSubdividedGeometry>>
read_into_memory(std::filesystem::path directory, std::vector<CrossParseProperty> requested, std::string file_name) {
    auto read = prepare_read(directory, file_name, requested);
    if (!read) co_return std::unexpected(std::move(read.error()));
    tev_geometry::ReadableSubdividedGeometry out;
    out.metadata = read->setup.common;
    const bool elevation = read->kind == GridKind::ElevationGrid;
    auto grid = tev_geometry::BufferedVoxet{read->setup.common, read->setup.bounds, read->setup.orientation,
                                            std::nullopt,
                                            elevation ? std::optional<tev_geometry::ElevationValues>(
                                                            tev_geometry::ElevationValues{})
                                                      : std::nullopt};
    // Room for every cell up front, so that the columns never move their
    // values while they grow. The header's count is not trusted beyond what
    // the file can hold: every record takes at least two bytes.
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(read->open.input.path(), ec);
    // For 1,000,000 announced cells in a file of 500,000 bytes, room is 250,000. If the size can't
    // be read, bytes is meaningless and nothing is reserved; the columns then grow as they fill.
    const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(read->cells, ec ? 0 : bytes / 2));
    for (auto& p : grid.metadata.properties) {
        p.raw = tev_geometry::RawProperty::new_empty(p.raw.type(), p.raw.name);
        p.raw.reserve(room);
    }
    if (grid.elevation) grid.elevation->values.reserve(room);
    // The sink refers to grid, so grid may be moved into the result only after read_records has
    // finished.
    MemoryGridSink sink(grid);
    auto done = co_await read_records(*read, sink);
    if (!done) co_return std::unexpected(std::move(done.error()));
    out.parts.push_back(elevation
                            ? tev_geometry::BufferedGeometry::make<tev_geometry::GeometryKind::ElevationGrid>(std::move(grid))
                            : tev_geometry::BufferedGeometry::make<tev_geometry::GeometryKind::Voxet>(std::move(grid)));
    co_return out;
}

} // namespace

asio::awaitable<tev_helper::Result<tev_geometry::ReadableSubdividedGeometry>>
parse_file(std::filesystem::path directory, std::vector<CrossParseProperty> requested, std::string file_name) {
    co_return co_await in_parse_file_span(
        read_into_memory(std::move(directory), std::move(requested), std::move(file_name)));
}

// The sink argument is ignored, as the result is returned whole. requested_ is copied when the
// coroutine first runs, so the parser has to live at least until then.
asio::awaitable<tev_helper::Result<IsatisParser::Output>> IsatisParser::parse(std::filesystem::path input_dir,
                                                                              std::string file_name,
                                                                              MemorySink /*sink*/) const {
    co_return co_await parse_file(std::move(input_dir), requested_, std::move(file_name));
}

} // namespace tev_parsers::isatis
