/*
 * Loads an EPC package, a zip archive of XML parts, into an ObjectStore keyed by UUID. from_epc
 * opens the archive, reads [Content_Types].xml and passes each listed part to load_object_part,
 * which reads the object and then its relationships. An error Result stops the whole load, while a
 * part that merely fails is logged, marked in the store where its UUID is known, and the rest go
 * on. EpcArchive feeds libzip through a callback and counts decompressed bytes in total_ across
 * parts, so one archive object has to serve the whole load.
 */
#include "tev_parsers/resqml/epc.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <lzma.h>
#include <zip.h>

#include "tev_helper/log.hpp"
#include "tev_helper/quoted.hpp"
#include "tev_parsers/reader_interface.hpp"

namespace tev_parsers::resqml {

using tev_helper::fail;
using tev_helper::Result;

namespace {

constexpr std::string_view kEpcTarget = "tev_parsers::resqml";

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The integer parser's own texts, as content-type versions report them.
Result<std::uint8_t> parse_version_number(std::string_view s) {
    if (s.empty()) return fail("cannot parse integer from empty string");
    std::string_view digits = s;
    // One leading "+" is accepted, so "+2" gives 2, while "+" alone and "-1" are invalid digits.
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return fail("invalid digit found in string");
    unsigned value = 0;
    bool too_large = false;
    for (const char c : digits) {
        if (c < '0' || c > '9') return fail("invalid digit found in string");
        value = value * 10 + static_cast<unsigned>(c - '0');
        // The value is pinned at 256 instead of returning at once, so the rest of the text is
        // still checked: "300" is too large, but "300x" is an invalid digit. Pinning also keeps
        // the next multiplication small, at most 2569, whatever the length of the text.
        if (value > 255) {
            too_large = true;
            value = 256;
        }
    }
    if (too_large) return fail("number too large to fit in target type");
    return static_cast<std::uint8_t>(value);
}

// Takes the last 36 characters of the file name, after dropping the folders and a ".xml" in any
// case, and tries them as a UUID. What comes before them does not matter, so a type prefix is
// fine; a shorter name gives nothing.
std::optional<Uuid> uuid_ending_file_name(std::string_view name) {
    const auto slash = name.find_last_of('/');
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    if (name.size() > 4 && ascii_lower(name.substr(name.size() - 4)) == ".xml") name.remove_suffix(4);
    if (name.size() < 36) return std::nullopt;
    auto id = tev_helper::parse_uuid(name.substr(name.size() - 36));
    if (!id) return std::nullopt;
    return *id;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Builds the log text for a part of unknown type. Absent values print as None and present ones as
// Some(2) or Some("..."); the part name is inserted as it is, without escaping.
std::string content_type_debug(const Override& o) {
    auto opt_num = [](const std::optional<std::uint8_t>& v) {
        return v ? fmt::format("Some({})", static_cast<unsigned>(*v)) : std::string("None");
    };
    const auto& ct = o.content_type;
    return fmt::format(
        "Override {{ part_name: \"{}\", content_type: ContentType {{ _resqml_major_version: {}, "
        "_resqml_minor_version: {}, object_type: {} }} }}",
        o.part_name, opt_num(ct._resqml_major_version), opt_num(ct._resqml_minor_version),
        ct.object_type ? fmt::format("Some(\"{}\")", *ct.object_type) : std::string("None"));
}

// The UUID a failed part stands for: the one its name ends with, else its
// root's uuid attribute as far as the text shows it.
std::optional<Uuid> uuid_of_failed_part(std::string_view name, std::string_view xml) {
    if (auto id = uuid_ending_file_name(name)) return id;
    // The pattern starts with a blank so that a longer attribute name ending in uuid does not
    // match. This is a plain text search for the first hit, since the XML may be the very thing
    // that could not be parsed.
    const auto at = xml.find(" uuid=\"");
    // The pattern is 7 characters and a UUID 36, so a text cut off inside the value is turned down
    // before substr is used.
    if (at == std::string_view::npos || at + 7 + 36 > xml.size()) return std::nullopt;
    auto id = tev_helper::parse_uuid(xml.substr(at + 7, 36));
    if (!id) return std::nullopt;
    return *id;
}

} // namespace

// ---- Content types ----

Result<ContentType> parse_content_type(std::string_view text) {
    // Splitting always yields at least one piece, even for an empty text, so front() below is
    // valid.
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        const auto semi = text.find(';', start);
        pieces.push_back(text.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
        if (semi == std::string_view::npos) break;
        start = semi + 1;
    }
    const std::string_view media = trim_blanks(pieces.front());
    // Other media types are no error: they give an empty ContentType, and its missing object_type
    // makes load_object_part leave the part unread.
    if (media != "application/x-resqml+xml" && media != "application/x-eml+xml") return ContentType{};
    std::optional<std::string_view> version;
    std::optional<std::string_view> type;
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        const std::string_view p = trim_blanks(pieces[i]);
        if (p.empty()) continue;
        const auto eq = p.find('=');
        if (eq == std::string_view::npos) return fail("Unknown mime format");
        const std::string name = ascii_lower(trim_blanks(p.substr(0, eq)));
        std::string_view value = trim_blanks(p.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        // Parameters with other names are ignored, and when one is repeated the last value wins.
        // Both version and type have to be present at the end.
        if (name == "version") version = value;
        else if (name == "type") type = value;
    }
    if (!version || !type) return fail("Unknown mime format");
    const auto dot = version->find('.');
    if (dot == std::string_view::npos) return fail("Unknown mime format");
    std::string_view minor_text = version->substr(dot + 1);
    // Only the first two numbers count: "2.0.1" is cut to major "2" and minor "0". A version
    // without any dot has already been refused.
    if (const auto second = minor_text.find('.'); second != std::string_view::npos) minor_text = minor_text.substr(0, second);
    auto major = parse_version_number(version->substr(0, dot));
    if (!major) return std::unexpected(std::move(major).error());
    auto minor = parse_version_number(minor_text);
    if (!minor) return std::unexpected(std::move(minor).error());
    return ContentType{*major, *minor, std::string(*type)};
}

// ---- Relationships ----

RelationshipId parse_relationship_id(std::string_view id, std::string_view target, std::string_view type) {
    // The file check comes first, so an external resource is classed as an HDF5 file even if its
    // id or target holds a UUID. ArrayFiles::file_for searches for exactly this kind.
    if (id == "Hdf5File" || type.ends_with("/externalResource")) return RelationshipId{RelationshipId::Kind::Hdf5File, {}};
    std::string_view body = id;
    if (body.starts_with('_')) body.remove_prefix(1);
    // The id is tried from strict to loose: the whole text as a UUID, then its first 36 characters
    // with a suffix ignored, then the UUID that ends the target's file name. One leading "_" is
    // dropped beforehand. If nothing fits, a default RelationshipId is returned.
    if (auto whole = tev_helper::parse_uuid(body)) return RelationshipId{RelationshipId::Kind::Object, *whole};
    if (body.size() > 36) {
        if (auto head = tev_helper::parse_uuid(body.substr(0, 36))) {
            return RelationshipId{RelationshipId::Kind::Object, *head};
        }
    }
    if (auto from_target = uuid_ending_file_name(target)) {
        return RelationshipId{RelationshipId::Kind::Object, *from_target};
    }
    return RelationshipId{};
}

// ---- The store ----

Result<const StoredObject*> ObjectStore::lookup(const Uuid& id) const {
    // Three outcomes are kept apart: an error for an object whose part failed, a null pointer for
    // an id never stored, and a pointer for a stored one. find gives null for the first two alike,
    // so code that must not mistake a failure for absence calls lookup.
    if (const auto it = failed_.find(id); it != failed_.end()) {
        return fail(fmt::format("Object {} could not be read: {}", tev_helper::to_string(id), it->second));
    }
    return find(id);
}

// The pointer refers to the entry inside the store, so it must not be used after that id is
// inserted again or marked failed.
const StoredObject* ObjectStore::find(const Uuid& id) const {
    const auto it = objects_.find(id);
    return it == objects_.end() ? nullptr : &it->second.stored;
}

const std::string* ObjectStore::failure(const Uuid& id) const {
    const auto it = failed_.find(id);
    return it == failed_.end() ? nullptr : &it->second;
}

// A later part with the same UUID replaces the earlier object and clears a recorded failure.
// Together with mark_failed this keeps an id out of objects_ and failed_ at the same time; the
// last part listed decides.
void ObjectStore::insert(const Uuid& id, StoredObject stored) {
    const std::size_t seq = order_.size();
    failed_.erase(id);
    objects_.insert_or_assign(id, Entry{std::move(stored), seq});
    // Inserting one id twice leaves two pairs in order_, say (A, 0) and (A, 1), while its entry
    // carries seq 1. Only the pair whose seq equals the entry's is current. order_ may also name
    // ids that mark_failed has removed.
    order_.emplace_back(id, seq);
}

void ObjectStore::mark_unread(const Uuid& id, std::string kind) {
    // A repeated id gets the newer kind but keeps its first place in unread_order_, because only a
    // fresh insertion appends to it.
    if (unread_.insert_or_assign(id, std::move(kind)).second) unread_order_.push_back(id);
}

const std::string* ObjectStore::unread_kind(const Uuid& id) const {
    const auto it = unread_.find(id);
    return it == unread_.end() ? nullptr : &it->second;
}

void ObjectStore::mark_failed(const Uuid& id, std::string error) {
    objects_.erase(id);
    failed_.insert_or_assign(id, std::move(error));
}

// ---- Part names ----

std::optional<std::string> normalize_part_name(std::string_view name) {
    std::string decoded;
    decoded.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        // Decoding comes before the split into segments, so an escaped dot or slash counts just as
        // a plain one does. A "%" without two hex digits after it stays as it is, and the result
        // is not decoded again: "%252e" ends as "%2e".
        if (name[i] == '%' && i + 2 < name.size()) {
            const int hi = hex_digit(name[i + 1]);
            const int lo = hex_digit(name[i + 2]);
            if (hi >= 0 && lo >= 0) {
                decoded.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        decoded.push_back(name[i]);
    }
    std::vector<std::string_view> segments;
    std::string_view rest = decoded;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view seg = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        // Empty segments vanish, which removes leading, doubled and trailing slashes:
        // "/a/./b/../C%20d.XML" becomes "a/c d.xml".
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") {
            // A ".." with nothing left to remove would climb above the package root, so there is
            // no valid name. Both callers that handle outside names, EpcArchive::open and
            // load_object_part, stop the load on it.
            if (segments.empty()) return std::nullopt;
            segments.pop_back();
            continue;
        }
        segments.push_back(seg);
    }
    std::string out;
    for (const auto& seg : segments) {
        if (!out.empty()) out.push_back('/');
        out += seg;
    }
    // Lower case makes the names match whatever case the zip directory and the content types use;
    // only ASCII letters change.
    return ascii_lower(out);
}

// ---- The archive ----

// A read-only view of the zip archive over the confined package file. No
// entry is ever written out; each is read into memory up to the limits.
class EpcArchive {
public:
    struct PartRead {
        enum class Status : std::uint8_t { Ok, Absent, Failed };
        Status status = Status::Absent;
        std::string bytes;
        std::string error;
    };

    // The object is built on the heap because its address goes to libzip as the callback's user
    // pointer and must stay fixed while the archive is open. Each early return destroys it, and
    // the destructor copes with a partly finished open.
    static Result<std::unique_ptr<EpcArchive>> open(LocalFile file) {
        auto self = std::unique_ptr<EpcArchive>(new EpcArchive(std::move(file)));
        auto size = self->file_.byte_size();
        if (!size) return std::unexpected(std::move(size).error());
        self->size_ = *size;
        zip_error_init(&self->error_);
        zip_source_t* src = zip_source_function_create(&EpcArchive::callback, self.get(), &self->error_);
        if (!src) return fail(fmt::format("The package is no zip archive: {}", zip_error_strerror(&self->error_)));
        zip_error_t open_error;
        zip_error_init(&open_error);
        self->zip_ = zip_open_from_source(src, ZIP_RDONLY, &open_error);
        if (!self->zip_) {
            std::string text = zip_error_strerror(&open_error);
            zip_error_fini(&open_error);
            // A failed zip_open_from_source leaves the source with the caller, so it is freed
            // here; after success the archive owns it. The error text was copied first, as it
            // lives inside open_error.
            zip_source_free(src);
            return fail(fmt::format("The package is no zip archive: {}", text));
        }
        zip_error_fini(&open_error);
        const zip_int64_t n = zip_get_num_entries(self->zip_, 0);
        if (n < 0) return fail("The package is no zip archive: its directory cannot be read");
        // Refused before the index is built, so a huge directory costs neither the reservation nor
        // the loop.
        if (static_cast<std::uint64_t>(n) > kMaxEntries) {
            return fail(fmt::format("The package has {} entries; at most {} are read", n, kMaxEntries));
        }
        self->index_.reserve(static_cast<std::size_t>(n));
        for (zip_int64_t i = 0; i < n; ++i) {
            const char* raw = zip_get_name(self->zip_, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
            if (!raw) continue;
            auto normal = normalize_part_name(raw);
            if (!normal) return fail(fmt::format("Part name {} leaves the package", tev_helper::shortened_line(raw)));
            // try_emplace keeps the first entry when two names normalise to the same text, so
            // "A.xml" followed by "a.xml" leaves only the first reachable.
            self->index_.try_emplace(std::move(*normal), static_cast<zip_uint64_t>(i));
        }
        return self;
    }

    ~EpcArchive() {
        // Discarding the archive frees its source, which may call back into this object, so it has
        // to come before error_ is finished and the members are destroyed.
        if (zip_) zip_discard(zip_);
        zip_error_fini(&error_);
    }
    EpcArchive(const EpcArchive&) = delete;
    EpcArchive& operator=(const EpcArchive&) = delete;

    [[nodiscard]] bool contains(const std::string& normal_name) const { return index_.contains(normal_name); }

    // An LZMA entry: a 4-byte header (version, properties size), the LZMA1
    // properties, then the raw stream, decoded with liblzma under the same
    // limits as any part, counted while decoding.
    Result<void> read_lzma(zip_uint64_t index, const zip_stat_t& st, std::string_view shown, PartRead& out) {
        // ZIP_FL_COMPRESSED yields the stored bytes undecoded. The caller has already set the
        // status to Failed, so the early returns need only an error text; an error Result is kept
        // for the limit on the whole load.
        zip_file_t* f = zip_fopen_index(zip_, index, ZIP_FL_COMPRESSED);
        if (!f) {
            out.error = fmt::format("XML part {}: {}", shown, zip_strerror(zip_));
            return {};
        }
        const auto broken = [&](std::string_view why) {
            out.error = fmt::format("XML part {}: {}", shown, why);
            out.bytes.clear();
        };
        std::array<std::uint8_t, 65536> in;
        std::array<std::uint8_t, 65536> chunk;
        // LZMA1 properties are 5 bytes; a few more are allowed and refused
        // by the decoder.
        constexpr std::size_t kMostProps = 16;
        std::array<std::uint8_t, 4 + kMostProps> head{};
        std::size_t have = 0;
        lzma_stream strm = LZMA_STREAM_INIT;
        bool started = false;
        bool ended = false;
        // Each way out after the entry is opened has to call this once. lzma_end runs only after a
        // decoder was set up, while the zip entry is closed regardless.
        const auto finish = [&]() {
            if (started) lzma_end(&strm);
            zip_fclose(f);
        };
        while (!ended) {
            const zip_int64_t got = zip_fread(f, in.data(), in.size());
            if (got < 0) {
                broken(zip_file_strerror(f));
                finish();
                return {};
            }
            std::size_t pos = 0;
            const auto n = static_cast<std::size_t>(got);
            if (!started) {
                while (have < 4 && pos < n) head[have++] = in[pos++];
                // The size is stored low byte first: the bytes 5 and 0 give 5, so the header is
                // complete after 9 bytes. Until all 4 fixed bytes are there the size is unknown
                // and taken as 0.
                const std::size_t props = have >= 4 ? static_cast<std::size_t>(head[2] | (head[3] << 8)) : 0;
                if (have >= 4 && props > kMostProps) {
                    broken("LZMA properties are too long");
                    finish();
                    return {};
                }
                while (have >= 4 && have < 4 + props && pos < n) head[have++] = in[pos++];
                // A read may end in the middle of the header, so have carries the progress into
                // the next round. Only a read of zero bytes proves that the header will not be
                // completed.
                if (have < 4 || have < 4 + props) {
                    if (got == 0) {
                        broken("the LZMA stream ends in its header");
                        finish();
                        return {};
                    }
                    continue;
                }
                lzma_filter filters[2]{{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
                // With a null allocator liblzma takes the options from malloc, which is why
                // std::free releases them here and after the decoder is set up.
                if (lzma_properties_decode(&filters[0], nullptr, head.data() + 4, props) != LZMA_OK) {
                    std::free(filters[0].options);
                    broken("LZMA properties are not valid");
                    finish();
                    return {};
                }
                // The decoder allocates the dictionary the properties declare
                // (up to 4 GiB from a few bytes), but never looks back further
                // than it has written, and a part is refused soon after
                // kMaxXmlPartBytes: a larger dictionary would never be used.
                auto* lzma1 = static_cast<lzma_options_lzma*>(filters[0].options);
                // The cap is the part limit plus one chunk because output can pass the limit by up
                // to one chunk before the size check below refuses it.
                lzma1->dict_size = std::min<std::uint32_t>(
                    lzma1->dict_size, static_cast<std::uint32_t>(kMaxXmlPartBytes + chunk.size()));
                if (lzma_raw_decoder(&strm, filters) != LZMA_OK) {
                    std::free(filters[0].options);
                    broken("LZMA properties are not valid");
                    finish();
                    return {};
                }
                std::free(filters[0].options);
                started = true;
            }
            strm.next_in = in.data() + pos;
            strm.avail_in = n - pos;
            // Once the entry has no more bytes the decoder is told to finish, so that it gives out
            // what it still holds or reports that it is stuck.
            const lzma_action action = got == 0 ? LZMA_FINISH : LZMA_RUN;
            do {
                strm.next_out = chunk.data();
                strm.avail_out = chunk.size();
                const lzma_ret r = lzma_code(&strm, action);
                const std::size_t made = chunk.size() - strm.avail_out;
                // Output is counted before it is appended, and the total also includes bytes of
                // parts that later fail. Passing the total stops the load, while passing the size
                // of one part, checked next, fails only that part.
                total_ += made;
                if (total_ > kMaxXmlTotalBytes) {
                    finish();
                    return fail(fmt::format("The package's XML parts are larger than {} MiB together",
                                            kMaxXmlTotalBytes >> 20));
                }
                if (out.bytes.size() + made > kMaxXmlPartBytes) {
                    finish();
                    out.bytes = std::string();
                    out.error = fmt::format("XML part {} is larger than {} MiB", shown, kMaxXmlPartBytes >> 20);
                    return {};
                }
                out.bytes.append(reinterpret_cast<const char*>(chunk.data()), made);
                if (r == LZMA_STREAM_END) {
                    ended = true;
                    break;
                }
                // Reached on a decoder error or when finishing yields nothing more. The data is
                // then accepted only if its length equals the size in the directory; otherwise the
                // part counts as broken.
                if (r != LZMA_OK || (action == LZMA_FINISH && made == 0)) {
                    // A stream without its end marker ends at the entry's size.
                    if ((st.valid & ZIP_STAT_SIZE) && out.bytes.size() == st.size && (r == LZMA_OK || r == LZMA_BUF_ERROR)) {
                        ended = true;
                        break;
                    }
                    broken(r == LZMA_DATA_ERROR || r == LZMA_OK || r == LZMA_BUF_ERROR ? "the LZMA stream is broken or cut short"
                                                                                         : "the LZMA stream cannot be decoded");
                    finish();
                    return {};
                }
            } while (strm.avail_out == 0 || strm.avail_in > 0);
        }
        finish();
        out.status = PartRead::Status::Ok;
        return {};
    }

    // Reads one part. Limits of the whole load are the Result's error.
    Result<PartRead> read(const std::string& normal_name, std::string_view shown) {
        PartRead out;
        const auto it = index_.find(normal_name);
        if (it == index_.end()) return out;
        // Failed is the standing answer from here on, and Ok is set only after the last byte is
        // read. Absent, the default, is thus left for names not in the index.
        out.status = PartRead::Status::Failed;
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(zip_, it->second, 0, &st) != 0) {
            out.error = fmt::format("XML part {}: {}", shown, zip_strerror(zip_));
            return out;
        }
        if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
            out.error = fmt::format("Encrypted part {} is not supported", shown);
            return out;
        }
        const std::string too_large = fmt::format("XML part {} is larger than {} MiB", shown, kMaxXmlPartBytes >> 20);
        // A declared size over the limit saves the decompression altogether. A smaller or missing
        // one proves nothing, so the loop below counts the real bytes as well.
        if ((st.valid & ZIP_STAT_SIZE) && st.size > kMaxXmlPartBytes) {
            out.error = too_large;
            return out;
        }
        // LZMA (method 14) is decoded here from the raw entry.
        if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method == ZIP_CM_LZMA) {
            auto decoded = read_lzma(it->second, st, shown, out);
            if (!decoded) return std::unexpected(std::move(decoded).error());
            return out;
        }
        zip_file_t* f = zip_fopen_index(zip_, it->second, 0);
        if (!f) {
            out.error = fmt::format("XML part {}: {}", shown, zip_strerror(zip_));
            return out;
        }
        // Counted while reading: the sizes in the directory are the writer's
        // word, not a bound.
        std::array<char, 65536> chunk;
        while (true) {
            const zip_int64_t got = zip_fread(f, chunk.data(), chunk.size());
            if (got < 0) {
                // A stream that ends before the part's size is cut short
                // (libzip then reports only the checksum).
                if ((st.valid & ZIP_STAT_SIZE) && out.bytes.size() < st.size) {
                    out.error = fmt::format("XML part {}: the compressed stream is broken or cut short ({} of {} bytes, {})",
                                            shown, out.bytes.size(), st.size, zip_file_strerror(f));
                } else {
                    out.error = fmt::format("XML part {}: {}", shown, zip_file_strerror(f));
                }
                zip_fclose(f);
                out.bytes.clear();
                return out;
            }
            if (got == 0) break;
            const auto n = static_cast<std::uint64_t>(got);
            total_ += n;
            if (total_ > kMaxXmlTotalBytes) {
                zip_fclose(f);
                return fail(fmt::format("The package's XML parts are larger than {} MiB together",
                                        kMaxXmlTotalBytes >> 20));
            }
            if (out.bytes.size() + n > kMaxXmlPartBytes) {
                zip_fclose(f);
                // Assigning a new string releases the buffer, which may be near the part limit,
                // whereas clear() would keep its capacity.
                out.bytes = std::string();
                out.error = too_large;
                return out;
            }
            out.bytes.append(chunk.data(), static_cast<std::size_t>(n));
        }
        zip_fclose(f);
        out.status = PartRead::Status::Ok;
        return out;
    }

private:
    explicit EpcArchive(LocalFile file) : file_(std::move(file)) {}

    // Lets libzip read the package through the already opened LocalFile instead of opening a path
    // of its own. Only reading and seeking are offered; other commands are answered with "not
    // supported". A negative return signals failure, and libzip then fetches the reason through
    // ZIP_SOURCE_ERROR.
    static zip_int64_t callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        auto* self = static_cast<EpcArchive*>(user);
        switch (cmd) {
        case ZIP_SOURCE_OPEN:
            self->offset_ = 0;
            if (!self->file_.seek_to(0)) return self->io_error();
            return 0;
        case ZIP_SOURCE_READ: {
            auto got = self->file_.read(std::span<char>(static_cast<char*>(data), static_cast<std::size_t>(len)));
            if (!got) return self->io_error();
            // offset_ has to follow each read and seek exactly, because relative seeks and
            // ZIP_SOURCE_TELL are answered from it and not from the file.
            self->offset_ += *got;
            return static_cast<zip_int64_t>(*got);
        }
        case ZIP_SOURCE_CLOSE: return 0;
        case ZIP_SOURCE_STAT: {
            auto* st = static_cast<zip_stat_t*>(data);
            zip_stat_init(st);
            st->size = self->size_;
            st->valid |= ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR: return zip_error_to_data(&self->error_, data, len);
        // Nothing is released here: the state belongs to the EpcArchive, which outlives the
        // source.
        case ZIP_SOURCE_FREE: return 0;
        case ZIP_SOURCE_SEEK: {
            const zip_int64_t to = zip_source_seek_compute_offset(self->offset_, self->size_, data, len, &self->error_);
            if (to < 0) return -1;
            if (!self->file_.seek_to(static_cast<std::uint64_t>(to))) return self->io_error();
            self->offset_ = static_cast<std::uint64_t>(to);
            return 0;
        }
        case ZIP_SOURCE_TELL: return static_cast<zip_int64_t>(self->offset_);
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                                  ZIP_SOURCE_SUPPORTS, -1);
        default: break;
        }
        zip_error_set(&self->error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }

    zip_int64_t io_error() {
        zip_error_set(&error_, ZIP_ER_READ, EIO);
        return -1;
    }

    LocalFile file_;
    std::uint64_t size_ = 0;
    std::uint64_t offset_ = 0;
    // Decompressed bytes of all parts read so far, relationships and content types included. It is
    // not reset between parts, which is what makes the limit hold for the package as a whole.
    std::uint64_t total_ = 0;
    zip_error_t error_{};
    zip_t* zip_ = nullptr;
    // Maps a normalised name to its entry number. Lookups have to go through normalize_part_name
    // or be lower case already, or they miss.
    std::unordered_map<std::string, zip_uint64_t> index_;
};

// ---- Loading ----

namespace {

// The relationships part of a part, by the packaging rule: "a/b.xml" has
// "a/_rels/b.xml.rels".
std::string rels_name_of(std::string_view normal_name) {
    const auto slash = normal_name.find_last_of('/');
    if (slash == std::string_view::npos) return fmt::format("_rels/{}.rels", normal_name);
    return fmt::format("{}/_rels/{}.rels", normal_name.substr(0, slash), normal_name.substr(slash + 1));
}

// The UUID may be absent. from_epc then can only log the failure, as there is no id under which
// the store could report it later.
LoadedPart failed_part(std::optional<Uuid> uuid, std::string error) {
    LoadedPart out;
    out.outcome = LoadedPart::Outcome::Failed;
    out.uuid = uuid;
    out.error = std::move(error);
    return out;
}

} // namespace

// An error Result comes only from a name that leaves the package or from a limit of the whole
// load. Anything wrong with a single part is returned as a Failed LoadedPart, so the caller can go
// on with the next one.
Result<LoadedPart> load_object_part(const Override& part, EpcArchive& archive) {
    LoadedPart out;
    if (part.part_name.empty()) {
        TEV_WARN(kEpcTarget, "A part of [Content_Types].xml has an empty name and is skipped");
        return out;
    }
    auto normal = normalize_part_name(part.part_name);
    if (!normal) return fail(fmt::format("Part name {} leaves the package", tev_helper::shortened_line(part.part_name)));
    // The name as listed, without its leading "/" where it has one: the
    // part's own name and that of its relationships.
    std::string_view shown = part.part_name;
    if (shown.starts_with('/')) shown.remove_prefix(1);
    // The name as texts show it: a PartName is outside text of any length,
    // and a WARN or an error quotes at most a line of it.
    const std::string shown_text = tev_helper::shortened_line(shown);
    const auto& object_type = part.content_type.object_type;
    if (!object_type) {
        if (!archive.contains(*normal)) {
            TEV_INFO(kEpcTarget, fmt::format("Part {} of [Content_Types].xml is not in the package", shown_text));
        }
        return out;
    }
    // A type that is not known is left before its bytes are read, so it adds nothing to the
    // running total.
    const auto kind = kind_from_object_type(*object_type);
    if (!kind) {
        TEV_INFO(kEpcTarget, "Unknown RESQML TYPE", tev_helper::log::Field{"obj", content_type_debug(part)},
                 tev_helper::log::Field{"tpe", fmt::format("\"{}\"", *object_type)});
        return out;
    }
    auto read = archive.read(*normal, shown_text);
    if (!read) return std::unexpected(std::move(read).error());
    using Status = EpcArchive::PartRead::Status;
    if (read->status == Status::Absent) {
        return failed_part(uuid_ending_file_name(shown), fmt::format("Part {} is not in the package", shown_text));
    }
    if (read->status == Status::Failed) return failed_part(uuid_ending_file_name(shown), std::move(read->error));
    auto object = read_object(*kind, read->bytes, shown_text);
    // The XML was read but could not be turned into an object, so its text can still supply the
    // UUID when the file name does not.
    if (!object) return failed_part(uuid_of_failed_part(shown, read->bytes), object.error().full());
    read->bytes = std::string();

    // The object is stored under its own UUID, not the one in its file name. The id is taken
    // before the object is moved into out.
    out.uuid = object->uuid();
    out.stored.object = std::move(*object);
    out.stored.part_name = std::string(shown);
    const std::string rels = rels_name_of(shown);
    // The relationships name is built from the listed name and normalised afterwards, so
    // "a/../b.xml" gives "a/../_rels/b.xml.rels" and finally "_rels/b.xml.rels".
    auto rels_read = archive.read(normalize_part_name(rels).value_or(rels), rels);
    if (!rels_read) return std::unexpected(std::move(rels_read).error());
    // An object without a relationships part is still stored, with an empty list. One whose
    // relationships exist but cannot be read is failed as a whole, so nobody takes the missing
    // links for none.
    if (rels_read->status == Status::Absent) {
        TEV_INFO(kEpcTarget, fmt::format("Orphaned relationship({}:{}: Part {} is not in the package)",
                                         tev_helper::to_string(*out.uuid), shown, rels));
    } else if (rels_read->status == Status::Failed) {
        return failed_part(out.uuid, std::move(rels_read->error));
    } else {
        auto raw = read_relationships(rels_read->bytes, rels);
        if (!raw) return failed_part(out.uuid, raw.error().full());
        out.stored.relationships.reserve(raw->size());
        for (auto& r : *raw) {
            // Braced initialisers are evaluated from left to right, so parse_relationship_id sees
            // target and type before they are moved into the other members. Parentheses would not
            // guarantee that order.
            out.stored.relationships.push_back(
                Relationship{parse_relationship_id(r.id, r.target, r.type), std::move(r.target), std::move(r.type)});
        }
    }
    out.outcome = LoadedPart::Outcome::Stored;
    return out;
}

Result<ObjectStore> from_epc(const std::filesystem::path& base_dir, std::string_view file_name) {
    const auto span = TEV_INFO_SPAN(kEpcTarget, "from_epc");
    const auto entered = span.enter();
    auto file = open_local_file(base_dir, file_name);
    if (!file) return std::unexpected(std::move(file).error());
    auto archive = EpcArchive::open(std::move(*file));
    if (!archive) return std::unexpected(std::move(archive).error());

    constexpr std::string_view kTypesName = "[Content_Types].xml";
    // The index holds lower-case names, hence ascii_lower; the second argument is the spelling
    // shown in messages.
    auto types_read = (*archive)->read(ascii_lower(kTypesName), kTypesName);
    if (!types_read) return std::unexpected(std::move(types_read).error());
    using Status = EpcArchive::PartRead::Status;
    if (types_read->status == Status::Absent) return fail("Part [Content_Types].xml is not in the package");
    if (types_read->status == Status::Failed) return fail(std::move(types_read->error));
    auto raw = read_types(types_read->bytes, kTypesName);
    types_read->bytes = std::string();
    if (!raw) return std::unexpected(std::move(raw).error());
    Types overrides;
    overrides.reserve(raw->size());
    for (auto& o : *raw) {
        auto ct = parse_content_type(o.content_type);
        // One content type that cannot be parsed ends the load here, before any object is read.
        // This is stricter than for a broken object part, which is only left out.
        if (!ct) return std::unexpected(std::move(ct).error());
        overrides.push_back(Override{std::move(o.part_name), std::move(*ct)});
    }
    raw->clear();

    ObjectStore store;
    for (const auto& o : overrides) {
        auto loaded = load_object_part(o, **archive);
        if (!loaded) return std::unexpected(std::move(loaded).error());
        switch (loaded->outcome) {
        case LoadedPart::Outcome::Skipped: {
            const std::string type = o.content_type.object_type.value_or("");
            // Skipped wellbore representations are remembered by id and kind, so unread_kind can
            // name what was passed over: "obj_WellboreFrameRepresentation" is recorded as
            // "WellboreFrameRepresentation". Containing both words makes the text at least 22
            // characters long, so substr(4) stays in range.
            if (type.find("Wellbore") != std::string::npos && type.ends_with("Representation")) {
                if (auto id = uuid_ending_file_name(o.part_name)) store.mark_unread(*id, type.substr(4));
            }
            break;
        }
        case LoadedPart::Outcome::Stored: store.insert(*loaded->uuid, std::move(loaded->stored)); break;
        case LoadedPart::Outcome::Failed:
            TEV_WARN(kEpcTarget, fmt::format("Part {} of type {} is left out: {}", tev_helper::shortened_line(o.part_name),
                                             tev_helper::shortened_line(o.content_type.object_type.value_or("")),
                                             loaded->error));
            // The error is moved only after the warning above has used it. mark_failed also
            // removes an object stored earlier under the same UUID.
            if (loaded->uuid) store.mark_failed(*loaded->uuid, std::move(loaded->error));
            break;
        }
    }
    return store;
}

} // namespace tev_parsers::resqml
