// PNG textures through libpng. libpng reports errors by a long jump out of
// its error callback; the jump lands in `encode_png`, a function that holds
// only plain values between its setjmp and any call into libpng, so the jump
// never skips a C++ destructor. Callers see errors as values.

#include "tev_writers/writer_helper/colour_helper.hpp"

#include <png.h>

#include "tev_geometry/error.hpp"

#include <fmt/format.h>

#include <cmath>
#include <csetjmp>
#include <cstring>
#include <limits>

namespace tev_writers::writer_helper::colour_helper {

namespace {

constexpr const char* kTarget = "tev_writers::writer_helper::colour_helper";

// FNV-1a over the four bytes of a texel, lowest byte first. The product wraps modulo 2^64, which
// is defined for unsigned types, so equal texels give equal hashes on every platform.
std::uint64_t fnv1a(PackedTexel c) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (int i = 0; i < 4; ++i) {
        h ^= (c >> (8 * i)) & 0xffu;
        h *= 0x100000001b3ULL;
    }
    return h;
}

// Everything the encoder needs, as plain values.
struct PngJob {
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int colour_type = 0;
    // Palette, alpha and data are borrowed: whoever fills the job keeps the buffers alive until
    // encode_png returns.
    const png_color* palette = nullptr;
    int palette_entries = 0;
    const png_byte* alpha = nullptr;
    const png_byte* data = nullptr;
    std::size_t row_bytes = 0;
    std::vector<std::uint8_t>* sink = nullptr;
    // Zeroed here, and the copies below stop one byte short of the end, so the text stays
    // terminated even when libpng's message is cut.
    char message[256] = {};
    // libpng tells the cause of some errors only in a warning before them.
    char warning[256] = {};
};

void record(PngJob* job, const char* text) {
    std::strncpy(job->message, text != nullptr ? text : "PNG encoder failed", sizeof(job->message) - 1);
}

// Turns a failed allocation into false. An exception must not travel through libpng's C frames,
// which lie between the write callback and encode_png.
bool append_bytes(std::vector<std::uint8_t>* sink, const png_byte* data, std::size_t n) noexcept {
    try {
        sink->insert(sink->end(), data, data + n);
        return true;
    } catch (...) {
        return false;
    }
}

// libpng requires that its error callback does not return. The text is stored first, because after
// the jump to the setjmp in encode_png the job is the one place left to read it from.
extern "C" void on_png_error(png_structp png, png_const_charp message) {
    record(static_cast<PngJob*>(png_get_error_ptr(png)), message);
    png_longjmp(png, 1);
}

// Unlike the error callback this one returns and encoding goes on. A later warning overwrites an
// earlier one, so after a failure the job holds the last one given.
extern "C" void on_png_warning(png_structp png, png_const_charp message) {
    auto* job = static_cast<PngJob*>(png_get_error_ptr(png));
    if (message != nullptr) std::strncpy(job->warning, message, sizeof(job->warning) - 1);
}

// Appends at the end of the sink, so what the caller had there stays in front of the PNG. Bytes
// written before an error also stay in the sink.
extern "C" void on_png_write(png_structp png, png_bytep data, png_size_t n) {
    auto* job = static_cast<PngJob*>(png_get_io_ptr(png));
    // The failed append has finished (and released what it held) before the
    // error jumps away.
    if (!append_bytes(job->sink, data, n)) png_error(png, "out of memory while writing the PNG");
}

// A vector has nothing to flush. The callback is still passed, since libpng replaces a null one by
// its stdio default, which would treat the job pointer as a FILE.
extern "C" void on_png_flush(png_structp) {}

// 1 on success; 0 with `job->message` set.
int encode_png(PngJob* job) {
    // The job is handed over as the error pointer here and as the io pointer further down; the
    // callbacks get back to it through these two.
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, job, on_png_error, on_png_warning);
    if (png == nullptr) {
        record(job, "cannot create the PNG encoder");
        return 0;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        record(job, "cannot create the PNG encoder");
        return 0;
    }
    // Returns 0 when set up and 1 when on_png_error jumps back. `png` and `info` got their values
    // before this line and keep them until the final destroy, so they are still valid for the
    // cleanup after a jump. It has to stand before the first call below that can raise an error.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return 0;
    }
    png_set_write_fn(png, job, on_png_write, on_png_flush);
    // 8 bits per sample in both colour types. checked_texels lets a zero side through; libpng
    // refuses it here, and that comes back as an ordinary encoder error.
    png_set_IHDR(png, info, job->width, job->height, 8, job->colour_type, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Palette and transparency chunks belong in front of the image data, so both are set before
    // png_write_info. Each palette entry has its own alpha, hence one count for both tables.
    if (job->colour_type == PNG_COLOR_TYPE_PALETTE) {
        png_set_PLTE(png, info, job->palette, job->palette_entries);
        png_set_tRNS(png, info, job->alpha, job->palette_entries, nullptr);
    }
    png_write_info(png, info);
    // Without interlacing there is a single pass, and the rows go out top to bottom, straight from
    // the job's buffer.
    for (png_uint_32 y = 0; y < job->height; ++y) {
        png_write_row(png, job->data + static_cast<std::size_t>(y) * job->row_bytes);
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return 1;
}

// Sizes in 64 bits: a side beyond 2^31 - 1 or more than 4 GiB of image
// data is refused before anything is allocated.
tev_helper::Result<std::uint64_t> checked_texels(std::uint32_t width, std::uint32_t height, std::uint64_t bytes_per) {
    constexpr std::uint64_t kSideLimit = 0x7FFFFFFFULL;
    constexpr std::uint64_t kDataLimit = 4ULL << 30;
    if (width > kSideLimit || height > kSideLimit)
        return tev_helper::failf("PNG image of {} x {} texels: a side is larger than {}", width, height, kSideLimit);
    // Widened before multiplying. With both sides at most 2^31 - 1 and 4 bytes per texel, the
    // product below still fits in 64 bits, so the limit test cannot be fooled by wrapping. For
    // example 32768 x 32768 x 4 is exactly 4 GiB and passes; one more column is refused.
    const std::uint64_t texels = static_cast<std::uint64_t>(width) * height;
    if (texels * bytes_per > kDataLimit)
        return tev_helper::failf("PNG image of {} x {} texels holds more than 4 GiB of data", width, height);
    return texels;
}

// Texel k of either source form.
struct Source {
    // Views only: the caller's texels must outlive the Source. `is_bytes` decides which of the two
    // spans is read.
    std::span<const PackedTexel> packed;
    std::span<const std::uint8_t> bytes;
    bool is_bytes = false;

    [[nodiscard]] std::size_t count() const { return is_bytes ? bytes.size() / 4 : packed.size(); }
    [[nodiscard]] PackedTexel at(std::size_t k) const {
        if (!is_bytes) return packed[k];
        const auto* b = bytes.data() + 4 * k;
        // The first byte lands in the lowest bits whatever the host's byte order: 10 20 30 FF
        // becomes 0xFF302010. write_png takes red from the low byte and alpha from the high one.
        return static_cast<PackedTexel>(b[0]) | (static_cast<PackedTexel>(b[1]) << 8) |
               (static_cast<PackedTexel>(b[2]) << 16) | (static_cast<PackedTexel>(b[3]) << 24);
    }
};

// Builds its strings after encode_png has returned, so no jump can cross them. With a warning on
// record the text reads "PNG encoder: cause (warning)".
tev_helper::Result<void> encode(std::vector<std::uint8_t>& sink, PngJob& job) {
    job.sink = &sink;
    if (encode_png(&job) == 0) {
        std::string text = std::string("PNG encoder: ") + job.message;
        if (job.warning[0] != '\0') text += std::string(" (") + job.warning + ")";
        return tev_helper::fail(std::move(text));
    }
    return {};
}

// Places source texels 0, 1, 2... at image positions start, start + 1... up to `end` or the end of
// the source, whichever comes first. With start 3, end 6 and ten source texels, three are copied,
// to positions 3, 4 and 5. Positions not covered keep the value 0.
tev_helper::Result<void> write_png(std::vector<std::uint8_t>& sink, const Source& source, std::uint64_t start,
                                   std::uint64_t end, const Lut& lut, std::uint32_t width, std::uint32_t height) {
    const bool indexed = lut.fits_palette();
    TEV_DEBUG(kTarget, indexed ? "Lut" : "No lut");
    // The indexed form takes one byte per texel and the direct form four, so the same image may
    // pass the size limit with a palette and fail without one.
    auto texels = checked_texels(width, height, indexed ? 1 : 4);
    if (!texels) return std::unexpected(std::move(texels.error()));
    // A reversed range counts as empty; the plain subtraction would wrap to a huge number.
    const std::uint64_t count = std::min<std::uint64_t>(end > start ? end - start : 0, source.count());
    // Compares with `*texels - start` rather than adding start and count, which could wrap. The
    // first test keeps that subtraction from going below zero.
    tev_helper::invariant(count == 0 || (start <= *texels && count <= *texels - start),
                          "texel positions lie inside the image");
    PngJob job;
    job.width = width;
    job.height = height;
    if (indexed) {
        // The job points into these vectors, so encode has to run inside this block, before they
        // are destroyed.
        std::vector<png_color> palette(lut.size());
        std::vector<png_byte> alpha(lut.size());
        const auto& colours = lut.colours();
        for (std::size_t i = 0; i < colours.size(); ++i) {
            palette[i] = png_color{static_cast<png_byte>(colours[i] & 0xff), static_cast<png_byte>((colours[i] >> 8) & 0xff),
                                   static_cast<png_byte>((colours[i] >> 16) & 0xff)};
            alpha[i] = static_cast<png_byte>(colours[i] >> 24);
        }
        // Index 0 is texel 0, fully transparent black, because the Lut constructor enters it
        // first. Uncovered positions therefore look the same here as in the direct form.
        std::vector<std::uint8_t> data(*texels, 0);
        // Runs of one colour cost a single lookup. The starting pair, texel 0 at index 0, is
        // already a true table entry.
        PackedTexel last = 0;
        int last_index = 0;
        for (std::uint64_t k = 0; k < count; ++k) {
            const auto c = source.at(k);
            if (c != last) {
                last_index = lut.find(c);
                // Holds if the table was built from these same texels. A table that lacks one of
                // their colours stops here instead of writing a wrong index.
                tev_helper::invariant(last_index >= 0, "It's there");
                last = c;
            }
            data[start + k] = static_cast<std::uint8_t>(last_index);
        }
        job.colour_type = PNG_COLOR_TYPE_PALETTE;
        job.palette = palette.data();
        job.palette_entries = static_cast<int>(palette.size());
        job.alpha = alpha.data();
        job.data = data.data();
        job.row_bytes = width;
        return encode(sink, job);
    }
    std::vector<std::uint8_t> data(*texels * 4, 0);
    if (source.is_bytes) {
        // Source bytes are already in the order of the PNG samples, so they are copied whole.
        std::memcpy(data.data() + start * 4, source.bytes.data(), count * 4);
    } else {
        for (std::uint64_t k = 0; k < count; ++k) {
            const auto c = source.packed[k];
            auto* d = data.data() + (start + k) * 4;
            d[0] = static_cast<std::uint8_t>(c & 0xff);
            d[1] = static_cast<std::uint8_t>((c >> 8) & 0xff);
            d[2] = static_cast<std::uint8_t>((c >> 16) & 0xff);
            d[3] = static_cast<std::uint8_t>(c >> 24);
        }
    }
    job.colour_type = PNG_COLOR_TYPE_RGB_ALPHA;
    job.data = data.data();
    job.row_bytes = static_cast<std::size_t>(width) * 4;
    return encode(sink, job);
}

} // namespace

std::string hex_colour_text(const Color& c) {
    auto byte = [](float component) {
        const double scaled = std::round(static_cast<double>(component) * 255.0);
        // Written as a negated comparison so that NaN also ends up as 0 and does not reach the
        // cast to int.
        if (!(scaled > 0.0)) return 0;
        return scaled >= 255.0 ? 255 : static_cast<int>(scaled);
    };
    return fmt::format("#{:02x}{:02x}{:02x}", byte(c.r), byte(c.g), byte(c.b));
}

std::string_view preferred_color_name(PreferredColor p) {
    switch (p) {
    case PreferredColor::Move: return "Move";
    case PreferredColor::Constrained: return "Constrained";
    case PreferredColor::Feature: return "Feature";
    }
    // Reached only by a value that is none of the enumerators.
    return "?";
}

std::string preferred_colors_text(std::span<const PreferredColor> list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out += ", ";
        out += preferred_color_name(list[i]);
    }
    return out + "]";
}

Lut::Lut() {
    // A negative value marks a free slot. slot_of tests it before the key, so the keys of free
    // slots are not looked at.
    values_.fill(-1);
    colours_.reserve(kPaletteLimit + 1);
    // Gives texel 0 index 0. write_png and both build_lut loops start from this pair and would go
    // wrong if another colour came first.
    enter(0);
}

// Linear probing: returns the slot that holds the colour, or the free slot where it would go. The
// mask needs kSlots to be a power of two, and the loop ends only because the table keeps free
// slots. No entry is removed here, so probe chains stay whole.
std::size_t Lut::slot_of(PackedTexel colour) const {
    std::size_t s = static_cast<std::size_t>(fnv1a(colour)) & (kSlots - 1);
    while (values_[s] >= 0 && keys_[s] != colour) s = (s + 1) & (kSlots - 1);
    return s;
}

int Lut::find(PackedTexel colour) const {
    return values_[slot_of(colour)];
}

int Lut::enter(PackedTexel colour) {
    const auto s = slot_of(colour);
    if (values_[s] >= 0) return values_[s];
    // One colour beyond the limit is still stored, which is why the constructor reserves
    // kPaletteLimit + 1. After that new colours get -1, while known ones still return their index.
    if (colours_.size() > kPaletteLimit) return -1;
    keys_[s] = colour;
    values_[s] = static_cast<std::int16_t>(colours_.size());
    colours_.push_back(colour);
    return values_[s];
}

Lut build_lut(std::span<const PackedTexel> texels) {
    Lut lut;
    PackedTexel last = 0;  // in the table from the start
    for (const auto c : texels) {
        if (c == last) continue;
        last = c;
        lut.enter(c);
        // Once the palette is exceeded the table is left incomplete. That does no harm, as
        // write_png then takes the direct form and looks nothing up.
        if (!lut.fits_palette()) break;
    }
    return lut;
}

Lut build_lut(std::span<const std::uint8_t> texel_bytes) {
    tev_helper::invariant(texel_bytes.size() % 4 == 0, "texel bytes come in groups of four");
    const Source s{{}, texel_bytes, true};
    Lut lut;
    PackedTexel last = 0;
    for (std::size_t k = 0; k < s.count(); ++k) {
        const auto c = s.at(k);
        if (c == last) continue;
        last = c;
        lut.enter(c);
        if (!lut.fits_palette()) break;
    }
    return lut;
}

tev_helper::Result<void> write_png_with_lut(std::vector<std::uint8_t>& sink, std::span<const PackedTexel> texels,
                                            std::uint64_t start, std::uint64_t end, Lut lut, std::uint32_t width,
                                            std::uint32_t height) {
    return write_png(sink, Source{texels, {}, false}, start, end, lut, width, height);
}

tev_helper::Result<void> write_png_with_lut(std::vector<std::uint8_t>& sink, std::span<const std::uint8_t> texel_bytes,
                                            std::uint64_t start, std::uint64_t end, Lut lut, std::uint32_t width,
                                            std::uint32_t height) {
    tev_helper::invariant(texel_bytes.size() % 4 == 0, "texel bytes come in groups of four");
    return write_png(sink, Source{{}, texel_bytes, true}, start, end, lut, width, height);
}

// `stride` is the number of cells along the sliced axis, and axis 2 does not use it. Note that
// height comes before width in the parameters.
tev_helper::Result<void> write_slice_png(std::vector<std::uint8_t>& sink, std::uint64_t stride, std::uint32_t height,
                                         std::uint32_t width, std::span<const PackedTexel> texels, std::uint8_t axis,
                                         std::uint64_t index) {
    tev_helper::invariant(axis <= 2, "a grid has three axes");
    auto count = checked_texels(width, height, 4);
    if (!count) return std::unexpected(std::move(count.error()));
    std::vector<PackedTexel> slice(*count);
    Lut lut;
    const std::uint64_t w = width;
    const std::uint64_t h = height;
    for (std::uint64_t y = 0; y < h; ++y) {
        for (std::uint64_t x = 0; x < w; ++x) {
            std::uint64_t cell = 0;
            // The first axis runs fastest in the grid. For a 2 x 3 x 4 grid sliced at index 2 of
            // axis 1, width is 2, height 4 and stride 3; x = 1, y = 1 gives (1 * 3 + 2) * 2 + 1 =
            // 11.
            switch (axis) {
            case 0: cell = (y * w + x) * stride + index; break;
            case 1: cell = (y * stride + index) * w + x; break;
            default: cell = (index * h + y) * w + x; break;
            }
            tev_helper::invariant(cell < texels.size(), "slice cells lie inside the grid");
            const auto c = texels[cell];
            // Colours stop being collected once there are too many, but the copy goes on, since
            // the direct form needs every texel.
            if (lut.fits_palette()) lut.enter(c);
            slice[y * w + x] = c;
        }
    }
    return write_png(sink, Source{slice, {}, false}, 0, *count, lut, width, height);
}

namespace {

// Cuts off the fraction where hex_colour_text rounds: 0.5 gives 127 here and 128 there.
std::uint8_t slice_channel(float c) {
    if (!(c > 0.0F)) return 0; // NaN too
    return static_cast<std::uint8_t>(std::min(c * 255.0F, 255.0F));
}

} // namespace

tev_helper::Result<SliceImage> grid_slice_image(const tev_geometry::Property& values, const tev_geometry::Colormap& map,
                                                const std::array<std::uint64_t, 3>& counts, std::uint8_t axis,
                                                std::uint64_t index) {
    tev_helper::invariant(axis <= 2, "a grid has three axes");
    tev_helper::invariant(index < counts[axis], "the slice lies inside the grid");
    const auto [nu, nv, nw] = counts;
    std::uint64_t plane = 0;
    std::uint64_t cells = 0;
    // The products are checked for overflow so that a wrapped cell count cannot happen to match
    // the number of values. Past this test each cell computed below is a valid position.
    if (__builtin_mul_overflow(nu, nv, &plane) || __builtin_mul_overflow(plane, nw, &cells) || values.len() != cells) {
        return tev_geometry::geometry_fail(tev_geometry::geometry_error::PropertyTypeMismatch{});
    }
    // The two image axes, in order, and the strides of the three axes.
    const std::array<std::uint64_t, 3> stride{1, nu, plane};
    // Axis 0 shows axes 1 and 2, axis 1 shows 0 and 2, axis 2 shows 0 and 1.
    const std::size_t first = axis == 0 ? 1 : 0;
    const std::size_t second = axis == 2 ? 1 : 2;
    SliceImage image;
    image.width = counts[first];
    image.height = counts[second];
    image.rgba.reserve(image.width * image.height * 4);
    const tev_geometry::Color nodata = map.nodata_color();
    for (std::uint64_t y = 0; y < image.height; ++y) {
        for (std::uint64_t x = 0; x < image.width; ++x) {
            // With counts 2, 3, 4 the strides are 1, 2, 6. Axis 2 at index 1, x = 1, y = 2 reads
            // cell 6 + 1 + 4 = 11.
            const std::uint64_t cell = index * stride[axis] + x * stride[first] + y * stride[second];
            const tev_geometry::Color c =
                tev_geometry::color_for_value(map, tev_geometry::value_at(values, cell)).value_or(nodata);
            image.rgba.push_back(slice_channel(c.r));
            image.rgba.push_back(slice_channel(c.g));
            image.rgba.push_back(slice_channel(c.b));
            image.rgba.push_back(slice_channel(c.a));
        }
    }
    return image;
}

tev_helper::Result<void> write_png_rgba(std::vector<std::uint8_t>& sink, std::span<const std::uint8_t> rgba,
                                        std::uint64_t width, std::uint64_t height) {
    // Sides within 32 bits keep the product below from wrapping and make the casts at the end
    // lossless.
    if (width == 0 || height == 0 || width > 0xFFFF'FFFFULL || height > 0xFFFF'FFFFULL) {
        return tev_helper::failf("A texture of {} x {} pixels cannot be encoded", width, height);
    }
    if (rgba.size() / 4 != width * height || rgba.size() % 4 != 0) {
        return tev_helper::failf("A texture of {} x {} pixels was given {} bytes", width, height, rgba.size());
    }
    auto lut = build_lut(rgba);
    return write_png_with_lut(sink, rgba, 0, width * height, std::move(lut), static_cast<std::uint32_t>(width),
                              static_cast<std::uint32_t>(height));
}

tev_helper::Result<RgbaImage> read_png_rgba(std::span<const std::uint8_t> png) {
    png_image image{};
    // libpng checks the version first and rejects the structure if it is not set.
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&image, png.data(), png.size()) == 0) {
        return tev_helper::failf("The texture image cannot be read: {}", image.message);
    }
    // Frees libpng's read state on each return below. It is declared after the first read, as
    // libpng cleans up by itself when that one fails.
    struct Release {
        png_image* image;
        ~Release() { png_image_free(image); }
    } release{&image};
    // Only the header has been read so far, so an oversized image is turned away before its pixels
    // are allocated.
    const std::uint64_t pixels = std::uint64_t{image.width} * image.height;
    if (image.width == 0 || image.height == 0 || pixels > kMaxTexturePixels) {
        return tev_helper::failf("The texture image is {} x {} pixels, more than the {} pixels a texture may hold",
                                 image.width, image.height, kMaxTexturePixels);
    }
    // Asks libpng to convert whatever the file holds to 8-bit RGBA, four bytes per pixel, which is
    // the size reserved below.
    image.format = PNG_FORMAT_RGBA;
    RgbaImage out;
    out.rgba.resize(pixels * 4);
    // A row stride of 0 means rows packed without gaps. No background is given because alpha is
    // kept.
    if (png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr) == 0) {
        return tev_helper::failf("The texture image cannot be decoded: {}", image.message);
    }
    out.width = image.width;
    out.height = image.height;
    return out;
}

} // namespace tev_writers::writer_helper::colour_helper
