#pragma once

// What the XML reader takes from a file before it parses: the text the
// parser sees, without the long texts of its inline arrays, which stay in
// the file and are read from there; and the sources an array's binary form
// is read from.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tev_helper/error.hpp"

namespace tev_parsers {
class LocalFile;
}

namespace tev_parsers::vtk {

// Bytes an array's binary form is read from: a view of memory, or the
// appended data of a file, read where an array lies.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // The bytes there are, or at most that many where a text decodes to
    // them (a read past its real end then fails).
    [[nodiscard]] virtual std::uint64_t size() const = 0;
    // Bytes [at, at + n), which lie within `size()`: a view that stays
    // valid until the next call, of memory that stays or of `scratch`.
    virtual tev_helper::Result<std::span<const unsigned char>> bytes(std::uint64_t at, std::size_t n,
                                                                     std::vector<unsigned char>& scratch) const = 0;
};

// The bytes a base64 text in a file stands for, decoded as they are asked
// for: a read goes on where the last one ended (a read of earlier bytes
// starts the text again, which only an array's few header bytes ever ask),
// so the text is read once and never held. The text is `length` bytes
// from `at`; with `run`, it ends at its first character that is no base64
// (appended data), otherwise blanks and line breaks are passed over. Each
// group of four characters decodes on its own, so padding may end a group
// inside the text. A character that is no base64 fails with "The base64
// text is malformed", a text that ends first with "The base64 text ends
// inside the array".
class Base64FileSource final : public ByteSource {
public:
    Base64FileSource(LocalFile& file, std::uint64_t at, std::uint64_t length, bool run);
    [[nodiscard]] std::uint64_t size() const override { return length_ / 4 * 3; }
    tev_helper::Result<std::span<const unsigned char>> bytes(std::uint64_t at, std::size_t n,
                                                             std::vector<unsigned char>& scratch) const override;

private:
    tev_helper::Result<void> decode(unsigned char* out, std::size_t n) const;
    void restart() const;

    LocalFile* file_;
    std::uint64_t at_;
    std::uint64_t length_;
    bool run_;
    // Where the decode stands: bytes handed out, text consumed, the text
    // read but not yet decoded, a group begun, bytes of a group not yet
    // handed out.
    mutable std::uint64_t decoded_ = 0;
    mutable std::uint64_t consumed_ = 0;
    mutable std::vector<char> text_;
    mutable std::size_t text_pos_ = 0;
    mutable std::size_t text_len_ = 0;
    mutable unsigned group_[4] = {};
    mutable int filled_ = 0;
    mutable int padding_ = 0;
    mutable unsigned char carry_[3] = {};
    mutable int carry_len_ = 0;
    mutable int carry_pos_ = 0;
    mutable bool ended_ = false;
    mutable std::vector<unsigned char> skipped_;
};

// The text of one inline array left in the file: `tag` is where its
// element's name stands in the parsed text (the parser's offset of the
// node), `at` and `length` where its text lies in the file, `removed` how
// many bytes of the file the parsed text leaves out before it.
struct LiftedText {
    std::size_t tag = 0;
    std::uint64_t at = 0;
    std::uint64_t length = 0;
    std::uint64_t removed = 0;
};

// A file's text up to its appended data's "_" marker, or to its end when it
// has none, without the texts of its long inline arrays (`lifted`, in the
// order of the text); where the appended data starts in the file; the
// file's size. `whole`: the file is read whole instead, its text as it
// stands (an array's text the parse would not take as one text: an
// entity or markup inside it).
struct XmlHead {
    std::string text;
    std::optional<std::uint64_t> appended_at;
    std::uint64_t size = 0;
    std::vector<LiftedText> lifted;
    bool whole = false;
};

// Inline texts of at least this many bytes stay in the file.
inline constexpr std::size_t kLiftedText = std::size_t{256} << 10;

tev_helper::Result<XmlHead> read_head(LocalFile& file);

// The bytes of the file the text leaves out before position `offset` of
// the text: an offset of the text as a position in the file.
std::uint64_t file_offset(const std::vector<LiftedText>& lifted, std::size_t offset);

// The lifted text of the array whose name stands at `tag`, if any.
const LiftedText* lifted_at(const std::vector<LiftedText>& lifted, std::size_t tag);

// `length` bytes of the file from `at`.
tev_helper::Result<std::string> read_range(LocalFile& file, std::uint64_t at, std::uint64_t length);

} // namespace tev_parsers::vtk
