/*
 * Supplies the non-template half of the read and its in-memory form. `derive_names` picks the
 * three files, `next_record` is the single place where file bytes are gathered into records, and
 * `read_color` uses it for one 16-byte record. `parse` goes through `parse_file`, which runs the
 * shared template with a fresh MemoryTinSink.
 */
#include "tev_parsers/x3dombinary/parser.hpp"

#include "tev_parsers/x3dombinary/reader.hpp"

namespace tev_parsers::x3dombinary {

namespace {

// The search resumes after the inserted text, so a replacement is not itself searched. `from` must
// not be empty, as an empty match would be found again at each step.
std::string replace_every(std::string text, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
    return text;
}

} // namespace

X3domFiles derive_names(const X3domBinaryParser& settings, std::string_view selected) {
    if (selected.find("coord") == std::string_view::npos) {
        return {settings.coord_file, settings.index_file, settings.color_file};
    }
    const std::string name(selected);
    return {name, replace_every(name, "coord", "indexes"), replace_every(name, "coord", "color_intern")};
}

namespace detail {

// A read may return fewer bytes than asked for, so it repeats until the record is full. If 4 of 12
// bytes arrive before the end, the answer is false and `out` is partly overwritten.
tev_helper::Result<bool> next_record(LocalFile& file, std::span<char> out) {
    std::size_t got = 0;
    while (got < out.size()) {
        auto n = file.read(out.subspan(got));
        if (!n) return std::unexpected(std::move(n).error());
        if (*n == 0) return false;
        got += *n;
    }
    return true;
}

} // namespace detail

tev_helper::Result<tev_geometry::Color> read_color(LocalFile& file, std::string_view file_name) {
    std::array<char, 16> bytes{};
    auto full = detail::next_record(file, bytes);
    if (!full) return std::unexpected(std::move(full).error());
    if (!*full) {
        return std::unexpected(tev_helper::Error("failed to fill whole buffer")
                                   .context(fmt::format("X3DOM colour file {}", file_name)));
    }
    auto f = [&](std::size_t k) {
        return std::bit_cast<float>(detail::little_endian<std::uint32_t>(bytes.data() + 4 * k));
    };
    // Color takes alpha first, while the file stores it last, hence index 3 before 0, 1 and 2.
    return tev_geometry::Color{f(3), f(0), f(1), f(2)};
}

// The one instantiation that the extern template declaration in the header refers to.
template asio::awaitable<tev_helper::Result<tev_geometry::ReadableSubdividedGeometry>>
parse_into<MemoryTinSink>(const X3domBinaryParser&, std::filesystem::path, std::string, MemoryTinSink);

asio::awaitable<tev_helper::Result<tev_geometry::ReadableSubdividedGeometry>>
parse_file(const X3domBinaryParser& settings, std::filesystem::path input_dir, std::string selected) {
    co_return co_await parse_into(settings, std::move(input_dir), std::move(selected), MemoryTinSink{});
}

asio::awaitable<tev_helper::Result<X3domBinaryParser::Output>> X3domBinaryParser::parse(std::filesystem::path input_dir,
                                                                                       std::string file_name,
                                                                                       MemorySink /*sink*/) const {
    co_return co_await parse_file(*this, std::move(input_dir), std::move(file_name));
}

} // namespace tev_parsers::x3dombinary
