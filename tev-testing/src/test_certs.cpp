/*
 * Builds a set of certificates for TLS tests by running the openssl program, and hands each caller
 * the same set. On the first call get() picks one of two homes: a folder in the build directory,
 * shared between processes under a file lock, or a fixture directory of the program. In both,
 * generate() writes the files, and layout() works out their paths from fixed names without looking
 * at the disk. The names in generate(), finish() and files_of() therefore have to agree.
 */
#include "tev_testing/test_certs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "tev_testing/child_process.hpp"
#include "tev_testing/temp_dir.hpp"

namespace tev_testing {

std::string CertFiles::pem_text() const { return read_file(pem); }
std::string CertFiles::der_bytes() const { return read_file(der); }
std::string CertFiles::key_text() const { return read_file(key); }

namespace {

// Runs in `dir`, so callers can pass bare file names. A failure throws with the whole command line
// and openssl's own error text.
void openssl(const std::filesystem::path& dir, const std::vector<std::string>& args) {
    ChildOptions options;
    options.working_directory = dir;
    auto result = run("openssl", args, options, std::chrono::seconds(60));
    if (!result.status.success()) {
        std::string cmd = "openssl";
        for (const auto& a : args) cmd += " " + a;
        throw std::runtime_error("test certificates: `" + cmd + "` failed (" + result.status.describe() +
                                 "):\n" + result.stderr_text);
    }
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// -nodes leaves the key file unencrypted, so a server can load it without a passphrase.
const std::vector<std::string> kNewKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
const std::vector<std::string> kLeaf = {"-addext", "basicConstraints=critical,CA:FALSE", "-addext",
                                        "keyUsage=critical,digitalSignature,keyEncipherment", "-addext",
                                        "extendedKeyUsage=serverAuth"};

// The .crt and .der forms of a finished <name>.pem.
CertFiles finish(const std::filesystem::path& dir, const std::string& name) {
    CertFiles f{name, dir / (name + ".pem"), dir / (name + ".crt"), dir / (name + ".der"), dir / (name + ".key")};
    std::filesystem::copy_file(f.pem, f.crt, std::filesystem::copy_options::overwrite_existing);
    openssl(dir, {"x509", "-in", name + ".pem", "-outform", "DER", "-out", name + ".der"});
    return f;
}

CertFiles make_ca(const std::filesystem::path& dir, const std::string& name, const std::string& cn) {
    openssl(dir, std::vector<std::string>{"req", "-x509"} + kNewKey +
                     std::vector<std::string>{"-keyout", name + ".key", "-out", name + ".pem", "-days", "3650",
                                              "-subj", "/CN=" + cn, "-addext", "basicConstraints=critical,CA:TRUE",
                                              "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    return finish(dir, name);
}

// A leaf signed by `issuer` (or self-signed when issuer is null).
CertFiles make_leaf(const std::filesystem::path& dir, const std::string& name, const CertFiles* issuer,
                    const std::vector<std::string>& names) {
    std::vector<std::string> args = std::vector<std::string>{"req", "-x509"} + kNewKey +
                                    std::vector<std::string>{"-keyout", name + ".key", "-out", name + ".pem",
                                                             "-days", "3650", "-subj", "/CN=" + name} +
                                    names + kLeaf;
    // With -CA and -CAkey, `req -x509` signs with the issuer's key; without them it signs with the
    // new key itself. The issuer's paths are used from inside `dir`, so `dir` has to be absolute.
    if (issuer) args = args + std::vector<std::string>{"-CA", issuer->pem.string(), "-CAkey", issuer->key.string()};
    openssl(dir, args);
    return finish(dir, name);
}

// A leaf whose validity lies in the past. `openssl x509`/`req` in OpenSSL 3.0
// cannot set a start date, `openssl ca` can.
CertFiles make_expired(const std::filesystem::path& dir, const std::string& name, const CertFiles& issuer) {
    auto ca_dir = dir / "expired-ca";
    // `openssl ca` wants a database and a serial file to exist beforehand. They live in a folder
    // of their own, which is removed at the end together with the request and the copy of the
    // certificate that `new_certs_dir = .` puts there.
    std::filesystem::create_directories(ca_dir);
    write_file(ca_dir / "index.txt", "");
    write_file(ca_dir / "serial.txt", "1000\n");
    write_file(ca_dir / "ca.cnf",
               "[ca]\n"
               "default_ca = test_ca\n"
               "[test_ca]\n"
               "database = index.txt\n"
               "new_certs_dir = .\n"
               "serial = serial.txt\n"
               "default_md = sha256\n"
               "policy = any\n"
               "copy_extensions = none\n"
               "unique_subject = no\n"
               "[any]\n"
               "commonName = supplied\n"
               "[leaf]\n"
               "basicConstraints = critical,CA:FALSE\n"
               "keyUsage = critical,digitalSignature,keyEncipherment\n"
               "extendedKeyUsage = serverAuth\n"
               "subjectAltName = DNS:localhost,IP:127.0.0.1\n");
    // Both commands run in `ca_dir`, because ca.cnf names its files relative to it; the key and
    // the certificate go out to `dir`.
    openssl(ca_dir, std::vector<std::string>{"req", "-new"} + kNewKey +
                        std::vector<std::string>{"-keyout", (dir / (name + ".key")).string(), "-out", "leaf.csr",
                                                 "-subj", "/CN=" + name});
    // The certificate is valid for a single day that is long over. `-extensions leaf` takes names
    // and usages from ca.cnf, since `copy_extensions = none` ignores those of the request.
    openssl(ca_dir, {"ca", "-batch", "-config", "ca.cnf", "-cert", issuer.pem.string(), "-keyfile",
                     issuer.key.string(), "-in", "leaf.csr", "-out", (dir / (name + ".pem")).string(), "-startdate",
                     "20200101000000Z", "-enddate", "20200102000000Z", "-extensions", "leaf", "-notext"});
    std::filesystem::remove_all(ca_dir);
    return finish(dir, name);
}

CertFiles files_of(const std::filesystem::path& dir, const std::string& name) {
    return {name, dir / (name + ".pem"), dir / (name + ".crt"), dir / (name + ".der"), dir / (name + ".key")};
}

// The set's file names in `dir`.
TestCerts layout(const std::filesystem::path& dir) {
    TestCerts c;
    c.dir = dir;
    c.ca = files_of(dir, "ca");
    c.other_ca = files_of(dir, "other-ca");
    c.third_ca = files_of(dir, "third-ca");
    c.server = files_of(dir, "server");
    c.wrong_name = files_of(dir, "wrong-name");
    c.other_server = files_of(dir, "other-server");
    c.third_server = files_of(dir, "third-server");
    c.self_signed = files_of(dir, "self-signed");
    c.expired = files_of(dir, "expired");
    c.server_chain = dir / "server-chain.pem";
    c.ca_bundle = dir / "ca-bundle.pem";
    return c;
}

// The CAs are made first, since the leaves are signed with their keys. Results needed later, as
// issuers or for their text, are kept in `c`; the rest are found again by layout().
void generate(const std::filesystem::path& d) {
    TestCerts c;
    c.ca = make_ca(d, "ca", "Ferrox Test CA");
    c.other_ca = make_ca(d, "other-ca", "Ferrox Other Test CA");
    c.third_ca = make_ca(d, "third-ca", "Ferrox Third Test CA");
    c.server = make_leaf(d, "server", &c.ca, {"-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"});
    make_leaf(d, "wrong-name", &c.ca, {"-addext", "subjectAltName=DNS:wrong-name.invalid"});
    make_leaf(d, "other-server", &c.other_ca, {"-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"});
    make_leaf(d, "third-server", &c.third_ca, {"-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"});
    make_leaf(d, "self-signed", nullptr, {"-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"});
    make_expired(d, "expired", c.ca);
    // A chain file starts with the server's own certificate, followed by its issuer.
    write_file(d / "server-chain.pem", c.server.pem_text() + c.ca.pem_text());
    // The CA that signed `server` comes last, so a client that read only the first entry would
    // reject `server`.
    write_file(d / "ca-bundle.pem", c.other_ca.pem_text() + c.third_ca.pem_text() + c.ca.pem_text());
}

// Making the set costs about a second of openssl runs, and every test case
// runs in a process of its own; so under ctest (FERROX_BINARY_DIR set) the
// set is made once per build directory and shared, under a file lock. A set
// older than 180 days is made again, well before its leaves expire.
std::optional<std::filesystem::path> shared_set() {
    const char* bin = std::getenv("FERROX_BINARY_DIR");
    const char* fresh = std::getenv("TEV_TESTING_FRESH_CERTS");
    // TEV_TESTING_FRESH_CERTS asks for a private set with any value but `0` or an empty one.
    if (!bin || !*bin || (fresh && *fresh && std::string(fresh) != "0")) return std::nullopt;
    auto root = std::filesystem::path(bin) / "testing";
    // Only the marker's age is checked below, so a build folder keeps its old set after generate()
    // changes unless this name changes too.
    auto dir = root / "certs-v2";
    std::filesystem::create_directories(root);
    // The lock file lies beside the set, not in it, because `dir` is deleted and replaced while
    // the lock is held.
    int lock = ::open((root / "certs.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    if (lock < 0) throw std::runtime_error("cannot open " + (root / "certs.lock").string());
    struct Unlock {
        int fd;
        ~Unlock() { ::close(fd); }  // closing releases the flock
    } unlock{lock};
    while (::flock(lock, LOCK_EX) != 0) {
        if (errno != EINTR) throw std::runtime_error("cannot lock " + (root / "certs.lock").string());
    }
    auto marker = dir / "complete";
    std::error_code ec;
    auto made = std::filesystem::last_write_time(marker, ec);
    // `ec` is set when the marker cannot be read, as on the first run, and the set is then made.
    if (ec || std::filesystem::file_time_type::clock::now() - made > std::chrono::days(180)) {
        // Made under `root` to be on the same file system, so that rename() can move it in one
        // step. A run that dies while generating leaves no half-made set under the final name.
        TempDir fresh_dir(root, "certs-new");
        generate(fresh_dir.path());
        write_file(fresh_dir / "complete", "");
        // rename() cannot replace a directory that still has files in it. Afterwards the TempDir's
        // own path is gone, and its destructor finds nothing to remove.
        std::filesystem::remove_all(dir);
        std::filesystem::rename(fresh_dir.path(), dir);
    }
    return dir;
}

struct Store {
    TestCerts certs;
};

}  // namespace

const TestCerts& TestCerts::get() {
    // Kept until the process ends.
    static Store store;
    static std::once_flag once;
    // If the function throws, the flag stays unset and the next get() tries again.
    std::call_once(once, [] {
        if (auto shared = shared_set()) {
            store.certs = layout(*shared);
            return;
        }
        // A fixture of the program: a limited child is handed its parent's
        // set, wherever in its test the first server asked for it.
        const auto dir = fixture_dir("ferrox-certs", [](const std::filesystem::path& d) {
            generate(d);
            write_file(d / "complete", "");
            return true;
        });
        // The maker above never returns false, but if it threw, fixture_dir() keeps an entry with
        // an empty path, and the next get() ends here.
        if (dir.empty()) throw std::runtime_error("the test certificates were not made");
        store.certs = layout(dir);
    });
    return store.certs;
}

}  // namespace tev_testing
