#include "tev_network/codec.hpp"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <typeinfo>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>

#include "tev_network/encoder_table.hpp"

// The typed encoders of the protocol's own messages, written at build time.
const tev_network::encoders::Table& tev_network_proto_encoders();

namespace tev_network {

namespace pb = google::protobuf;

namespace detail {

enum class Kind : std::uint8_t { Varint, Fixed64, Fixed32, String, Bytes, Message, Group };

struct Field {
    const pb::FieldDescriptor* descriptor = nullptr; // null: the number is not defined
    const Schema* sub = nullptr;                      // message and group fields
    Kind kind = Kind::Varint;
    bool packable = false; // repeated scalar: also accepted as one length-delimited run
    bool utf8 = false;     // string checked for UTF-8
    bool plain_float = false; // singular float/double without presence
    bool map = false;         // map entries are written whole, -0.0 included
};

struct Schema {
    const pb::Descriptor* descriptor = nullptr;

    // Field numbers up to kDenseLimit are looked up by index; the protocol's
    // numbers are small, so the sorted list is hardly ever consulted.
    static constexpr std::uint32_t kDenseLimit = 2048;
    std::vector<Field> dense;
    std::vector<std::pair<std::uint32_t, Field>> sparse;

    // Encoding: plain float/double fields, and message fields whose type
    // may (transitively) hold one.
    std::vector<const pb::FieldDescriptor*> plain_floats;
    std::vector<std::pair<const pb::FieldDescriptor*, const Schema*>> float_holders;
    bool may_hold_negative_zero = false;

    // The typed encoder of the type, when one was generated for it. It takes
    // only messages of the generated class, not dynamic ones.
    const encoders::Entry* typed = nullptr;

    [[nodiscard]] const Field* find(std::uint32_t number) const {
        if (number < dense.size()) {
            const Field& f = dense[number];
            return f.descriptor != nullptr ? &f : nullptr;
        }
        auto it = std::lower_bound(sparse.begin(), sparse.end(), number,
                                   [](const auto& entry, std::uint32_t n) { return entry.first < n; });
        return it != sparse.end() && it->first == number ? &it->second : nullptr;
    }
};

namespace {

Kind kind_of(const pb::FieldDescriptor& fd) {
    switch (fd.type()) {
    case pb::FieldDescriptor::TYPE_DOUBLE:
    case pb::FieldDescriptor::TYPE_FIXED64:
    case pb::FieldDescriptor::TYPE_SFIXED64:
        return Kind::Fixed64;
    case pb::FieldDescriptor::TYPE_FLOAT:
    case pb::FieldDescriptor::TYPE_FIXED32:
    case pb::FieldDescriptor::TYPE_SFIXED32:
        return Kind::Fixed32;
    case pb::FieldDescriptor::TYPE_STRING:
        return Kind::String;
    case pb::FieldDescriptor::TYPE_BYTES:
        return Kind::Bytes;
    case pb::FieldDescriptor::TYPE_MESSAGE:
        return Kind::Message;
    case pb::FieldDescriptor::TYPE_GROUP:
        return Kind::Group;
    default:
        return Kind::Varint;
    }
}

// Coordinates travel bit for bit: a -0.0 read from a model file must come
// back from the storage with its sign, or a copy of the model is not the
// model. The fields of the coordinate message are therefore written whenever
// their bits are not all zero, as libprotobuf writes them; every other plain
// float or double keeps the rule that -0.0 is left out like 0.0.
bool keeps_negative_zero(const pb::Descriptor& d) {
    return d.full_name() == "Point";
}

template <typename F>
bool is_negative_zero(F v) {
    return v == F(0) && std::signbit(v);
}

struct Registry {
    std::mutex mutex;
    std::unordered_map<const pb::Descriptor*, std::unique_ptr<Schema>> schemas;
    std::unordered_map<const pb::Descriptor*, const encoders::Entry*> typed;

    Registry() { add_locked(tev_network_proto_encoders()); }

    void add(const encoders::Table& table) {
        std::lock_guard lock(mutex);
        add_locked(table);
    }

    void add_locked(const encoders::Table& table) {
        for (std::size_t i = 0; i < table.count; ++i) {
            typed.emplace(table.entries[i].prototype().GetDescriptor(), &table.entries[i]);
        }
    }

    // Builds the schema of `root` and of every type it reaches, all under
    // the lock, so that a schema is complete before anyone can see it.
    const Schema& get(const pb::Descriptor& root) {
        std::lock_guard lock(mutex);
        if (auto it = schemas.find(&root); it != schemas.end()) {
            return *it->second;
        }
        std::vector<Schema*> fresh;
        std::vector<const pb::Descriptor*> pending{&root};
        while (!pending.empty()) {
            const pb::Descriptor* d = pending.back();
            pending.pop_back();
            if (schemas.contains(d)) {
                continue;
            }
            auto schema = std::make_unique<Schema>();
            schema->descriptor = d;
            fresh.push_back(schema.get());
            schemas.emplace(d, std::move(schema));
            for (int i = 0; i < d->field_count(); ++i) {
                if (const pb::Descriptor* sub = d->field(i)->message_type(); sub != nullptr) {
                    pending.push_back(sub);
                }
            }
        }
        for (Schema* s : fresh) {
            fill(*s);
        }
        // Which types can hold a plain -0.0: a fixpoint, since types may
        // refer to each other in cycles.
        for (bool changed = true; changed;) {
            changed = false;
            for (Schema* s : fresh) {
                if (s->may_hold_negative_zero) {
                    continue;
                }
                bool holds = !s->plain_floats.empty();
                for (int i = 0; i < s->descriptor->field_count() && !holds; ++i) {
                    const pb::FieldDescriptor* fd = s->descriptor->field(i);
                    if (fd->message_type() != nullptr && !fd->is_map()) {
                        holds = schemas.at(fd->message_type())->may_hold_negative_zero;
                    }
                }
                if (holds) {
                    s->may_hold_negative_zero = true;
                    changed = true;
                }
            }
        }
        for (Schema* s : fresh) {
            for (int i = 0; i < s->descriptor->field_count(); ++i) {
                const pb::FieldDescriptor* fd = s->descriptor->field(i);
                if (fd->message_type() == nullptr || fd->is_map()) {
                    continue;
                }
                const Schema* sub = schemas.at(fd->message_type()).get();
                if (sub->may_hold_negative_zero) {
                    s->float_holders.emplace_back(fd, sub);
                }
            }
        }
        return *schemas.at(&root);
    }

    void fill(Schema& s) {
        const pb::Descriptor* d = s.descriptor;
        std::uint32_t dense_max = 0;
        for (int i = 0; i < d->field_count(); ++i) {
            auto n = static_cast<std::uint32_t>(d->field(i)->number());
            if (n <= Schema::kDenseLimit) {
                dense_max = std::max(dense_max, n);
            }
        }
        s.dense.assign(d->field_count() > 0 ? dense_max + 1 : 0, Field{});
        for (int i = 0; i < d->field_count(); ++i) {
            const pb::FieldDescriptor* fd = d->field(i);
            Field f;
            f.descriptor = fd;
            f.kind = kind_of(*fd);
            f.packable = fd->is_packable();
            f.utf8 = f.kind == Kind::String && fd->file()->syntax() == pb::FileDescriptor::SYNTAX_PROTO3;
            if (fd->message_type() != nullptr) {
                f.sub = schemas.at(fd->message_type()).get();
                f.map = fd->is_map();
            }
            if (!fd->is_repeated() && !fd->has_presence() && !keeps_negative_zero(*d) &&
                (fd->type() == pb::FieldDescriptor::TYPE_FLOAT || fd->type() == pb::FieldDescriptor::TYPE_DOUBLE)) {
                s.plain_floats.push_back(fd);
                f.plain_float = true;
            }
            auto n = static_cast<std::uint32_t>(fd->number());
            if (n <= Schema::kDenseLimit) {
                s.dense[n] = f;
            } else {
                s.sparse.emplace_back(n, f);
            }
        }
        std::sort(s.sparse.begin(), s.sparse.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        if (auto it = typed.find(d); it != typed.end()) {
            s.typed = it->second;
        }
    }
};

Registry& registry() {
    static Registry instance;
    return instance;
}

} // namespace

const Schema& schema_for(const pb::Descriptor& descriptor) { return registry().get(descriptor); }

void add_encoder_table(const encoders::Table& table) { registry().add(table); }

} // namespace detail

namespace {

using detail::Field;
using detail::Kind;
using detail::Schema;

// The library is linked into executables only: thread-local variables are
// then read at a fixed offset instead of through a call per access.
#define TEV_NETWORK_THREAD_LOCAL thread_local __attribute__((tls_model("initial-exec")))

// Per-thread memo of the last type seen: encoders send runs of the same type.
const Schema& cached_schema(const pb::Descriptor& d) {
    TEV_NETWORK_THREAD_LOCAL const pb::Descriptor* last = nullptr;
    TEV_NETWORK_THREAD_LOCAL const Schema* schema = nullptr;
    if (&d != last) {
        schema = &detail::schema_for(d);
        last = &d;
    }
    return *schema;
}

// ---------------------------------------------------------------- encoding

using detail::is_negative_zero;

// Looks through an encoding our serializer just wrote for a plain float or
// double field holding -0.0. Only nested messages whose type can hold one
// are entered; the rest is stepped over by its length. `s` is null inside
// content the type does not define. The input is the serializer's own
// output, so a malformed byte only ends the scan.
bool written_negative_zero(const Schema* s, const std::uint8_t*& p, const std::uint8_t* end) {
    auto varint = [&](std::uint64_t& v) {
        if (p < end && *p < 0x80) {
            v = *p++;
            return true;
        }
        v = 0;
        for (int shift = 0; p < end && shift < 64; shift += 7) {
            const std::uint8_t b = *p++;
            v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
            if (b < 0x80) {
                return true;
            }
        }
        return false;
    };
    while (p < end) {
        std::uint64_t key = 0;
        if (!varint(key)) {
            return false;
        }
        const auto number = static_cast<std::uint32_t>(key >> 3);
        const unsigned wire = key & 7;
        const Field* f = s != nullptr && wire != 0 ? s->find(number) : nullptr;
        switch (wire) {
        case 0: {
            std::uint64_t ignored = 0;
            if (!varint(ignored)) {
                return false;
            }
            break;
        }
        case 1:
            if (end - p < 8) {
                return false;
            }
            if (f != nullptr && f->plain_float) {
                std::uint64_t bits;
                std::memcpy(&bits, p, 8);
                if (bits == 0x8000000000000000ULL) {
                    return true;
                }
            }
            p += 8;
            break;
        case 5:
            if (end - p < 4) {
                return false;
            }
            if (f != nullptr && f->plain_float) {
                std::uint32_t bits;
                std::memcpy(&bits, p, 4);
                if (bits == 0x80000000U) {
                    return true;
                }
            }
            p += 4;
            break;
        case 2: {
            std::uint64_t len = 0;
            if (!varint(len) || len > static_cast<std::uint64_t>(end - p)) {
                return false;
            }
            const std::uint8_t* nested = p;
            p += len;
            if (f != nullptr && f->kind == Kind::Message && !f->map && f->sub->may_hold_negative_zero &&
                written_negative_zero(f->sub, nested, p)) {
                return true;
            }
            break;
        }
        case 3: {
            const Schema* sub = f != nullptr && f->kind == Kind::Group ? f->sub : nullptr;
            if (written_negative_zero(sub, p, end)) {
                return true;
            }
            break;
        }
        default: // the end of the group being scanned (4), or bytes not ours
            return false;
        }
    }
    return false;
}

void clear_negative_zero(pb::Message& m, const Schema& s) {
    const pb::Reflection* r = m.GetReflection();
    for (const pb::FieldDescriptor* fd : s.plain_floats) {
        if (fd->type() == pb::FieldDescriptor::TYPE_FLOAT) {
            if (is_negative_zero(r->GetFloat(m, fd))) {
                r->SetFloat(&m, fd, 0.0F);
            }
        } else if (is_negative_zero(r->GetDouble(m, fd))) {
            r->SetDouble(&m, fd, 0.0);
        }
    }
    for (const auto& [fd, sub] : s.float_holders) {
        if (fd->is_repeated()) {
            const int n = r->FieldSize(m, fd);
            for (int i = 0; i < n; ++i) {
                clear_negative_zero(*r->MutableRepeatedMessage(&m, fd, i), *sub);
            }
        } else if (r->HasField(m, fd)) {
            clear_negative_zero(*r->MutableMessage(&m, fd), *sub);
        }
    }
}

// The generated serializer tests a float's bits, not its value, and so
// writes -0.0. Types with a typed encoder (every protocol type that can
// hold such a field) are written by it; this is the path of the others: the
// encoding is written as usual and then looked through; only a message that
// really holds a -0.0 is copied, cleaned and written again.
void append_by_scan(const pb::Message& m, const Schema& s, std::string& out) {
    const std::size_t start = out.size();
    m.AppendPartialToString(&out);
    if (!s.may_hold_negative_zero) {
        return;
    }
    const auto* p = reinterpret_cast<const std::uint8_t*>(out.data()) + start;
    const auto* end = reinterpret_cast<const std::uint8_t*>(out.data()) + out.size();
    if (!written_negative_zero(&s, p, end)) {
        return;
    }
    std::unique_ptr<pb::Message> copy(m.New());
    copy->CopyFrom(m);
    clear_negative_zero(*copy, s);
    out.resize(start);
    copy->AppendPartialToString(&out);
}

std::size_t varint_size(std::uint64_t v) { return static_cast<std::size_t>((std::bit_width(v | 1) * 9 + 64) / 64); }

std::uint8_t* put_varint(std::uint8_t* p, std::uint64_t v) {
    while (v >= 0x80) {
        *p++ = static_cast<std::uint8_t>(v | 0x80);
        v >>= 7;
    }
    *p++ = static_cast<std::uint8_t>(v);
    return p;
}

constexpr std::size_t kKeptSizes = 1 << 16;

// The lengths a size pass records for its write pass. One list per thread,
// so that a stream of messages reuses one allocation.
std::vector<std::size_t>& recorded_sizes() {
    TEV_NETWORK_THREAD_LOCAL std::vector<std::size_t> sizes;
    return sizes;
}

struct EncodePlan {
    const Schema* schema;
    const encoders::Entry* typed; // null: no encoder for this class
};

// Per-thread memo keyed by the message's class, which costs less to learn
// than its descriptor. A dynamic message of a generated type shares the
// descriptor but not the class the encoder reads, and gets no encoder.
EncodePlan plan_for(const pb::Message& m) {
    // Keyed by class and type together: dynamic messages of every type share
    // one class, and the plan of one must not be used for another.
    TEV_NETWORK_THREAD_LOCAL const std::type_info* last = nullptr;
    TEV_NETWORK_THREAD_LOCAL const pb::Descriptor* last_descriptor = nullptr;
    TEV_NETWORK_THREAD_LOCAL EncodePlan plan{};
    const std::type_info& type = typeid(m);
    const pb::Descriptor* descriptor = m.GetDescriptor();
    if (last == nullptr || *last != type || last_descriptor != descriptor) {
        const Schema& s = detail::schema_for(*descriptor);
        plan = {&s, s.typed != nullptr && *s.typed->type == type ? s.typed : nullptr};
        last = &type;
        last_descriptor = descriptor;
    }
    return plan;
}

// Size pass, then the write pass straight into `out`, which grows once and
// is not filled with zeros first. With `delimited` the length goes first.
// (resize_and_overwrite may hand the operation a larger count than asked
// for when it grows the string; the operations here return their own.)
void append_typed(const encoders::Entry& e, const pb::Message& m, std::string& out, bool delimited) {
    auto& sizes = recorded_sizes();
    sizes.clear();
    const std::size_t n = e.size(m, sizes);
    const std::size_t start = out.size();
    const std::size_t total = (delimited ? varint_size(n) : 0) + n;
    std::uint8_t* written_end = nullptr;
    std::uint8_t* expected_end = nullptr;
    out.resize_and_overwrite(start + total, [&](char* buffer, std::size_t) {
        auto* p = reinterpret_cast<std::uint8_t*>(buffer) + start;
        if (delimited) {
            p = put_varint(p, n);
        }
        const std::size_t* cursor = sizes.data();
        expected_end = p + n;
        written_end = e.write(m, p, cursor);
        return start + total;
    });
    // A list grown for one very large message is not kept for the life of
    // the thread; for such a message a fresh one costs little.
    if (sizes.capacity() > kKeptSizes) {
        sizes = {};
    }
    if (written_end != expected_end) {
        // Only a message changed by another thread while it is written gets
        // here (the passes are generated from the same description).
        throw std::logic_error("message changed while it was encoded");
    }
}

void append_encoding(const pb::Message& m, std::string& out, bool delimited) {
    const auto [schema, typed] = plan_for(m);
    const Schema& s = *schema;
    if (typed != nullptr) {
        append_typed(*typed, m, out, delimited);
        return;
    }
    if (!delimited) {
        append_by_scan(m, s, out);
        return;
    }
    if (!s.may_hold_negative_zero) {
        const std::size_t n = m.ByteSizeLong();
        const std::size_t start = out.size();
        const std::size_t total = start + varint_size(n) + n;
        out.resize_and_overwrite(total, [&](char* buffer, std::size_t) {
            auto* p = put_varint(reinterpret_cast<std::uint8_t*>(buffer) + start, n);
            m.SerializeWithCachedSizesToArray(p);
            return total;
        });
        return;
    }
    std::string body;
    append_by_scan(m, s, body);
    const std::size_t start = out.size();
    const std::size_t total = start + varint_size(body.size()) + body.size();
    out.resize_and_overwrite(total, [&](char* buffer, std::size_t) {
        auto* p = put_varint(reinterpret_cast<std::uint8_t*>(buffer) + start, body.size());
        std::memcpy(p, body.data(), body.size());
        return total;
    });
}

// ---------------------------------------------------------------- decoding

constexpr std::string_view kWireTypeNames[] = {"Varint",   "SixtyFourBit", "LengthDelimited",
                                               "StartGroup", "EndGroup",   "ThirtyTwoBit"};

bool valid_utf8(const std::uint8_t* p, std::size_t n) {
    const std::uint8_t* const e = p + n;
    while (p < e) {
        while (e - p >= 8) {
            std::uint64_t chunk;
            std::memcpy(&chunk, p, 8);
            if ((chunk & 0x8080808080808080ULL) != 0) {
                break;
            }
            p += 8;
        }
        if (p == e) {
            break;
        }
        const std::uint8_t c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        auto cont = [&](std::ptrdiff_t i) { return (p[i] & 0xC0) == 0x80; };
        if (c < 0xC2) {
            return false; // stray continuation byte or overlong two-byte form
        }
        if (c < 0xE0) {
            if (e - p < 2 || !cont(1)) {
                return false;
            }
            p += 2;
        } else if (c < 0xF0) {
            if (e - p < 3 || !cont(1) || !cont(2) || (c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] > 0x9F)) {
                return false; // overlong, or a surrogate
            }
            p += 3;
        } else if (c < 0xF5) {
            if (e - p < 4 || !cont(1) || !cont(2) || !cont(3) || (c == 0xF0 && p[1] < 0x90) ||
                (c == 0xF4 && p[1] > 0x8F)) {
                return false; // overlong, or above U+10FFFF
            }
            p += 4;
        } else {
            return false;
        }
    }
    return true;
}

// One pass over the bytes. Every read is bounded by the end of the whole
// input; a nested message whose fields run past its own length is caught
// after its last field. Nothing is allocated unless the input is refused.
class Walker {
public:
    explicit Walker(const std::uint8_t* end) : end_(end) {}

    bool message(const Schema& s, const std::uint8_t*& p, const std::uint8_t* limit, int budget,
                 std::uint32_t group_number) {
        while (group_number != 0 || p < limit) {
            std::uint32_t number = 0;
            unsigned wire = 0;
            if (!key(p, number, wire)) {
                return false;
            }
            if (group_number != 0 && wire == 4) {
                return number == group_number || fail("unexpected end group tag");
            }
            const Field* f = s.find(number);
            if (f == nullptr) {
                saw_unknown_ = true;
                if (!skip(wire, number, p, budget)) {
                    return false;
                }
                continue;
            }
            // The common shapes inline; nested messages, packed runs and
            // every failure go through field().
            if (wire == 0 && f->kind == Kind::Varint) {
                if (p < end_ && *p < 0x80) {
                    ++p;
                    continue;
                }
            } else if (wire == 2 && (f->kind == Kind::String || f->kind == Kind::Bytes)) {
                if (p < end_ && *p < 0x80 && static_cast<std::size_t>(end_ - p - 1) >= *p) {
                    const std::size_t len = *p++;
                    const std::uint8_t* text = p;
                    p += len;
                    if (!f->utf8 || valid_utf8(text, len)) {
                        continue;
                    }
                    p = text - 1; // let field() report it
                }
            } else if ((wire == 1 && f->kind == Kind::Fixed64 && end_ - p >= 8) ||
                       (wire == 5 && f->kind == Kind::Fixed32 && end_ - p >= 4)) {
                p += wire == 1 ? 8 : 4;
                continue;
            }
            if (!field(*f, wire, p, budget)) {
                path_.push_back(fmt::format("{}.{}", s.descriptor->name(), f->descriptor->name()));
                return false;
            }
        }
        return true;
    }

    [[nodiscard]] bool saw_unknown() const { return saw_unknown_; }

    tev_helper::Error error() const {
        tev_helper::Error e(what_);
        for (auto it = path_.rbegin(); it != path_.rend(); ++it) {
            e.context(*it);
        }
        e.context(std::string(kDecodeErrorPrefix));
        return e;
    }

private:
    const std::uint8_t* const end_;
    bool saw_unknown_ = false;
    std::string what_;
    std::vector<std::string> path_; // innermost first

    bool fail(std::string what) {
        what_ = std::move(what);
        return false;
    }

    bool varint(const std::uint8_t*& p, std::uint64_t& out) {
        if (p < end_ && *p < 0x80) {
            out = *p++;
            return true;
        }
        std::uint64_t v = 0;
        for (int i = 0; i < 10 && p < end_; ++i) {
            const std::uint8_t b = *p++;
            if (i == 9 && b > 1) {
                break; // would not fit in 64 bits
            }
            v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
            if (b < 0x80) {
                out = v;
                return true;
            }
        }
        return fail("invalid varint");
    }

    // Keys and length prefixes are 32-bit numbers, which libprotobuf reads
    // from at most five bytes; a longer (zero-padded) form is refused here
    // rather than left to fail inside the parser without a reason.
    static constexpr std::ptrdiff_t kMaxPrefixBytes = 5;

    bool key(const std::uint8_t*& p, std::uint32_t& number, unsigned& wire) {
        const std::uint8_t* const start = p;
        std::uint64_t k = 0;
        if (!varint(p, k)) {
            return false;
        }
        if (k > 0xFFFFFFFFULL) {
            return fail(fmt::format("invalid key value: {}", k));
        }
        if (p - start > kMaxPrefixBytes) {
            return fail("invalid varint");
        }
        wire = static_cast<unsigned>(k & 7);
        if (wire > 5) {
            return fail(fmt::format("invalid wire type value: {}", wire));
        }
        number = static_cast<std::uint32_t>(k >> 3);
        if (number == 0) {
            return fail("invalid tag value: 0");
        }
        return true;
    }

    bool wrong_wire(unsigned found, unsigned expected) {
        return fail(fmt::format("invalid wire type: {} (expected {})", kWireTypeNames[found], kWireTypeNames[expected]));
    }

    bool take(const std::uint8_t*& p, std::size_t n) {
        if (static_cast<std::size_t>(end_ - p) < n) {
            return fail("buffer underflow");
        }
        p += n;
        return true;
    }

    // Reads a length prefix and checks it against what is left.
    bool length(const std::uint8_t*& p, std::uint64_t& len) {
        const std::uint8_t* const start = p;
        if (!varint(p, len)) {
            return false;
        }
        if (len > static_cast<std::uint64_t>(end_ - p)) {
            return fail("buffer underflow");
        }
        return p - start <= kMaxPrefixBytes || fail("invalid varint");
    }

    bool packed(Kind kind, const std::uint8_t*& p) {
        std::uint64_t len = 0;
        if (!length(p, len)) {
            return false;
        }
        const std::uint8_t* const run_end = p + len;
        if (kind == Kind::Varint) {
            std::uint64_t ignored = 0;
            while (p < run_end) {
                if (!varint(p, ignored)) {
                    return false;
                }
            }
        } else {
            // Element by element, the last one may reach past the run (or
            // past the input) when the length is not a multiple of the width.
            const std::size_t width = kind == Kind::Fixed64 ? 8 : 4;
            const std::size_t count = (len + width - 1) / width;
            if (!take(p, count * width)) {
                return false;
            }
        }
        return p == run_end || fail("delimited length exceeded");
    }

    bool field(const Field& f, unsigned wire, const std::uint8_t*& p, int budget) {
        switch (f.kind) {
        case Kind::Varint: {
            if (wire == 0) {
                std::uint64_t ignored = 0;
                return varint(p, ignored);
            }
            return wire == 2 && f.packable ? packed(f.kind, p) : wrong_wire(wire, 0);
        }
        case Kind::Fixed64:
            if (wire == 1) {
                return take(p, 8);
            }
            return wire == 2 && f.packable ? packed(f.kind, p) : wrong_wire(wire, 1);
        case Kind::Fixed32:
            if (wire == 5) {
                return take(p, 4);
            }
            return wire == 2 && f.packable ? packed(f.kind, p) : wrong_wire(wire, 5);
        case Kind::String:
        case Kind::Bytes: {
            if (wire != 2) {
                return wrong_wire(wire, 2);
            }
            std::uint64_t len = 0;
            if (!length(p, len)) {
                return false;
            }
            const std::uint8_t* text = p;
            p += len;
            return !f.utf8 || valid_utf8(text, len) || fail("invalid string value: data is not UTF-8 encoded");
        }
        case Kind::Message: {
            if (wire != 2) {
                return wrong_wire(wire, 2);
            }
            if (budget == 0) {
                return fail("recursion limit reached");
            }
            std::uint64_t len = 0;
            if (!length(p, len)) {
                return false;
            }
            const std::uint8_t* const message_end = p + len;
            if (!message(*f.sub, p, message_end, budget - 1, 0)) {
                return false;
            }
            return p == message_end || fail("delimited length exceeded");
        }
        case Kind::Group:
            if (wire != 3) {
                return wrong_wire(wire, 3);
            }
            if (budget == 0) {
                return fail("recursion limit reached");
            }
            return message(*f.sub, p, end_, budget - 1, static_cast<std::uint32_t>(f.descriptor->number()));
        }
        return false;
    }

    bool skip(unsigned wire, std::uint32_t number, const std::uint8_t*& p, int budget) {
        switch (wire) {
        case 0: {
            std::uint64_t ignored = 0;
            return varint(p, ignored);
        }
        case 1:
            return take(p, 8);
        case 2: {
            std::uint64_t len = 0;
            if (!length(p, len)) {
                return false;
            }
            p += len;
            return true;
        }
        case 3: {
            if (budget == 0) {
                return fail("recursion limit reached");
            }
            for (;;) {
                std::uint32_t inner = 0;
                unsigned inner_wire = 0;
                if (!key(p, inner, inner_wire)) {
                    return false;
                }
                if (inner_wire == 4) {
                    return inner == number || fail("unexpected end group tag");
                }
                if (!skip(inner_wire, inner, p, budget - 1)) {
                    return false;
                }
            }
        }
        case 5:
            return take(p, 4);
        default: // an end-group key with no group open
            return fail("unexpected end group tag");
        }
    }
};

tev_helper::Error parser_refused() {
    // Only reached for encodings that pass the checks above yet libprotobuf
    // will not parse (keys or lengths padded to more bytes than it reads).
    return tev_helper::Error("malformed message").context(std::string(kDecodeErrorPrefix));
}

const std::uint8_t* bytes_of(std::span<const std::byte> bytes) {
    return reinterpret_cast<const std::uint8_t*>(bytes.data());
}

} // namespace

namespace detail {

tev_helper::Result<void> decode_with(const Schema& schema, std::span<const std::byte> bytes,
                                     pb::Message& message, bool merge) {
    const std::uint8_t* p = bytes_of(bytes);
    const std::uint8_t* const end = p + bytes.size();
    Walker walker(end);
    if (!walker.message(schema, p, end, kDecodeRecursionLimit, 0)) {
        return tev_helper::fail(walker.error());
    }
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
        return tev_helper::fail(parser_refused());
    }
    bool parsed = false;
    if (merge) {
        pb::io::CodedInputStream in(bytes_of(bytes), static_cast<int>(bytes.size()));
        in.SetRecursionLimit(kDecodeRecursionLimit);
        parsed = message.MergePartialFromCodedStream(&in) && in.ConsumedEntireMessage();
    } else {
        parsed = message.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size()));
    }
    if (!parsed) {
        return tev_helper::fail(parser_refused());
    }
    // Fields the type does not define are skipped, not carried along into a
    // later encoding of the message.
    if (walker.saw_unknown()) {
        message.DiscardUnknownFields();
    }
    return {};
}

} // namespace detail

std::string encode(const pb::Message& message) {
    std::string out;
    encode_append(message, out);
    return out;
}

void encode_append(const pb::Message& message, std::string& out) { append_encoding(message, out, false); }

void encode_append_delimited(const pb::Message& message, std::string& out) { append_encoding(message, out, true); }

std::size_t encoded_size(const pb::Message& message) {
    const auto [schema, typed] = plan_for(message);
    const Schema& s = *schema;
    if (typed != nullptr) {
        auto& sizes = recorded_sizes();
        sizes.clear();
        const std::size_t n = typed->size(message, sizes);
        if (sizes.capacity() > kKeptSizes) {
            sizes = {};
        }
        return n;
    }
    if (!s.may_hold_negative_zero) {
        return message.ByteSizeLong();
    }
    std::string scratch;
    append_by_scan(message, s, scratch);
    return scratch.size();
}

namespace detail {

void encode_append_by_scan(const pb::Message& message, std::string& out) {
    append_by_scan(message, schema_for(*message.GetDescriptor()), out);
}

} // namespace detail

tev_helper::Result<void> validate(std::span<const std::byte> bytes, const pb::Descriptor& descriptor) {
    const Schema& schema = cached_schema(descriptor);
    const std::uint8_t* p = bytes_of(bytes);
    const std::uint8_t* const end = p + bytes.size();
    Walker walker(end);
    if (!walker.message(schema, p, end, kDecodeRecursionLimit, 0)) {
        return tev_helper::fail(walker.error());
    }
    return {};
}

tev_helper::Result<void> decode_into(std::span<const std::byte> bytes, pb::Message& message) {
    return detail::decode_with(cached_schema(*message.GetDescriptor()), bytes, message, true);
}

std::vector<std::string> decode_error_path(const tev_helper::Error& error) {
    const auto& chain = error.chain();
    if (chain.size() < 2 || chain.back() != kDecodeErrorPrefix) {
        return {};
    }
    return {chain.rbegin() + 1, chain.rend() - 1};
}

} // namespace tev_network
