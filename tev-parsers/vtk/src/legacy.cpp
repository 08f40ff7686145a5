#include "tev_parsers/vtk/legacy.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include <sys/mman.h>

#include <fmt/format.h>

#include "ascii_values.hpp"
#include "codec.hpp"
#include "tev_geometry/growth.hpp"
#include "tev_geometry/populate.hpp"
#include "tev_helper/quoted.hpp"
#include "tev_parsers/reader_interface.hpp"

namespace tev_parsers::vtk {

namespace {

struct LegacyTypeWord {
    std::string_view word;
    ScalarType type;
};
constexpr LegacyTypeWord kLegacyTypes[] = {
    {"bit", ScalarType::Bit},
    {"unsigned_char", ScalarType::UInt8},
    {"char", ScalarType::Int8},
    {"signed_char", ScalarType::Int8},
    {"unsigned_short", ScalarType::UInt16},
    {"short", ScalarType::Int16},
    {"unsigned_int", ScalarType::UInt32},
    {"int", ScalarType::Int32},
    {"unsigned_long", ScalarType::UInt64},
    {"long", ScalarType::Int64},
    // The sized names VTK 9 and meshio write.
    {"vtktypeint8", ScalarType::Int8},
    {"vtktypeuint8", ScalarType::UInt8},
    {"vtktypeint16", ScalarType::Int16},
    {"vtktypeuint16", ScalarType::UInt16},
    {"vtktypeint32", ScalarType::Int32},
    {"vtktypeuint32", ScalarType::UInt32},
    {"vtktypefloat32", ScalarType::Float32},
    {"vtktypefloat64", ScalarType::Float64},
    {"vtktypeuint64", ScalarType::UInt64},
    {"vtktypeint64", ScalarType::Int64},
    {"vtkidtype", ScalarType::Int64},
    {"float", ScalarType::Float32},
    {"double", ScalarType::Float64},
};

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x >= 'a' && x <= 'z' ? x - 32 : x) == (y >= 'a' && y <= 'z' ? y - 32 : y);
           });
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A cursor over the whole file. Words are separated by blanks; binary
// values start after the line feed that ends their keyword line. Over a
// file read as it goes (`LegacyCursor(file, room, size)`), the bytes come
// into `room`, which spans the whole file and is touched only where the
// cursor has been: text as the cursor reaches it, binary arrays read
// straight into their own storage (`read_into`), so the file never sits
// in memory whole.
class LegacyCursor {
public:
    explicit LegacyCursor(std::string_view bytes) : s_(bytes), filled_(bytes.size()) {}
    // `base`: where the cursor's first byte lies in the file.
    LegacyCursor(LocalFile& file, char* room, std::size_t size, std::uint64_t base = 0)
        : s_(room, size), room_(room), file_(&file), base_(base) {}

    [[nodiscard]] std::size_t pos() const { return pos_; }
    [[nodiscard]] std::size_t remaining() const { return s_.size() - pos_; }
    [[nodiscard]] bool streaming() const { return file_ != nullptr; }
    // The read's failure, if reading the file failed (the cursor then saw
    // the file end there).
    [[nodiscard]] const std::optional<tev_helper::Error>& failure() const { return failure_; }
    [[nodiscard]] bool at_end() {
        skip_blanks();
        return pos_ >= s_.size();
    }
    void skip_blanks() {
        while (pos_ < s_.size() && is_blank(at(pos_))) ++pos_;
    }
    std::string_view line() {
        std::size_t from = pos_;
        std::size_t nl = std::string_view::npos;
        for (;;) {
            nl = s_.substr(0, filled_).find('\n', from);
            if (nl != std::string_view::npos || filled_ >= s_.size()) break;
            from = filled_;
            fill(filled_);
        }
        const std::size_t end = nl == std::string_view::npos ? s_.size() : nl;
        std::string_view l = s_.substr(pos_, end - pos_);
        pos_ = nl == std::string_view::npos ? s_.size() : nl + 1;
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        return l;
    }
    std::string_view word() {
        skip_blanks();
        const std::size_t start = pos_;
        while (pos_ < s_.size() && !is_blank(at(pos_))) ++pos_;
        return s_.substr(start, pos_ - start);
    }
    // Rest of the current line (after a keyword's last word): binary data
    // follows it.
    void end_line() {
        while (pos_ < s_.size() && at(pos_) != '\n') ++pos_;
        if (pos_ < s_.size()) ++pos_;
    }
    void seek(std::size_t p) { pos_ = p; }
    // Binary values start on the line after their keyword.
    void to_data() {
        if (pos_ > 0 && s_[pos_ - 1] == '\n') return;
        end_line();
    }
    const unsigned char* take(std::size_t n) {
        if (pos_ + n > filled_) fill(pos_ + n - 1);
        n = std::min(n, s_.size() - pos_);
        const auto* p = reinterpret_cast<const unsigned char*>(s_.data() + pos_);
        pos_ += n;
        return p;
    }
    // The next `n` bytes (within `remaining()`) into `out`: those the
    // cursor has read already, the rest from the file; false where the
    // file ends first.
    bool read_into(unsigned char* out, std::size_t n) {
        const std::size_t have = filled_ > pos_ ? std::min(n, filled_ - pos_) : 0;
        std::memcpy(out, s_.data() + pos_, have);
        std::size_t got = have;
        if (got < n) {
            if (!seek_file(pos_ + got)) return false;
            while (got < n) {
                auto m = file_->read(std::span<char>(reinterpret_cast<char*>(out) + got, n - got));
                if (!m) {
                    failure_ = std::move(m).error();
                    return false;
                }
                if (*m == 0) return false;
                got += *m;
                file_at_ += *m;
            }
            // The room under these bytes stays untouched: the cursor never
            // looks back at them.
            filled_ = pos_ + n;
        }
        pos_ += n;
        return true;
    }
    // Gives the pages of bytes [from, to) back: the cursor has passed them
    // and nothing refers to them.
    void release(std::size_t from, std::size_t to) {
        if (room_ == nullptr) return;
        to = std::min(to, filled_);
        const auto page = static_cast<std::uintptr_t>(4096);
        const auto b = (reinterpret_cast<std::uintptr_t>(room_ + from) + page - 1) & ~(page - 1);
        const auto e = reinterpret_cast<std::uintptr_t>(room_ + to) & ~(page - 1);
        if (e > b) ::madvise(reinterpret_cast<void*>(b), e - b, MADV_DONTNEED);
    }

private:
    char at(std::size_t i) {
        if (i >= filled_) fill(i);
        return i < s_.size() ? s_[i] : '\0';
    }
    bool seek_file(std::size_t to) {
        if (file_at_ == to) return true;
        if (auto r = file_->seek_to(base_ + to); !r) {
            failure_ = std::move(r).error();
            return false;
        }
        file_at_ = to;
        return true;
    }
    // Reads on until byte `i` is in the room; a file that ends first (or
    // fails) ends the cursor's view where the bytes stop.
    void fill(std::size_t i) {
        if (file_ == nullptr) return;
        constexpr std::size_t kFill = std::size_t{256} << 10;
        while (filled_ <= i && filled_ < s_.size()) {
            if (!seek_file(filled_)) break;
            const std::size_t want = std::min(kFill, s_.size() - filled_);
            auto m = file_->read(std::span<char>(room_ + filled_, want));
            if (!m) {
                failure_ = std::move(m).error();
                break;
            }
            if (*m == 0) break;
            filled_ += *m;
            file_at_ += *m;
        }
        if (filled_ <= i) s_ = s_.substr(0, filled_);
    }

    std::string_view s_;
    std::size_t pos_ = 0;
    std::size_t filled_ = 0;
    char* room_ = nullptr;
    LocalFile* file_ = nullptr;
    std::uint64_t base_ = 0;
    // Where the file stands (none known at first: another reader may have
    // moved it).
    std::size_t file_at_ = static_cast<std::size_t>(-1);
    std::optional<tev_helper::Error> failure_;
};

tev_helper::Error at(std::size_t pos, std::string what) {
    return tev_helper::Error(fmt::format("{} at byte {}", what, pos));
}

// Bytes of the file (a word, a name) as an error text shows them: the
// first 40 at most, quoted and escaped, so that a text stays readable
// whatever the file holds.
constexpr std::size_t kShownBytes = 40;
std::string shown(std::string_view bytes) {
    if (bytes.size() <= kShownBytes) return tev_helper::quoted(bytes);
    return tev_helper::quoted(bytes.substr(0, kShownBytes)) + "…";
}

template <typename T>
bool parse_number(std::string_view w, T& out) {
    if (!w.empty() && w.front() == '+') w.remove_prefix(1);
    const char* b = w.data();
    const char* e = w.data() + w.size();
    if constexpr (std::is_floating_point_v<T>) {
        auto [p, ec] = std::from_chars(b, e, out);
        if (ec == std::errc::result_out_of_range) {
            // from_chars leaves the value alone on overflow and underflow.
            double d = 0;
            std::string copy(w);
            char* end = nullptr;
            d = std::strtod(copy.c_str(), &end);
            if (end != copy.c_str() + copy.size()) return false;
            out = static_cast<T>(d);
            return true;
        }
        if (ec != std::errc() || p != e) {
            // VTK writes the special values in several spellings.
            std::string lower;
            for (char c : w) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
            const bool neg = !lower.empty() && lower.front() == '-';
            std::string_view body = std::string_view(lower).substr(neg ? 1 : 0);
            if (body == "nan" || body == "1.#qnan" || body == "-nan(ind)") {
                out = std::numeric_limits<T>::quiet_NaN();
            } else if (body == "inf" || body == "infinity" || body == "1.#inf") {
                out = neg ? -std::numeric_limits<T>::infinity() : std::numeric_limits<T>::infinity();
            } else {
                return false;
            }
            return true;
        }
        // GCC accepts "nan(...)": a NaN all the same.
        return true;
    } else {
        auto [p, ec] = std::from_chars(b, e, out);
        return ec == std::errc() && p == e;
    }
}

// Maps a vector's free room for writing in one call, where the caller
// fills all of it from bytes the file holds (so no more than those bytes
// ever ask for): small pages cost the same in every read, while huge
// pages, faster on a good run, sometimes cost several times the whole read
// in the kernel when taken from memory the system had left unused for a
// while; mapped in one call they fault in more cheaply than one by one.
template <typename T>
void map_room(std::vector<T>& v) {
    tev_geometry::populate_for_writing(v.data() + v.size(), (v.capacity() - v.size()) * sizeof(T));
}

struct LegacyReader {
    LegacyCursor cur;
    bool binary = false;
    int major = 0;
    int minor = 0;
    // The file's bytes when they may be overwritten: binary arrays of
    // 4- and 8-byte values are then turned to the machine's order where
    // they lie instead of into fresh buffers (the pages of a fresh buffer
    // cost more to fault in and clear than the decode itself). `keeper`
    // owns the bytes; `floor` is where the last decoded array ended, below
    // which no array is moved.
    char* writable = nullptr;
    std::shared_ptr<const void> keeper;
    std::size_t floor = 0;
    // The largest value of the last index list read from a file.
    std::uint64_t largest = 0;

    // `count` big-endian values of U at the cursor (checked against the
    // bytes left), byte-swapped in place and moved down to U's alignment
    // by at most sizeof(U) - 1 bytes, over the end of their keyword line.
    // The values and the OR of them all (a sign test for the caller); no
    // values where the bytes may not be overwritten.
    template <typename U>
    std::pair<const U*, U> decode_in_place(std::size_t count) {
        static_assert(std::is_unsigned_v<U> && (sizeof(U) == 4 || sizeof(U) == 8));
        if (writable == nullptr) return {nullptr, 0};
        const std::size_t start = cur.pos();
        const std::size_t shift = reinterpret_cast<std::uintptr_t>(writable + start) % alignof(U);
        if (start - floor < shift) return {nullptr, 0};
        auto* src = reinterpret_cast<unsigned char*>(writable + start);
        unsigned char* dst = src - shift;
        // Through a block on the stack: its swap loop vectorises, and a
        // block is read whole before its bytes are overwritten (the
        // destination never runs ahead of the source).
        constexpr std::size_t kBlock = 512;
        U block[kBlock];
        U seen = 0;
        for (std::size_t done = 0; done < count;) {
            const std::size_t m = std::min(kBlock, count - done);
            std::memcpy(block, src + done * sizeof(U), m * sizeof(U));
            for (std::size_t i = 0; i < m; ++i) {
                if constexpr (codec::kLittleEndian) block[i] = std::byteswap(block[i]);
                seen |= block[i];
            }
            std::memcpy(dst + done * sizeof(U), block, m * sizeof(U));
            done += m;
        }
        cur.take(count * sizeof(U));
        floor = cur.pos();
        return {reinterpret_cast<const U*>(dst), seen};
    }

    tev_helper::Result<std::string_view> need_word(std::string_view what) {
        auto w = cur.word();
        if (w.empty()) return std::unexpected(at(cur.pos(), fmt::format("The file ends where {} is expected", what)));
        return w;
    }

    tev_helper::Result<std::uint64_t> need_count(std::string_view what) {
        auto w = need_word(what);
        if (!w) return std::unexpected(std::move(w).error());
        std::uint64_t n = 0;
        if (!parse_number(*w, n)) return std::unexpected(at(cur.pos(), fmt::format("Invalid {} {}", what, shown(*w))));
        return n;
    }

    tev_helper::Result<ScalarType> need_type() {
        const std::size_t p = cur.pos();
        auto w = need_word("a value type");
        if (!w) return std::unexpected(std::move(w).error());
        std::string lower;
        for (char c : *w) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
        auto t = legacy_scalar_type(lower);
        if (!t) return std::unexpected(at(p, fmt::format("Unknown value type {}", shown(*w))));
        return *t;
    }

    // `count` big-endian values from the file into a vector of `T`, room
    // taken once: piece by piece through a small buffer that stays in
    // cache, turned to the machine's order there and appended, so the
    // vector's memory is written once (not zeroed first, not swapped in a
    // second pass), its pages mapped in one call first (see map_room).
    // `U` is the unsigned integer of T's size or of its parts.
    template <typename T, typename U>
    tev_helper::Result<std::vector<T>> read_vector(std::size_t count, std::size_t start, std::string_view what) {
        static_assert(sizeof(T) % sizeof(U) == 0 && std::is_trivially_copyable_v<T>);
        std::vector<T> v;
        tev_geometry::charge_growth<T>(0, count);
        try {
            v.reserve(count);
            map_room(v);
        } catch (...) {
            tev_helper::uncharge_list_growth(static_cast<std::uint64_t>(count) * sizeof(T));
            throw;
        }
        constexpr std::size_t kPiece = (std::size_t{256} << 10) / sizeof(T);
        std::vector<U> piece(std::min(count, kPiece) * (sizeof(T) / sizeof(U)));
        for (std::size_t done = 0; done < count;) {
            const std::size_t m = std::min(kPiece, count - done);
            const std::size_t units = m * (sizeof(T) / sizeof(U));
            if (!cur.read_into(reinterpret_cast<unsigned char*>(piece.data()), m * sizeof(T))) {
                if (cur.failure()) return std::unexpected(*cur.failure());
                return std::unexpected(at(start, fmt::format("{}: the file ends inside its values", what)));
            }
            if constexpr (codec::kLittleEndian && sizeof(U) > 1) {
                for (std::size_t i = 0; i < units; ++i) piece[i] = std::byteswap(piece[i]);
            }
            const T* values = std::launder(reinterpret_cast<const T*>(piece.data()));
            v.insert(v.end(), values, values + m);
            done += m;
        }
        return v;
    }

    // `count` values of `type` into a buffer: binary values start on the
    // next line, ASCII values are words. The count is checked against the
    // bytes left before anything is reserved. With `points`, Float64
    // triples read from a file are held as points. The bytes the values
    // were read from are given back once they are.
    tev_helper::Result<TypedBuffer> values(ScalarType type, std::uint64_t count, std::string_view what,
                                           bool points = false) {
        const std::size_t from = cur.pos();
        auto b = values_from_bytes(type, count, what, points);
        cur.release(from, cur.pos());
        return b;
    }

    tev_helper::Result<TypedBuffer> values_from_bytes(ScalarType type, std::uint64_t count, std::string_view what,
                                                      bool points) {
        TypedBuffer b;
        b.type = type;
        const std::size_t start = cur.pos();
        if (type == ScalarType::Bit) {
            const std::uint64_t nbytes = (count + 7) / 8;
            if (binary) {
                cur.to_data();
                if (nbytes > cur.remaining()) {
                    return std::unexpected(at(start, fmt::format("{} needs {} bytes, the file holds {}", what, nbytes,
                                                                 cur.remaining())));
                }
                const unsigned char* src = cur.take(nbytes);
                b.bytes.assign(src, src + nbytes);
                b.count = count;
                return b;
            }
            if (count > (cur.remaining() + 1) / 2) {
                return std::unexpected(at(start, fmt::format("{} declares {} values, more than the file can hold", what,
                                                             count)));
            }
            b.bytes.assign(nbytes, 0);
            for (std::uint64_t i = 0; i < count; ++i) {
                auto w = need_word(what);
                if (!w) return std::unexpected(std::move(w).error());
                if (*w != "0") b.bytes[i / 8] |= static_cast<unsigned char>(0x80U >> (i % 8));
            }
            b.count = count;
            return b;
        }
        const std::size_t size = scalar_size(type);
        if (binary) {
            cur.to_data();
            if (count > cur.remaining() / size) {
                return std::unexpected(at(start, fmt::format("{} needs {} values of {} bytes, the file holds {} bytes",
                                                             what, count, size, cur.remaining())));
            }
            const std::size_t n = count * size;
            b.count = count;
            if (cur.streaming()) {
                auto into = [&]<typename T, typename U>(T*, U*) -> tev_helper::Result<void> {
                    auto v = read_vector<T, U>(static_cast<std::size_t>(count / (sizeof(T) / sizeof(U))), start, what);
                    if (!v) return std::unexpected(std::move(v).error());
                    b.values = std::move(*v);
                    return {};
                };
                tev_helper::Result<void> r = tev_helper::fail("");
                bool read = true;
                switch (type) {
                case ScalarType::Float32: r = into(static_cast<float*>(nullptr), static_cast<std::uint32_t*>(nullptr)); break;
                case ScalarType::Float64:
                    r = points && count % 3 == 0
                            ? into(static_cast<tev_geometry::Point*>(nullptr), static_cast<std::uint64_t*>(nullptr))
                            : into(static_cast<double*>(nullptr), static_cast<std::uint64_t*>(nullptr));
                    break;
                case ScalarType::Int64: r = into(static_cast<std::int64_t*>(nullptr), static_cast<std::uint64_t*>(nullptr)); break;
                default: read = false; break;
                }
                if (read) {
                    if (!r) return std::unexpected(std::move(r).error());
                    return b;
                }
            }
            auto held = [&]<typename U>(U*) {
                const auto [values, seen] = decode_in_place<U>(static_cast<std::size_t>(count));
                (void)seen;
                if (values == nullptr) return false;
                b.held = values;
                b.keeper = keeper;
                return true;
            };
            switch (type) {
            case ScalarType::Float32:
                if (held(static_cast<std::uint32_t*>(nullptr))) return b;
                break;
            case ScalarType::Float64:
            case ScalarType::Int64:
                if (held(static_cast<std::uint64_t*>(nullptr))) return b;
                break;
            default: break;
            }
            const unsigned char* p = cur.take(n);
            // Values a column stores as they are go into a vector of their
            // own type, turned to the machine's order as they are copied.
            auto typed = [&]<typename T, typename U>(T*, U*) {
                // Room taken once and mapped in one call.
                std::vector<T> v;
                tev_geometry::reserve_exactly(v, static_cast<std::size_t>(count), tev_geometry::Pages::Small);
                map_room(v);
                v.resize(static_cast<std::size_t>(count));
                T* dst = v.data();
                for (std::size_t i = 0; i < count; ++i) {
                    U u;
                    std::memcpy(&u, p + i * sizeof(U), sizeof(U));
                    if constexpr (codec::kLittleEndian) u = std::byteswap(u);
                    dst[i] = std::bit_cast<T>(u);
                }
                b.values = std::move(v);
            };
            switch (type) {
            case ScalarType::Float32: typed(static_cast<float*>(nullptr), static_cast<std::uint32_t*>(nullptr)); return b;
            case ScalarType::Float64: typed(static_cast<double*>(nullptr), static_cast<std::uint64_t*>(nullptr)); return b;
            case ScalarType::Int64:
                typed(static_cast<std::int64_t*>(nullptr), static_cast<std::uint64_t*>(nullptr));
                return b;
            default: break;
            }
            b.bytes.assign(p, p + n);
            if constexpr (codec::kLittleEndian) codec::swap_each(b.bytes.data(), count, size);
            return b;
        }
        // Every ASCII value takes at least one character and a separator.
        if (count > (cur.remaining() + 1) / 2) {
            return std::unexpected(at(start, fmt::format("{} declares {} values, more than the file can hold", what,
                                                         count)));
        }
        b.count = count;
        // Values a column stores as they are (and Float64 points as
        // points) go into a vector of their own type, which the geometry
        // takes over; others into bytes.
        unsigned char* d = nullptr;
        auto typed = [&]<typename T>(std::size_t n, T*) {
            std::vector<T> v(n);
            d = reinterpret_cast<unsigned char*>(v.data());
            b.values = std::move(v);
        };
        if (type == ScalarType::Float64 && points && count % 3 == 0) {
            typed(static_cast<std::size_t>(count / 3), static_cast<tev_geometry::Point*>(nullptr));
        } else if (type == ScalarType::Float64) {
            typed(static_cast<std::size_t>(count), static_cast<double*>(nullptr));
        } else if (type == ScalarType::Float32) {
            typed(static_cast<std::size_t>(count), static_cast<float*>(nullptr));
        } else if (type == ScalarType::Int64) {
            typed(static_cast<std::size_t>(count), static_cast<std::int64_t*>(nullptr));
        } else {
            b.bytes.resize(count * size);
            d = b.bytes.data();
        }
        auto fill = [&]<typename T>(T* out) -> tev_helper::Result<void> {
            std::size_t released = cur.pos();
            for (std::uint64_t i = 0; i < count; ++i) {
                // The text parsed so far goes as the parse goes on: a long
                // array's text never sits in memory whole.
                if ((i & 0xFFFF) == 0xFFFF && cur.pos() > released + (std::size_t{1} << 20)) {
                    cur.release(released, cur.pos());
                    released = cur.pos();
                }
                auto w = need_word(what);
                if (!w) return std::unexpected(std::move(w).error());
                T v{};
                if (!parse_number(*w, v)) {
                    // Integers written as decimals (1.0) read as their value.
                    double d = 0;
                    if constexpr (!std::is_floating_point_v<T>) {
                        if (parse_number(*w, d) && std::trunc(d) == d &&
                            d >= static_cast<double>(std::numeric_limits<T>::lowest()) &&
                            d <= static_cast<double>(std::numeric_limits<T>::max())) {
                            out[i] = static_cast<T>(d);
                            continue;
                        }
                    }
                    return std::unexpected(at(cur.pos() - w->size(), fmt::format("Invalid value {} in {}", shown(*w), what)));
                }
                out[i] = v;
            }
            return {};
        };
        tev_helper::Result<void> r;
        switch (type) {
        case ScalarType::UInt8: r = fill(reinterpret_cast<std::uint8_t*>(d)); break;
        case ScalarType::Int8: r = fill(reinterpret_cast<std::int8_t*>(d)); break;
        case ScalarType::UInt16: r = fill(reinterpret_cast<std::uint16_t*>(d)); break;
        case ScalarType::Int16: r = fill(reinterpret_cast<std::int16_t*>(d)); break;
        case ScalarType::UInt32: r = fill(reinterpret_cast<std::uint32_t*>(d)); break;
        case ScalarType::Int32: r = fill(reinterpret_cast<std::int32_t*>(d)); break;
        case ScalarType::UInt64: r = fill(reinterpret_cast<std::uint64_t*>(d)); break;
        case ScalarType::Int64: r = fill(reinterpret_cast<std::int64_t*>(d)); break;
        case ScalarType::Float32: r = fill(reinterpret_cast<float*>(d)); break;
        case ScalarType::Float64: r = fill(reinterpret_cast<double*>(d)); break;
        case ScalarType::Bit: break;
        }
        if (!r) return std::unexpected(std::move(r).error());
        return b;
    }

    // Values of an integer buffer as unsigned indices; a negative one is
    // refused.
    tev_helper::Result<std::vector<std::uint64_t>> indices(const TypedBuffer& b, std::size_t pos, std::string_view what) {
        std::vector<std::uint64_t> out;
        out.reserve(b.count);
        bool bad = false;
        const bool numeric = visit_values(b, [&](auto span) {
            using T = typename decltype(span)::value_type;
            for (T v : span) {
                if constexpr (std::is_floating_point_v<T>) {
                    bad = true;
                    return;
                } else {
                    if constexpr (std::is_signed_v<T>) {
                        if (v < 0) {
                            bad = true;
                            return;
                        }
                    }
                    out.push_back(static_cast<std::uint64_t>(v));
                }
            }
        });
        if (!numeric || bad) return std::unexpected(at(pos, fmt::format("{} holds a value that is no index", what)));
        return out;
    }

    // `count` integer values as indices. Binary values are decoded from
    // the file's bytes straight into the index list: no typed copy of the
    // list is made first, which for cell lists is the largest array of the
    // file.
    tev_helper::Result<IndexList> index_values(ScalarType type, std::uint64_t count, std::size_t pos,
                                               std::string_view what, bool triples = false) {
        const std::size_t from = cur.pos();
        auto list = index_values_from_bytes(type, count, pos, what, triples);
        cur.release(from, cur.pos());
        return list;
    }
    // With `triples`, 64-bit indices read from a file in a whole number of
    // triples are held as triangles, which a mesh takes over as they are.
    tev_helper::Result<IndexList> index_values_from_bytes(ScalarType type, std::uint64_t count, std::size_t pos,
                                                          std::string_view what, bool triples) {
        const std::size_t size = scalar_size(type);
        const bool integer = type != ScalarType::Bit && type != ScalarType::Float32 && type != ScalarType::Float64;
        if (!binary && integer) return text_indices(type, count, pos, what, triples);
        if (!binary || !integer) {
            auto v = values(type, count, what);
            if (!v) return std::unexpected(std::move(v).error());
            auto list = indices(*v, pos, what);
            if (!list) return std::unexpected(std::move(list).error());
            return IndexList(std::move(*list));
        }
        const std::size_t start = cur.pos();
        cur.to_data();
        if (count > cur.remaining() / size) {
            return std::unexpected(at(start, fmt::format("{} needs {} values of {} bytes, the file holds {} bytes", what,
                                                         count, size, cur.remaining())));
        }
        if ((type == ScalarType::Int64 || type == ScalarType::UInt64) && cur.streaming()) {
            const auto n = static_cast<std::size_t>(count);
            // The largest index, in one branch-free pass (a negative Int64
            // is at least 2^63 here).
            auto negative = [&](const std::uint64_t* v, std::size_t m) {
                std::uint64_t top = 0;
                for (std::size_t i = 0; i < m; ++i) top = std::max(top, v[i]);
                largest = top;
                return type == ScalarType::Int64 && (top >> 63U) != 0;
            };
            if (triples && n % 3 == 0) {
                auto v = read_vector<tev_geometry::Triangle, std::uint64_t>(n / 3, start, what);
                if (!v) return std::unexpected(std::move(v).error());
                if (negative(reinterpret_cast<const std::uint64_t*>(v->data()), n)) {
                    return std::unexpected(at(pos, fmt::format("{} holds a value that is no index", what)));
                }
                return IndexList(std::move(*v));
            }
            auto v = read_vector<std::uint64_t, std::uint64_t>(n, start, what);
            if (!v) return std::unexpected(std::move(v).error());
            if (negative(v->data(), n)) return std::unexpected(at(pos, fmt::format("{} holds a value that is no index", what)));
            return IndexList(std::move(*v));
        }
        if (type == ScalarType::Int64 || type == ScalarType::UInt64) {
            const auto [list, seen] = decode_in_place<std::uint64_t>(static_cast<std::size_t>(count));
            if (list != nullptr) {
                if (type == ScalarType::Int64 && (seen >> 63U) != 0) {
                    return std::unexpected(at(pos, fmt::format("{} holds a value that is no index", what)));
                }
                return IndexList(keeper, std::span<const std::uint64_t>(list, static_cast<std::size_t>(count)));
            }
        }
        const unsigned char* src = cur.take(static_cast<std::size_t>(count) * size);
        // Room taken once and mapped in one call.
        std::vector<std::uint64_t> out;
        tev_geometry::reserve_exactly(out, static_cast<std::size_t>(count), tev_geometry::Pages::Small);
        map_room(out);
        bool bad = false;
        auto decode = [&]<typename T>(T*) {
            using U = std::make_unsigned_t<T>;
            // Written by index into room of the final size: the loop has no
            // capacity test per value and the compiler vectorises it.
            out.resize(static_cast<std::size_t>(count));
            std::uint64_t* dst = out.data();
            std::uint64_t negative = 0;
            for (std::size_t i = 0; i < count; ++i) {
                U u;
                std::memcpy(&u, src + i * sizeof(T), sizeof(T));
                if constexpr (codec::kLittleEndian && sizeof(T) > 1) u = std::byteswap(u);
                const auto v = static_cast<T>(u);
                if constexpr (std::is_signed_v<T>) negative |= static_cast<std::uint64_t>(v < 0);
                dst[i] = static_cast<std::uint64_t>(v);
            }
            bad = negative != 0;
        };
        switch (type) {
        case ScalarType::UInt8: decode(static_cast<std::uint8_t*>(nullptr)); break;
        case ScalarType::Int8: decode(static_cast<std::int8_t*>(nullptr)); break;
        case ScalarType::UInt16: decode(static_cast<std::uint16_t*>(nullptr)); break;
        case ScalarType::Int16: decode(static_cast<std::int16_t*>(nullptr)); break;
        case ScalarType::UInt32: decode(static_cast<std::uint32_t*>(nullptr)); break;
        case ScalarType::Int32: decode(static_cast<std::int32_t*>(nullptr)); break;
        case ScalarType::UInt64: decode(static_cast<std::uint64_t*>(nullptr)); break;
        case ScalarType::Int64: decode(static_cast<std::int64_t*>(nullptr)); break;
        default: break;
        }
        if (bad) return std::unexpected(at(pos, fmt::format("{} holds a value that is no index", what)));
        return IndexList(std::move(out));
    }

    // `count` integer words of `type` as indices, parsed straight into the
    // list (as triangles with `triples` and a whole number of triples): no
    // typed copy first. The same refusals as the typed values' (a word
    // that is no value of the type, the file ending first), then a
    // negative index.
    tev_helper::Result<IndexList> text_indices(ScalarType type, std::uint64_t count, std::size_t pos,
                                               std::string_view what, bool triples) {
        const std::size_t start = cur.pos();
        // Every ASCII value takes at least one character and a separator.
        if (count > (cur.remaining() + 1) / 2) {
            return std::unexpected(at(start, fmt::format("{} declares {} values, more than the file can hold", what,
                                                         count)));
        }
        const auto n = static_cast<std::size_t>(count);
        const bool as_triangles = triples && n % 3 == 0;
        std::vector<std::uint64_t> list;
        std::vector<tev_geometry::Triangle> triangles;
        // Small pages, faulted in as the words are parsed: the count is
        // only bounded by the text, which may hold fewer words.
        if (as_triangles) {
            tev_geometry::reserve_exactly(triangles, n / 3, tev_geometry::Pages::Small);
        } else {
            tev_geometry::reserve_exactly(list, n, tev_geometry::Pages::Small);
        }
        bool negative = false;
        std::uint64_t top = 0;
        auto parse = [&]<typename T>(T*) -> tev_helper::Result<void> {
            tev_geometry::Triangle t{};
            std::size_t released = cur.pos();
            for (std::size_t i = 0; i < n; ++i) {
                // The text parsed so far goes as the parse goes on, as a
                // value array's does: a cell list's text is the longest of
                // the file and would otherwise sit beside its indices.
                if ((i & 0xFFFF) == 0xFFFF && cur.pos() > released + (std::size_t{1} << 20)) {
                    cur.release(released, cur.pos());
                    released = cur.pos();
                }
                auto w = need_word(what);
                if (!w) return std::unexpected(std::move(w).error());
                T v{};
                if (!parse_number(*w, v)) {
                    // Integers written as decimals (1.0) read as their value.
                    double d = 0;
                    if (!(parse_number(*w, d) && std::trunc(d) == d &&
                          d >= static_cast<double>(std::numeric_limits<T>::lowest()) &&
                          d <= static_cast<double>(std::numeric_limits<T>::max()))) {
                        return std::unexpected(
                            at(cur.pos() - w->size(), fmt::format("Invalid value {} in {}", shown(*w), what)));
                    }
                    v = static_cast<T>(d);
                }
                if constexpr (std::is_signed_v<T>) negative = negative || v < 0;
                const auto u = static_cast<std::uint64_t>(v);
                top = std::max(top, u);
                if (as_triangles) {
                    t.vertices[i % 3] = u;
                    if (i % 3 == 2) triangles.push_back(t);
                } else {
                    list.push_back(u);
                }
            }
            return {};
        };
        tev_helper::Result<void> r;
        switch (type) {
        case ScalarType::UInt8: r = parse(static_cast<std::uint8_t*>(nullptr)); break;
        case ScalarType::Int8: r = parse(static_cast<std::int8_t*>(nullptr)); break;
        case ScalarType::UInt16: r = parse(static_cast<std::uint16_t*>(nullptr)); break;
        case ScalarType::Int16: r = parse(static_cast<std::int16_t*>(nullptr)); break;
        case ScalarType::UInt32: r = parse(static_cast<std::uint32_t*>(nullptr)); break;
        case ScalarType::Int32: r = parse(static_cast<std::int32_t*>(nullptr)); break;
        case ScalarType::UInt64: r = parse(static_cast<std::uint64_t*>(nullptr)); break;
        default: r = parse(static_cast<std::int64_t*>(nullptr)); break;
        }
        if (!r) return std::unexpected(std::move(r).error());
        if (negative) return std::unexpected(at(pos, fmt::format("{} holds a value that is no index", what)));
        largest = top;
        if (as_triangles) return IndexList(std::move(triangles));
        return IndexList(std::move(list));
    }

    // CELLS, VERTICES, LINES, POLYGONS, TRIANGLE_STRIPS after the keyword.
    tev_helper::Result<Cells> cells(std::string_view keyword) {
        const std::size_t p = cur.pos();
        auto n = need_count("a cell count");
        if (!n) return std::unexpected(std::move(n).error());
        auto size = need_count("a cell list size");
        if (!size) return std::unexpected(std::move(size).error());
        Cells c;
        if (major >= 5) {
            // OFFSETS type values (n of them, the first 0), CONNECTIVITY type values.
            const std::size_t op = cur.pos();
            auto kw = need_word("OFFSETS");
            if (!kw) return std::unexpected(std::move(kw).error());
            if (!iequals(*kw, "OFFSETS")) return std::unexpected(at(op, fmt::format("Expected OFFSETS, found {}", shown(*kw))));
            auto t = need_type();
            if (!t) return std::unexpected(std::move(t).error());
            auto offsets = index_values(*t, *n, op, "OFFSETS");
            if (!offsets) return std::unexpected(std::move(offsets).error());
            const std::size_t cp = cur.pos();
            kw = need_word("CONNECTIVITY");
            if (!kw) return std::unexpected(std::move(kw).error());
            if (!iequals(*kw, "CONNECTIVITY")) {
                return std::unexpected(at(cp, fmt::format("Expected CONNECTIVITY, found {}", shown(*kw))));
            }
            t = need_type();
            if (!t) return std::unexpected(std::move(t).error());
            // Cells of three indices each: the connectivity as triangles.
            bool triples = !offsets->empty() && offsets->size() - 1 == *size / 3 && *size % 3 == 0;
            for (std::size_t k = 0; triples && k < offsets->size(); ++k) triples = (*offsets)[k] == 3 * k;
            auto connectivity = index_values(*t, *size, cp, "CONNECTIVITY", triples);
            if (!connectivity) return std::unexpected(std::move(connectivity).error());
            c.connectivity = std::move(*connectivity);
            if (!offsets->empty()) {
                if (offsets->front() != 0) return std::unexpected(at(op, "Invalid cell offsets at cell 0"));
                // The leading 0 goes.
                c.offsets = offsets->drop_front(1);
            }
            // Triangles as read: what the mesh needs to know of them.
            if (triples && c.connectivity.holds_triangles()) {
                c.triples = true;
                c.largest_index = largest;
                return c;
            }
        } else {
            auto raw = values(ScalarType::Int32, *size, keyword);
            if (!raw) return std::unexpected(std::move(raw).error());
            auto list = raw->as<std::int32_t>();
            std::vector<std::uint64_t> offsets;
            std::vector<std::uint64_t> connectivity;
            offsets.reserve(std::min<std::uint64_t>(*n, list.size()));
            connectivity.reserve(list.size());
            std::size_t i = 0;
            for (std::uint64_t k = 0; k < *n; ++k) {
                if (i >= list.size()) {
                    return std::unexpected(at(p, fmt::format("{} lists {} cells, its list ends at cell {}", keyword, *n, k)));
                }
                const std::int32_t m = list[i++];
                if (m < 0 || static_cast<std::size_t>(m) > list.size() - i) {
                    return std::unexpected(at(p, fmt::format("{} cell {} declares {} points, past the list's end", keyword,
                                                             k, m)));
                }
                for (std::int32_t j = 0; j < m; ++j) {
                    const std::int32_t v = list[i++];
                    if (v < 0) return std::unexpected(at(p, fmt::format("{} cell {} refers to point {}", keyword, k, v)));
                    connectivity.push_back(static_cast<std::uint64_t>(v));
                }
                offsets.push_back(connectivity.size());
            }
            c.offsets = std::move(offsets);
            c.connectivity = std::move(connectivity);
        }
        if (auto ok = check_cells(c); !ok) return std::unexpected(at(p, ok.error().message()));
        return c;
    }

    // One attribute after its keyword, with `tuples` tuples.
    tev_helper::Result<std::optional<Attribute>> attribute(std::string_view keyword, std::uint64_t tuples) {
        const std::size_t p = cur.pos();
        auto name_word = need_word("an array name");
        if (!name_word) return std::unexpected(std::move(name_word).error());
        DataArray a;
        a.name = legacy_decode_name(*name_word);
        auto checked_count = [&](std::uint64_t comps) -> tev_helper::Result<std::uint64_t> {
            if (comps != 0 && tuples > std::numeric_limits<std::uint64_t>::max() / comps) {
                return std::unexpected(at(p, fmt::format("{} {} is too large", keyword, shown(a.name))));
            }
            return tuples * comps;
        };
        if (iequals(keyword, "SCALARS")) {
            auto t = need_type();
            if (!t) return std::unexpected(std::move(t).error());
            // An optional component count on the same line.
            std::uint64_t comps = 1;
            {
                LegacyCursor words(cur.line());
                auto w = words.word();
                if (!w.empty() && (!parse_number(w, comps) || comps == 0 || comps > 4)) {
                    return std::unexpected(at(p, fmt::format("Invalid component count {}", shown(w))));
                }
            }
            // LOOKUP_TABLE name, left out by some writers.
            std::string_view table;
            {
                const std::size_t save = cur.pos();
                if (iequals(cur.word(), "LOOKUP_TABLE")) {
                    table = LegacyCursor(cur.line()).word();
                } else {
                    cur.seek(save);
                }
            }
            a.kind = a.name == "colors" && table == "color_table" ? ElementKind::ColourIndex : ElementKind::Scalars;
            a.components = static_cast<std::uint32_t>(comps);
            auto n = checked_count(comps);
            if (!n) return std::unexpected(std::move(n).error());
            auto v = values(*t, *n, shown(a.name));
            if (!v) return std::unexpected(std::move(v).error());
            a.data = std::move(*v);
            return Attribute(std::move(a));
        }
        if (iequals(keyword, "COLOR_SCALARS")) {
            auto comps = need_count("a component count");
            if (!comps) return std::unexpected(std::move(comps).error());
            a.kind = ElementKind::ColorScalars;
            a.components = static_cast<std::uint32_t>(std::min<std::uint64_t>(*comps, 0xffffffffU));
            auto n = checked_count(*comps);
            if (!n) return std::unexpected(std::move(n).error());
            auto v = values(binary ? ScalarType::UInt8 : ScalarType::Float32, *n, shown(a.name));
            if (!v) return std::unexpected(std::move(v).error());
            a.data = std::move(*v);
            return Attribute(std::move(a));
        }
        if (iequals(keyword, "LOOKUP_TABLE")) {
            auto size = need_count("a table size");
            if (!size) return std::unexpected(std::move(size).error());
            a.kind = ElementKind::LookupTable;
            a.components = 4;
            if (*size > std::numeric_limits<std::uint64_t>::max() / 4) {
                return std::unexpected(at(p, "LOOKUP_TABLE is too large"));
            }
            auto v = values(binary ? ScalarType::UInt8 : ScalarType::Float32, *size * 4, shown(a.name));
            if (!v) return std::unexpected(std::move(v).error());
            a.data = std::move(*v);
            return Attribute(std::move(a));
        }
        std::uint64_t comps = 3;
        if (iequals(keyword, "VECTORS")) {
            a.kind = ElementKind::Vectors;
        } else if (iequals(keyword, "NORMALS")) {
            a.kind = ElementKind::Normals;
        } else if (iequals(keyword, "TENSORS")) {
            a.kind = ElementKind::Tensors;
            comps = 9;
        } else if (iequals(keyword, "TENSORS6")) {
            a.kind = ElementKind::Tensors;
            comps = 6;
        } else if (iequals(keyword, "TEXTURE_COORDINATES")) {
            a.kind = ElementKind::TextureCoordinates;
            auto dim = need_count("a dimension");
            if (!dim) return std::unexpected(std::move(dim).error());
            if (*dim == 0 || *dim > 3) return std::unexpected(at(p, fmt::format("Invalid texture dimension {}", *dim)));
            comps = *dim;
        }
        auto t = need_type();
        if (!t) return std::unexpected(std::move(t).error());
        a.components = static_cast<std::uint32_t>(comps);
        auto n = checked_count(comps);
        if (!n) return std::unexpected(std::move(n).error());
        auto v = values(*t, *n, shown(a.name));
        if (!v) return std::unexpected(std::move(v).error());
        a.data = std::move(*v);
        return Attribute(std::move(a));
    }

    // FIELD name n, then n arrays of "name components tuples type".
    tev_helper::Result<FieldData> field() {
        FieldData f;
        auto name = need_word("a field name");
        if (!name) return std::unexpected(std::move(name).error());
        f.name = legacy_decode_name(*name);
        auto n = need_count("an array count");
        if (!n) return std::unexpected(std::move(n).error());
        for (std::uint64_t i = 0; i < *n; ++i) {
            const std::size_t p = cur.pos();
            auto an = need_word("an array name");
            if (!an) return std::unexpected(std::move(an).error());
            // VTK 9 writes METADATA blocks between arrays.
            if (iequals(*an, "METADATA")) {
                skip_metadata();
                --i;
                continue;
            }
            FieldArray a;
            a.name = legacy_decode_name(*an);
            auto comps = need_count("a component count");
            if (!comps) return std::unexpected(std::move(comps).error());
            auto tuples = need_count("a tuple count");
            if (!tuples) return std::unexpected(std::move(tuples).error());
            if (const std::size_t tp = cur.pos(); text_type(cur.word())) {
                cur.seek(tp);
                const std::string_view type_word = cur.word();
                if (*comps != 0 && *tuples > std::numeric_limits<std::uint64_t>::max() / *comps) {
                    return std::unexpected(at(p, fmt::format("Field array {} is too large", shown(a.name))));
                }
                if (auto skipped = skip_texts(*comps * *tuples, a.name); !skipped) {
                    return std::unexpected(std::move(skipped).error());
                }
                // The byte where the array's name starts.
                const auto named_at = static_cast<std::size_t>(an->data() - whole.data());
                if (piece != nullptr) piece->leave_out(fmt::format("{} ({}) at byte {}", shown(a.name), type_word, named_at));
                continue;
            } else {
                cur.seek(tp);
            }
            auto t = need_type();
            if (!t) return std::unexpected(std::move(t).error());
            if (*comps != 0 && *tuples > std::numeric_limits<std::uint64_t>::max() / *comps) {
                return std::unexpected(at(p, fmt::format("Field array {} is too large", shown(a.name))));
            }
            a.components = static_cast<std::uint32_t>(std::min<std::uint64_t>(*comps, 0xffffffffU));
            auto v = values(*t, *comps * *tuples, shown(a.name));
            if (!v) return std::unexpected(std::move(v).error());
            a.data = std::move(*v);
            if (piece != nullptr && (a.components != 1 || !column_type(a.data.type))) {
                const auto named_at = static_cast<std::size_t>(an->data() - whole.data());
                piece->leave_out(fmt::format("{} ({}, {} component{}) at byte {}", shown(a.name),
                                             scalar_name(a.data.type), a.components, a.components == 1 ? "" : "s",
                                             named_at));
            }
            f.arrays.push_back(std::move(a));
        }
        return f;
    }

    // Whether a column can take values of this type.
    static bool column_type(ScalarType t) { return t != ScalarType::Bit && t != ScalarType::UInt64; }

    // A point or cell array no column takes (several components: vectors,
    // normals, texture coordinates, tensors, colour scalars; or a type no
    // column holds) is counted among what the read leaves out. Lookup
    // tables describe other arrays, and our own writer's colour indices
    // stand for the geometry's colour: neither is data of its own.
    void count_if_left_out(const DataArray& a, std::size_t named_at) {
        if (piece == nullptr || a.kind == ElementKind::LookupTable || a.kind == ElementKind::ColourIndex) return;
        const bool scalar = a.kind == ElementKind::Scalars || a.kind == ElementKind::Generic;
        if (scalar && a.components == 1 && column_type(a.data.type)) return;
        piece->leave_out(fmt::format("{} ({}, {} component{}) at byte {}", shown(a.name), scalar_name(a.data.type),
                                     a.components, a.components == 1 ? "" : "s", named_at));
    }

    // The value types of texts, which no column takes.
    static bool text_type(std::string_view word) { return iequals(word, "string") || iequals(word, "utf8_string"); }

    // `count` texts after their array's line: one a line in ASCII (%XX
    // escaped, so a text holds no line feed), each behind its length in
    // binary (the length's first byte's two high bits say how many bytes it
    // takes: 11 one, 10 two, 01 four, 00 eight, big-endian).
    tev_helper::Result<void> skip_texts(std::uint64_t count, std::string_view name) {
        const std::size_t start = cur.pos();
        auto ends = [&] {
            return at(start, fmt::format("The file ends inside the {} texts of array {}", count, shown(name)));
        };
        cur.end_line();
        for (std::uint64_t i = 0; i < count; ++i) {
            if (cur.remaining() == 0) return std::unexpected(ends());
            if (!binary) {
                cur.line();
                continue;
            }
            const unsigned char head = *cur.take(1);
            const std::size_t extra = (head >> 6) == 3 ? 0 : (head >> 6) == 2 ? 1 : (head >> 6) == 1 ? 3 : 7;
            if (cur.remaining() < extra) return std::unexpected(ends());
            std::uint64_t length = head & 0x3FU;
            const unsigned char* rest = cur.take(extra);
            for (std::size_t k = 0; k < extra; ++k) length = (length << 8) | rest[k];
            if (length > cur.remaining()) return std::unexpected(ends());
            cur.take(static_cast<std::size_t>(length));
        }
        return {};
    }

    // METADATA: lines up to the first empty one.
    void skip_metadata() {
        cur.end_line();
        while (cur.remaining() > 0) {
            auto l = cur.line();
            bool empty = true;
            for (char c : l) empty = empty && is_blank(c);
            if (empty) break;
        }
    }

    std::string_view whole;
    // Where arrays passed over are counted.
    Piece* piece = nullptr;
};

// Every buffer and index list of a piece, for `f`.
template <typename B, typename L>
void each_held(Piece& piece, B&& on_buffer, L&& on_list) {
    if (piece.points) on_buffer(*piece.points);
    for (auto* cells : {&piece.cells}) {
        on_list(cells->connectivity);
        on_list(cells->offsets);
    }
    for (auto* cells : {&piece.verts, &piece.lines, &piece.polys, &piece.strips}) {
        if (!*cells) continue;
        on_list((*cells)->connectivity);
        on_list((*cells)->offsets);
    }
    for (auto* list : {&piece.data.point, &piece.data.cell}) {
        for (auto& attribute : *list) {
            if (auto* a = std::get_if<DataArray>(&attribute)) {
                on_buffer(a->data);
            } else {
                for (auto& f : std::get<FieldData>(attribute).arrays) on_buffer(f.data);
            }
        }
    }
}

// Our own writer's two-entry table "color_table" (the feature colour, then
// opaque white): a file holding it is ours, grids included, whose arrays
// carry no colour indices.
bool writer_colour_table(const DataArray& d) {
    if (d.kind != ElementKind::LookupTable || d.name != "color_table" || d.data.count != 8) return false;
    if (d.data.type == ScalarType::Float32) {
        const auto v = d.data.as<float>();
        return v.size() == 8 && v[4] == 1.0F && v[5] == 1.0F && v[6] == 1.0F && v[7] == 1.0F;
    }
    if (d.data.type == ScalarType::UInt8) {
        const auto v = d.data.as<std::uint8_t>();
        return v.size() == 8 && v[4] == 255 && v[5] == 255 && v[6] == 255 && v[7] == 255;
    }
    return false;
}

// The arrays decoded in place keep the whole file alive. Where they are
// less than half of it (text, or arrays widened into lists of their own),
// they are copied out and the file goes, so that the model never holds
// more than the file and its copies held while it was parsed.
void release_file_unless_mostly_held(Piece& piece, std::shared_ptr<std::string>& file) {
    std::size_t held = 0;
    const auto begin = reinterpret_cast<std::uintptr_t>(file->data());
    const auto end = begin + file->size();
    const auto inside = [&](const void* p) {
        const auto at = reinterpret_cast<std::uintptr_t>(p);
        return at >= begin && at < end;
    };
    each_held(
        piece, [&](TypedBuffer& b) { held += b.held != nullptr ? b.count * scalar_size(b.type) : 0; },
        [&](IndexList& l) { held += !l.empty() && inside(l.begin()) ? l.size() * sizeof(std::uint64_t) : 0; });
    if (held == 0 || held >= file->size() / 2) return;
    each_held(
        piece,
        [](TypedBuffer& b) {
            if (b.held == nullptr) return;
            auto copy = [&]<typename T>(T*) {
                const auto v = b.as<T>();
                b.values = std::vector<T>(v.begin(), v.end());
            };
            switch (b.type) {
            case ScalarType::Float32: copy(static_cast<float*>(nullptr)); break;
            case ScalarType::Float64: copy(static_cast<double*>(nullptr)); break;
            default: copy(static_cast<std::int64_t*>(nullptr)); break;
            }
            b.held = nullptr;
            b.keeper.reset();
        },
        [&](IndexList& l) {
            if (!l.empty() && inside(l.begin())) l = IndexList(std::vector<std::uint64_t>(l.begin(), l.end()));
        });
}

} // namespace

std::optional<ScalarType> legacy_scalar_type(std::string_view word) {
    for (const auto& t : kLegacyTypes) {
        if (t.word == word) return t.type;
    }
    return std::nullopt;
}

std::string_view legacy_type_name(ScalarType t) {
    switch (t) {
    case ScalarType::Bit: return "bit";
    case ScalarType::UInt8: return "unsigned_char";
    case ScalarType::Int8: return "char";
    case ScalarType::UInt16: return "unsigned_short";
    case ScalarType::Int16: return "short";
    case ScalarType::UInt32: return "unsigned_int";
    case ScalarType::Int32: return "int";
    case ScalarType::UInt64: return "vtktypeuint64";
    case ScalarType::Int64: return "vtktypeint64";
    case ScalarType::Float32: return "float";
    case ScalarType::Float64: return "double";
    }
    return "double";
}

std::string legacy_encode_name(std::string_view name) {
    std::string out;
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= ' ' || c == '%' || u == 0x7f) {
            out += fmt::format("%{:02X}", u);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string legacy_decode_name(std::string_view word) {
    std::string out;
    out.reserve(word.size());
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (word[i] == '%' && i + 2 < word.size()) {
            const int hi = hex_digit(word[i + 1]);
            const int lo = hex_digit(word[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(word[i]);
    }
    return out;
}

tev_helper::Result<TypedBuffer> parse_ascii_values(std::string_view text, ScalarType type,
                                                   std::optional<std::uint64_t> count, std::string_view what) {
    std::uint64_t n = 0;
    if (count) {
        n = *count;
    } else {
        LegacyCursor words(text);
        while (!words.word().empty()) ++n;
    }
    LegacyReader r{LegacyCursor(text)};
    r.whole = text;
    auto b = r.values(type, n, what);
    if (!b) return b;
    if (!r.cur.at_end()) return tev_helper::failf("{} holds more than the {} values it declares", what, n);
    return b;
}

tev_helper::Result<TypedBuffer> parse_ascii_values(LocalFile& file, std::uint64_t at, std::uint64_t length,
                                                   ScalarType type, std::optional<std::uint64_t> count,
                                                   std::string_view what) {
    if (length > std::numeric_limits<std::size_t>::max() / 2) return tev_helper::fail("The array's text is too large");
    const auto n = static_cast<std::size_t>(length);
    std::uint64_t values = 0;
    if (count) {
        values = *count;
    } else {
        // Counted in a pass of its own, whose pages go as it goes.
        auto room = std::make_unique_for_overwrite<char[]>(std::max<std::size_t>(n, 1));
        LegacyCursor words(file, room.get(), n, at);
        for (std::size_t released = 0; !words.word().empty(); ++values) {
            if (words.pos() > released + (std::size_t{1} << 20)) {
                words.release(released, words.pos());
                released = words.pos();
            }
        }
        if (words.failure()) return std::unexpected(*words.failure());
    }
    auto room = std::make_unique_for_overwrite<char[]>(std::max<std::size_t>(n, 1));
    LegacyReader r{LegacyCursor(file, room.get(), n, at)};
    r.whole = std::string_view(room.get(), n);
    auto b = r.values(type, values, what);
    if (r.cur.failure()) return std::unexpected(*r.cur.failure());
    if (!b) return b;
    if (!r.cur.at_end()) return tev_helper::failf("{} holds more than the {} values it declares", what, values);
    return b;
}

tev_helper::Result<VtkModel> parse_legacy(std::string_view bytes) {
    return parse_legacy(std::make_shared<std::string>(bytes));
}

namespace {

// The file's model, read through `r`; `file`, when the bytes are held
// whole, is let go unless the model holds most of it.
tev_helper::Result<VtkModel> parse_with(LegacyReader& r, std::shared_ptr<std::string>* file) {
    VtkModel model;
    {
        auto first = r.cur.line();
        constexpr std::string_view kMagic = "# vtk DataFile Version";
        if (first.substr(0, kMagic.size()) != kMagic) {
            return tev_helper::fail("Not a legacy VTK file: the first line is no \"# vtk DataFile Version\" line");
        }
        std::string_view v = first.substr(kMagic.size());
        while (!v.empty() && is_blank(v.front())) v.remove_prefix(1);
        const auto dot = v.find('.');
        std::from_chars(v.data(), v.data() + (dot == std::string_view::npos ? v.size() : dot), r.major);
        if (dot != std::string_view::npos) std::from_chars(v.data() + dot + 1, v.data() + v.size(), r.minor);
    }
    if (r.cur.remaining() == 0) return tev_helper::fail("The legacy VTK file ends after its first line");
    model.title = std::string(r.cur.line());
    {
        const std::size_t p = r.cur.pos();
        auto enc = r.cur.word();
        if (iequals(enc, "BINARY")) {
            r.binary = true;
        } else if (!iequals(enc, "ASCII")) {
            return std::unexpected(at(p, fmt::format("Expected ASCII or BINARY, found {}", shown(enc))));
        }
    }
    auto piece = std::make_shared<Piece>();
    r.piece = piece.get();
    DataSet& ds = model.data_set;
    bool have_data_set = false;
    std::vector<Attribute>* current = nullptr;
    std::uint64_t tuples = 0;
    std::optional<std::uint64_t> dims_nodes;
    while (!r.cur.at_end()) {
        const std::size_t p = r.cur.pos();
        const std::string_view kw = r.cur.word();
        if (iequals(kw, "DATASET")) {
            auto w = r.need_word("a data set kind");
            if (!w) return std::unexpected(std::move(w).error());
            if (iequals(*w, "STRUCTURED_POINTS")) {
                ds.kind = DataSetKind::ImageData;
            } else if (iequals(*w, "STRUCTURED_GRID")) {
                ds.kind = DataSetKind::StructuredGrid;
            } else if (iequals(*w, "RECTILINEAR_GRID")) {
                ds.kind = DataSetKind::RectilinearGrid;
            } else if (iequals(*w, "UNSTRUCTURED_GRID")) {
                ds.kind = DataSetKind::UnstructuredGrid;
            } else if (iequals(*w, "POLYDATA")) {
                ds.kind = DataSetKind::PolyData;
            } else {
                return std::unexpected(at(p, fmt::format("Unknown data set kind {}", shown(*w))));
            }
            have_data_set = true;
        } else if (iequals(kw, "FIELD")) {
            const std::uint64_t left_out = piece->arrays_left_out;
            auto f = r.field();
            if (!f) return std::unexpected(std::move(f).error());
            if (current != nullptr) current->push_back(std::move(*f));
            // The data set's own field arrays are none of its columns: its
            // texts are not counted among what the read leaves out.
            if (current == nullptr && left_out == 0) {
                piece->arrays_left_out = 0;
                piece->first_left_out.clear();
            } else if (current == nullptr) {
                piece->arrays_left_out = left_out;
            }
            // A field block before the point and cell data belongs to the
            // data set as a whole, which no geometry reads.
        } else if (iequals(kw, "DIMENSIONS")) {
            NodeCounts n{};
            for (int i = 0; i < 3; ++i) {
                auto c = r.need_count("a dimension");
                if (!c) return std::unexpected(std::move(c).error());
                if (*c > 0xffffffffU) return std::unexpected(at(p, fmt::format("Dimension {} is too large", *c)));
                n[i] = static_cast<std::uint32_t>(*c);
            }
            ds.extent = n;
            piece->extent = n;
            dims_nodes = std::uint64_t{n[0]} * n[1] * n[2];
        } else if (iequals(kw, "ORIGIN") || iequals(kw, "SPACING") || iequals(kw, "ASPECT_RATIO")) {
            std::array<double, 3> v{};
            for (int i = 0; i < 3; ++i) {
                auto w = r.need_word("a coordinate");
                if (!w) return std::unexpected(std::move(w).error());
                if (!parse_number(*w, v[i])) return std::unexpected(at(p, fmt::format("Invalid number {}", shown(*w))));
            }
            (iequals(kw, "ORIGIN") ? ds.origin : ds.spacing) = v;
        } else if (iequals(kw, "POINTS")) {
            auto n = r.need_count("a point count");
            if (!n) return std::unexpected(std::move(n).error());
            auto t = r.need_type();
            if (!t) return std::unexpected(std::move(t).error());
            if (*n > std::numeric_limits<std::uint64_t>::max() / 3) return std::unexpected(at(p, "POINTS is too large"));
            auto v = r.values(*t, *n * 3, "POINTS", true);
            if (!v) return std::unexpected(std::move(v).error());
            piece->points = std::move(*v);
        } else if (iequals(kw, "X_COORDINATES") || iequals(kw, "Y_COORDINATES") || iequals(kw, "Z_COORDINATES")) {
            auto n = r.need_count("a coordinate count");
            if (!n) return std::unexpected(std::move(n).error());
            auto t = r.need_type();
            if (!t) return std::unexpected(std::move(t).error());
            auto v = r.values(*t, *n, kw);
            if (!v) return std::unexpected(std::move(v).error());
        } else if (iequals(kw, "CELLS")) {
            auto c = r.cells("CELLS");
            if (!c) return std::unexpected(std::move(c).error());
            piece->cells = std::move(*c);
        } else if (iequals(kw, "VERTICES") || iequals(kw, "LINES") || iequals(kw, "POLYGONS") ||
                   iequals(kw, "TRIANGLE_STRIPS")) {
            auto c = r.cells(kw);
            if (!c) return std::unexpected(std::move(c).error());
            auto& slot = iequals(kw, "VERTICES") ? piece->verts
                         : iequals(kw, "LINES")  ? piece->lines
                         : iequals(kw, "POLYGONS") ? piece->polys
                                                   : piece->strips;
            slot = std::move(*c);
        } else if (iequals(kw, "CELL_TYPES")) {
            auto n = r.need_count("a cell count");
            if (!n) return std::unexpected(std::move(n).error());
            auto v = r.values(ScalarType::Int32, *n, "CELL_TYPES");
            if (!v) return std::unexpected(std::move(v).error());
            piece->cell_types.reserve(v->count);
            for (const std::int32_t t : v->as<std::int32_t>()) {
                if (t < 0 || t > 255) return std::unexpected(at(p, fmt::format("Invalid cell type {}", t)));
                piece->cell_types.push_back(static_cast<std::uint8_t>(t));
            }
        } else if (iequals(kw, "POINT_DATA") || iequals(kw, "CELL_DATA")) {
            auto n = r.need_count("a tuple count");
            if (!n) return std::unexpected(std::move(n).error());
            tuples = *n;
            current = iequals(kw, "POINT_DATA") ? &piece->data.point : &piece->data.cell;
        } else if (iequals(kw, "SCALARS") || iequals(kw, "COLOR_SCALARS") || iequals(kw, "LOOKUP_TABLE") ||
                   iequals(kw, "VECTORS") || iequals(kw, "NORMALS") || iequals(kw, "TENSORS") ||
                   iequals(kw, "TENSORS6") || iequals(kw, "TEXTURE_COORDINATES")) {
            if (current == nullptr) {
                return std::unexpected(at(p, fmt::format("{} stands before POINT_DATA or CELL_DATA", shown(kw))));
            }
            auto a = r.attribute(kw, tuples);
            if (!a) return std::unexpected(std::move(a).error());
            if (*a) {
                if (const auto* d = std::get_if<DataArray>(&**a)) r.count_if_left_out(*d, p);
                current->push_back(std::move(**a));
            }
        } else if (iequals(kw, "METADATA")) {
            r.skip_metadata();
        } else {
            return std::unexpected(at(p, fmt::format("Unknown keyword {}", shown(kw))));
        }
    }
    if (!have_data_set) {
        // A file of field data alone.
        ds.kind = DataSetKind::FieldData;
        return model;
    }
    (void)dims_nodes;
    for (const auto* list : {&piece->data.point, &piece->data.cell}) {
        for (const auto& attribute : *list) {
            const auto* d = std::get_if<DataArray>(&attribute);
            if (d != nullptr && (d->kind == ElementKind::ColourIndex || writer_colour_table(*d))) {
                piece->writer_marker = true;
            }
        }
    }
    r.keeper.reset();
    if (file != nullptr) release_file_unless_mostly_held(*piece, *file);
    ds.pieces.emplace_back(std::shared_ptr<const Piece>(std::move(piece)));
    return model;
}

} // namespace

tev_helper::Result<VtkModel> parse_legacy(std::shared_ptr<std::string> file) {
    if (file == nullptr) return tev_helper::fail("The legacy VTK file holds no bytes");
    const std::string_view bytes(*file);
    LegacyReader r{LegacyCursor(bytes)};
    r.whole = bytes;
    r.writable = file->data();
    r.keeper = file;
    return parse_with(r, &file);
}

tev_helper::Result<VtkModel> read_legacy(LocalFile& file) {
    auto size = file.byte_size();
    if (!size) return std::unexpected(std::move(size).error());
    if (*size > std::numeric_limits<std::size_t>::max() / 2) return tev_helper::fail("The file is too large");
    const auto n = static_cast<std::size_t>(*size);
    // Room for the whole file that only the text the cursor passes ever
    // touches: the binary arrays go straight into their own storage.
    auto room = std::make_unique_for_overwrite<char[]>(std::max<std::size_t>(n, 1));
    LegacyReader r{LegacyCursor(file, room.get(), n)};
    r.whole = std::string_view(room.get(), n);
    auto model = parse_with(r, nullptr);
    if (r.cur.failure()) return std::unexpected(*r.cur.failure());
    if (r.cur.pos() > n || (model && r.cur.remaining() + r.cur.pos() != n)) {
        return tev_helper::fail("The legacy VTK file changed while it was read");
    }
    return model;
}

} // namespace tev_parsers::vtk
