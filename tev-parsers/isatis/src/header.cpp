// The Isatis header grammar as small parsers over a view: each takes a
// position and either returns the position after what it consumed (and
// fills its value) or fails without consuming anything.

#include "tev_parsers/isatis/header.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "tev_helper/floats.hpp"
#include "tev_helper/number_text.hpp"

#include <fmt/format.h>

#include "tev_helper/log.hpp"
#include "tev_helper/utf8.hpp"

namespace tev_parsers::isatis {

namespace header {

namespace {

// Equal to what string_view's find returns on failure, so a find result and a parser position are
// tested in the same way. Test a position against it before handing it to another parser.
constexpr std::size_t kNo = std::string_view::npos;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// The characters of an unquoted word. Space, slash, comma and quote end it, so "grid-1.hd" is one
// word while "my grid" yields only "my".
bool is_ident(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
}
// What csv_separator and csv_decimal_symbol may hold between their quotes. A tab or a space is not
// in the set, so such an item is not recognized by file_item.
bool is_symbol(char c) { return std::string_view(",-_.*#;:").find(c) != std::string_view::npos; }

// Thrown for text that is not UTF-8: it ends the whole parse.
struct InvalidUtf8 {};


// Copies the text, so the parsed values do not depend on the lifetime of the header buffer. The
// throw passes through all the nested parsers and is turned into an error result in parse_header.
std::string checked_text(std::string_view s) {
    if (!tev_helper::valid_utf8(s)) throw InvalidUtf8{};
    return std::string(s);
}

// Holds a view only: the text must outlive the parser. The methods are const and keep no position,
// so trying an alternative costs nothing to undo; the caller just goes on from its old position.
class Parser {
public:
    explicit Parser(std::string_view t) : t_(t) {}

    // Line ends count as white space, so whatever skips blanks with this may move on to the next
    // header line.
    std::size_t ws(std::size_t p) const {
        while (p < t_.size() && is_ws(t_[p])) ++p;
        return p;
    }
    // The position must not be past the end of the text, because substr throws there; kNo passed
    // in would do so. A position equal to the size is fine and simply does not match.
    std::size_t lit(std::size_t p, std::string_view s) const {
        return t_.substr(p).starts_with(s) ? p + s.size() : kNo;
    }
    std::size_t ch(std::size_t p, char c) const { return p < t_.size() && t_[p] == c ? p + 1 : kNo; }

    // Either letter case gives the same code: 0, 1 or 2 for X, Y or Z. check_header compares these
    // codes with the place of each sorting entry, so the numbering is part of the sort check.
    std::size_t axis(std::size_t p, int& out) const {
        if (p >= t_.size()) return kNo;
        switch (t_[p]) {
        case 'X':
        case 'x': out = 0; return p + 1;
        case 'Y':
        case 'y': out = 1; return p + 1;
        case 'Z':
        case 'z': out = 2; return p + 1;
        default: return kNo;
        }
    }

    std::size_t identifier(std::size_t p, std::string_view& out) const {
        std::size_t e = p;
        while (e < t_.size() && is_ident(t_[e])) ++e;
        if (e == p) return kNo;
        out = t_.substr(p, e - p);
        return e;
    }

    // The first following quote closes the text; there is no escape or doubling. The view leaves
    // the quotes out, may be empty, and may run over a line end. Without a closing quote the
    // parser fails.
    std::size_t quoted(std::size_t p, std::string_view& out) const {
        if (ch(p, '"') == kNo) return kNo;
        const auto close = t_.find('"', p + 1);
        if (close == kNo) return kNo;
        out = t_.substr(p + 1, close - p - 1);
        return close + 1;
    }

    // Takes the whole run of digits and signs first and then demands that all of it is one
    // integer. So "10-20" is refused instead of being read as 10 with a rest.
    std::size_t integer(std::size_t p, std::int64_t& out) const {
        std::size_t e = p;
        while (e < t_.size() && ((t_[e] >= '0' && t_[e] <= '9') || t_[e] == '+' || t_[e] == '-')) ++e;
        if (e == p) return kNo;
        std::string_view run = t_.substr(p, e - p);
        std::string_view digits = run;
        // from_chars knows "-" but not "+", so a leading plus is taken off by hand.
        if (digits.front() == '+') digits.remove_prefix(1);
        if (digits.empty()) return kNo;
        std::int64_t v = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        // Refuses a value beyond 64 bits as well as a run with something left over, such as "1+2",
        // where the conversion stops after the 1.
        if (ec != std::errc{} || end != digits.data() + digits.size()) return kNo;
        // "+-5" and the like are no integers.
        if (run.front() == '+' && digits.front() == '-') return kNo;
        out = v;
        return e;
    }

    // Reads the longest number that begins here and leaves the rest to the caller. The sign is
    // kept aside because from_chars accepts no "+"; it is applied once the magnitude is known.
    std::size_t number(std::size_t p, double& out) const {
        std::size_t q = p;
        bool negative = false;
        if (q < t_.size() && (t_[q] == '+' || t_[q] == '-')) {
            negative = t_[q] == '-';
            ++q;
        }
        // The longer word comes first: with "inf" in front, "infinity" would match its first three
        // letters and leave "inity" unread.
        for (std::string_view word : {"infinity", "inf", "nan"}) {
            if (q + word.size() <= t_.size()) {
                bool same = true;
                for (std::size_t k = 0; k < word.size(); ++k) {
                    char c = t_[q + k];
                    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
                    if (c != word[k]) {
                        same = false;
                        break;
                    }
                }
                if (same) {
                    out = word == "nan" ? std::numeric_limits<double>::quiet_NaN()
                                        : std::numeric_limits<double>::infinity();
                    if (negative) out = -out;
                    return q + word.size();
                }
            }
        }
        // Where the magnitude begins, after the sign. The scan below only finds how far the number
        // reaches; from_chars then converts exactly this stretch.
        const std::size_t start = q;
        std::size_t int_digits = 0;
        while (q < t_.size() && t_[q] >= '0' && t_[q] <= '9') {
            ++q;
            ++int_digits;
        }
        std::size_t frac_digits = 0;
        if (q < t_.size() && t_[q] == '.') {
            std::size_t r = q + 1;
            while (r < t_.size() && t_[r] >= '0' && t_[r] <= '9') {
                ++r;
                ++frac_digits;
            }
            // "5." and ".5" are both numbers, but a point with no digit on either side is not
            // taken, and the test below then fails.
            if (int_digits > 0 || frac_digits > 0) q = r;
        }
        if (int_digits == 0 && frac_digits == 0) return kNo;
        if (q < t_.size() && (t_[q] == 'e' || t_[q] == 'E')) {
            std::size_t r = q + 1;
            if (r < t_.size() && (t_[r] == '+' || t_[r] == '-')) ++r;
            const std::size_t d = r;
            while (r < t_.size() && t_[r] >= '0' && t_[r] <= '9') ++r;
            // The exponent belongs to the number only if it has a digit. In "2em" the number is 2
            // and "em" stays unread; in "2e-3" all four characters are taken.
            if (r > d) q = r;
        }
        double v = 0;
        auto [end, ec] = std::from_chars(t_.data() + start, t_.data() + q, v);
        // This test can stand before the range test, since from_chars reports the end of the
        // matched text for an out-of-range number too.
        if (end != t_.data() + q) return kNo;
        if (ec == std::errc::result_out_of_range) {
            // from_chars leaves v unchanged when the number is out of range, so the value has to
            // come from the digits again. They are passed without the sign, which is applied
            // below.
            v = tev_helper::out_of_range_decimal(t_.substr(start, q - start));
        } else if (ec != std::errc{}) {
            return kNo;
        }
        out = negative ? -v : v;
        return q;
    }

    // Between grid items and between field items.
    std::size_t separator(std::size_t p) const {
        // Accepts either a comma, or a ";" followed by white space and "#". The second form
        // carries a line on: in "dx=1 ;\n# dy=2" it steps from after the 1 to the d of dy. The
        // white space is required, so ";#" is no separator.
        p = ws(p);
        if (auto q = ch(p, ','); q != kNo) return ws(q);
        if (auto q = ch(p, ';'); q != kNo) {
            const auto r = ws(q);
            if (r == q) return kNo;
            const auto h = ch(r, '#');
            if (h == kNo) return kNo;
            return ws(h);
        }
        return kNo;
    }

    // The sign is mandatory, as in "+X". The entry is built in a local and copied out only when
    // complete, so the caller's entry is unchanged on failure.
    std::size_t sort_entry(std::size_t p, SortEntry& out) const {
        p = ws(p);
        if (p >= t_.size() || (t_[p] != '+' && t_[p] != '-')) return kNo;
        SortEntry e;
        e.sign = t_[p];
        const auto q = axis(p + 1, e.axis);
        if (q == kNo) return kNo;
        out = e;
        return q;
    }

    // Tries each form of item in turn from the same position. Forms may share a beginning
    // ("X_unit=" and "X0="), so a form that does not fit falls through to the next one. A value is
    // stored only when its item has been read completely.
    std::size_t grid_item(std::size_t p, GridInfos& g) const {
        int a = 0;
        // unit
        if (auto q = axis(p, a); q != kNo) {
            if (auto r = lit(q, "_unit="); r != kNo) {
                std::string_view v;
                std::size_t e = identifier(r, v);
                // A unit may be bare or in quotes. That the Z unit is present at all matters more
                // than its text: check_header and grid_kind take it as the mark of a voxet.
                if (e == kNo && (r >= t_.size() || !is_ident(t_[r]))) e = quoted(r, v);
                if (e != kNo) {
                    auto text = checked_text(v);
                    (a == 0 ? g.x_unit : a == 1 ? g.y_unit : g.z_unit) = std::move(text);
                    return e;
                }
            }
        }
        // sorting
        if (auto q = lit(p, "sorting="); q != kNo) {
            std::vector<SortEntry> entries;
            SortEntry e;
            std::size_t r = q;
            for (;;) {
                // Reads entries until one does not fit; r stays behind the last good one.
                // "sorting=+X +Y +Z" gives the axes 0, 1 and 2, each with sign '+'.
                const auto n = sort_entry(r, e);
                if (n == kNo) break;
                entries.push_back(e);
                r = n;
            }
            if (!entries.empty()) {
                // Entries are added to those already there, so a second sorting item on the same
                // line extends the list; check_header looks at the front of it.
                g.sorting.insert(g.sorting.end(), entries.begin(), entries.end());
                return r;
            }
        }
        // origin
        if (auto q = axis(p, a); q != kNo) {
            if (auto r = lit(q, "0="); r != kNo) {
                double v = 0;
                if (auto e = number(ws(r), v); e != kNo) {
                    (a == 0 ? g.x0 : a == 1 ? g.y0 : g.z0) = v;
                    return e;
                }
            }
        }
        // cell size
        if (auto q = ch(p, 'd'); q != kNo) {
            // The "d" must be lower case, while the axis letter may be either: "dx=" and "dX=" set
            // the same value. The same goes for "n" in the cell counts.
            if (auto r = axis(q, a); r != kNo) {
                if (auto s = ch(r, '='); s != kNo) {
                    double v = 0;
                    if (auto e = number(ws(s), v); e != kNo) {
                        (a == 0 ? g.dx : a == 1 ? g.dy : g.dz) = v;
                        return e;
                    }
                }
            }
        }
        // cell count
        if (auto q = ch(p, 'n'); q != kNo) {
            if (auto r = axis(q, a); r != kNo) {
                if (auto s = ch(r, '='); s != kNo) {
                    std::int64_t v = 0;
                    // A count is an integer only. "nx=10.5" gives 10 and leaves ".5", which is no
                    // separator; the grid line ends there and check_header refuses the header
                    // because of the rest.
                    if (auto e = integer(ws(s), v); e != kNo) {
                        (a == 0 ? g.nx : a == 1 ? g.ny : g.nz) = v;
                        return e;
                    }
                }
            }
        }
        // rotation
        for (std::string_view angle : {"theta", "phi", "psi"}) {
            if (auto q = lit(p, angle); q != kNo) {
                if (auto r = ch(q, '='); r != kNo) {
                    double v = 0;
                    if (auto e = number(ws(r), v); e != kNo) {
                        (angle == "theta" ? g.theta : angle == "phi" ? g.phi : g.psi) = v;
                        return e;
                    }
                }
            }
        }
        return kNo;
    }

    // Serves both "type=" and "f_type=", as their words do not overlap. Case counts. An unknown
    // word leaves the field as it was, yet the item still counts as read.
    static void type_word(std::string_view w, FieldInfo& f) {
        if (w == "numeric") f.type = FieldType::Numeric;
        else if (w == "alpha") f.type = FieldType::Alpha;
        else if (w == "Integer") f.f_type = FieldFormat::Integer;
        else if (w == "Decimal") f.f_type = FieldFormat::Decimal;
        else if (w == "Exponent") f.f_type = FieldFormat::Exponent;
        else if (w == "Free") f.f_type = FieldFormat::Free;
    }

    std::size_t field_item(std::size_t p, FieldInfo& f) const {
        std::string_view v;
        for (std::string_view key : {"type=", "f_type="}) {
            if (auto q = lit(p, key); q != kNo) {
                if (auto e = identifier(ws(q), v); e != kNo) {
                    type_word(v, f);
                    return e;
                }
            }
        }
        if (auto q = lit(p, "name="); q != kNo) {
            if (auto e = quoted(ws(q), v); e != kNo) {
                f.name = checked_text(v);
                return e;
            }
        }
        // Pairs a key with the FieldInfo member it fills, so that one loop handles the integer
        // items; TextKey below does the same for quoted texts. A new item of either sort needs
        // only a table entry.
        struct IntKey {
            std::string_view key;
            std::optional<std::int64_t> FieldInfo::*member;
        };
        for (auto [key, member] : {IntKey{"bitlength=", &FieldInfo::bitlength}, IntKey{"f_length=", &FieldInfo::f_length},
                                   IntKey{"f_digits=", &FieldInfo::f_digits}}) {
            if (auto q = lit(p, key); q != kNo) {
                std::int64_t n = 0;
                if (auto e = integer(ws(q), n); e != kNo) {
                    f.*member = n;
                    return e;
                }
            }
        }
        struct TextKey {
            std::string_view key;
            std::optional<std::string> FieldInfo::*member;
        };
        for (auto [key, member] : {TextKey{"unit=", &FieldInfo::unit}, TextKey{"ffff=", &FieldInfo::ffff},
                                   TextKey{"description=", &FieldInfo::description}}) {
            if (auto q = lit(p, key); q != kNo) {
                if (auto e = quoted(ws(q), v); e != kNo) {
                    f.*member = checked_text(v);
                    return e;
                }
            }
        }
        return kNo;
    }

    // Unlike grid_item and field_item, this returns the position after trailing white space,
    // because file items need no separator between them.
    std::size_t file_item(std::size_t p, FileInfos& f) const {
        if (auto q = lit(p, "FILE SAVING:"); q != kNo) {
            if (auto r = lit(ws(q), "Directory:"); r != kNo) {
                r = ws(r);
                // The directory runs up to the first "  File:" with two spaces in front, so single
                // spaces inside it are kept. "Directory: /data/my grids  File: grid.hd" gives
                // "/data/my grids" and "grid.hd".
                const auto end = t_.find("  File:", r);
                if (end != kNo) {
                    std::string_view name;
                    // 7 is the length of "  File:". Both values are stored only after the file
                    // name has been read, so a failure sets neither.
                    if (auto e = identifier(ws(end + 7), name); e != kNo) {
                        f.saved_directory = checked_text(t_.substr(r, end - r));
                        f.saved_file = checked_text(name);
                        return ws(e);
                    }
                }
            }
        }
        if (auto q = lit(p, "csv_file="); q != kNo) {
            if (q < t_.size() && (t_[q] == 'Y' || t_[q] == 'N')) {
                f.csv_file = t_[q] == 'Y';
                return ws(q + 1);
            }
        }
        for (std::string_view key : {"csv_separator=", "csv_decimal_symbol="}) {
            if (auto q = lit(p, key); q != kNo) {
                if (auto r = ch(q, '"'); r != kNo) {
                    // Any run of symbols is accepted between the quotes, but only the first one is
                    // kept: ",;" gives ','. An empty pair of quotes is refused by e > r.
                    std::size_t e = r;
                    while (e < t_.size() && is_symbol(t_[e])) ++e;
                    if (e > r && ch(e, '"') != kNo) {
                        (key == "csv_separator=" ? f.separator : f.decimal_symbol) = t_[r];
                        return ws(e + 1);
                    }
                }
            }
        }
        if (auto q = lit(p, "nskip="); q != kNo) {
            std::int64_t n = 0;
            if (auto e = integer(ws(q), n); e != kNo) {
                f.nskip = n;
                return ws(e);
            }
        }
        return kNo;
    }

    // What may stand before a file item.
    std::size_t file_item_prefix(std::size_t p) const {
        // What stands before a file item is optional, so this returns a position in every case and
        // leaves it to file_item to decide. The final loop also passes over "#" and line ends,
        // which lets one FileInfos collect items from several header lines.
        p = ws(p);
        if (auto q = ch(p, ','); q != kNo) {
            p = q;
        } else if (auto s = ch(p, ';'); s != kNo && ws(s) > s && ch(ws(s), '#') != kNo) {
            p = ws(s) + 1;
        } else if (auto h = ch(p, '#'); h != kNo) {
            p = h;
        }
        while (p < t_.size() && (is_ws(t_[p]) || t_[p] == '#')) ++p;
        return p;
    }

    // Needs at least one item after "structure=grid". An item it does not know ends the line in
    // front of its separator, because q moves only after a whole item; parse_header and then
    // check_header deal with the rest.
    std::size_t grid_line(std::size_t p, GridInfos& g) const {
        auto q = ch(p, '#');
        if (q == kNo) return kNo;
        q = lit(ws(q), "structure=grid");
        if (q == kNo) return kNo;
        std::size_t items = 0;
        for (;;) {
            const auto s = separator(q);
            if (s == kNo) break;
            const auto e = grid_item(s, g);
            if (e == kNo) break;
            q = e;
            ++items;
        }
        return items == 0 ? kNo : ws(q);
    }

    std::size_t field_line(std::size_t p, FieldInfo& f) const {
        auto q = ch(p, '#');
        if (q == kNo) return kNo;
        q = lit(ws(q), "field=");
        if (q == kNo) return kNo;
        std::int64_t id = 0;
        // The number must follow "field=" directly, without white space. It is stored before the
        // items are read, so f may be partly filled when the line fails; parse_header then drops
        // that object.
        q = integer(q, id);
        if (q == kNo) return kNo;
        f.id = id;
        std::size_t items = 0;
        for (;;) {
            const auto s = separator(q);
            if (s == kNo) break;
            const auto e = field_item(s, f);
            if (e == kNo) break;
            q = e;
            ++items;
        }
        return items == 0 ? kNo : ws(q);
    }

    std::size_t file_line(std::size_t p, FileInfos& f) const {
        auto q = ch(p, '#');
        if (q == kNo) return kNo;
        q = ws(q);
        std::size_t items = 0;
        for (;;) {
            // The prefix may step over the "#" of a following line of another sort. As q changes
            // only once an item has been read, that "#" is still there for parse_header's next
            // try.
            const auto s = file_item_prefix(q);
            const auto e = file_item(s, f);
            if (e == kNo) break;
            q = e;
            ++items;
        }
        return items == 0 ? kNo : ws(q);
    }

private:
    std::string_view t_;
};

} // namespace

// Takes lines one after another until none fits and reports where it stopped; text left over is
// not an error here, the caller compares stop. Each try gets a fresh object, so values from a
// failed try cannot leak. Each success moves past at least one "#", so the loop ends.
tev_helper::Result<ParsedLines> parse_header(std::string_view text) {
    Parser parser(text);
    ParsedLines out;
    std::size_t p = 0;
    try {
        for (;;) {
            GridInfos g;
            if (auto e = parser.grid_line(p, g); e != kNo) {
                out.lines.emplace_back(std::move(g));
                p = e;
                continue;
            }
            FileInfos fi;
            if (auto e = parser.file_line(p, fi); e != kNo) {
                out.lines.emplace_back(std::move(fi));
                p = e;
                continue;
            }
            FieldInfo f;
            if (auto e = parser.field_line(p, f); e != kNo) {
                out.lines.emplace_back(std::move(f));
                p = e;
                continue;
            }
            // Must come last, since it takes any "#", also one that begins a line the others know.
            // For "# some remark" it takes the "#", and the parse then stops at "some".
            if (p < text.size() && text[p] == '#') {
                out.lines.emplace_back(EmptyComment{});
                p = parser.ws(p + 1);
                continue;
            }
            break;
        }
    } catch (const InvalidUtf8&) {
        return tev_helper::fail("Invalid UTF-8");
    }
    if (out.lines.empty()) return tev_helper::fail("Isatis header: no header line");
    out.stop = p;
    return out;
}

} // namespace header

namespace {

constexpr std::string_view kTarget = "tev_parsers::isatis";
constexpr std::string_view kInconsistent = "Got an inconsistent grid definition. The file is likely corrupted";

// The file line around `offset`, without its line end.
std::string_view line_at(std::string_view text, std::size_t offset) {
    // Searching from offset - 1 makes an offset that sits on a line end belong to the line it
    // ends. At offset 0 there is nothing before, so the line begins at 0.
    const auto start = text.rfind('\n', offset == 0 ? 0 : offset - 1);
    const std::size_t b = (start == std::string_view::npos || offset == 0) ? 0 : start + 1;
    auto e = text.find('\n', offset);
    if (e == std::string_view::npos) e = text.size();
    auto line = text.substr(b, e - b);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// Written as a negated "greater than" so that NaN is refused too: each comparison with NaN is
// false. An absent value is not bad; whether it may be absent is checked separately.
bool bad_size(const std::optional<double>& d) { return d && !(*d > 0.0); }
bool bad_count(const std::optional<std::int64_t>& n) { return n && *n <= 0; }

} // namespace

// The header is the unbroken run of lines from the start of the file that begin with "#". The
// result is 0 when there is none and the file size when the last such line has no line end.
std::size_t cut_header(std::string_view file) {
    std::size_t p = 0;
    while (p < file.size() && file[p] == '#') {
        const auto nl = file.find('\n', p);
        if (nl == std::string_view::npos) return file.size();
        p = nl + 1;
    }
    return p;
}

// Cuts off the header, parses it, merges its lines into one IsatisHeader and then checks the
// whole. Later code relies on these checks: cell_count multiplies without an overflow test, and
// the sorting is not looked at again in setup_grid.
tev_helper::Result<IsatisHeader> check_header(std::string_view file) {
    IsatisHeader h;
    h.data_offset = cut_header(file);
    const std::string_view head = file.substr(0, h.data_offset);
    std::string text(head);
    // With this tail even an empty header parses: the "#" is taken as an empty comment and the
    // parse stops at "..", one past the header's end. So a stop below head.size() means that some
    // header text was not taken.
    text += "#..";
    auto parsed = header::parse_header(text);
    std::vector<header::HeaderLine> lines;
    // When the parse fails, as it does for invalid UTF-8, there are no lines, and the missing grid
    // geometry below is what gets reported.
    if (parsed) {
        // Text of the header that no line took would silently drop the
        // fields after it: refuse instead of copying only some columns.
        if (parsed->stop < head.size()) {
            // Name the line of the text not understood, not the separator
            // before it.
            auto at = parsed->stop;
            while (at < head.size() && std::string_view(" \t\r\n;,").find(head[at]) != std::string_view::npos) ++at;
            // If only separators were left, the position has reached the end and is moved back to
            // the last byte. The header cannot be empty here, because stop is below its size.
            return tev_helper::failf("Isatis header not understood at: {}", line_at(head, std::min(at, head.size() - 1)));
        }
        lines = std::move(parsed->lines);
    }
    bool grid_seen = false;
    for (auto& line : lines) {
        if (auto* g = std::get_if<header::GridInfos>(&line)) {
            // A later grid line replaces an earlier one as a whole, so the values of two are not
            // mixed. Fields, in contrast, add up, and file infos are merged value by value with
            // the last one winning.
            h.grid_infos = std::move(*g);
            grid_seen = true;
        } else if (auto* f = std::get_if<header::FieldInfo>(&line)) {
            // From here on each field in the result has an ffff value, whether or not the header
            // named one.
            if (!f->ffff) f->ffff = std::string();
            h.fields.push_back(std::move(*f));
        } else if (auto* fi = std::get_if<header::FileInfos>(&line)) {
            auto& m = h.file_infos;
            if (fi->nskip) m.nskip = fi->nskip;
            if (fi->saved_directory) m.saved_directory = std::move(fi->saved_directory);
            if (fi->saved_file) m.saved_file = std::move(fi->saved_file);
            if (fi->separator) m.separator = fi->separator;
            if (fi->decimal_symbol) m.decimal_symbol = fi->decimal_symbol;
            if (fi->csv_file) m.csv_file = fi->csv_file;
            h.file_infos_seen = true;
        }
    }
    (void)grid_seen;
    const auto& g = h.grid_infos;
    if (!(g.x0 && g.y0 && g.dx && g.dy && g.nx && g.ny && g.x_unit && g.y_unit)) {
        return tev_helper::fail("Got no grid geometry, this is not supported by TEV yet");
    }
    // The Z unit decides the kind, and z0, dz and nz must then be all there or all absent. A grid
    // with nz=1 but no Z unit is refused just like a voxet without dz.
    const bool voxet = g.z_unit.has_value();
    if (voxet ? !(g.z0 && g.dz && g.nz) : (g.z0 || g.dz || g.nz)) return tev_helper::fail(std::string(kInconsistent));
    // Counts and sizes that no grid can have: a copy would otherwise store
    // a grid whose cells cannot be counted or placed.
    if (bad_count(g.nx) || bad_count(g.ny) || bad_count(g.nz) || bad_size(g.dx) || bad_size(g.dy) ||
        bad_size(g.dz)) {
        return tev_helper::fail(std::string(kInconsistent));
    }
    {
        // Bounds the product by the signed 64-bit maximum, dividing first so that the
        // multiplication cannot wrap. With nx = ny = 2^32 the limit divided by ny is 2^31 - 1,
        // which nx exceeds. The divisor is at least 1 because bad_count has refused zero and
        // negative counts.
        std::uint64_t cells = static_cast<std::uint64_t>(*g.nx);
        for (auto n : {g.ny, g.nz}) {
            if (!n) continue;
            const auto f = static_cast<std::uint64_t>(*n);
            if (cells > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / f) {
                return tev_helper::fail(std::string(kInconsistent));
            }
            cells *= f;
        }
    }
    if (h.fields.empty()) return tev_helper::fail("missing or unparsable field-infos");
    if (!h.file_infos_seen) {
        TEV_DEBUG(kTarget, "missing or unparsable file-infos. Maybe missing csv_file=Y ?");
    }
    // The record loop pushes values in the order of the file and does not rearrange them, so the
    // order must be the expected one. An elevation grid needs +X +Y; entries after the needed ones
    // are not looked at.
    const std::size_t needed = voxet ? 3 : 2;
    if (g.sorting.size() < needed) return tev_helper::fail("missing at least one grid sorting dimension");
    for (std::size_t i = 0; i < needed; ++i) {
        if (g.sorting[i].axis != static_cast<int>(i) || g.sorting[i].sign != '+') {
            return tev_helper::fail("grid sorting dimensions incorrect (only Sorting = +X +Y +Z is allowed)");
        }
    }
    for (const auto& f : h.fields) {
        if (f.f_type == header::FieldFormat::Free) return tev_helper::fail("f_type=Free - this mode not supported");
    }
    return h;
}

GridKind grid_kind(const IsatisHeader& header) {
    return header.grid_infos.z_unit ? GridKind::Voxet : GridKind::ElevationGrid;
}

// Only the last dot counts: "a.b.hd" gives "a.b", and a name without a dot stays whole. Slashes
// mean nothing here, which is why read_feature_headers cuts off the directory first.
std::string feature_name(std::string_view file_name) {
    const auto dot = file_name.rfind('.');
    return std::string(dot == std::string_view::npos ? file_name : file_name.substr(0, dot));
}

// The list has exactly one entry on success, as a file describes one grid. Properties come in id
// order and with the same skips as the columns of setup_grid; change both together.
tev_helper::Result<std::vector<FeatureHeader>> feature_headers(std::string_view file, std::string_view file_name) {
    auto checked = check_header(file);
    if (!checked) return std::unexpected(std::move(checked.error()));
    FeatureHeader out;
    out.kind = grid_kind(*checked);
    out.name = feature_name(file_name);
    std::optional<std::int64_t> elevation_id;
    if (out.kind == GridKind::ElevationGrid) {
        for (const auto& f : checked->fields) {
            if (f.name && *f.name == "elevation_data") {
                elevation_id = f.id;
                break;
            }
        }
    }
    auto fields = checked->fields;
    // Stable, so fields with equal ids keep their order in the header. Fields without an id sort
    // to the front and are skipped in the loop.
    std::stable_sort(fields.begin(), fields.end(),
                     [](const header::FieldInfo& a, const header::FieldInfo& b) { return a.id < b.id; });
    for (const auto& f : fields) {
        if (!f.name || !f.id) continue;
        // Elevations are the grid's geometry, not a property. The comparison is by id, so another
        // field with the same id is left out too.
        if (elevation_id && *f.id == *elevation_id) continue;
        // Holds for all that is neither alpha nor a numeric Integer, a field without a stated type
        // included. Alpha gives a string whatever f_type says.
        PropertyType type = PropertyType::Float64;
        if (f.type == header::FieldType::Alpha) type = PropertyType::String;
        else if (f.type == header::FieldType::Numeric && f.f_type == header::FieldFormat::Integer) type = PropertyType::Int64;
        out.properties.emplace_back(*f.name, type);
    }
    std::vector<FeatureHeader> list;
    list.push_back(std::move(out));
    return list;
}

// A missing nz counts as one layer, so 10 by 20 gives 200 for an elevation grid; a missing nx or
// ny gives 0. The product fits for a header that has passed check_header.
std::uint64_t cell_count(const IsatisHeader& header) {
    const auto& g = header.grid_infos;
    std::uint64_t n = static_cast<std::uint64_t>(g.nx.value_or(0)) * static_cast<std::uint64_t>(g.ny.value_or(0));
    return n * static_cast<std::uint64_t>(g.nz.value_or(1));
}

// Works on lines and does not look at quotes. The header must come from this same file, since its
// data_offset is where counting starts.
std::uint64_t count_records(std::string_view file, const IsatisHeader& header) {
    std::size_t p = header.data_offset;
    std::int64_t skip = header.file_infos.nskip.value_or(0);
    std::uint64_t records = 0;
    while (p < file.size()) {
        std::size_t e = p;
        while (e < file.size() && file[e] != '\n' && file[e] != '\r') ++e;
        const auto line = file.substr(p, e - p);
        // Skipped lines are counted as they stand, empty ones and "#" lines too; only afterwards
        // are those two left out.
        if (skip > 0) {
            --skip;
        } else if (!line.empty() && line.front() != '#') {
            ++records;
        }
        // "\r\n" is one line end. Taken as two, it would leave an empty line between them that
        // uses up a skip: with nskip 2, the second real line would be counted as a record.
        if (e < file.size() && file[e] == '\r' && e + 1 < file.size() && file[e + 1] == '\n') ++e;
        p = e + 1;
    }
    return records;
}

namespace {

// Turns the module's own headers into the readers' common form. Both public ways to list the
// features end here, so they differ only in how they get the bytes.
tev_helper::Result<std::vector<ModelHeader>> model_headers(std::string_view file, std::string_view name) {
    auto headers = feature_headers(file, name);
    if (!headers) return std::unexpected(std::move(headers.error()));
    std::vector<ModelHeader> out;
    for (auto& h : *headers) {
        ModelHeader m;
        m.name = std::move(h.name);
        m.geometry_kind =
            h.kind == GridKind::Voxet ? ReaderGeometryKind::Voxet : ReaderGeometryKind::ElevationGrid;
        for (auto& [property, type] : h.properties) {
            ReaderProperty p;
            p.name = std::move(property);
            p.type = type == PropertyType::Int64    ? ParserPropertyType::Int64
                     : type == PropertyType::String ? ParserPropertyType::String
                                                    : ParserPropertyType::Float64;
            m.properties.push_back(std::move(p));
        }
        out.push_back(std::move(m));
    }
    return out;
}

// Longest header the directory form reads before it gives up.
constexpr std::size_t kMaxHeaderBytes = std::size_t{64} << 20;

} // namespace

tev_helper::Result<std::vector<ModelHeader>> parse_feature_headers(const FileCache& cache, std::string_view name) {
    auto file = cache.open(name);
    if (!file) return std::unexpected(std::move(file.error()));
    return model_headers(file->bytes(), name);
}

tev_helper::Result<std::vector<ModelHeader>> read_feature_headers(const std::filesystem::path& directory,
                                                                  std::string_view name) {
    auto file = open_local_file(directory, name);
    if (!file) return std::unexpected(std::move(file.error()));
    // The header lines and the first data line (enough for the header
    // check; the data is not read further).
    std::string head;
    for (;;) {
        std::string line;
        auto n = read_line(*file, line, kMaxHeaderBytes, "Isatis header line too long");
        if (!n) return std::unexpected(std::move(n.error()));
        // Zero is the end of the file. It has to be tested before line.front() below, which needs
        // a line that is not empty.
        if (*n == 0) break;
        head += line;
        if (line.front() != '#' || head.size() > kMaxHeaderBytes) break;
    }
    const auto slash = name.find_last_of('/');
    return model_headers(head, slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// Returns the checked header together with the still open file, which stands at the first byte
// after the header. The record reading goes on from there, so the file is not opened twice.
tev_helper::Result<OpenHeader> read_header(const std::filesystem::path& directory, std::string_view name) {
    auto file = open_local_file(directory, name);
    if (!file) return std::unexpected(std::move(file.error()));
    // Only whole "#" lines are taken from the buffer: the first byte that
    // does not begin one stays for the data reader.
    std::string head;
    for (;;) {
        // fill_buf shows the next bytes without consuming them, so a first data byte can be looked
        // at and left in place.
        auto buf = file->fill_buf();
        if (!buf) return std::unexpected(std::move(buf).error());
        if (buf->empty() || buf->front() != '#') break;
        // The allowance shrinks by what has been collected, so the limit holds for the whole
        // header and not for each line. The min keeps the unsigned subtraction from wrapping.
        auto n = read_line(*file, head, kMaxHeaderBytes - std::min(head.size(), kMaxHeaderBytes),
                           "Isatis header line too long");
        if (!n) return std::unexpected(std::move(n.error()));
    }
    auto checked = check_header(head);
    if (!checked) return std::unexpected(std::move(checked.error()));
    return OpenHeader{std::move(*checked), std::move(*file)};
}

namespace {

// Factor from degrees to radians; the header's three angles are multiplied by it before sine and
// cosine.
constexpr double kDegree = 0.017453292519943295;

// Sines and cosines within the shared tolerance of zero are zero, so that a
// quarter turn gives axes without a stray 6e-17 component.
double snapped(double v) { return tev_helper::floats::approx_eq(v, 0.0) ? 0.0 : v; }

// Type of a column that no caller asked for by name. It follows the same choice as
// feature_headers, so the listed type and the stored type agree.
tev_geometry::PropertyType native_model_type(const header::FieldInfo& f) {
    if (f.type == header::FieldType::Alpha) return tev_geometry::PropertyType::String;
    if (f.type == header::FieldType::Numeric && f.f_type == header::FieldFormat::Integer) {
        return tev_geometry::PropertyType::Integer;
    }
    return tev_geometry::PropertyType::Float64;
}

// The type a requested column is converted from: non-integer numbers are
// read as 32-bit floats when a caller names the column.
ParserPropertyType native_parser_type(const header::FieldInfo& f) {
    if (f.type == header::FieldType::Alpha) return ParserPropertyType::String;
    if (f.type == header::FieldType::Numeric && f.f_type == header::FieldFormat::Integer) {
        return ParserPropertyType::Int64;
    }
    return ParserPropertyType::Float32;
}

} // namespace

// Builds bounds, orientation, origin and empty columns from a header that check_header has
// accepted. The header is not const because its fields are left sorted by id. read_records numbers
// the property columns in step order, so the order of the columns made here must agree with the
// steps.
tev_helper::Result<GridSetup> setup_grid(IsatisHeader& header, std::string_view file_name,
                                         std::span<const CrossParseProperty> requested) {
    const auto& g = header.grid_infos;
    GridSetup out;

    out.bounds.lower = {0, 0, 0};
    out.bounds.upper = {g.nx.value_or(0), g.ny.value_or(0), g.nz.value_or(1)};

    std::optional<std::int64_t> elevation_id;
    if (grid_kind(header) == GridKind::ElevationGrid) {
        for (const auto& f : header.fields) {
            if (f.name && *f.name == "elevation_data") {
                elevation_id = f.id;
                break;
            }
        }
        // Ids count from 1 and columns from 0, so id 4 is column 3. An id below 1 sets no column.
        if (elevation_id && *elevation_id >= 1) out.elevation_column = static_cast<std::size_t>(*elevation_id - 1);
    }

    // The three directions below are the columns of a rotation by psi about x, then phi about y,
    // then theta about z, each scaled by its cell size. With theta 90, the others 0 and dx 2, u
    // becomes (0, 2, 0) and v (-dy, 0, 0). Missing angles count as 0, which leaves the axes
    // unturned.
    const double st = snapped(std::sin(g.theta.value_or(0.0) * kDegree));
    const double ct = snapped(std::cos(g.theta.value_or(0.0) * kDegree));
    const double sp = snapped(std::sin(g.phi.value_or(0.0) * kDegree));
    const double cp = snapped(std::cos(g.phi.value_or(0.0) * kDegree));
    const double ss = snapped(std::sin(g.psi.value_or(0.0) * kDegree));
    const double cs = snapped(std::cos(g.psi.value_or(0.0) * kDegree));
    const double dx = g.dx.value_or(0.0);
    const double dy = g.dy.value_or(0.0);
    // An elevation grid has no cell height; 1 gives its third direction a length other than zero.
    const double dz = g.dz.value_or(1.0);
    // 0 − sp, not −sp: a level grid gets a first axis with z +0, which the
    // writer turns back into the "-0" of phi that it wrote.
    out.orientation.u_direction = {dx * (ct * cp), dx * (st * cp), dx * (0.0 - sp)};
    out.orientation.v_direction = {dy * (ct * sp * ss - st * cs), dy * (st * sp * ss + ct * cs), dy * (cp * ss)};
    out.orientation.w_direction = {dz * (ct * sp * cs + st * ss), dz * (st * sp * cs - ct * ss), dz * (cp * cs)};
    // x0, y0, z0 are the centre of the first cell: the model's origin lies
    // half a (turned) step before it. A grid without cell height keeps z0.
    tev_geometry::Point origin =
        tev_geometry::origin_from_first_sample({g.x0.value_or(0.0), g.y0.value_or(0.0), g.z0.value_or(0.0)},
                                               out.orientation);
    if (!g.dz) origin.z = g.z0.value_or(0.0);

    // The records' columns are walked in id order.
    std::stable_sort(header.fields.begin(), header.fields.end(),
                     [](const header::FieldInfo& a, const header::FieldInfo& b) { return a.id < b.id; });

    tev_geometry::PropertyList columns;
    for (const auto& f : header.fields) {
        if (!f.name || !f.id) continue;
        if (elevation_id && *f.id == *elevation_id) continue;
        // Names are compared exactly, and the first request that fits is used. A request that fits
        // no field has no effect here.
        const auto asked = std::find_if(requested.begin(), requested.end(),
                                        [&](const CrossParseProperty& r) { return r.name_in_file == *f.name; });
        if (asked != requested.end()) {
            // Can fail, and then the whole set-up fails before a record has been read.
            auto column = new_parser_property(*asked, *f.name, native_parser_type(f));
            if (!column) return std::unexpected(std::move(column.error()));
            columns.push_back(std::move(*column));
        } else {
            columns.push_back(
                tev_geometry::Property::vertex(tev_geometry::RawProperty::new_empty(native_model_type(f), *f.name)));
        }
    }
    out.common = tev_geometry::CommonData::from_parser_metadata(
        tev_geometry::ParserMetadata{feature_name(file_name), origin, {}}, std::move(columns));
    return out;
}

} // namespace tev_parsers::isatis
