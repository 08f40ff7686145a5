/*
 * Turns the bytes of a connection into checked request heads and bodies, without doing any input
 * or output itself. The caller alternates feed() and next(): next() finds the end of a head, has
 * parse_head() check it, and then collects as many body bytes as the head declared. It reports a
 * head, then always a body, even an empty one, before it looks at the next request, whose bytes
 * may already be waiting in pending_. Input that could be read in two ways is refused rather than
 * repaired, and after a refusal the reader stays failed.
 */
#include "dak/app/http_request.hpp"

#include <algorithm>

namespace dak::app::http {

namespace {

constexpr Refusal kBadRequest{400, "Bad Request", "Bad Request\n"};
constexpr Refusal kHeadTooLarge{431, "Request Header Fields Too Large", "Request Header Fields Too Large\n"};
constexpr Refusal kBodyTooLarge{413, "Content Too Large", "Content Too Large\n"};
constexpr Refusal kVersion{505, "HTTP Version Not Supported", "HTTP/1.1 only\n"};
// Chunked bodies are not read: the page always sends a length.
constexpr Refusal kLengthRequired{411, "Length Required", "Length Required\n"};

bool is_tchar(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
    return kMarks.find(static_cast<char>(c)) != std::string_view::npos;
}

// An empty string is not a token, so a header line that starts with its colon is refused.
bool is_token(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

// Visible characters, blanks inside and bytes of other encodings; no controls.
bool is_field_value(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char ch) {
        // char may be signed, in which case bytes from 0x80 up would compare as negative and be
        // taken for controls.
        auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c != 0x7F);
    });
}

bool is_target(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c > 0x20 && c < 0x7F;
    });
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// Changes ASCII letters only and ignores the locale, so protocol names compare the same on every
// system.
char lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), lower_char);
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lower_char(x) == lower_char(y); });
}

// Whether a comma-separated list (Connection) holds `token`, in any case.
bool list_has(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        // For "keep-alive, Close" and the token "close", the first member differs, and the second
        // matches once it is trimmed and compared without case. Whole members are compared, so
        // "closed" does not match.
        auto comma = list.find(',');
        if (iequals(trim_blanks(list.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

} // namespace

// The name must be given in lower case, since parse_head() stores the names that way. Returns the
// first match; the pointer is valid only as long as `fields` is not changed.
const std::string* RequestHead::field(std::string_view name) const {
    for (const auto& [n, v] : fields) {
        if (n == name) return &v;
    }
    return nullptr;
}

// Checks a complete head and fills in the result. `head` in the result is to be used only if ok is
// set, as a refusal can come when it is half filled.
HeadResult parse_head(std::string_view head, const ReaderLimits& limits) {
    HeadResult out;
    auto refuse = [&](Refusal r) {
        out.ok = false;
        out.refusal = r;
        return out;
    };
    if (head.size() > limits.max_head_bytes) return refuse(kHeadTooLarge);
    // Every line ends in CRLF; the blank line's CRLF may be there or not.
    if (head.ends_with("\r\n\r\n")) head.remove_suffix(2);
    if (!head.ends_with("\r\n")) return refuse(kBadRequest);

    // Relies on the text being empty or ending in CRLF, which the check above ensures. find() then
    // always succeeds while something is left; without that, end + 2 would wrap.
    auto next_line = [&head]() {
        auto end = head.find("\r\n");
        std::string_view line = head.substr(0, end);
        head.remove_prefix(end + 2);
        return line;
    };

    // method SP target SP HTTP/x.y, single spaces.
    std::string_view line = next_line();
    auto sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return refuse(kBadRequest);
    // Two spaces in a row give an empty target, and a third space ends up in the version, which
    // then has the wrong length. Both are refused.
    auto sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return refuse(kBadRequest);
    std::string_view method = line.substr(0, sp1);
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = line.substr(sp2 + 1);
    if (!is_token(method) || !is_target(target)) return refuse(kBadRequest);
    if (version.size() != 8 || !version.starts_with("HTTP/") || !is_digit(version[5]) || version[6] != '.' ||
        !is_digit(version[7])) {
        return refuse(kBadRequest);
    }
    // A well-formed version other than 1.0 or 1.1, such as "HTTP/2.0", gets 505, while text that
    // is no version at all got 400 above.
    if (version[5] != '1' || (version[7] != '0' && version[7] != '1')) return refuse(kVersion);
    RequestHead& req = out.head;
    req.method = std::string(method);
    req.target = std::string(target);
    req.minor_version = version[7] - '0';

    while (!head.empty()) {
        line = next_line();
        // Folded lines are obsolete and make fields ambiguous.
        if (line.empty() || is_blank(line.front())) return refuse(kBadRequest);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return refuse(kBadRequest);
        // "Host :" is not "Host:": a name is a token directly before the colon.
        std::string_view name = line.substr(0, colon);
        std::string_view value = trim_blanks(line.substr(colon + 1));
        if (!is_token(name) || !is_field_value(value)) return refuse(kBadRequest);
        std::string key = lower(name);
        // A repeated field of these is ambiguous: which one counts?
        static constexpr std::string_view kSingle[] = {"host", "origin", "content-length", "content-type",
                                                       "transfer-encoding"};
        // Looked up before the field is added, so the first occurrence passes and the second is
        // refused, even if both have the same value.
        if (std::find(std::begin(kSingle), std::end(kSingle), key) != std::end(kSingle) && req.field(key) != nullptr) {
            return refuse(kBadRequest);
        }
        req.fields.emplace_back(std::move(key), std::string(value));
    }

    if (req.minor_version == 1 && req.field("host") == nullptr) return refuse(kBadRequest);
    // Refused even next to a Content-Length: with both present, two readers could disagree on
    // where the body ends.
    if (req.field("transfer-encoding") != nullptr) return refuse(kLengthRequired);
    if (const std::string* cl = req.field("content-length")) {
        // Rejects signs, blanks and lists such as "5, 5", so the conversion below meets digits
        // only.
        if (cl->empty() || !std::all_of(cl->begin(), cl->end(), is_digit)) return refuse(kBadRequest);
        std::string_view digits = *cl;
        while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
        // Past 18 digits it no longer fits, and it is far past any limit.
        if (digits.size() > 18) return refuse(kBodyTooLarge);
        std::size_t length = 0;
        // "042" has been cut to "42" by now and gives 4, then 4 * 10 + 2 = 42. Eighteen nines stay
        // below 2^63, so a 64-bit length cannot overflow.
        for (char c : digits) length = length * 10 + static_cast<std::size_t>(c - '0');
        if (length > limits.max_body_bytes) return refuse(kBodyTooLarge);
        req.content_length = length;
    }
    const std::string* connection = req.field("connection");
    // HTTP/1.1 keeps the connection unless told to close it; HTTP/1.0 closes it unless asked to
    // keep it.
    req.keep_alive = req.minor_version == 1 ? !(connection && list_has(*connection, "close"))
                                            : (connection && list_has(*connection, "keep-alive"));
    out.ok = true;
    return out;
}

// Accepts application/json in any case, with well-formed parameters. For example,
// "application/json; charset=\"UTF-8\"" passes, while a charset of latin1 or a broken parameter
// fails the whole value.
bool is_json_media_type(std::string_view value) {
    std::string_view s = trim_blanks(value);
    auto semi = s.find(';');
    std::string_view type = trim_blanks(s.substr(0, semi));
    auto slash = type.find('/');
    if (slash == std::string_view::npos || !is_token(type.substr(0, slash)) || !is_token(type.substr(slash + 1)) ||
        !iequals(type, "application/json")) {
        return false;
    }
    if (semi == std::string_view::npos) return true;
    s.remove_prefix(semi + 1);
    // Parameters: name=token or name="quoted", separated by ';'.
    while (true) {
        s = trim_blanks(s);
        if (s.empty()) return true;
        if (s.front() == ';') {
            // Stray semicolons are skipped, so "application/json;" and ";;" between parameters are
            // accepted.
            s.remove_prefix(1);
            continue;
        }
        auto eq = s.find('=');
        if (eq == std::string_view::npos) return false;
        std::string_view name = s.substr(0, eq);
        // The name is not trimmed before the "=", so "charset =utf-8" is refused.
        if (!is_token(name)) return false;
        s.remove_prefix(eq + 1);
        std::string param;
        if (!s.empty() && s.front() == '"') {
            std::size_t i = 1;
            for (; i < s.size() && s[i] != '"'; ++i) {
                // A backslash makes the next character literal, so an escaped quote does not end
                // the string. A backslash at the very end leaves the string open and is refused.
                if (s[i] == '\\') {
                    if (++i == s.size()) return false;
                }
                param += s[i];
            }
            // The loop ran out without meeting the closing quote.
            if (i == s.size()) return false;
            s.remove_prefix(i + 1);
        } else {
            auto end = s.find(';');
            std::string_view token = trim_blanks(s.substr(0, end));
            if (!is_token(token)) return false;
            param = std::string(token);
            s.remove_prefix(end == std::string_view::npos ? s.size() : end);
        }
        s = trim_blanks(s);
        // Only a semicolon or the end may follow a value, so text directly after a closing quote
        // is refused.
        if (!s.empty() && s.front() != ';') return false;
        // The body is read as UTF-8, so no other charset can be honoured.
        if (iequals(name, "charset") && !iequals(param, "utf-8")) return false;
    }
}

// Body bytes go straight into body_ to save a copy through pending_, but only if pending_ is
// empty: earlier bytes waiting there must come first. With 2 bytes missing and 5 given, 2 complete
// the body and 3 are kept for the next request. After a failure the input is dropped.
void RequestReader::feed(std::string_view bytes) {
    if (state_ == State::failed) return;
    if (state_ == State::body && pending_.empty()) {
        std::size_t need = head_.content_length - body_.size();
        std::size_t take = std::min(need, bytes.size());
        // Allocates once for the whole body. parse_head() has already held the length to
        // max_body_bytes.
        if (body_.capacity() < head_.content_length) body_.reserve(head_.content_length);
        body_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
    }
    pending_.append(bytes);
}

// Final for this reader: no path leads out of the failed state. The buffers are released here, as
// the connection may live on for a while to deliver the refusal.
RequestReader::Step RequestReader::fail(Refusal r) {
    state_ = State::failed;
    refusal_ = r;
    pending_.clear();
    pending_.shrink_to_fit();
    body_.clear();
    body_.shrink_to_fit();
    return Step::failed;
}

// Tells a started request from an idle connection. A body counts even if none of it has arrived.
// Ask after next(), which has by then removed blank lines that would look like a started head.
bool RequestReader::in_request() const {
    return state_ == State::body || (state_ != State::failed && !pending_.empty());
}

RequestReader::Step RequestReader::next() {
    if (state_ == State::failed) return Step::failed;
    // The reset waits until this call, so the head stays readable after its body was reported.
    // body_ is not cleared here: it must have been taken out before, or its old bytes would count
    // towards the next length.
    if (state_ == State::body_done) {
        state_ = State::head;
        head_ = RequestHead{};
    }
    if (state_ == State::body) {
        std::size_t need = head_.content_length - body_.size();
        if (need > 0 && !pending_.empty()) {
            std::size_t take = std::min(need, pending_.size());
            if (body_.capacity() < head_.content_length) body_.reserve(head_.content_length);
            body_.append(pending_, 0, take);
            pending_.erase(0, take);
            need -= take;
        }
        // With a length of 0 nothing is missing, and the body is reported at once.
        if (need > 0) return Step::need_more;
        state_ = State::body_done;
        return Step::body;
    }

    // Empty lines before a request line are skipped (some clients send one
    // after a body); they do not make the connection busy.
    std::size_t skip = 0;
    while (pending_.size() >= skip + 2 && pending_[skip] == '\r' && pending_[skip + 1] == '\n') skip += 2;
    if (skip > 0) {
        pending_.erase(0, skip);
        // scanned_ counts from the start of pending_, so it moves along with the erased bytes. If
        // a lone CR was scanned and its LF comes later, skip is 2 and scanned_ is 1, which must
        // become 0 and not wrap.
        scanned_ = scanned_ > skip ? scanned_ - skip : 0;
    }
    // Each byte is looked at once, however the head is cut into pieces.
    for (std::size_t i = scanned_; i < pending_.size(); ++i) {
        const char c = pending_[i];
        // Looks back into bytes from earlier calls, so a CRLF split between two reads is still
        // recognised.
        const char prev = i > 0 ? pending_[i - 1] : '\0';
        if (prev == '\r' && c != '\n') return fail(kBadRequest);
        if (c == '\n') {
            // A bare LF would leave the peer waiting for an end we never see.
            if (prev != '\r') return fail(kBadRequest);
            // The head ends where two CRLFs meet. In "GET / HTTP/1.1\r\n\r\n" the last LF is at
            // index 17, with the CR and LF of the first pair at 14 and 15, so the head is 18 bytes
            // long.
            if (i >= 3 && pending_[i - 2] == '\n' && pending_[i - 3] == '\r') {
                const std::size_t end = i + 1;
                if (end > limits_.max_head_bytes) return fail(kHeadTooLarge);
                HeadResult parsed = parse_head(std::string_view(pending_).substr(0, end), limits_);
                if (!parsed.ok) return fail(parsed.refusal);
                // Removes the head alone; what follows is its body or a later request. Those bytes
                // have not been scanned, so scanned_ starts again at 0.
                pending_.erase(0, end);
                scanned_ = 0;
                head_ = std::move(parsed.head);
                state_ = State::body;
                return Step::head;
            }
        }
        // Applied while the head is still growing, so one that never ends is refused at the first
        // byte over the limit. A head of exactly max_head_bytes is accepted.
        if (i + 1 > limits_.max_head_bytes) return fail(kHeadTooLarge);
    }
    scanned_ = pending_.size();
    return Step::need_more;
}

} // namespace dak::app::http
