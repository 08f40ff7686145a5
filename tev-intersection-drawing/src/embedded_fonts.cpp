// The font files of the embedded families, linked into the program as they
// are installed by the system's font packages (the build reads them from
// there; their licences are in fonts/).

#include "tev_intersection_drawing/fonts.hpp"

// Places a whole file into a read-only section between two labels while assembling. `.previous`
// returns to the section in use before; without it, whatever the compiler emits next would land
// among the font bytes. The `extern "C"` declarations keep the C++ names equal to the plain
// labels. `path` has to be a string literal, since it is joined with its neighbours, and `symbol`
// has to be unique in the program because its labels are global.
#define FERROX_EMBED_FONT(symbol, path)                                                                              \
    __asm__(".section .rodata.ferrox_fonts,\"a\",@progbits\n"                                                       \
            ".balign 16\n"                                                                                           \
            ".global " #symbol "_begin\n" #symbol "_begin:\n"                                                        \
            ".incbin \"" path "\"\n"                                                                                 \
            ".global " #symbol "_end\n" #symbol "_end:\n"                                                            \
            ".previous\n");                                                                                          \
    extern "C" const char symbol##_begin[];                                                                          \
    extern "C" const char symbol##_end[];

// A path that does not exist stops the build here, not the running program. Each symbol named here
// is used again in the table of embedded_fonts.
FERROX_EMBED_FONT(ferrox_font_vera_sans, FERROX_VERA_DIR "/Vera.ttf")
FERROX_EMBED_FONT(ferrox_font_vera_sans_oblique, FERROX_VERA_DIR "/VeraIt.ttf")
FERROX_EMBED_FONT(ferrox_font_vera_sans_bold, FERROX_VERA_DIR "/VeraBd.ttf")
FERROX_EMBED_FONT(ferrox_font_vera_serif, FERROX_VERA_DIR "/VeraSe.ttf")
FERROX_EMBED_FONT(ferrox_font_vera_serif_bold, FERROX_VERA_DIR "/VeraSeBd.ttf")
FERROX_EMBED_FONT(ferrox_font_liberation_sans, FERROX_LIBERATION_DIR "/LiberationSans-Regular.ttf")
FERROX_EMBED_FONT(ferrox_font_liberation_sans_italic, FERROX_LIBERATION_DIR "/LiberationSans-Italic.ttf")
FERROX_EMBED_FONT(ferrox_font_liberation_sans_bold, FERROX_LIBERATION_DIR "/LiberationSans-Bold.ttf")
FERROX_EMBED_FONT(ferrox_font_liberation_serif, FERROX_LIBERATION_DIR "/LiberationSerif-Regular.ttf")
FERROX_EMBED_FONT(ferrox_font_liberation_serif_italic, FERROX_LIBERATION_DIR "/LiberationSerif-Italic.ttf")
FERROX_EMBED_FONT(ferrox_font_liberation_serif_bold, FERROX_LIBERATION_DIR "/LiberationSerif-Bold.ttf")

namespace tev_intersection_drawing::fonts {

// Each view spans the distance between its two labels, so labels 1024 bytes apart give a view of
// 1024 bytes, with no terminating zero. The bytes belong to the program image and outlive every
// font, which Font::parse relies on because the face reads them in place.
std::span<const EmbeddedFont> embedded_fonts() {
#define FERROX_FONT_BYTES(symbol) std::string_view(symbol##_begin, static_cast<std::size_t>(symbol##_end - symbol##_begin))
    using F = DefaultFontFamily;
    // Family and style are set by hand here and become the registry key; register_default_fonts
    // does not take them from the font's own name table. Bitstream Vera Serif has no slanted entry
    // and Bitstream Vera Sans has an Oblique one, and text_style maps its italic request to match,
    // so a change to these rows has to be repeated there.
    static const EmbeddedFont kFonts[] = {
        {F::BitstreamVeraSans, FontStyle::Normal, FERROX_FONT_BYTES(ferrox_font_vera_sans), "Vera.ttf"},
        {F::BitstreamVeraSans, FontStyle::Oblique, FERROX_FONT_BYTES(ferrox_font_vera_sans_oblique), "VeraIt.ttf"},
        {F::BitstreamVeraSans, FontStyle::Bold, FERROX_FONT_BYTES(ferrox_font_vera_sans_bold), "VeraBd.ttf"},
        {F::BitstreamVeraSerif, FontStyle::Normal, FERROX_FONT_BYTES(ferrox_font_vera_serif), "VeraSe.ttf"},
        {F::BitstreamVeraSerif, FontStyle::Bold, FERROX_FONT_BYTES(ferrox_font_vera_serif_bold), "VeraSeBd.ttf"},
        {F::LiberationSans, FontStyle::Normal, FERROX_FONT_BYTES(ferrox_font_liberation_sans), "LiberationSans-Regular.ttf"},
        {F::LiberationSans, FontStyle::Italic, FERROX_FONT_BYTES(ferrox_font_liberation_sans_italic), "LiberationSans-Italic.ttf"},
        {F::LiberationSans, FontStyle::Bold, FERROX_FONT_BYTES(ferrox_font_liberation_sans_bold), "LiberationSans-Bold.ttf"},
        {F::LiberationSerif, FontStyle::Normal, FERROX_FONT_BYTES(ferrox_font_liberation_serif), "LiberationSerif-Regular.ttf"},
        {F::LiberationSerif, FontStyle::Italic, FERROX_FONT_BYTES(ferrox_font_liberation_serif_italic), "LiberationSerif-Italic.ttf"},
        {F::LiberationSerif, FontStyle::Bold, FERROX_FONT_BYTES(ferrox_font_liberation_serif_bold), "LiberationSerif-Bold.ttf"},
    };
#undef FERROX_FONT_BYTES
    // The span points at the static array, so it stays valid after the return.
    return kFonts;
}

} // namespace tev_intersection_drawing::fonts
