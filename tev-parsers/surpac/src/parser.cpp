/*
 * Turns single lines of string and DTM files into typed records, tells a file's kind from its
 * name, and runs the shared read into memory. Both line parsers cut the line with Fields and
 * accept a number only when it fills its whole field. An empty result means no record was read;
 * the read loops then ask starts_as_row whether the line counts as a row left out. The parsers
 * keep no state between lines, so the caller has to pass the right line index for string files.
 */
#include "tev_parsers/surpac/parser.hpp"

#include <cctype>
#include <charconv>

#include "tev_helper/log.hpp"
#include "tev_helper/utf8.hpp"
#include "tev_parsers/surpac/read_impl.hpp"
#include "tev_parsers/slice_scan.hpp"

namespace tev_parsers::surpac {

namespace {

constexpr std::string_view kTarget = "tev_parsers::surpac";

// Length of the Unicode white-space character that starts (or, with
// `back`, ends) the text; 0 when there is none.
std::size_t white_at(std::string_view s, bool back) {
    // front() and back() on an empty view are undefined, so this test has to come first.
    if (s.empty()) return 0;
    const auto ascii = static_cast<unsigned char>(back ? s.back() : s.front());
    // The range 0x09 to 0x0D takes in the carriage return, so a field that still ends in one after
    // a CRLF line reads the same.
    if (ascii == ' ' || (ascii >= 0x09 && ascii <= 0x0D)) return 1;
    // The multi-byte white space: U+0085, U+00A0, U+1680, U+2000..U+200A,
    // U+2028, U+2029, U+202F, U+205F, U+3000.
    static constexpr std::string_view kWide[] = {
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
        "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
        "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
        "\xE3\x80\x80"};
    // No entry is a prefix or suffix of another, so their order doesn't matter. A lone byte 0xA0
    // or 0x85, as in Latin-1 text, matches none and stays in the field.
    for (const auto w : kWide) {
        if (back ? s.ends_with(w) : s.starts_with(w)) return w.size();
    }
    return 0;
}

// The result is a view into the same text. Text of white space only ends up empty in the first
// loop, and the second then has nothing to do.
std::string_view trim(std::string_view s) {
    while (const auto n = white_at(s, false)) s.remove_prefix(n);
    while (const auto n = white_at(s, true)) s.remove_suffix(n);
    return s;
}

// Every comma cuts; an empty piece is a field too.
class Fields {
public:
    // There is at least one field, even for an empty line, so f[1] needs no size check. A trailing
    // comma adds an empty field: "1,2," gives three.
    explicit Fields(std::string_view line) {
        std::size_t start = 0;
        for (;;) {
            const auto comma = line.find(',', start);
            if (comma == std::string_view::npos) {
                all_.push_back(line.substr(start));
                break;
            }
            all_.push_back(line.substr(start, comma - start));
            start = comma + 1;
        }
    }
    [[nodiscard]] std::size_t size() const { return all_.size(); }
    // Field i (1-based), trimmed.
    [[nodiscard]] std::string_view operator[](std::size_t i) const { return trim(all_[i - 1]); }

private:
    // Views into the line given, not copies, so a Fields must not outlive that line. Texts kept in
    // a record are copied to std::string for this reason.
    std::vector<std::string_view> all_;
};

// Takes a decimal number that fills the whole field: "+7" and "007" both give 7. Nothing comes
// back for an empty field, "-3", "++7", "1.5" or a number too large for T, such as 4294967296 for
// 32 bits.
template <typename T>
std::optional<T> unsigned_field(std::string_view f) {
    if (f.starts_with('+')) f.remove_prefix(1);
    if (f.empty() || f.front() < '0' || f.front() > '9') return std::nullopt;
    T v{};
    const auto [ptr, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
    if (ec != std::errc{} || ptr != f.data() + f.size()) return std::nullopt;
    return v;
}

std::optional<double> float_field(std::string_view f) {
    bool negative = false;
    // A sign before a letter, as in "-inf", is taken off here and applied to the result; a sign
    // before a digit is left to utils::real. The size test guards f[1], and the cast is needed
    // because isalpha is undefined for negative char values.
    if (f.size() > 1 && (f.front() == '+' || f.front() == '-') && std::isalpha(static_cast<unsigned char>(f[1])) != 0) {
        negative = f.front() == '-';
        f.remove_prefix(1);
    }
    auto r = utils::real(f);
    // Text left over after the number refuses the field, so "1.5x" is not read as 1.5.
    if (!r || !r->rest.empty()) return std::nullopt;
    return negative ? -r->value : r->value;
}

// String number and y, x, z of fields 1 to 4.
bool point_fields(const Fields& f, std::uint32_t& number, double& y, double& x, double& z) {
    if (f.size() < 4) return false;
    auto n = unsigned_field<std::uint32_t>(f[1]);
    auto fy = float_field(f[2]);
    auto fx = float_field(f[3]);
    auto fz = float_field(f[4]);
    // The outputs are written only once all four fields have been read, so a refused row leaves
    // them as they were.
    if (!n || !fy || !fx || !fz) return false;
    number = *n;
    y = *fy;
    x = *fx;
    z = *fz;
    return true;
}

std::optional<StrPoint> point_row(const Fields& f) {
    StrPoint p;
    if (!point_fields(f, p.string_number, p.y, p.x, p.z)) return std::nullopt;
    // Fields from the fifth on are descriptions, and blank ones are dropped: "100, 1, 2, 3, a, ,
    // b" keeps "a" and "b", so a description's place in the vector is not its field number.
    for (std::size_t i = 5; i <= f.size(); ++i) {
        if (!f[i].empty()) p.descriptions.emplace_back(f[i]);
    }
    return p;
}

void unknown_line(std::string_view line) {
    TEV_DEBUG(kTarget, "Encountered unknown line", tev_helper::log::field("line", line));
}

} // namespace

std::optional<StrLine> parse_str_line(std::string_view line, std::uint64_t index) {
    const Fields f(line);
    if (index == 0) {
        if (f.size() < 4) return std::nullopt;
        return StrHeader{{std::string(f[1]), std::string(f[2]), std::string(f[3]), std::string(f[4])}};
    }
    // Looks at the first character, not at the number: "007, 1, 2, 3" becomes a separator and not
    // a point of string 7.
    const bool leading_zero = trim(line).starts_with('0');
    if (index == 1) {
        if (!leading_zero) {
            unknown_line(line);
            return std::nullopt;
        }
        if (f.size() < 7) return std::nullopt;
        StrAxis axis;
        auto n = unsigned_field<std::uint32_t>(f[1]);
        if (!n) return std::nullopt;
        axis.string_number = *n;
        // Fields 2 to 7 fill values 0 to 5; one that is no number refuses the whole axis line.
        for (std::size_t i = 0; i < 6; ++i) {
            auto v = float_field(f[i + 2]);
            if (!v) return std::nullopt;
            axis.values[i] = *v;
        }
        return axis;
    }
    // An end record is the string number 0 with "END" as its fifth field:
    // the word inside a description (BENDING, LEGEND) ends nothing.
    if (f.size() >= 5 && unsigned_field<std::uint32_t>(f[1]) == std::optional<std::uint32_t>(0) && f[5] == "END") {
        StrEnd end;
        if (!point_fields(f, end.string_number, end.y, end.x, end.z)) return std::nullopt;
        end.text = std::string(f[5]);
        return end;
    }
    if (leading_zero) {
        auto p = point_row(f);
        if (!p) return std::nullopt;
        return StrSeparator{std::move(*p)};
    }
    const auto number = unsigned_field<std::uint32_t>(f[1]);
    // Only a number outside 1 to 32000, or none at all, logs the line. A row with a good number
    // that is cut short returns nothing below without a log, and the read counts it through
    // starts_as_row.
    if (!number || *number < 1 || *number > 32000) {
        unknown_line(line);
        return std::nullopt;
    }
    auto p = point_row(f);
    if (!p) return std::nullopt;
    return std::move(*p);
}

// Reads the number in 64 bits, so a first field too large for a string number still marks a row. A
// blank line or one starting with a word is no row.
bool starts_as_row(std::string_view line, bool zero_too) {
    const Fields f(line);
    const auto n = unsigned_field<std::uint64_t>(f[1]);
    return n && (zero_too || *n > 0);
}

void LeftOutRows::warn(std::string_view file_name) const {
    // Does nothing at a count of 0, so a read can call it at its end without asking first.
    if (count == 0) return;
    TEV_WARN(kTarget,
             fmt::format("Surpac file {}: {} rows that hold no whole record are left out, the first at line {}",
                         file_name, count, first_line),
             tev_helper::log::field("desktop", true));
}

std::optional<DtmLine> parse_dtm_line(std::string_view line) {
    const Fields f(line);
    // These tests search the whole line and are case-sensitive, and their order decides: a line
    // holding ".str" is a reference whatever else it holds. The name is the first field, so
    // "y.str,22-Jan-02,purpose,memo" gives y.str.
    if (line.find(".str") != std::string_view::npos) return DtmStrReference{std::string(f[1])};
    const bool object = line.find("OBJECT") != std::string_view::npos;
    if (object || line.find("TRISOLATION") != std::string_view::npos) {
        if (f.size() < 2) return std::nullopt;
        auto n = unsigned_field<std::uint32_t>(f[2]);
        if (!n) return std::nullopt;
        if (object) return DtmObject{std::string(f[1]), *n};
        return DtmTrisolation{std::string(f[1]), *n};
    }
    // Catches the bare END as well as an axis line such as "0, 0.000, 0.000, 0.000, END". Neither
    // counts as a row left out, since neither starts with a number above 0.
    if (line.find("END") != std::string_view::npos) return std::nullopt;
    // A triangle needs its number, three vertices and three more numbers. "1, 1, 2, 3" is refused,
    // while fields after the seventh are ignored.
    if (f.size() < 7) return std::nullopt;
    DtmTriangle t;
    std::uint64_t v[7];
    for (std::size_t i = 0; i < 7; ++i) {
        auto n = unsigned_field<std::uint64_t>(f[i + 1]);
        if (!n) return std::nullopt;
        v[i] = *n;
    }
    t.number = v[0];
    // Vertices stay 1-based and unchecked here, as the number of points isn't known to this
    // parser.
    t.vertices = {v[1], v[2], v[3]};
    t.extra = {v[4], v[5], v[6]};
    return t;
}

namespace {

std::string_view last_component(std::string_view path) {
    // Only the forward slash separates; a path that ends in one has an empty last component.
    const auto slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<SurpacKind> kind_of(std::string_view component) {
    if (component == "..") return std::nullopt;
    const auto dot = component.rfind('.');
    // A dot in first place starts a name, not an extension, so ".str" has no kind. The comparison
    // below is case-sensitive, so "model.STR" has none either.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    const auto ext = component.substr(dot + 1);
    if (ext == "str") return SurpacKind::Strings;
    if (ext == "dtm") return SurpacKind::Dtm;
    return std::nullopt;
}

} // namespace

tev_helper::Result<SurpacKind> file_kind(std::string_view file_name) {
    if (auto k = kind_of(last_component(file_name))) return *k;
    return tev_helper::failf("Unknown file type {}", file_name);
}

tev_helper::Result<std::vector<ModelHeader>> parse_header(const std::filesystem::path& /*directory*/,
                                                          std::string_view path) {
    const auto component = last_component(path);
    // Checked before the kind, so "a/.." and "/" are reported as defective names rather than
    // unknown types.
    if (component.empty() || component == ".." || component == "." || !tev_helper::valid_utf8(component)) {
        return tev_helper::fail("Defective filename in parse_header()");
    }
    const auto kind = kind_of(component);
    if (!kind) return tev_helper::failf("Unknown file type {}", component);
    ModelHeader header;
    header.name = std::string(component);
    header.geometry_kind = *kind == SurpacKind::Strings ? ReaderGeometryKind::PointSet : ReaderGeometryKind::Tin;
    return std::vector<ModelHeader>{std::move(header)};
}

// The definition behind the extern template declaration in parser.hpp. Without it, code that calls
// parse with a MemoryPointSink would not link.
template asio::awaitable<tev_helper::Result<void>> parse<MemoryPointSink>(std::filesystem::path, std::string,
                                                                          MemoryPointSink&);

asio::awaitable<tev_helper::Result<SurpacParser::Output>> SurpacParser::parse(std::filesystem::path input_dir,
                                                                              std::string file_name,
                                                                              MemorySink /*sink*/) const {
    MemoryPointSink sink;
    // The namespace is spelled out because plain parse would find this member function instead of
    // the template. The sink lives in the coroutine frame, so the reference to it holds across the
    // await.
    auto read = co_await surpac::parse(std::move(input_dir), std::move(file_name), sink);
    if (!read) co_return std::unexpected(std::move(read.error()));
    co_return sink.take();
}

} // namespace tev_parsers::surpac
