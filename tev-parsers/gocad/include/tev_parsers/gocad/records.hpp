#pragma once

// The text layer of GOCAD ASCII objects: how buffered text is cut into
// records, incrementally. Every rule works on the bytes read so far and
// answers matched, "more text needed" (the caller keeps the unread text,
// reads on behind it and applies the rule again), no match, or a hard
// failure. Records are views into the parsed text: they stay valid only
// while the caller keeps that text unchanged.
//
// Value lists, word lists and entry maps keep their first few elements
// inline, so that reading a mesh body allocates nothing per record.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tev_helper/error.hpp"

namespace tev_parsers::gocad {

inline constexpr std::string_view kGocadTarget = "tev_parsers::gocad";

// ---- Small inline list ----

// A list whose first N elements live inside the object; more spill into a
// heap vector. Only what the readers need of a vector.
template <typename T, std::size_t N>
class InlineList {
public:
    InlineList() = default;
    InlineList(std::initializer_list<T> init) {
        for (const auto& v : init) push_back(v);
    }

    void push_back(T v) {
        if (size_ < N) {
            inline_[size_] = std::move(v);
        } else {
            if (size_ == N) {
                spill_.assign(inline_.begin(), inline_.end());
            }
            spill_.push_back(std::move(v));
        }
        ++size_;
    }
    void clear() {
        size_ = 0;
        spill_.clear();
    }
    [[nodiscard]] std::size_t size() const { return size_; }
    [[nodiscard]] bool empty() const { return size_ == 0; }
    [[nodiscard]] const T* data() const { return size_ > N ? spill_.data() : inline_.data(); }
    [[nodiscard]] const T* begin() const { return data(); }
    [[nodiscard]] const T* end() const { return data() + size_; }
    const T& operator[](std::size_t i) const { return data()[i]; }
    [[nodiscard]] const T& back() const { return data()[size_ - 1]; }

    friend bool operator==(const InlineList& a, const InlineList& b) {
        if (a.size_ != b.size_) return false;
        for (std::size_t i = 0; i < a.size_; ++i) {
            if (!(a[i] == b[i])) return false;
        }
        return true;
    }

private:
    std::array<T, N> inline_{};
    std::vector<T> spill_;
    std::size_t size_ = 0;
};

// ---- Record types ----

enum class GocadKind : std::uint8_t { TSolid = 0, TSurf = 1, Voxet = 2, SGrid = 3, GSurf = 4, PLine = 5, VSet = 6 };

// The kind of the exact first-line names; "LightTSolid" is a TSolid.
std::optional<GocadKind> gocad_kind_from_name(std::string_view name);
std::string_view gocad_kind_name(GocadKind kind);
[[nodiscard]] inline bool is_grid_kind(GocadKind k) {
    return k == GocadKind::Voxet || k == GocadKind::SGrid || k == GocadKind::GSurf;
}

enum class GeometryPartKind : std::uint8_t { SubVSet = 0, ILine = 1, TFace = 2, TVolume = 3 };
std::string_view geometry_part_name(GeometryPartKind kind);

// A value of a value list: a number (with its literal in `text`), or a word
// that does not read as one.
struct GocadValue {
    double number = 0.0;
    std::string_view text;
    bool is_text = false;

    static GocadValue of_float(double v) { return GocadValue{v, {}, false}; }
    static GocadValue of_text(std::string_view t) { return GocadValue{0.0, t, true}; }
    // Numbers by IEEE comparison: a NaN equals nothing.
    friend bool operator==(const GocadValue& a, const GocadValue& b) {
        return a.is_text == b.is_text && (a.is_text ? a.text == b.text : a.number == b.number);
    }
};

struct GocadPoint {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    friend bool operator==(const GocadPoint&, const GocadPoint&) = default;
};

using ValueList = InlineList<GocadValue, 6>;
using WordList = InlineList<std::string_view, 6>;

// The entries of a "name { key: value ... }" block. A later entry with the
// same key replaces the earlier one; order is file order of first sight.
class EntryMap {
public:
    void insert(std::string_view key, std::string_view value);
    [[nodiscard]] std::optional<std::string_view> find(std::string_view key) const;
    [[nodiscard]] std::size_t size() const { return entries_.size(); }
    [[nodiscard]] bool empty() const { return entries_.empty(); }
    [[nodiscard]] auto begin() const { return entries_.begin(); }
    [[nodiscard]] auto end() const { return entries_.end(); }
    void clear() { entries_.clear(); }
    // Equal content, whatever the order.
    friend bool operator==(const EntryMap& a, const EntryMap& b);

private:
    std::vector<std::pair<std::string_view, std::string_view>> entries_;
};

enum class RecordKind : std::uint8_t {
    Vertex,
    Tetrahedron,
    Triangle,
    LineSegment,
    Atom,
    PropertyRecord,
    PropertyEntry,
    PropertyMap,
    GeometryPart,
    Comment,
    Unknown,
    End,
    SplitFace,
    SidedSplitFace,
    SplitNodeData,
    IgnoredSplitNodes,
    IgnoredSplitFaces,
};

// One record of GOCAD text. Which fields carry data depends on `kind`:
//   Vertex          id, position, values
//   Tetrahedron     ids[0..4)
//   Triangle        ids[0..3)
//   LineSegment     ids[0..2)
//   Atom            id, ids[0] (the vertex it repeats), values
//   PropertyRecord  id (the first integer), values (all numbers)
//   PropertyEntry   text (keyword), words
//   PropertyMap     text (name), entries
//   GeometryPart    part
//   Comment         text (after "#")
//   Unknown         text (the whole line)
//   SplitFace, SidedSplitFace   id (count), text (name), data
//   SplitNodeData   ids[0..3) (node u, v, w), position, id (index), cells
struct GocadRecord {
    RecordKind kind = RecordKind::Unknown;
    GeometryPartKind part = GeometryPartKind::SubVSet;
    std::array<bool, 8> cells{};
    std::int64_t id = 0;
    std::array<std::int64_t, 4> ids{};
    GocadPoint position;
    std::string_view text;
    std::string_view data;
    ValueList values;
    WordList words;
    EntryMap entries;

    friend bool operator==(const GocadRecord& a, const GocadRecord& b);
};

// Rendering name, then the payload in the usual debug style:
// Vertex(7, Point { x: 1.0, y: 2.0, z: 3.0 }, [Float(0.5), Text([97, 98, 99])]).
std::string render_record(const GocadRecord& record);

// ---- Rule outcomes ----

enum class ParseStatus : std::uint8_t { Matched, Incomplete, NoMatch, Failure };

// Named failure kinds; the names show in messages.
enum class FailureKind : std::uint8_t { Tag, Float, Space, MapRes, CrLf, Fail, Char, HexDigit, IsA, Digit };
std::string_view failure_kind_name(FailureKind kind);

// A rule's outcome without its value: where it stands.
struct ParseFailure {
    ParseStatus status = ParseStatus::NoMatch;
    std::optional<std::size_t> needed;  // Incomplete: bytes known to be missing
    std::string_view at;                // NoMatch / Failure: text from the failing position on
    FailureKind kind = FailureKind::Tag;
};

template <typename T>
struct Parse {
    ParseStatus status = ParseStatus::NoMatch;
    T value{};
    std::string_view rest;  // Matched: text after the value
    ParseFailure failure;   // otherwise

    [[nodiscard]] bool matched() const { return status == ParseStatus::Matched; }
};

// ---- Rules ----

struct FirstLine {
    GocadKind kind = GocadKind::TSurf;
    double version = 0.0;
};

// "GOCAD", blanks, a kind name, blanks, a number, optional blanks, line end.
Parse<FirstLine> parse_gocad_line(std::string_view text);

// A word: a double-quoted text (no escapes), or a run up to white space, a
// control character, "{" or "}" (ends at the end of the text).
Parse<std::string_view> parse_word(std::string_view text);

// The general rule set: one record at the start of the text. `out` is
// overwritten (its lists are reused).
ParseStatus parse_record(std::string_view text, GocadRecord& out, std::string_view& rest, ParseFailure& failure);
Parse<GocadRecord> parse_record(std::string_view text);

// The SGrid body rule set, where split nodes and split faces are data and
// geometry lines are not recognised.
ParseStatus parse_sgrid_record(std::string_view text, GocadRecord& out, std::string_view& rest,
                               ParseFailure& failure);

// ---- Drivers ----

// A list of records reused from batch to batch.
class RecordBatch {
public:
    GocadRecord& next() {
        if (used_ == records_.size()) records_.emplace_back();
        return records_[used_++];
    }
    void drop_last() { --used_; }
    void clear() { used_ = 0; }
    [[nodiscard]] std::size_t size() const { return used_; }
    [[nodiscard]] bool empty() const { return used_ == 0; }
    const GocadRecord& operator[](std::size_t i) const { return records_[i]; }
    [[nodiscard]] const GocadRecord* begin() const { return records_.data(); }
    [[nodiscard]] const GocadRecord* end() const { return records_.data() + used_; }
    [[nodiscard]] const GocadRecord& back() const { return records_[used_ - 1]; }

private:
    std::vector<GocadRecord> records_;
    std::size_t used_ = 0;
};

struct DriverResult {
    bool ok = true;
    bool finished = false;  // parse_leading_records: END or a geometry record reached
    std::string_view rest;
    ParseFailure failure;
};

// Header-type records at the start of an object, up to "END" or the first
// geometry record (dropped). A record no rule reads is the no-match "Fail"
// at its start.
DriverResult parse_leading_records(std::string_view text, RecordBatch& records);

// The records of an SGrid header file: entries, the HEADER map, split
// faces and split nodes. A failure of the rule set passes unchanged.
DriverResult parse_object_body(std::string_view text, RecordBatch& records);

// One batch of a mesh object. Header mode: the records before the first
// vertex or element line (not consumed), up to and including the first part
// marker, or up to END (consumed). Body mode: up to and including the
// first part marker, up to END (consumed, not returned), or as far as the
// text holds complete records. `ended` tells that END was consumed.
struct BatchResult {
    bool ok = true;
    bool ended = false;
    bool stopped = false;  // a geometry record or part marker ended the batch (not the text)
    std::string_view rest;
    ParseFailure failure;
};
BatchResult parse_record_batch(std::string_view text, bool header_mode, RecordBatch& records);

// A failed outcome as the reader error: IncompleteFile for "more text
// needed"; for the drivers' "Fail" the failing line (and the one after it)
// quoted, "Parser failed at/after line/Position `...`", logged at INFO;
// otherwise "Parser with message {kind}".
tev_helper::Error from_parse_failure(const ParseFailure& failure);

} // namespace tev_parsers::gocad
