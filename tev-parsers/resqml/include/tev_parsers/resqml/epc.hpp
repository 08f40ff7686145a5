#pragma once

// The package loader: an EPC package (a zip archive of XML parts) into a
// store of its RESQML objects, keyed by UUID, each with the relationships
// of its part. A part that cannot be read costs only itself: it is left
// out with a warning, and reading it later fails with the reason. A broken
// archive or content-types part, and packages built to exhaust memory,
// fail the whole load.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tev_helper/error.hpp"
#include "tev_parsers/resqml/records.hpp"

namespace tev_parsers::resqml {

// ---- Limits of what one load reads ----

inline constexpr std::uint64_t kMaxXmlPartBytes = 64ULL << 20;
inline constexpr std::uint64_t kMaxXmlTotalBytes = 1ULL << 30;
inline constexpr std::uint64_t kMaxEntries = 100'000;

// ---- Content types ----

struct ContentType {
    std::optional<std::uint8_t> _resqml_major_version;
    std::optional<std::uint8_t> _resqml_minor_version;
    std::optional<std::string> object_type;
};

// "application/x-resqml+xml" and "application/x-eml+xml" with their
// parameters by name (blanks trimmed, any order): "version" of two or three
// numbers, "type" the object type. Any other media type has no object
// type. A RESQML one without its version or type, or with a version of one
// number, fails "Unknown mime format"; a version number that is no 8-bit
// unsigned number fails with the integer parser's text.
tev_helper::Result<ContentType> parse_content_type(std::string_view text);

struct Override {
    std::string part_name;
    ContentType content_type;
};

// The parts "[Content_Types].xml" lists by name, in its order.
using Types = std::vector<Override>;

// ---- Relationships ----

struct RelationshipId {
    enum class Kind : std::uint8_t { Object, Hdf5File, None };
    Kind kind = Kind::None;
    std::optional<Uuid> uuid;  // the related object, for Object
};

// The Id "Hdf5File", or a relationship of type externalResource, names the
// HDF5 file; else the UUID of the Id ("_" + UUID, or the UUID), else the
// one that ends the target's file name ("..._<uuid>.xml"), else none.
RelationshipId parse_relationship_id(std::string_view id, std::string_view target = {},
                                     std::string_view type = {});

struct Relationship {
    RelationshipId id;
    std::string target;
    std::string type;
};

// A relationships part's entries, in document order.
using Relationships = std::vector<Relationship>;

// ---- The store ----

struct StoredObject {
    ResqmlObject object;
    Relationships relationships;
    std::string part_name;
};

class ObjectStore {
public:
    // The object, or nullptr when the package has none of that UUID. An
    // object whose part failed reads "Object {uuid} could not be read:
    // {error}".
    [[nodiscard]] tev_helper::Result<const StoredObject*> lookup(const Uuid& id) const;
    // The object, or nullptr (absent or failed).
    [[nodiscard]] const StoredObject* find(const Uuid& id) const;
    // The failure of a part that was left out, or nullptr.
    [[nodiscard]] const std::string* failure(const Uuid& id) const;

    // Every stored object once, in package order (of two parts with one
    // UUID, the later one at its own place).
    template <class Fn>
    void for_each(Fn&& fn) const {
        for (const auto& [id, seq] : order_) {
            const auto it = objects_.find(id);
            if (it != objects_.end() && it->second.seq == seq) fn(id, it->second.stored);
        }
    }
    [[nodiscard]] std::size_t size() const { return objects_.size(); }

    void insert(const Uuid& id, StoredObject stored);
    void mark_failed(const Uuid& id, std::string error);
    // A part of a kind that is listed but never read (a wellbore
    // representation), so that asking for it names its kind.
    void mark_unread(const Uuid& id, std::string kind);
    [[nodiscard]] const std::string* unread_kind(const Uuid& id) const;
    // Every part marked unread, in package order: fn(uuid, kind).
    template <typename Fn>
    void for_each_unread(Fn&& fn) const {
        for (const auto& id : unread_order_) {
            if (const auto* kind = unread_kind(id)) fn(id, *kind);
        }
    }

private:
    struct Entry {
        StoredObject stored;
        std::size_t seq = 0;
    };
    std::unordered_map<Uuid, Entry, tev_helper::UuidHash> objects_;
    std::unordered_map<Uuid, std::string, tev_helper::UuidHash> failed_;
    std::unordered_map<Uuid, std::string, tev_helper::UuidHash> unread_;
    std::vector<Uuid> unread_order_;
    std::vector<std::pair<Uuid, std::size_t>> order_;
};

// ---- Loading ----

class EpcArchive;

// Loads the package `file_name` of `base_dir` (confined to that directory)
// under the INFO span `from_epc`.
tev_helper::Result<ObjectStore> from_epc(const std::filesystem::path& base_dir, std::string_view file_name);

// What loading one listed part gave.
struct LoadedPart {
    enum class Outcome : std::uint8_t { Skipped, Stored, Failed };
    Outcome outcome = Outcome::Skipped;
    std::optional<Uuid> uuid;  // Stored, and Failed where the part names one
    StoredObject stored;
    std::string error;  // Failed
};

// One part of "[Content_Types].xml". Errors that end the whole load
// (archive faults, the limit on all XML) are the Result's error.
tev_helper::Result<LoadedPart> load_object_part(const Override& part, EpcArchive& archive);

// OPC part-name equivalence: percent-decoded, "." and ".." resolved, ASCII
// case folded, no leading "/". None when the name leaves the package.
std::optional<std::string> normalize_part_name(std::string_view name);

} // namespace tev_parsers::resqml
