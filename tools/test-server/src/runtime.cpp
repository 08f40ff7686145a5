/*
 * Runs a gRPC server that accepts any method path, checks the caller, applies planned faults,
 * records the call and passes it to the handler registered for the path. One dispatcher thread
 * takes calls from the server's queue and hands each to a call thread, which then works in
 * blocking style on a completion queue that belongs to that call alone. Journal, faults and
 * sessions are shared by the call threads and lock themselves; the thread counters and handed
 * calls are kept under calls_mutex_. The registry is read without a lock, so it must be complete
 * before start.
 */
#include "runtime.hpp"

#include "control.pb.h"

#include <google/protobuf/util/json_util.h>
#include <zstd.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>

namespace test_server {

namespace {

// Tag of the "call is done" notification on a call's own queue.
char done_tag_storage;
// Only the address matters. Reads, writes and the final status use the Call's own address as their
// tag, so this one cannot be mistaken for any of them.
void* const kDoneTag = &done_tag_storage;

// Reads the PEM files for start(). A missing file throws there, before the port is opened.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Walks the text once, counting dots and remembering whether the current part has a digit yet.
// "1.2.3" passes, "1..3" fails at the second dot, and "1.2-rc" fails because a suffix may start
// only in the third part.
bool is_version_text(const std::string& v) {
    // Three dot-separated numbers, optionally followed by pre-release or
    // build parts; the client sends its own version here.
    int dots = 0;
    bool digit = false;
    for (char ch : v) {
        if (ch >= '0' && ch <= '9') {
            digit = true;
        } else if (ch == '.') {
            if (!digit) return false;
            digit = false;
            if (++dots > 2) break;
        } else if ((ch == '-' || ch == '+') && dots == 2 && digit) {
            // What follows the first '-' or '+' is not looked at: "1.2.3-rc.1" is accepted here.
            return true;
        } else {
            return false;
        }
    }
    return dots == 2 && digit;
}

// Takes the part between the first two slashes: for "/Abc/Get" the second slash is at 4, and
// substr(1, 3) gives "Abc". A path without a leading or a second slash gives an empty name, which
// matches no internal service.
std::string service_of(const std::string& path) {
    if (path.size() < 2 || path[0] != '/') return {};
    auto slash = path.find('/', 1);
    return slash == std::string::npos ? std::string() : path.substr(1, slash - 1);
}

bool is_internal_service(const std::string& service) {
    return service == "TevNetworkApi" || service == "TevFeatureApi" || service == "TevFeatureClassApi" ||
           service == "TevSrsApi";
}

// Unpacks a whole message held in memory, one output buffer at a time. Gives nothing for damaged,
// truncated or empty input, and read_raw then keeps the bytes as they came.
std::optional<std::string> zstd_decompress(const std::string& in) {
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    std::string out;
    std::vector<char> buf(ZSTD_DStreamOutSize());
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    // ZSTD_decompressStream returns 0 once a frame is complete and fully written out. Starting at
    // 1 makes empty input count as incomplete.
    size_t ret = 1;
    while (input.pos < input.size) {
        ZSTD_outBuffer output{buf.data(), buf.size(), 0};
        ret = ZSTD_decompressStream(dctx, &output, &input);
        if (ZSTD_isError(ret)) {
            ZSTD_freeDCtx(dctx);
            return std::nullopt;
        }
        out.append(buf.data(), output.pos);
    }
    ZSTD_freeDCtx(dctx);
    if (ret != 0) return std::nullopt;
    return out;
}

}  // namespace

std::string base64_encode(const std::string& in) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < in.size(); i += 3) {
        // The casts to uint8_t keep bytes from 0x80 up from being sign-extended into the
        // neighbouring bits. "Man" gives 0x4D616E, whose four groups of six bits are 19, 22, 5 and
        // 46: "TWFu".
        std::uint32_t v = (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8) | std::uint8_t(in[i + 2]);
        out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], a[v & 63]};
    }
    // One or two bytes may be left over. They fill the high end of the 24 bits and '=' stands for
    // the missing groups: "M" becomes "TQ==" and "Ma" becomes "TWE=".
    if (i + 1 == in.size()) {
        std::uint32_t v = std::uint8_t(in[i]) << 16;
        out += {a[v >> 18], a[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        std::uint32_t v = (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8);
        out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], '='};
    }
    return out;
}

// Gives nothing for a character outside the alphabet, for anything but '=' after the first '=',
// and for a length that is not a multiple of four. Empty input decodes to an empty string, which
// is not a failure.
std::optional<std::string> base64_decode(const std::string& in) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    std::size_t i = 0;
    for (; i < in.size() && in[i] != '='; ++i) {
        auto pos = alphabet.find(in[i]);
        if (pos == std::string::npos) return std::nullopt;
        // Old bits run out at the top of acc, which does no harm: at most 12 bits are waiting at
        // any time. For "TQ==" the values 19 and 16 give 1232 in 12 bits; shifted right by 4 that
        // is 77, 'M', and the 4 bits left over are dropped.
        acc = (acc << 6) | static_cast<std::uint32_t>(pos);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    for (; i < in.size(); ++i)
        if (in[i] != '=') return std::nullopt;
    if (in.size() % 4 != 0) return std::nullopt;
    return out;
}

namespace {

// Journal copies keep at most this many bytes of a bytes field: uploads of
// many megabytes would otherwise fill the memory of a long benchmark run.
constexpr std::size_t kJournalBytesLimit = 1024;

// Changes m in place, so journal_text passes it a copy. Only fields of type bytes are cut; text
// strings keep their length.
void cut_bytes_fields(google::protobuf::Message& m) {
    using google::protobuf::FieldDescriptor;
    const auto* refl = m.GetReflection();
    std::vector<const FieldDescriptor*> fields;
    // ListFields returns only fields that are set, so the Mutable calls below do not create
    // submessages that the original message lacked.
    refl->ListFields(m, &fields);
    for (const auto* f : fields) {
        if (f->type() == FieldDescriptor::TYPE_BYTES) {
            if (f->is_repeated()) {
                for (int i = 0; i < refl->FieldSize(m, f); ++i) {
                    auto v = refl->GetRepeatedString(m, f, i);
                    if (v.size() > kJournalBytesLimit) refl->SetRepeatedString(&m, f, i, v.substr(0, kJournalBytesLimit));
                }
            } else {
                auto v = refl->GetString(m, f);
                if (v.size() > kJournalBytesLimit) refl->SetString(&m, f, v.substr(0, kJournalBytesLimit));
            }
        } else if (f->type() == FieldDescriptor::TYPE_MESSAGE) {
            if (f->is_repeated()) {
                for (int i = 0; i < refl->FieldSize(m, f); ++i) cut_bytes_fields(*refl->MutableRepeatedMessage(&m, f, i));
            } else {
                cut_bytes_fields(*refl->MutableMessage(&m, f));
            }
        }
    }
}

}  // namespace

std::string journal_text(const google::protobuf::Message& m) {
    std::unique_ptr<google::protobuf::Message> copy(m.New());
    copy->CopyFrom(m);
    cut_bytes_fields(*copy);
    std::string text;
    google::protobuf::util::JsonPrintOptions opts;
    opts.preserve_proto_field_names = true;
    if (!google::protobuf::util::MessageToJsonString(*copy, &text, opts).ok())
        return nlohmann::json{{"unprintable", m.GetDescriptor()->full_name()}}.dump();
    return signed_zeros_as_floats(text);
}

// Builds the serialized bytes of a reply changed by a JSON merge patch: a null removes a field,
// objects are merged key by key, and arrays are replaced whole. The patched JSON must still fit
// the message type. If not, this throws, and when it happens inside a handler run_call answers
// INTERNAL.
std::string patched_reply(const google::protobuf::Message& m, const nlohmann::json& patch) {
    auto j = message_to_json(m);
    j.merge_patch(patch);
    std::unique_ptr<google::protobuf::Message> out(m.New());
    auto st = google::protobuf::util::JsonStringToMessage(j.dump(), out.get());
    if (!st.ok()) {
        throw std::runtime_error("reply_patch gives no " + m.GetDescriptor()->full_name() + ": " +
                                 std::string(st.message()));
    }
    return out->SerializeAsString();
}

namespace {

// The allocator's header and rounding of each object: 8 bytes of header,
// sizes rounded up to 16, and the slack of the pointer array a repeated
// field keeps for its elements.
constexpr std::uint64_t kPerObject = 24;

// Looks at the declared type, not at a value, so one call settles the question for all elements of
// a repeated field.
bool holds_no_messages(const google::protobuf::Descriptor* d) {
    for (int i = 0; i < d->field_count(); ++i) {
        if (d->field(i)->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) return false;
    }
    return true;
}

// The objects of a message on the heap: itself and every message and
// string it holds (a leaf type's elements counted without a walk).
std::uint64_t objects_of(const google::protobuf::Message& m) {
    using google::protobuf::FieldDescriptor;
    // Starts at 1 for the message itself. A message with two set strings and one submessage
    // without fields counts 1 + 2 + 1 = 4.
    std::uint64_t n = 1;
    const auto* refl = m.GetReflection();
    std::vector<const FieldDescriptor*> fields;
    refl->ListFields(m, &fields);
    for (const auto* f : fields) {
        if (f->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
            n += f->is_repeated() ? static_cast<std::uint64_t>(refl->FieldSize(m, f)) : 1;
        } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
            if (!f->is_repeated()) {
                n += objects_of(refl->GetMessage(m, f));
            } else if (holds_no_messages(f->message_type())) {
                // A long list of flat elements is counted by its size alone; visiting each one
                // would make the estimate cost as much as the list is long.
                n += static_cast<std::uint64_t>(refl->FieldSize(m, f));
            } else {
                for (int i = 0; i < refl->FieldSize(m, f); ++i) n += objects_of(refl->GetRepeatedMessage(m, f, i));
            }
        }
    }
    return n;
}

}  // namespace

// Estimates the heap memory a message takes: what protobuf reports plus the allocator's share per
// object. With 4 objects, 4 * 24 = 96 bytes come on top of SpaceUsedLong.
std::uint64_t held_by(const google::protobuf::Message& m) {
    return static_cast<std::uint64_t>(m.SpaceUsedLong()) + kPerObject * objects_of(m);
}

// Names the fields that are present in m, without their values. A field without presence that
// holds its default value is not listed.
nlohmann::json set_field_names(const google::protobuf::Message& m) {
    std::vector<const google::protobuf::FieldDescriptor*> fields;
    m.GetReflection()->ListFields(m, &fields);
    auto out = nlohmann::json::array();
    for (const auto* f : fields) out.push_back(f->name());
    return out;
}

// Rewrites the number -0 as -0.0 in JSON text. A JSON parser that reads -0 as an integer gets
// plain 0 and loses the sign; with a fraction it is read as a float and keeps it. The rest of the
// text is copied unchanged, including what stands inside strings.
std::string signed_zeros_as_floats(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        out.push_back(c);
        if (in_string) {
            // The character after a backslash is copied unseen, so an escaped quote does not end
            // the string.
            if (c == '\\' && i + 1 < text.size()) {
                out.push_back(text[++i]);
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '-' && i + 1 < text.size() && text[i + 1] == '0') {
            // Looks one character past the zero to tell a bare -0 from the start of a longer
            // number: "-0," becomes "-0.0," while "-0.5" and "-0e3" stay. The end of the text
            // counts as a space.
            const char after = i + 2 < text.size() ? text[i + 2] : ' ';
            const bool number_goes_on = (after >= '0' && after <= '9') || after == '.' || after == 'e' || after == 'E';
            if (!number_goes_on) {
                out += "0.0";
                ++i;
            }
        }
    }
    return out;
}

// Unlike journal_text this keeps bytes fields whole, as patched_reply needs them to rebuild the
// message. The parse does not throw; unreadable text would give a discarded value.
nlohmann::json message_to_json(const google::protobuf::Message& m) {
    std::string text;
    google::protobuf::util::JsonPrintOptions opts;
    opts.preserve_proto_field_names = true;
    auto st = google::protobuf::util::MessageToJsonString(m, &text, opts);
    if (!st.ok()) return nlohmann::json{{"unprintable", m.GetDescriptor()->full_name()}};
    return nlohmann::json::parse(signed_zeros_as_floats(text), nullptr, false);
}

// ---------------------------------------------------------------- journal

std::shared_ptr<JournalEntry> Journal::open(std::string method, std::map<std::string, std::string> headers) {
    std::lock_guard lock(mutex_);
    // With the journal off there is no entry, and the call goes on with a null pointer. close and
    // ended accept null, but add_request and forget_requests need a real entry.
    if (!enabled_) return nullptr;
    auto e = std::make_shared<JournalEntry>();
    e->seq = next_seq_++;
    e->method = std::move(method);
    e->headers = std::move(headers);
    entries_.push_back(e);
    // Drops the oldest entry beyond the limit. A call still running on it shares ownership, so its
    // later updates go to an entry that is no longer listed.
    if (entries_.size() > limit_) entries_.erase(entries_.begin());
    return e;
}

std::size_t Journal::add_request(const std::shared_ptr<JournalEntry>& e, std::string request, std::size_t size) {
    // Spare capacity is given back before the text is kept, as it would otherwise stay allocated
    // as long as the entry lives.
    request.shrink_to_fit();
    // Bytes this request adds to the entry: the string object, its heap block if the text is too
    // long for the 15 characters a string stores in itself, and the recorded size. A capacity of
    // 100 counts 101 with the terminator.
    const std::size_t held = sizeof(std::string) + (request.capacity() > 15 ? request.capacity() + 1 : 0) +
                             sizeof(std::size_t);
    std::lock_guard lock(mutex_);
    e->requests.push_back(std::move(request));
    e->request_sizes.push_back(size);
    return held;
}

void Journal::forget_requests(const std::shared_ptr<JournalEntry>& e) {
    std::lock_guard lock(mutex_);
    // clear() would keep the capacity; swapping with an empty vector releases it. The sizes of the
    // requests stay in the entry.
    std::vector<std::string>().swap(e->requests);
}

void Journal::close(const std::shared_ptr<JournalEntry>& e, const grpc::Status& status) {
    if (!e) return;
    std::lock_guard lock(mutex_);
    e->status_code = static_cast<int>(status.error_code());
    e->status_message = status.error_message();
    e->done = true;
}

// Called by run_call after the call's queue is drained, thus later than close. A dump taken
// between the two shows "done" without "cancelled".
void Journal::ended(const std::shared_ptr<JournalEntry>& e, bool cancelled) {
    if (!e) return;
    std::lock_guard lock(mutex_);
    e->cancelled = cancelled;
}

namespace {

// Requests are stored as text and parsed only when someone asks for the journal, which keeps
// recording cheap. A text that does not parse gives a discarded value, not an exception.
nlohmann::json requests_json(const std::vector<std::string>& texts) {
    auto out = nlohmann::json::array();
    for (const auto& t : texts) out.push_back(nlohmann::json::parse(t, nullptr, false));
    return out;
}

}  // namespace

// An empty filter selects all entries; otherwise the full method path must be equal. The lock is
// held throughout, so calls that want to record something wait until the dump is built.
nlohmann::json Journal::dump(const std::string& method_filter) const {
    std::lock_guard lock(mutex_);
    auto out = nlohmann::json::array();
    for (const auto& e : entries_) {
        if (!method_filter.empty() && e->method != method_filter) continue;
        out.push_back({{"seq", e->seq},
                       {"method", e->method},
                       {"headers", e->headers},
                       {"auth", e->auth},
                       {"user", e->user},
                       {"requests", requests_json(e->requests)},
                       {"request_sizes", e->request_sizes},
                       {"status", e->status_code},
                       {"message", e->status_message},
                       {"done", e->done}});
        // The key is left out until the end of the call is known, so that "not cancelled" and "not
        // known yet" differ.
        if (e->cancelled) out.back()["cancelled"] = *e->cancelled;
    }
    return out;
}

void Journal::clear() {
    std::lock_guard lock(mutex_);
    // Sequence numbers go on after this; they do not start again.
    entries_.clear();
}

void Journal::set_summary(bool on) {
    std::lock_guard lock(mutex_);
    summary_ = on;
}

bool Journal::summary() const {
    std::lock_guard lock(mutex_);
    return summary_;
}

void Journal::set_enabled(bool on) {
    std::lock_guard lock(mutex_);
    // Affects calls opened from now on. Entries already made stay, and calls that have one still
    // complete it.
    enabled_ = on;
}

// ----------------------------------------------------------------- faults

void Faults::add(Fault f) {
    std::lock_guard lock(mutex_);
    faults_.push_back(std::move(f));
}

void Faults::clear() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

// Picks the first fault in order of addition that matches the method and has no skips left. A
// fault with skip 2 lets two matching calls pass and hits the third. While it skips, the search
// goes on, so a later fault can still hit the same call.
std::optional<Fault> Faults::take(const std::string& method) {
    std::lock_guard lock(mutex_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->method != "*" && it->method != method) continue;
        if (it->skip > 0) {
            --it->skip;
            continue;
        }
        Fault f = *it;
        // f was copied before this count changes or the entry is erased. A fault with times 1 goes
        // after one use; with times 0 the countdown does not run, and it stays until the faults
        // are cleared.
        if (it->times > 0 && --it->times == 0) faults_.erase(it);
        return f;
    }
    return std::nullopt;
}

nlohmann::json Faults::dump() const {
    std::lock_guard lock(mutex_);
    auto out = nlohmann::json::array();
    for (const auto& f : faults_) out.push_back({{"method", f.method}, {"times", f.times}});
    return out;
}

// --------------------------------------------------------------- sessions

std::string Sessions::create(const std::string& user) {
    // One generator per thread, seeded on first use, lets the id be made before the lock is taken.
    // The id has 32 hex digits, 128 bits.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char* hex = "0123456789abcdef";
    std::string id;
    for (int i = 0; i < 32; ++i) id.push_back(hex[rng() % 16]);
    std::lock_guard lock(mutex_);
    // Every Basic call opens a session; a long benchmark must not grow the
    // table without end. An evicted session answers "Invalid session", as an
    // expired one would.
    if (sessions_.size() >= 100'000) sessions_.erase(sessions_.begin());
    sessions_[id] = user;
    return id;
}

std::optional<std::string> Sessions::user_of(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::nullopt;
    return it->second;
}

std::size_t Sessions::invalidate_all() {
    std::lock_guard lock(mutex_);
    auto n = sessions_.size();
    sessions_.clear();
    return n;
}

bool Sessions::invalidate(const std::string& id) {
    std::lock_guard lock(mutex_);
    return sessions_.erase(id) > 0;
}

std::size_t Sessions::count() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
}

// --------------------------------------------------------------- registry

void Registry::add(Method m) {
    // Copied first because m is moved from in the next statement. A second method with the same
    // path replaces the first.
    auto path = m.path;
    methods_[path] = std::move(m);
}

// Returns a pointer into the map, null for an unknown path. run_call answers such a path with
// UNIMPLEMENTED unless a refusal or a fault comes first.
const Method* Registry::find(const std::string& path) const {
    auto it = methods_.find(path);
    return it == methods_.end() ? nullptr : &it->second;
}

// ------------------------------------------------------------------- call

Call::Call(grpc::GenericServerContext& ctx, grpc::GenericServerAsyncReaderWriter& stream, grpc::CompletionQueue& cq,
           Journal& journal)
    : ctx_(ctx), stream_(stream), cq_(cq), journal_(journal), method_(ctx.method()) {}

// A missing header and an empty one both give an empty string; authorize treats the two alike.
std::string Call::header(const std::string& name) const {
    const auto& md = ctx_.client_metadata();
    auto it = md.find(grpc::string_ref(name));
    if (it == md.end()) return {};
    return std::string(it->second.data(), it->second.size());
}

// Blocks until the one operation in progress on this call completes. The done notification can
// arrive on the same queue at any moment and is only noted. Callers must start one operation and
// wait for it before the next, since the tag of a result is not told apart further.
bool Call::wait() {
    for (;;) {
        void* tag = nullptr;
        bool ok = false;
        if (!cq_.Next(&tag, &ok)) return false;
        if (tag == kDoneTag) {
            done_tag_seen_ = true;
            continue;
        }
        return ok;
    }
}

// Reads one message; false means that the client has sent its last one or that the call is broken.
bool Call::read_raw(std::string& bytes) {
    grpc::ByteBuffer buf;
    stream_.Read(&buf, this);
    if (!wait()) return false;
    grpc::Slice slice;
    // The first attempt takes the data without copying if it lies in one piece; a message that
    // came in several pieces is joined by the second.
    if (!buf.TrySingleSlice(&slice).ok()) {
        if (!buf.DumpToSingleSlice(&slice).ok()) return false;
    }
    bytes.assign(reinterpret_cast<const char*>(slice.begin()), slice.size());
    // Counts the bytes as they arrived, before any decompression below.
    stream_bytes += slice.size();
    // grpc++ has no zstd: a client told to compress sends zstd frames that
    // reach us as they are. Our compression announcement makes them legal.
    static const unsigned char magic[4] = {0x28, 0xB5, 0x2F, 0xFD};
    if (zstd_requests && bytes.size() >= 4 && std::equal(magic, magic + 4, reinterpret_cast<const unsigned char*>(bytes.data()))) {
        // If the bytes do not unpack they stay as they are, so a plain message that happens to
        // begin with these four bytes still reaches the handler.
        if (auto plain = zstd_decompress(bytes)) bytes = std::move(*plain);
    }
    return true;
}

bool Call::write_raw(const std::string& bytes) {
    grpc::Slice slice(bytes);
    grpc::ByteBuffer buf(&slice, 1);
    stream_.Write(buf, this);
    return wait();
}

bool Call::finish(const grpc::Status& status) {
    // Only the first status counts, as gRPC allows a single Finish per call. run_call checks
    // finished() so that a handler may end the call itself.
    if (finished_) return false;
    finished_ = true;
    // Recorded before the status leaves, so that a test that has its answer
    // finds the call complete in the journal.
    if (journal_entry) journal_.close(journal_entry, status);
    stream_.Finish(status, this);
    return wait();
}

void Call::add_reply_header(const std::string& key, const std::string& value) {
    // Initial metadata leaves with the first message or the status, so headers must be added
    // before either is sent.
    ctx_.AddInitialMetadata(key, value);
}

// Tells whether a fault is due once count messages have passed. With after_messages 3, counts 0 to
// 2 give nothing and 3 gives the failure. Zero or less means the fault is not tied to a message,
// and run_call deals with it before the handler. A reset goes before a status code if both are
// set.
std::optional<grpc::Status> Call::stream_fault_after(std::int64_t count) {
    if (!fault || fault->after_messages <= 0) return std::nullopt;
    if (count < fault->after_messages) return std::nullopt;
    if (fault->reset_stream) {
        reset();
        return grpc::Status(grpc::StatusCode::CANCELLED, "stream reset by fault");
    }
    if (!fault->code) return std::nullopt;
    return grpc::Status(static_cast<grpc::StatusCode>(*fault->code), fault->message);
}

std::optional<grpc::Status> Call::before_sending(std::int64_t sent) {
    // A stall comes before a failure due at the same message: the stream
    // holds still in the middle, then breaks.
    stall_at(sent);
    if (auto fail = stream_fault_after(sent)) return fail;
    // Ends the stream early with an OK status, so the client sees a shorter but regular reply. An
    // empty result from this method means the next message should be sent.
    if (fault && fault->end_after_messages > 0 && sent >= fault->end_after_messages) return grpc::Status::OK;
    message_pause();
    return std::nullopt;
}

grpc::Status Call::after_sending(std::int64_t sent) {
    // Catches a fault due exactly at the end: for a stream of 3 messages with after_messages 3
    // there is no fourth message before which it could strike.
    if (auto fail = stream_fault_after(sent)) return *fail;
    return grpc::Status::OK;
}

// ----------------------------------------------------------------- server

struct Server::PendingCall {
    // The members depend on each other: the stream refers to ctx. gRPC keeps raw pointers to all
    // three while a request is pending, so the object lives on the heap and only its unique_ptr
    // moves.
    grpc::GenericServerContext ctx;
    grpc::GenericServerAsyncReaderWriter stream{&ctx};
    grpc::CompletionQueue cq;
};

Server::Server(Settings settings, Registry& registry,
               std::function<nlohmann::json(const std::string&, const nlohmann::json&)> control)
    : settings_(std::move(settings)), registry_(registry), control_(std::move(control)), journal_(settings_) {
    // The limits get fields of their own because control commands change them while calls run.
    // run_call reads them once at the start, so a change applies to later calls.
    stream_limit_.store(settings_.stream_limit);
    upload_memory_limit_.store(settings_.upload_memory_limit);
}

Server::~Server() { shutdown(); }

int Server::start() {
    grpc::ServerBuilder builder;
    std::shared_ptr<grpc::ServerCredentials> creds;
    if (settings_.tls) {
        grpc::SslServerCredentialsOptions opts;
        opts.pem_key_cert_pairs.push_back({read_file(settings_.key_file), read_file(settings_.cert_file)});
        creds = grpc::SslServerCredentials(opts);
    } else {
        creds = grpc::InsecureServerCredentials();
    }
    int port = 0;
    std::string host = settings_.host;
    // The colons of an IPv6 address would run into the port: "::1" becomes "[::1]" before ":5000"
    // is added. An address already in brackets is left alone.
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
    builder.AddListeningPort(host + ":" + std::to_string(settings_.port), creds, &port);
    builder.RegisterAsyncGenericService(&generic_);
    // 64 MiB in place of gRPC's default receive limit of 4 MiB, which larger uploads would exceed.
    builder.SetMaxReceiveMessageSize(64 * 1024 * 1024);
    builder.SetMaxSendMessageSize(64 * 1024 * 1024);
    cq_ = builder.AddCompletionQueue();
    server_ = builder.BuildAndStart();
    // BuildAndStart fills in port with the one actually bound, which matters when the setting is 0
    // and the system chooses. It stays 0 if binding failed.
    if (!server_ || port == 0) throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(settings_.port));
    // Posted before the dispatcher thread exists. From then on that thread alone touches the
    // pending call, until shutdown has joined it.
    request_next();
    dispatcher_ = std::thread([this] { dispatch_loop(); });
    return port;
}

void Server::request_next() {
    auto p = std::make_unique<PendingCall>();
    // Has to come before RequestCall. run_call depends on this notification to learn whether the
    // client cancelled.
    p->ctx.AsyncNotifyWhenDone(kDoneTag);
    generic_.RequestCall(&p->ctx, &p->stream, &p->cq, cq_.get(), p.get());
    request_next_pending_ = std::move(p);
}

// Runs on the dispatcher thread and ends when the queue has been shut down and emptied. Handlers
// do not run here, so a slow one does not delay the acceptance of others.
void Server::dispatch_loop() {
    void* tag = nullptr;
    bool ok = false;
    while (cq_->Next(&tag, &ok)) {
        if (!ok || stopping_) {
            // Shutting down: the pending request is cancelled.
            continue;
        }
        // Moved out first, because request_next stores the next pending call in the same member
        // and would otherwise destroy this one.
        auto call = std::move(request_next_pending_);
        request_next();
        std::lock_guard lock(calls_mutex_);
        ++active_calls_;
        // A woken thread counts as waiting until it has taken its call, so calls already handed
        // over are set against the waiting threads. With 2 waiting and 2 calls handed over, a
        // third call gets a new thread instead of queuing behind a running one.
        if (waiting_threads_ > static_cast<int>(handed_calls_.size())) {
            handed_calls_.push_back(std::move(call));
            handed_cv_.notify_one();
            continue;
        }
        ++call_threads_;
        std::thread([this, c = std::move(call)]() mutable { call_thread(std::move(c)); }).detach();
    }
}

namespace {
// Call threads that wait for the next call; one more call at once starts
// a thread of its own.
constexpr int kKeptCallThreads = 64;
}  // namespace

// Runs its first call, then stays for others handed over by the dispatcher. It ends when the
// server stops or when 64 threads are waiting already.
void Server::call_thread(std::unique_ptr<PendingCall> first) {
    auto call = std::move(first);
    for (;;) {
        run_call(std::move(call));
        std::unique_lock lock(calls_mutex_);
        --active_calls_;
        calls_cv_.notify_all();
        if (threads_end_ || waiting_threads_ >= kKeptCallThreads) break;
        ++waiting_threads_;
        handed_cv_.wait(lock, [this] { return threads_end_ || !handed_calls_.empty(); });
        --waiting_threads_;
        // Empty after the wait can only mean that the server is ending; a call still in the list
        // is run first.
        if (handed_calls_.empty()) break;
        call = std::move(handed_calls_.front());
        handed_calls_.pop_front();
    }
    --call_threads_;
    calls_cv_.notify_all();
}

namespace {
// Uploads that held less than this leave the allocator as it is.
constexpr std::uint64_t kTrimAfter = std::uint64_t{16} << 20;
}  // namespace

// Takes one call from its first check to its end: headers are journaled, the caller is checked, a
// fault is taken, then the handler runs and the status is sent. The queue is drained last, as gRPC
// requires before it is destroyed.
void Server::run_call(std::unique_ptr<PendingCall> p) {
    std::shared_ptr<JournalEntry> entry;
    {
        Call call(p->ctx, p->stream, p->cq, journal_);
        const std::string path = call.method();
        call.zstd_requests = settings_.compression == 0;
        call.stream_limit = stream_limit_.load();
        call.upload_memory_limit = upload_memory_limit_.load();
        call.stalls = &stalls_;
        // Control calls go past authorization, journal and faults, so tests can steer the server
        // without credentials and without leaving traces in what they inspect.
        if (path == "/TestControl/Command") {
            auto st = run_control(call);
            if (!call.finished()) call.finish(st);
        } else {
            std::map<std::string, std::string> headers;
            for (const auto& [k, v] : p->ctx.client_metadata()) {
                std::string key(k.data(), k.size());
                std::string value(v.data(), v.size());
                if (key == "authorization") {
                    auto sp = value.find(' ');
                    // Keeps the scheme and hides the rest: "Basic abc" is recorded as "Basic
                    // <redacted>", and a value without a space as "<redacted>" alone.
                    value = (sp == std::string::npos ? std::string() : value.substr(0, sp + 1)) + "<redacted>";
                }
                headers[key] = value;
            }
            call.journal_entry = journal_.open(path, std::move(headers));
            const Method* method = registry_.find(path);
            grpc::Status st = authorize(call, method);
            if (st.ok()) {
                // Taken only after authorization, so a refused call does not use up a fault meant
                // for a later one.
                call.fault = faults_.take(path);
                if (call.fault && call.fault->delay_ms > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(call.fault->delay_ms));
                // A reset or status code strikes at once if it has no message count, or if the
                // method is unary or unknown. Otherwise the handler starts and the fault comes out
                // of stream_fault_after during the stream.
                if (call.fault && call.fault->reset_stream &&
                    (call.fault->after_messages <= 0 || !method || method->kind == CallKind::Unary)) {
                    call.reset();
                    st = grpc::Status(grpc::StatusCode::CANCELLED, "stream reset by fault");
                } else if (call.fault && call.fault->code && (call.fault->after_messages <= 0 || !method ||
                                                       method->kind == CallKind::Unary)) {
                    st = grpc::Status(static_cast<grpc::StatusCode>(*call.fault->code), call.fault->message);
                } else if (!method) {
                    st = grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "Method not implemented by the test server: " + path);
                } else {
                    try {
                        st = method->handler(call);
                    } catch (const std::exception& e) {
                        st = grpc::Status(grpc::StatusCode::INTERNAL, std::string("test server: ") + e.what());
                    }
                }
            }
            if (!call.finished()) call.finish(st);
            entry = call.journal_entry;
            // Every call runs on a thread of its own, and the allocator
            // keeps what a thread freed for that thread's arena: without
            // giving it back, refused uploads one after another would each
            // keep the memory of their messages.
            if (method && method->kind == CallKind::ClientStreaming && call.held_bytes + call.journal_bytes > kTrimAfter)
                ::malloc_trim(0);
        }
    }
    // Each operation has been waited for, so what may remain is the done notification. Next
    // returns false once the queue is empty.
    p->cq.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (p->cq.Next(&tag, &ok)) {
    }
    // The done notification has come by now, so the context knows whether
    // the client reset the stream.
    journal_.ended(entry, p->ctx.IsCancelled());
}

// Checks the client headers first and answers PERMISSION_DENIED, then the credentials and answers
// UNAUTHENTICATED. On success the call knows its user. The journal entry gets the kind of
// authorization and the user name, also for refused credentials, but not the password.
grpc::Status Server::authorize(Call& call, const Method* method) {
    (void)method;
    const std::string client = call.header("tev-client");
    const std::string version = call.header("tev-client-version");
    if (client.empty()) return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "Missing header tev-client");
    if (client != "tev-stable-client" && client != "tev-internal-client")
        return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "Unknown client " + client);
    if (!is_version_text(version))
        return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "Missing or malformed header tev-client-version");
    if (settings_.strict_client_names && is_internal_service(service_of(call.method())) &&
        client != "tev-internal-client")
        return grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                            "The internal services answer only tev-internal-client, not " + client);

    const std::string auth = call.header("authorization");
    auto& entry = call.journal_entry;
    auto note = [&](const char* kind, const std::string& user) {
        if (entry) {
            entry->auth = kind;
            entry->user = user;
        }
    };
    if (auth.rfind("Basic ", 0) == 0) {
        auto decoded = base64_decode(auth.substr(6));
        if (!decoded) {
            note("basic", "");
            return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "Malformed basic authorization");
        }
        auto colon = decoded->find(':');
        // Without a colon, substr takes the whole text as the user name. Such credentials are
        // refused below even if a login with that name and an empty password exists.
        std::string user = decoded->substr(0, colon);
        std::string password = colon == std::string::npos ? std::string() : decoded->substr(colon + 1);
        note("basic", user);
        bool known = std::any_of(settings_.logins.begin(), settings_.logins.end(),
                                 [&](const Login& l) { return l.user == user && l.password == password; });
        if (!known || colon == std::string::npos)
            return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "Invalid user name or password");
        call.user_ = user;
        // A successful Basic login opens a new session whose id goes back in the reply headers;
        // later calls can present it as "Session ID" in place of the password.
        call.add_reply_header("session_id", sessions_.create(user));
        return grpc::Status::OK;
    }
    if (auth.rfind("Session ", 0) == 0) {
        auto user = sessions_.user_of(auth.substr(8));
        note("session", user.value_or(""));
        if (!user) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "Invalid session");
        call.user_ = *user;
        return grpc::Status::OK;
    }
    note("none", "");
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "Missing authorization");
}

grpc::Status Server::run_control(Call& call) {
    ControlRequest req;
    if (!call.read(req)) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "missing control request");
    // Empty text counts as no arguments. The parse reports bad JSON as a discarded value, which
    // the next check refuses.
    nlohmann::json args = req.json().empty() ? nlohmann::json::object() : nlohmann::json::parse(req.json(), nullptr, false);
    if (args.is_discarded() || !args.is_object())
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "arguments must be a JSON object");
    // Commands that have nothing to report leave this null, and the client receives the JSON text
    // "null".
    nlohmann::json answer = nullptr;
    try {
        const auto& cmd = req.command();
        if (cmd == "journal") {
            answer = journal_.dump(args.value("method", std::string()));
        } else if (cmd == "clear_journal") {
            journal_.clear();
        } else if (cmd == "journal_enabled") {
            journal_.set_enabled(args.value("enabled", true));
        } else if (cmd == "journal_summary") {
            journal_.set_summary(args.value("summary", true));
        } else if (cmd == "add_fault") {
            Fault f;
            // The method is the one required key. With the defaults below, a fault hits the next
            // matching call once; times 0 keeps it until clear_faults.
            f.method = args.at("method").get<std::string>();
            if (args.contains("code")) f.code = args["code"].get<int>();
            f.message = args.value("message", std::string());
            f.after_messages = args.value("after_messages", std::int64_t{0});
            f.delay_ms = args.value("delay_ms", 0);
            f.message_delay_ms = args.value("message_delay_ms", 0);
            f.stall_ms = args.value("stall_ms", 0);
            f.no_reply = args.value("no_reply", false);
            f.reset_stream = args.value("reset_stream", false);
            f.end_after_messages = args.value("end_after_messages", std::int64_t{0});
            if (args.contains("reply_patch")) f.reply_patch = args["reply_patch"];
            f.reply_index = args.value("reply_index", std::int64_t{-1});
            f.skip = args.value("skip", std::int64_t{0});
            f.times = args.value("times", std::int64_t{1});
            faults_.add(std::move(f));
        } else if (cmd == "stream_limit") {
            stream_limit_.store(args.at("bytes").get<std::uint64_t>());
            answer = {{"bytes", stream_limit_.load()}};
        } else if (cmd == "upload_memory_limit") {
            upload_memory_limit_.store(args.at("bytes").get<std::uint64_t>());
            answer = {{"bytes", upload_memory_limit_.load()}};
        } else if (cmd == "clear_faults") {
            faults_.clear();
        } else if (cmd == "faults") {
            answer = faults_.dump();
        } else if (cmd == "stalled") {
            answer = {{"count", stalls_.held()}};
        } else if (cmd == "release") {
            answer = {{"released", stalls_.release()}};
        } else if (cmd == "invalidate_sessions") {
            answer = {{"invalidated", sessions_.invalidate_all()}};
        } else if (cmd == "sessions") {
            answer = {{"count", sessions_.count()}};
        } else if (control_) {
            // Commands not known here go to the function given to the constructor.
            answer = control_(cmd, args);
        } else {
            return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "unknown control command " + cmd);
        }
    } catch (const std::invalid_argument& e) {
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, e.what());
    } catch (const std::exception& e) {
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::string("bad control arguments: ") + e.what());
    }
    ControlReply reply;
    reply.set_json(answer.dump());
    if (!call.write(reply)) return grpc::Status(grpc::StatusCode::CANCELLED, "client gone");
    return grpc::Status::OK;
}

void Server::wait() {
    std::unique_lock lock(stop_mutex_);
    // The condition is checked under the same lock that shutdown sets it under, so a stop that
    // came before this call is seen as well.
    stop_cv_.wait(lock, [this] { return stop_requested_; });
}

// Stops in a fixed order: no new calls, then the queue, the dispatcher, the request still pending,
// and last the call threads.
void Server::shutdown() {
    {
        std::lock_guard lock(stop_mutex_);
        // A second call, such as the one from the destructor, returns here.
        if (stopping_.exchange(true)) return;
        stop_requested_ = true;
        stop_cv_.notify_all();
    }
    if (!server_) return;
    // Calls still running after 2 seconds are cancelled. gRPC wants the server shut down before
    // its completion queue.
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    cq_->Shutdown();
    if (dispatcher_.joinable()) dispatcher_.join();
    // Touched only after the join, when the dispatcher can no longer replace it. Its queue too
    // must be shut down and drained before it is destroyed.
    if (request_next_pending_) {
        request_next_pending_->cq.Shutdown();
        void* tag = nullptr;
        bool ok = false;
        while (request_next_pending_->cq.Next(&tag, &ok)) {
        }
    }
    std::unique_lock lock(calls_mutex_);
    // Calls handed to waiting threads are taken before those threads end
    // (they see the end only once no call is left for them).
    threads_end_ = true;
    handed_cv_.notify_all();
    calls_cv_.wait_for(lock, std::chrono::seconds(5), [this] { return call_threads_ == 0; });
}

}  // namespace test_server
