/*
 * Splits an XML file of VTK data into a short text that can be parsed in memory and long array
 * texts that stay in the file. read_head scans the file in chunks, copies the markup, leaves out
 * long array texts and records where each was, and stops at the marker where appended data begins.
 * file_offset and lifted_at use those records to get from a place in the shortened text back to
 * the file. The array texts are then fetched by range, with read_range as they stand or with
 * Base64FileSource decoded piece by piece. The readers share one LocalFile and its position, so
 * both seek before they read.
 */
#include "xml_head.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string_view>

#include "tev_parsers/reader_interface.hpp"

namespace tev_parsers::vtk {

namespace {

// Text read from the file at a time.
constexpr std::size_t kHeadChunk = std::size_t{64} << 10;

// Each character's six bits; blanks and padding apart, anything else
// refused.
constexpr signed char kBase64Blank = -2;
// The special values are all negative and the real ones are 0 to 63, so a single sign test tells
// them apart.
constexpr signed char kBase64Pad = -3;
constexpr auto kBase64Values = [] {
    std::array<signed char, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    for (const char c : {' ', '\n', '\r', '\t'}) t[static_cast<unsigned char>(c)] = kBase64Blank;
    t['='] = kBase64Pad;
    return t;
}();

bool is_xml_blank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

} // namespace

// Keeps a pointer to the file, which must outlive this object. at and length bound the encoded
// characters, not the decoded bytes. With run set, the first blank or foreign character ends the
// text, so length may reach past it; without run, blanks are skipped and foreign characters are
// errors.
Base64FileSource::Base64FileSource(LocalFile& file, std::uint64_t at, std::uint64_t length, bool run)
    : file_(&file), at_(at), length_(length), run_(run) {}

// Does no reading: with no text left and nothing consumed, the next decode seeks back to the start
// of the range. The buffers keep their storage.
void Base64FileSource::restart() const {
    decoded_ = 0;
    consumed_ = 0;
    text_pos_ = 0;
    text_len_ = 0;
    filled_ = 0;
    padding_ = 0;
    carry_len_ = 0;
    carry_pos_ = 0;
    ended_ = false;
}

// Gives n decoded bytes starting at decoded offset at. Rising offsets continue from where the last
// call stopped, while a lower one decodes again from the beginning, so reading in order is much
// cheaper. The span points into scratch and holds until that vector is changed; scratch is grown
// but not shrunk. Though const, the call moves the decoder's state, so calls on one object must
// not overlap.
tev_helper::Result<std::span<const unsigned char>> Base64FileSource::bytes(std::uint64_t at, std::size_t n,
                                                                         std::vector<unsigned char>& scratch) const {
    if (at < decoded_) restart();
    while (decoded_ < at) {
        // Bytes before the wanted offset are decoded and dropped. Blanks may stand anywhere in the
        // text, so a byte offset can't be turned into a text position by arithmetic.
        const auto m = static_cast<std::size_t>(std::min<std::uint64_t>(at - decoded_, kHeadChunk));
        if (skipped_.size() < m) skipped_.resize(m);
        if (auto r = decode(skipped_.data(), m); !r) return std::unexpected(std::move(r).error());
    }
    if (scratch.size() < n) scratch.resize(n);
    if (auto r = decode(scratch.data(), n); !r) return std::unexpected(std::move(r).error());
    return std::span<const unsigned char>(scratch.data(), n);
}

// Writes exactly n bytes or fails. The unread text, a half-filled group and leftover bytes of a
// finished group all carry over between calls. For "AAECAwQF" and n = 4, the first group gives 0,
// 1, 2 directly; the second goes through the carry, hands out 3 and keeps 4 and 5 for the next
// call.
tev_helper::Result<void> Base64FileSource::decode(unsigned char* out, std::size_t n) const {
    std::size_t done = 0;
    auto take_carry = [&] {
        while (carry_pos_ < carry_len_ && done < n) out[done++] = carry_[carry_pos_++];
    };
    // Leftovers come first to keep the byte order. This also ensures the carry is empty before
    // another group is written into it.
    take_carry();
    while (done < n) {
        if (text_pos_ == text_len_) {
            if (ended_ || consumed_ == length_) return tev_helper::fail("The base64 text ends inside the array");
            const auto m = static_cast<std::size_t>(std::min<std::uint64_t>(length_ - consumed_, kHeadChunk));
            if (text_.size() < m) text_.resize(m);
            // Sought at each refill, because other readers of the same file may have moved its
            // position.
            if (auto r = file_->seek_to(at_ + consumed_); !r) return std::unexpected(std::move(r).error());
            std::size_t got = 0;
            while (got < m) {
                auto k = file_->read(std::span<char>(text_.data() + got, m - got));
                if (!k) return std::unexpected(std::move(k).error());
                if (*k == 0) break;
                got += *k;
            }
            if (got == 0) return tev_helper::fail("The base64 text ends inside the array");
            consumed_ += got;
            text_pos_ = 0;
            text_len_ = got;
        }
        const auto* t = reinterpret_cast<const unsigned char*>(text_.data());
        // Whole groups of four plain characters while at least one
        // group's bytes are wanted: no test per character.
        if (filled_ == 0) {
            while (text_len_ - text_pos_ >= 4 && n - done >= 3) {
                const int a = kBase64Values[t[text_pos_]], b = kBase64Values[t[text_pos_ + 1]], c = kBase64Values[t[text_pos_ + 2]],
                          d = kBase64Values[t[text_pos_ + 3]];
                // A negative value keeps its sign bit through the OR, so one test finds any blank,
                // padding or foreign character among the four. The group is then left untouched
                // for the loop below.
                if ((a | b | c | d) < 0) break;
                const unsigned v = (static_cast<unsigned>(a) << 18) | (static_cast<unsigned>(b) << 12) |
                                   (static_cast<unsigned>(c) << 6) | static_cast<unsigned>(d);
                out[done] = static_cast<unsigned char>(v >> 16);
                out[done + 1] = static_cast<unsigned char>(v >> 8);
                out[done + 2] = static_cast<unsigned char>(v);
                done += 3;
                text_pos_ += 4;
            }
            if (done == n) break;
        }
        // One character at a time: blanks, padding, a group across two
        // reads, the last bytes wanted.
        while (text_pos_ < text_len_ && done < n) {
            const unsigned char ch = t[text_pos_];
            const signed char v = kBase64Values[ch];
            if (v == kBase64Blank) {
                if (run_) {
                    ended_ = true;
                    text_pos_ = text_len_;
                    break;
                }
                ++text_pos_;
                continue;
            }
            if (v == kBase64Pad) {
                // One byte needs at least two characters, so padding can stand only in the third
                // and fourth places.
                if (filled_ < 2) return tev_helper::fail("The base64 text is malformed");
                ++padding_;
                // Padding fills its place with zero bits and shortens the group: "QQ==" gives
                // 0x410000 with padding_ at 2, so one byte, 0x41, is handed out.
                group_[filled_++] = 0;
            } else if (v < 0) {
                if (run_) {
                    ended_ = true;
                    text_pos_ = text_len_;
                    break;
                }
                return tev_helper::fail("The base64 text is malformed");
            } else {
                // After padding the group can take nothing but more padding. The count starts anew
                // with each group, so another encoded block may follow a padded one.
                if (padding_ > 0) return tev_helper::fail("The base64 text is malformed");
                group_[filled_++] = static_cast<unsigned>(v);
            }
            ++text_pos_;
            if (filled_ < 4) continue;
            const unsigned g = (group_[0] << 18) | (group_[1] << 12) | (group_[2] << 6) | group_[3];
            carry_[0] = static_cast<unsigned char>(g >> 16);
            carry_[1] = static_cast<unsigned char>(g >> 8);
            carry_[2] = static_cast<unsigned char>(g);
            carry_len_ = 3 - padding_;
            carry_pos_ = 0;
            filled_ = 0;
            padding_ = 0;
            take_carry();
            // Back to whole groups once the group is handed out.
            if (carry_pos_ == carry_len_ && n - done >= 3) break;
        }
    }
    decoded_ += n;
    return {};
}

// Turns an offset in the shortened text into one in the file by adding the lengths lifted before
// it. The list must be sorted by tag, as read_head builds it. With one entry of tag 101, removed 0
// and length 5000, an element name at 101 stays at 101, as its own text comes later, and a later
// element at 300 is at 5300.
std::uint64_t file_offset(const std::vector<LiftedText>& lifted, std::size_t offset) {
    auto it = std::lower_bound(lifted.begin(), lifted.end(), offset,
                               [](const LiftedText& l, std::size_t o) { return l.tag < o; });
    if (it == lifted.begin()) return offset;
    --it;
    return offset + it->removed + it->length;
}

// Finds the array whose name starts at exactly this offset, just past its '<'. Null means that its
// text was not lifted. The pointer goes into the list and is void once the list changes.
const LiftedText* lifted_at(const std::vector<LiftedText>& lifted, std::size_t tag) {
    auto it = std::lower_bound(lifted.begin(), lifted.end(), tag,
                               [](const LiftedText& l, std::size_t o) { return l.tag < o; });
    return it != lifted.end() && it->tag == tag ? &*it : nullptr;
}

// A file that ends early gives a shorter string and no error, so the length of the result tells
// whether all was there.
tev_helper::Result<std::string> read_range(LocalFile& file, std::uint64_t at, std::uint64_t length) {
    if (length > std::numeric_limits<std::size_t>::max() / 2) return tev_helper::fail("The array's text is too large");
    if (auto r = file.seek_to(at); !r) return std::unexpected(std::move(r).error());
    std::string out;
    std::optional<tev_helper::Error> failed;
    // Filled by the reads alone, not zeroed first.
    out.resize_and_overwrite(static_cast<std::size_t>(length), [&](char* data, std::size_t room) {
        std::size_t got = 0;
        while (got < room) {
            auto n = file.read(std::span<char>(data + got, room - got));
            if (!n) {
                // The callback can return just a length, so the error is carried out through
                // failed and the partial text is dropped.
                failed = std::move(n).error();
                return got;
            }
            if (*n == 0) break;
            got += *n;
        }
        return got;
    });
    if (failed) return std::unexpected(std::move(*failed));
    return out;
}

// Reads on from the file's current position and counts offsets from zero, so the file must stand
// at its start. The state below outlives each chunk, so a tag or array may be split between reads.
// Outside an array's text, removed + h.text.size() is the file offset of the next character, which
// gives the recorded offsets.
tev_helper::Result<XmlHead> read_head(LocalFile& file) {
    XmlHead h;
    auto size = file.byte_size();
    if (!size) return std::unexpected(std::move(size).error());
    h.size = *size;
    if (h.size > std::numeric_limits<std::size_t>::max() / 2) return tev_helper::fail("The file is too large");
    // Where the scan stands: plain text, inside a tag (and its quote),
    // inside an array's text, or after the appended data's tag, up to its
    // "_" marker.
    enum class Mode : std::uint8_t { Text, Tag, Content, Appended };
    Mode mode = Mode::Text;
    char quote = 0;
    std::size_t tag_start = 0;  // the '<' of the tag being scanned, in the text
    std::uint64_t removed = 0;
    // An array's text: its start in the file, its length, its first bytes
    // (while it may still be short enough to stay in the text), whether it
    // holds an entity, and whether it is left in the file.
    std::uint64_t content_at = 0;
    std::uint64_t content_len = 0;
    std::string pending;
    bool entity = false;
    bool lifting = false;
    std::size_t content_tag = 0;
    std::vector<char> chunk(kHeadChunk);
    for (;;) {
        auto got = file.read(std::span<char>(chunk));
        if (!got) return std::unexpected(std::move(got).error());
        if (*got == 0) break;
        const char* p = chunk.data();
        std::size_t n = *got;
        std::size_t i = 0;
        while (i < n) {
            switch (mode) {
            case Mode::Text: {
                const void* lt = std::memchr(p + i, '<', n - i);
                const std::size_t end = lt == nullptr ? n : static_cast<std::size_t>(static_cast<const char*>(lt) - p);
                h.text.append(p + i, end - i);
                i = end;
                if (lt != nullptr) {
                    tag_start = h.text.size();
                    h.text.push_back('<');
                    ++i;
                    mode = Mode::Tag;
                    quote = 0;
                }
                break;
            }
            case Mode::Tag: {
                std::size_t j = i;
                for (; j < n; ++j) {
                    const char c = p[j];
                    // A '>' inside a quoted attribute value does not end the tag.
                    if (quote != 0) {
                        if (c == quote) quote = 0;
                    } else if (c == '"' || c == '\'') {
                        quote = c;
                    } else if (c == '>') {
                        break;
                    }
                }
                h.text.append(p + i, j - i);
                i = j;
                // The chunk ended inside the tag; the scan resumes in the next one with the open
                // quote remembered.
                if (j == n) break;
                h.text.push_back('>');
                ++i;
                const std::string_view tag = std::string_view(h.text).substr(tag_start);
                std::size_t name_end = 1;
                // A slash in first place belongs to the name, so "</DataArray>" yields
                // "/DataArray" and does not start an array; a later slash ends the name, as in
                // "<DataArray/>".
                while (name_end < tag.size() && !is_xml_blank(tag[name_end]) && tag[name_end] != '>' &&
                       (tag[name_end] != '/' || name_end == 1)) {
                    ++name_end;
                }
                const std::string_view name = tag.substr(1, name_end - 1);
                // Comments and character data may hold what looks like
                // markup: such a file is parsed from its whole text.
                if (name.starts_with('!')) {
                    // The text and list are incomplete at this point, so the caller must not use
                    // them when whole is set.
                    h.whole = true;
                    return h;
                }
                mode = Mode::Text;
                // A self-closing array has no text, so scanning goes on as plain text.
                if (name == "DataArray" && tag[tag.size() - 2] != '/') {
                    mode = Mode::Content;
                    content_at = removed + h.text.size();
                    content_len = 0;
                    pending.clear();
                    entity = false;
                    lifting = false;
                    // Points at the name, one past the '<', which is the key that file_offset and
                    // lifted_at compare with.
                    content_tag = tag_start + 1;
                } else if (name == "AppendedData") {
                    mode = Mode::Appended;
                }
                break;
            }
            case Mode::Content: {
                const void* lt = std::memchr(p + i, '<', n - i);
                const std::size_t end = lt == nullptr ? n : static_cast<std::size_t>(static_cast<const char*>(lt) - p);
                const std::size_t m = end - i;
                entity = entity || std::memchr(p + i, '&', m) != nullptr;
                if (!lifting) {
                    pending.append(p + i, m);
                    // The choice is made as soon as enough text has come in, before its end is
                    // known, so a huge array is not held in memory. An entity seen by then keeps
                    // the array in the text at any length, since a raw read of the range would
                    // leave it unresolved.
                    if (pending.size() >= kLiftedText && !entity) {
                        lifting = true;
                        pending.clear();
                        pending.shrink_to_fit();
                    }
                }
                content_len += m;
                i = end;
                if (lt != nullptr) {
                    if (lifting) {
                        // The entity came after lifting began and the first part was already
                        // dropped, so the text can't be put back here.
                        if (entity) {
                            h.whole = true;
                            return h;
                        }
                        // The entry records what was removed before this array, so removed grows
                        // after the push. Entries come in file order, which keeps the tags
                        // ascending for the binary searches.
                        h.lifted.push_back(LiftedText{content_tag, content_at, content_len, removed});
                        removed += content_len;
                    } else {
                        h.text += pending;
                        pending.clear();
                    }
                    // The '<' is not consumed, so the Text case opens the next tag with it, be it
                    // the closing tag or a nested element.
                    mode = Mode::Text;
                }
                break;
            }
            case Mode::Appended: {
                const void* mark = std::memchr(p + i, '_', n - i);
                if (mark == nullptr) {
                    h.text.append(p + i, n - i);
                    i = n;
                    break;
                }
                const auto end = static_cast<std::size_t>(static_cast<const char*>(mark) - p) + 1;
                h.text.append(p + i, end - i);
                // The offset of the first byte after the marker. Scanning stops here because what
                // follows may be raw binary with '<' in it; the returned text therefore ends
                // without the closing tags.
                h.appended_at = removed + h.text.size();
                return h;
            }
            }
        }
    }
    // The file ended inside an array, with no '<' to close it; what was read is still recorded or
    // kept.
    if (mode == Mode::Content) {
        if (lifting) {
            h.lifted.push_back(LiftedText{content_tag, content_at, content_len, removed});
        } else {
            h.text += pending;
        }
    }
    return h;
}

} // namespace tev_parsers::vtk
