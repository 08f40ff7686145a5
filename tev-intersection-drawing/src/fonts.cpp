/*
 * Loads fonts through FreeType, keeps them in a process-wide registry keyed by family and style,
 * and measures text with them. Embedded fonts enter the registry through ensure_fonts, fonts named
 * by a path through text_style, which loads each path once and remembers the outcome. text_style
 * ends with a registry lookup, so an embedded family yields a font only after ensure_fonts has
 * run. Registry, path cache and each font have a lock of their own. FreeType reads font bytes in
 * place, so whoever hands bytes to Font::parse has to keep them alive as long as the font.
 */
#include "tev_intersection_drawing/fonts.hpp"

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_SFNT_NAMES_H

namespace tev_intersection_drawing::fonts {

// Every font owns its FreeType library as well as its face, so different fonts can be measured at
// the same time and the lock only serialises uses of one font.
struct Font::State {
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    std::string family;
    std::string subfamily;
    FontStyle style = FontStyle::Normal;
    mutable std::mutex lock;  // a face is not safe for concurrent glyph loads

    ~State() {
        // The face goes first because it belongs to the library. Either may still be null when
        // parsing stopped early.
        if (face) FT_Done_Face(face);
        if (library) FT_Done_FreeType(library);
    }
};

namespace font_files {

// Lead byte first, then six bits per following byte: U+20AC becomes E2 82 AC. The caller passes
// valid code points; nothing is checked here.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// UTF-16 big-endian; unpaired surrogates and an odd last byte become U+FFFD.
std::string utf16be_to_utf8(const unsigned char* p, std::size_t n) {
    std::string out;
    out.reserve(n);
    std::size_t i = 0;
    for (; i + 1 < n; i += 2) {
        char32_t u = (char32_t{p[i]} << 8) | p[i + 1];
        if (u >= 0xD800 && u < 0xDC00 && i + 3 < n) {
            const char32_t lo = (char32_t{p[i + 2]} << 8) | p[i + 3];
            if (lo >= 0xDC00 && lo < 0xE000) {
                // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
                // U+1F600. The extra step of 2 skips the low half.
                append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                i += 2;
                continue;
            }
        }
        append_utf8(out, (u >= 0xD800 && u < 0xE000) ? 0xFFFD : u);
    }
    if (i < n) append_utf8(out, 0xFFFD);
    return out;
}

// The next code point of UTF-8 text; a malformed sequence gives U+FFFD and
// skips one byte.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    // `i` has to be below the text's length on entry. It moves on by at least one byte in every
    // case, so loops over a text end even on malformed input.
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
        ++i;
        return 0xFFFD;
    }
    // The mask strips the length marker from the lead byte: for C3 A9 it is 0x1F, leaving 3, and 3
    // · 64 + 0x29 gives U+00E9.
    char32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    i += len;
    return cp;
}

// Returns the first record with this id in a Unicode encoding, whatever its language. `seen`
// separates a font without the name from one that has it only in encodings not read here, and each
// gets its own error.
tev_helper::Result<std::string> name_of(FT_Face face, std::string_view path, FT_UShort id, std::string_view kind) {
    const FT_UInt count = FT_Get_Sfnt_Name_Count(face);
    bool seen = false;
    for (FT_UInt i = 0; i < count; ++i) {
        FT_SfntName rec{};
        if (FT_Get_Sfnt_Name(face, i, &rec) != 0) break;  // text outside the string storage
        if (rec.platform_id > 4) break;
        if (rec.name_id != id) continue;
        seen = true;
        const bool unicode = rec.platform_id == 0 || (rec.platform_id == 3 && rec.encoding_id <= 1);
        // The record's string is UTF-16 with a byte length and no terminator, hence the explicit
        // size.
        if (unicode) return utf16be_to_utf8(rec.string, rec.string_len);
    }
    if (!seen)
        return tev_helper::failf("couldn't find (mandatory) OTF/TTF font name {} at {}", kind, path);
    return tev_helper::failf("no supported name encodings in OTF/TTF font name {} at {}", kind, path);
}

} // namespace font_files

FontStyle style_from_subfamily(std::string_view subfamily) {
    std::string lower(subfamily);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The order decides mixed names: "Bold Italic" counts as Bold. Only ASCII letters are lowered,
    // and a name with none of the three words is Normal.
    if (lower.find("bold") != std::string::npos) return FontStyle::Bold;
    if (lower.find("oblique") != std::string::npos) return FontStyle::Oblique;
    if (lower.find("italic") != std::string::npos) return FontStyle::Italic;
    return FontStyle::Normal;
}

Font::Font(std::unique_ptr<State> state) : state_(std::move(state)) {}
Font::~Font() = default;

const std::string& Font::family() const { return state_->family; }
const std::string& Font::subfamily() const { return state_->subfamily; }
FontStyle Font::style() const { return state_->style; }

// Does not copy `bytes`; they have to outlive the font. `path` is used for error texts only. On
// every failure the State destructor releases what had been opened.
tev_helper::Result<std::shared_ptr<Font>> Font::parse(std::string_view bytes, std::string_view path) {
    auto state = std::make_unique<State>();
    const auto parse_failed = [&] { return tev_helper::failf("couldn't parse OTF/TTF font at {}", path); };
    if (FT_Init_FreeType(&state->library) != 0) return parse_failed();
    if (FT_New_Memory_Face(state->library, reinterpret_cast<const FT_Byte*>(bytes.data()),
                           static_cast<FT_Long>(bytes.size()), 0, &state->face) != 0) {
        state->face = nullptr;
        return parse_failed();
    }
    // Ids 1 and 2 are the family and subfamily names of the OpenType name table; a font lacking
    // either is refused.
    auto family = font_files::name_of(state->face, path, 1, "family");
    if (!family) return std::unexpected(std::move(family).error());
    auto subfamily = font_files::name_of(state->face, path, 2, "subfamily");
    if (!subfamily) return std::unexpected(std::move(subfamily).error());
    state->family = std::move(*family);
    state->subfamily = std::move(*subfamily);
    state->style = style_from_subfamily(state->subfamily);
    return std::shared_ptr<Font>(new Font(std::move(state)));
}

// Sums the advances in font units and scales once at the end, rounding up, so rounding does not
// add up per character. Kerning is not applied. With 2048 units per em an advance of 1024 at size
// 12 is 6 pixels.
TextExtent Font::measure(std::string_view line, double size) const {
    std::lock_guard guard(state_->lock);
    FT_Face face = state_->face;
    // A face that reports no em size would otherwise divide by zero.
    const double units = face->units_per_EM ? face->units_per_EM : 1000.0;
    double advance = 0.0;
    std::optional<std::pair<FT_Pos, FT_Pos>> box;  // highest top, lowest bottom
    for (std::size_t i = 0; i < line.size();) {
        const char32_t cp = font_files::next_code_point(line, i);
        // A character the font lacks maps to glyph 0, so it is measured as the missing-glyph
        // shape.
        const FT_UInt glyph = FT_Get_Char_Index(face, cp);
        if (FT_Load_Glyph(face, glyph, FT_LOAD_NO_SCALE) != 0) continue;
        const FT_Glyph_Metrics& m = face->glyph->metrics;
        advance += static_cast<double>(face->glyph->advance.x);
        if (m.height == 0 && m.width == 0) continue;  // no outline (a blank)
        // Heights count upwards from the baseline, so the bottom is negative for a letter with a
        // descender.
        const FT_Pos top = m.horiBearingY, bottom = m.horiBearingY - m.height;
        if (!box) box.emplace(top, bottom);
        box->first = std::max(box->first, top);
        box->second = std::min(box->second, bottom);
    }
    const auto pixels = [&](double v) {
        const double p = std::ceil(v * size / units);
        // Written as a negation so that NaN gives 0 as well.
        if (!(p > 0)) return std::int32_t{0};
        return p >= std::numeric_limits<std::int32_t>::max() ? std::numeric_limits<std::int32_t>::max()
                                                             : static_cast<std::int32_t>(p);
    };
    // A line of blanks, or an empty one, has a width but no height.
    if (!box) return {pixels(advance), 0, 0};
    return {pixels(advance), pixels(static_cast<double>(box->first - box->second)),
            pixels(static_cast<double>(box->first))};
}

// Appends to `out` without clearing it: one pair per character, its byte offset and its width in
// unrounded pixels. A glyph that fails to load still gets a pair, of width 0, so the offsets stay
// complete.
void Font::advances(std::string_view line, double size, std::vector<std::pair<std::size_t, double>>& out) const {
    std::lock_guard guard(state_->lock);
    FT_Face face = state_->face;
    const double units = face->units_per_EM ? face->units_per_EM : 1000.0;
    for (std::size_t i = 0; i < line.size();) {
        const std::size_t start = i;
        const char32_t cp = font_files::next_code_point(line, i);
        const FT_UInt glyph = FT_Get_Char_Index(face, cp);
        double advance = 0.0;
        if (FT_Load_Glyph(face, glyph, FT_LOAD_NO_SCALE) == 0)
            advance = static_cast<double>(face->glyph->advance.x) * size / units;
        out.emplace_back(start, advance);
    }
}

namespace font_files {

// The embedded fonts are under 0.5 MB; a setting naming anything much
// larger is a mistake, and reading it whole would hold it in memory.
constexpr std::uint64_t kMaxFontBytes = std::uint64_t{64} << 20;

// The bytes of a regular file of at most kMaxFontBytes. Opened without
// blocking, so that a FIFO answers at once instead of waiting for a writer;
// a directory, device or FIFO is refused before anything is read.
tev_helper::Result<std::string> read_font_bytes(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return tev_helper::failf("couldn't read font at {}", path);
    // Closes the descriptor on every way out, the error returns included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st{};
    // Asks the open descriptor, not the path, so the type and size belong to the very file being
    // read.
    if (::fstat(fd, &st) != 0) return tev_helper::failf("couldn't read font at {}", path);
    if (!S_ISREG(st.st_mode)) return tev_helper::failf("couldn't read font at {}: not a regular file", path);
    const auto too_large = [&] { return tev_helper::failf("couldn't read font at {}: larger than 64 MiB", path); };
    // Refused before the buffer is allocated; the checks further down cover a file whose size
    // changes afterwards.
    if (static_cast<std::uint64_t>(st.st_size) > kMaxFontBytes) return too_large();
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t filled = 0;
    // A file that grows while it is read is still held to the limit: one
    // byte beyond it is asked for, never more.
    while (true) {
        if (filled == bytes.size()) {
            if (bytes.size() > kMaxFontBytes) return too_large();
            // A full buffer has to grow even at the expected size, since only a read of 0 bytes
            // proves the end. A file of 300 bytes grows to 4096, reads 0 and is cut back to 300.
            // The floor of 4096 also serves files that report size 0, where doubling would stay at
            // 0.
            bytes.resize(std::min<std::uint64_t>(kMaxFontBytes + 1, std::max<std::size_t>(2 * bytes.size(), 4096)));
        }
        const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (n < 0) {
            // A signal interrupted the call before any data came, so it is simply repeated.
            if (errno == EINTR) continue;
            return tev_helper::failf("couldn't read font at {}", path);
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    if (filled > kMaxFontBytes) return too_large();
    bytes.resize(filled);
    return bytes;
}

} // namespace font_files

tev_helper::Result<std::shared_ptr<Font>> load_font_file(const std::string& path) {
    auto read = font_files::read_font_bytes(path);
    if (!read) return std::unexpected(std::move(read).error());
    // Kept for the font's lifetime: the face reads from these bytes.
    auto bytes = std::make_shared<std::string>(std::move(*read));
    auto font = Font::parse(*bytes, path);
    if (!font) return font;
    // Tie the bytes to the font through an aliasing owner.
    auto holder = std::make_shared<std::pair<std::shared_ptr<std::string>, std::shared_ptr<Font>>>(bytes, *font);
    return std::shared_ptr<Font>(holder, holder->second.get());
}

// ---------------------------------------------------------------- registry

namespace font_registry {

// Holds the fonts as shared pointers, so one that is replaced lives on for those still using it.
struct Registry {
    std::mutex lock;
    std::map<std::pair<std::string, FontStyle>, std::shared_ptr<const Font>, std::less<>> fonts;
};
Registry& registry() {
    // Built on first use, which C++ makes thread-safe and independent of the order in which other
    // statics are set up.
    static Registry r;
    return r;
}

// One slot per font path: its one load and the outcome kept for good.
struct PathSlot {
    std::once_flag once;
    std::string family;
    FontStyle style = FontStyle::Normal;
    std::optional<std::string> failure;
    std::shared_ptr<Font> font;
};
// The lock covers the map only; a slot is shared so that its load can run after the lock is
// released.
struct PathCache {
    std::mutex lock;
    std::unordered_map<std::string, std::shared_ptr<PathSlot>> slots;
};
PathCache& path_cache() {
    static PathCache c;
    return c;
}

std::string_view style_word(FontStyle s) {
    switch (s) {
    case FontStyle::Normal: return "Regular";
    case FontStyle::Bold: return "Bold";
    default: return "Italic";
    }
}

} // namespace font_registry

// The string with its generic fallback is the registry key as well. Registration and text_style
// both take it from here; looking up the plain family name would find nothing.
std::string_view registered_family_name(DefaultFontFamily family) {
    switch (family) {
    case DefaultFontFamily::BitstreamVeraSans: return "Bitstream Vera Sans, sans-serif";
    case DefaultFontFamily::BitstreamVeraSerif: return "Bitstream Vera Serif, serif";
    case DefaultFontFamily::LiberationSans: return "Liberation Sans, sans-serif";
    case DefaultFontFamily::LiberationSerif: return "Liberation Serif, serif";
    }
    return "Bitstream Vera Sans, sans-serif";
}

std::string_view default_family_name(DefaultFontFamily family) {
    switch (family) {
    case DefaultFontFamily::BitstreamVeraSans: return "BitstreamVeraSans";
    case DefaultFontFamily::BitstreamVeraSerif: return "BitstreamVeraSerif";
    case DefaultFontFamily::LiberationSans: return "LiberationSans";
    case DefaultFontFamily::LiberationSerif: return "LiberationSerif";
    }
    return "BitstreamVeraSans";
}

tev_helper::Result<void> register_font(std::string family, FontStyle style, std::string_view bytes,
                                       std::string_view path) {
    // Parsed before the lock is taken, so lookups do not wait for FreeType. An entry under the
    // same family and style is replaced.
    auto font = Font::parse(bytes, path);
    if (!font) return std::unexpected(std::move(font).error());
    auto& r = font_registry::registry();
    std::lock_guard guard(r.lock);
    r.fonts[{std::move(family), style}] = std::move(*font);
    return {};
}

std::shared_ptr<const Font> find_font(std::string_view family, FontStyle style) {
    auto& r = font_registry::registry();
    std::lock_guard guard(r.lock);
    auto it = r.fonts.find(std::pair<std::string, FontStyle>(std::string(family), style));
    return it == r.fonts.end() ? nullptr : it->second;
}

tev_helper::Result<void> register_default_fonts(std::span<const EmbeddedFont> fonts) {
    for (const auto& f : fonts) {
        if (!register_font(std::string(registered_family_name(f.family)), f.style, f.bytes, f.file_name)) {
            // Stops at the first font that fails and names it in place of the parser's message;
            // fonts registered before it stay.
            return tev_helper::failf("couldn't load default font: {} / {}", default_family_name(f.family),
                                     font_registry::style_word(f.style));
        }
    }
    return {};
}

tev_helper::Result<void> ensure_fonts() {
    // The static initialiser runs once, and concurrent first callers wait for it. A failure is
    // kept and reported again on every later call without another attempt.
    static const std::optional<std::string> failure = []() -> std::optional<std::string> {
        auto r = register_default_fonts(embedded_fonts());
        if (!r) return r.error().message();
        return std::nullopt;
    }();
    if (failure) return tev_helper::fail(*failure);
    return {};
}

tev_helper::Result<TextStyle> text_style(const FontSpec& spec) {
    TextStyle style;
    style.size = spec.size;
    style.color = spec.color;
    if (const auto* path = std::get_if<std::string>(&spec.source)) {
        auto& cache = font_registry::path_cache();
        std::shared_ptr<font_registry::PathSlot> slot;
        {
            // Held only to find or create the slot, so a slow file does not hold up requests for
            // other paths.
            std::lock_guard guard(cache.lock);
            auto& s = cache.slots[*path];
            if (!s) s = std::make_shared<font_registry::PathSlot>();
            slot = s;
        }
        // Threads asking for the same path wait here until the one load is done, after which the
        // slot's fields are only read. A failed load also counts as done, so the file is not
        // opened again.
        std::call_once(slot->once, [&] {
            auto font = load_font_file(*path);
            if (!font) {
                slot->failure = font.error().message();
                return;
            }
            slot->family = (*font)->family();
            slot->style = (*font)->style();
            slot->font = *font;
            auto& r = font_registry::registry();
            std::lock_guard guard(r.lock);
            // Registered under the names found in the file, so the lookup at the end finds it as
            // it does an embedded font.
            r.fonts[{slot->family, slot->style}] = slot->font;
        });
        if (slot->failure) return tev_helper::fail(*slot->failure);
        style.family = slot->family;
        style.style = slot->style;
    } else {
        const auto d = std::get<DefaultFont>(spec.source);
        style.family = std::string(registered_family_name(d.family));
        switch (d.style) {
        case DefaultFontStyle::Regular: style.style = FontStyle::Normal; break;
        case DefaultFontStyle::Bold: style.style = FontStyle::Bold; break;
        case DefaultFontStyle::Italic:
            // Follows the embedded files: the slanted Bitstream Vera Sans is registered as
            // Oblique, Bitstream Vera Serif has no slanted file and falls back to upright, and the
            // Liberation families have an Italic.
            style.style = d.family == DefaultFontFamily::BitstreamVeraSans    ? FontStyle::Oblique
                          : d.family == DefaultFontFamily::BitstreamVeraSerif ? FontStyle::Normal
                                                                              : FontStyle::Italic;
            break;
        }
    }
    // Null when nothing is registered under this key; that is not an error here, so users of the
    // style have to test the font.
    style.font = find_font(style.family, style.style);
    return style;
}

} // namespace tev_intersection_drawing::fonts
