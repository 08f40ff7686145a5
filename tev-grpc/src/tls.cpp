#include "tev_grpc/tls.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include <asio/error.hpp>
#include <asio/ip/address.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "tev_helper/base64.hpp"

namespace tev_grpc {

tev_helper::Result<std::string> load_certificate(const std::string& path) {
    // The extension is the text after the last dot of the final component;
    // a leading dot alone (".pem") and ".." are no extension.
    // Every failure names the file, so that a person sees which one was
    // meant (an empty path names none).
    std::filesystem::path p(path);
    std::string name = p.filename().string();
    const std::string no_extension = path.empty() ? std::string("No extension") : "No extension: " + path;
    if (name.empty() || name == "..") {
        return tev_helper::fail(no_extension);
    }
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) {
        return tev_helper::fail(no_extension);
    }
    std::string ext = name.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::toupper(c); });
    if (ext != "DER" && ext != "PEM" && ext != "CRT") {
        return tev_helper::fail("Unknown extension");
    }
    std::error_code ec;
    std::string content;
    bool ok = false;
    if (!std::filesystem::is_directory(p, ec)) {
        std::ifstream in(p, std::ios::binary);
        if (in) {
            content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            ok = !in.bad();
        } else {
            ec = std::error_code(errno, std::generic_category());
        }
    } else {
        ec = std::make_error_code(std::errc::is_a_directory);
    }
    if (!ok) {
        // The system's reason is part of the message: callers that show only
        // the outermost line still say why ("No such file or directory").
        const std::string reason = ec ? ec.message() : std::string("read failed");
        tev_helper::Error e(reason);
        e.context("Could not read certificate: " + path + " (" + reason + ")");
        return tev_helper::fail(std::move(e));
    }
    if (ext == "DER") {
        return "-----BEGIN CERTIFICATE-----\n" + tev_helper::base64_encode(content) + "\n-----END CERTIFICATE-----\n";
    }
    return content;
}

namespace {

// OpenSSL's queued errors as reasons a user can read ("wrong version
// number"), with the full code only where a reason has no text.
std::string openssl_errors() {
    std::string out;
    while (unsigned long e = ERR_get_error()) {
        std::string one;
        if (const char* reason = ERR_reason_error_string(e)) {
            one = reason;
        } else {
            char buf[256];
            ERR_error_string_n(e, buf, sizeof buf);
            one = buf;
        }
        if (out.find(one) != std::string::npos) {
            continue;
        }
        if (!out.empty()) {
            out += "; ";
        }
        out += one;
    }
    return out;
}

struct SslCtxDeleter {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslDeleter {
    void operator()(SSL* s) const { SSL_free(s); }
};

// OpenSSL's write side: each record is appended to a buffer of ours that
// goes to the socket as it stands. A memory BIO would grow (and zero) its
// own buffer and need one more copy out of it for every record.
int sink_write(BIO* bio, const char* data, std::size_t len, std::size_t* written) {
    auto* out = static_cast<std::vector<char>*>(BIO_get_data(bio));
    if (out == nullptr) {
        return 0;
    }
    out->insert(out->end(), data, data + len);
    *written = len;
    return 1;
}

long sink_ctrl(BIO* bio, int cmd, long, void*) {
    switch (cmd) {
    case BIO_CTRL_FLUSH:
        return 1;
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING: {
        auto* out = static_cast<std::vector<char>*>(BIO_get_data(bio));
        return out == nullptr ? 0 : static_cast<long>(out->size());
    }
    default:
        return 0;
    }
}

int sink_create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

const BIO_METHOD* sink_method() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tev-grpc TLS output");
        BIO_meth_set_write_ex(m, sink_write);
        BIO_meth_set_ctrl(m, sink_ctrl);
        BIO_meth_set_create(m, sink_create);
        return m;
    }();
    return method;
}

class TlsStream final : public ByteStream {
public:
    TlsStream(std::unique_ptr<ByteStream> inner, std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx,
              std::unique_ptr<SSL, SslDeleter> ssl, BIO* rbio, BIO* wbio)
        : inner_(std::move(inner)), ctx_(std::move(ctx)), ssl_(std::move(ssl)), rbio_(rbio), wbio_(wbio) {
        BIO_set_data(wbio_, &pending_);
    }
    ~TlsStream() override { BIO_set_data(wbio_, nullptr); }

    // Handshake; returns an error text or empty.
    asio::awaitable<std::string> handshake() {
        for (;;) {
            ERR_clear_error();
            int r = SSL_do_handshake(ssl_.get());
            if (auto e = co_await flush_out(); e) {
                co_return "TLS write failed: " + e.message();
            }
            if (r == 1) {
                co_return std::string();
            }
            int err = SSL_get_error(ssl_.get(), r);
            if (err == SSL_ERROR_WANT_READ) {
                auto fill = co_await fill_in();
                if (fill.ec) {
                    co_return "TLS handshake: connection closed (" + fill.ec.message() + ")";
                }
                continue;
            }
            long verify = SSL_get_verify_result(ssl_.get());
            std::string text = "TLS handshake failed";
            auto errs = openssl_errors();
            if (verify != X509_V_OK) {
                // The check's own reason says it all; OpenSSL's queue only
                // repeats "certificate verify failed".
                text += std::string(": certificate verify failed: ") + X509_verify_cert_error_string(verify);
            } else if (!errs.empty()) {
                text += ": " + errs;
            } else if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_ZERO_RETURN) {
                text += ": the server closed the connection";
            }
            co_return text;
        }
    }

    asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override {
        for (;;) {
            ERR_clear_error();
            int n = SSL_read(ssl_.get(), buffer.data(), static_cast<int>(std::min<std::size_t>(buffer.size(), 1 << 30)));
            if (n > 0) {
                if (!pending_.empty()) {
                    // Post-handshake messages (key update) want an answer.
                    co_await flush_out();
                }
                co_return IoResult{{}, static_cast<std::size_t>(n)};
            }
            int err = SSL_get_error(ssl_.get(), n);
            if (err == SSL_ERROR_WANT_READ) {
                if (!pending_.empty()) {
                    co_await flush_out();
                }
                auto fill = co_await fill_in();
                if (fill.ec) {
                    co_return IoResult{fill.ec, 0};
                }
                continue;
            }
            if (err == SSL_ERROR_ZERO_RETURN) {
                co_return IoResult{asio::error::eof, 0};
            }
            co_return IoResult{std::make_error_code(std::errc::protocol_error), 0};
        }
    }

    asio::awaitable<IoResult> write_all(asio::const_buffer buffer) override {
        const char* p = static_cast<const char*>(buffer.data());
        std::size_t left = buffer.size();
        while (left > 0) {
            ERR_clear_error();
            int chunk = static_cast<int>(std::min<std::size_t>(left, 1 << 20));
            int n = SSL_write(ssl_.get(), p, chunk);
            if (n <= 0) {
                co_return IoResult{std::make_error_code(std::errc::protocol_error), buffer.size() - left};
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        auto ec = co_await flush_out();
        co_return IoResult{ec, ec ? 0 : buffer.size()};
    }

    void close() override { inner_->close(); }

    void allow_blocking_read(std::chrono::microseconds limit, std::shared_ptr<WaitInterrupt> interrupt) override {
        inner_->allow_blocking_read(limit, std::move(interrupt));
    }
    void allow_blocking_write(std::chrono::microseconds limit, std::shared_ptr<WaitInterrupt> interrupt) override {
        inner_->allow_blocking_write(limit, std::move(interrupt));
    }

    [[nodiscard]] SSL* ssl() const { return ssl_.get(); }

private:
    // Moves the ciphertext that OpenSSL produced to the inner stream. Whoever
    // is flushing drains everything, also what others add meanwhile, so
    // ciphertext leaves in order and never from two writes at once.
    asio::awaitable<std::error_code> flush_out() {
        if (flushing_) {
            co_return std::error_code{};
        }
        flushing_ = true;
        std::error_code ec;
        while (!pending_.empty()) {
            // Swapping keeps both buffers' capacity: no allocation once warm.
            out_.clear();
            out_.swap(pending_);
            auto r = co_await inner_->write_all(asio::buffer(out_));
            if (r.ec) {
                ec = r.ec;
                break;
            }
        }
        flushing_ = false;
        co_return ec;
    }

    asio::awaitable<IoResult> fill_in() {
        if (!in_) {
            in_ = std::make_unique_for_overwrite<char[]>(kInBuffer);
        }
        auto r = co_await inner_->read_some(asio::buffer(in_.get(), kInBuffer));
        if (r.ec) {
            co_return r;
        }
        BIO_write(rbio_, in_.get(), static_cast<int>(r.bytes));
        co_return r;
    }

    // First, so that it outlives the SSL object whose output it takes.
    std::vector<char> pending_;
    std::unique_ptr<ByteStream> inner_;
    std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx_;
    std::unique_ptr<SSL, SslDeleter> ssl_;
    BIO* rbio_; // owned by ssl_
    BIO* wbio_; // owned by ssl_
    bool flushing_ = false;
    std::vector<char> out_;
    // Ciphertext read from the inner stream, not zeroed.
    static constexpr std::size_t kInBuffer = 64 * 1024;
    std::unique_ptr<char[]> in_;
};

// The client contexts and the sessions they resume, for the life of the
// process. A context (its trust store loaded once) serves every connection
// of one trust and one ALPN list; a session a server handed out after a
// full handshake, whose certificate chain and name were checked then,
// resumes the next connection to the same server, name and trust, so that
// connection costs no full handshake. A server that does not know the
// session any more answers with a full handshake, checked as the first.
class ClientSessions {
public:
    static ClientSessions& get() {
        static ClientSessions* sessions = new ClientSessions();  // never destroyed: contexts outlive every stream
        return *sessions;
    }

    // The context of this trust and ALPN list, with a reference for the
    // caller; made on its first use. None with the reason where it cannot
    // be made.
    // `key` is set to what tells the context apart: the trust (the
    // system's as OpenSSL finds it, which its environment may point
    // elsewhere) and the protocols.
    tev_helper::Result<std::unique_ptr<SSL_CTX, SslCtxDeleter>> context(const TlsConfig& config, const std::string& alpn,
                                                                       std::string& key) {
        if (config.trust_pem) {
            key = "pem:" + *config.trust_pem;
        } else {
            key = "system";
            for (const char* name : {X509_get_default_cert_file_env(), X509_get_default_cert_dir_env()}) {
                const char* value = std::getenv(name);
                key += '\0';
                if (value != nullptr) key += value;
            }
        }
        key += '\0' + alpn;
        std::lock_guard lock(mutex_);
        auto it = contexts_.find(key);
        if (it == contexts_.end()) {
            auto made = make_context(config, alpn);
            if (!made) return std::unexpected(std::move(made).error());
            it = contexts_.emplace(key, made->release()).first;
        }
        SSL_CTX_up_ref(it->second);
        return std::unique_ptr<SSL_CTX, SslCtxDeleter>(it->second);
    }

    // Hands the connection the session it may resume, and marks it so that
    // the session its server gives it is kept under `key`.
    //
    // A server that chose another key-exchange group than the first one we
    // offer would send our hello back for a retry, every time: one round
    // trip and one more key generation. Its next connection offers the same
    // groups with the server's choice first, so its key share is in the
    // first hello. The groups and their order come from the library's
    // configuration; they are read once a context from the first hello we
    // send.
    void prepare(SSL* ssl, std::string key) {
        std::lock_guard lock(mutex_);
        const std::string& interned = *keys_.insert(std::move(key)).first;
        SSL_set_app_data(ssl, const_cast<std::string*>(&interned));
        if (auto it = sessions_.find(interned); it != sessions_.end() && SSL_SESSION_is_resumable(it->second) == 1) {
            // A copy of its own: a connection writes into the session it
            // resumes (the secrets its own tickets build on, the mark of a
            // connection dropped without a closing alert), so the kept
            // one, shared by the connections that start meanwhile, must
            // not be that one. Shared, about one connection in six of a
            // busy run found it spoiled and took a full handshake.
            if (SSL_SESSION* own = SSL_SESSION_dup(it->second)) {
                (void)SSL_set_session(ssl, own);
                SSL_SESSION_free(own);
            }
        }
        auto offered = offered_.find(SSL_get_SSL_CTX(ssl));
        if (offered == offered_.end()) {
            SSL_set_msg_callback(ssl, &ClientSessions::on_message);
            return;
        }
        auto chosen = chosen_.find(interned);
        if (chosen == chosen_.end() || offered->second.empty() || offered->second.front() == chosen->second) return;
        std::vector<int> order{chosen->second};
        for (int nid : offered->second) {
            if (nid != chosen->second) order.push_back(nid);
        }
        (void)SSL_set1_groups(ssl, order.data(), static_cast<long>(order.size()));
    }

    // After a handshake that succeeded: the group the server chose, for its
    // next connection.
    void chosen(SSL* ssl) {
        const auto* key = static_cast<const std::string*>(SSL_get_app_data(ssl));
        if (key == nullptr) return;
        const int nid = SSL_get_negotiated_group(ssl);
        std::lock_guard lock(mutex_);
        auto offered = offered_.find(SSL_get_SSL_CTX(ssl));
        if (offered != offered_.end() &&
            std::find(offered->second.begin(), offered->second.end(), nid) != offered->second.end()) {
            chosen_[*key] = nid;
        } else {
            chosen_.erase(*key);
        }
    }

private:
    ClientSessions() = default;

    // The named groups of TLS by their number on the wire.
    static int group_nid(unsigned id) {
        switch (id) {
        case 23: return NID_X9_62_prime256v1;
        case 24: return NID_secp384r1;
        case 25: return NID_secp521r1;
        case 29: return NID_X25519;
        case 30: return NID_X448;
        case 256: return NID_ffdhe2048;
        case 257: return NID_ffdhe3072;
        case 258: return NID_ffdhe4096;
        case 259: return NID_ffdhe6144;
        case 260: return NID_ffdhe8192;
        default: return NID_undef;
        }
    }

    // The groups of a client hello's supported-groups extension in their
    // order; empty when the hello cannot be read or names a group we do
    // not know (that context's order is then never changed).
    static std::vector<int> hello_groups(const unsigned char* p, std::size_t n) {
        std::size_t at = 0;
        auto need = [&](std::size_t k) { return at + k <= n; };
        auto u16 = [&] {
            const unsigned v = (unsigned{p[at]} << 8) | p[at + 1];
            at += 2;
            return v;
        };
        // type, length, version, random
        if (!need(4 + 2 + 32 + 1) || p[0] != SSL3_MT_CLIENT_HELLO) return {};
        at = 4 + 2 + 32;
        at += 1 + p[at];                              // session id
        if (!need(2)) return {};
        at += u16();                                  // cipher suites
        if (!need(1)) return {};
        at += 1 + p[at];                              // compression methods
        if (!need(2)) return {};
        const std::size_t end = at + 2 + ((unsigned{p[at]} << 8) | p[at + 1]);
        at += 2;
        if (end > n) return {};
        while (at + 4 <= end) {
            const unsigned type = u16();
            const unsigned len = u16();
            if (at + len > end) return {};
            if (type == 10 && len >= 2) {
                const std::size_t list_end = at + 2 + ((unsigned{p[at]} << 8) | p[at + 1]);
                at += 2;
                if (list_end > end) return {};
                std::vector<int> nids;
                while (at + 2 <= list_end) {
                    const int nid = group_nid(u16());
                    if (nid == NID_undef) return {};
                    nids.push_back(nid);
                }
                return nids;
            }
            at += len;
        }
        return {};
    }

    // Watches a connection of a context whose groups are not yet known for
    // the first hello it sends.
    static void on_message(int write_p, int, int content_type, const void* buf, std::size_t len, SSL* ssl, void*) {
        if (write_p != 1 || content_type != SSL3_RT_HANDSHAKE || len == 0 ||
            static_cast<const unsigned char*>(buf)[0] != SSL3_MT_CLIENT_HELLO) {
            return;
        }
        auto groups = hello_groups(static_cast<const unsigned char*>(buf), len);
        SSL_set_msg_callback(ssl, nullptr);  // the first hello is all it needs
        auto& self = get();
        std::lock_guard lock(self.mutex_);
        self.offered_.emplace(SSL_get_SSL_CTX(ssl), std::move(groups));
    }

    static tev_helper::Result<std::unique_ptr<SSL_CTX, SslCtxDeleter>> make_context(const TlsConfig& config,
                                                                                    const std::string& alpn) {
        std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx(SSL_CTX_new(TLS_client_method()));
        if (!ctx) return tev_helper::fail("cannot create TLS context: " + openssl_errors());
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
        if (config.trust_pem) {
            // Only the certificates of the file are trusted, each one an
            // anchor in its own right (a self-signed server certificate or
            // an intermediate may be the whole trust).
            X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
            BIO* bio = BIO_new_mem_buf(config.trust_pem->data(), static_cast<int>(config.trust_pem->size()));
            int count = 0;
            while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
                if (X509_STORE_add_cert(store, cert) == 1) {
                    ++count;
                }
                X509_free(cert);
            }
            BIO_free(bio);
            ERR_clear_error();
            if (count == 0) return tev_helper::fail("no valid certificate in the trust anchors");
            X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
        } else if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
            return tev_helper::fail("cannot load the system trust store: " + openssl_errors());
        }
        if (!alpn.empty()) {
            SSL_CTX_set_alpn_protos(ctx.get(), reinterpret_cast<const unsigned char*>(alpn.data()),
                                    static_cast<unsigned>(alpn.size()));
        }
        // Sessions are kept here, by server, not in the context's own
        // cache (which a client never looks up).
        SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_sess_set_new_cb(ctx.get(), &ClientSessions::on_new_session);
        return ctx;
    }

    // A session the server handed out (after the handshake in TLS 1.3):
    // a copy kept as the one the next connection to that server resumes.
    // A copy, because a connection dropped without a closing alert marks
    // its own session as not to be resumed.
    static int on_new_session(SSL* ssl, SSL_SESSION* session) {
        const auto* key = static_cast<const std::string*>(SSL_get_app_data(ssl));
        if (key == nullptr) return 0;
        SSL_SESSION* kept = SSL_SESSION_dup(session);
        if (kept == nullptr) return 0;
        auto& self = get();
        std::lock_guard lock(self.mutex_);
        auto [it, fresh] = self.sessions_.emplace(*key, kept);
        if (!fresh) {
            SSL_SESSION_free(it->second);
            it->second = kept;
        }
        return 0;  // the connection keeps its own reference
    }

    std::mutex mutex_;
    std::map<std::string, SSL_CTX*> contexts_;
    std::set<std::string> keys_;
    std::map<std::string, SSL_SESSION*> sessions_;
    // A context's groups as it offers them, known after its first hello.
    std::map<const SSL_CTX*, std::vector<int>> offered_;
    // The group each server chose last, by the key of its sessions.
    std::map<std::string, int> chosen_;
};

bool is_ip_address(const std::string& host) {
    std::error_code ec;
    (void)asio::ip::make_address(host, ec);
    return !ec;
}

} // namespace

asio::awaitable<tev_helper::Result<std::unique_ptr<ByteStream>>>
tls_connect(std::unique_ptr<ByteStream> inner, TlsConfig config) {
    ERR_clear_error();
    std::string alpn;
    for (const auto& proto : config.alpn) {
        alpn.push_back(static_cast<char>(proto.size()));
        alpn += proto;
    }
    auto& sessions = ClientSessions::get();
    std::string context_key;
    auto context = sessions.context(config, alpn, context_key);
    if (!context) co_return std::unexpected(std::move(context).error());
    std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx = std::move(*context);
    std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(ctx.get()));
    if (!ssl) {
        co_return tev_helper::fail("cannot create TLS session: " + openssl_errors());
    }
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    if (is_ip_address(config.server_name)) {
        if (X509_VERIFY_PARAM_set1_ip_asc(param, config.server_name.c_str()) != 1) {
            co_return tev_helper::fail("invalid TLS server name " + config.server_name);
        }
    } else {
        if (config.server_name.empty() ||
            X509_VERIFY_PARAM_set1_host(param, config.server_name.c_str(), config.server_name.size()) != 1) {
            co_return tev_helper::fail("invalid TLS server name " + config.server_name);
        }
        SSL_set_tlsext_host_name(ssl.get(), config.server_name.c_str());
    }
    // Sessions resume per server (its name and where it is reached), trust
    // and protocols.
    sessions.prepare(ssl.get(), config.server_name + '\0' + config.peer + '\0' + context_key);
    BIO* rbio = BIO_new(BIO_s_mem());
    BIO* wbio = BIO_new(sink_method());
    BIO_set_mem_eof_return(rbio, -1);
    SSL_set_bio(ssl.get(), rbio, wbio);
    SSL_set_connect_state(ssl.get());

    auto stream = std::make_unique<TlsStream>(std::move(inner), std::move(ctx), std::move(ssl), rbio, wbio);
    if (auto err = co_await stream->handshake(); !err.empty()) {
        stream->close();
        co_return tev_helper::fail(std::move(err));
    }
    sessions.chosen(stream->ssl());
    if (!config.alpn.empty()) {
        const unsigned char* selected = nullptr;
        unsigned len = 0;
        SSL_get0_alpn_selected(stream->ssl(), &selected, &len);
        if (selected == nullptr ||
            std::string_view(reinterpret_cast<const char*>(selected), len) != config.alpn.front()) {
            stream->close();
            co_return tev_helper::fail("server did not select ALPN protocol " + config.alpn.front());
        }
    }
    co_return std::unique_ptr<ByteStream>(std::move(stream));
}

} // namespace tev_grpc
