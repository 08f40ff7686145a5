#pragma once

// Certificates for TLS tests, made at test time with the openssl command
// line, on the first call to TestCerts::get() in a process.
//
// Under ctest (FERROX_BINARY_DIR set) the set is made once per build
// directory, in <build>/testing/certs-v2, shared by all test processes
// under a file lock and made again when older than 180 days; treat the
// files as read-only (copy one into a TempDir to change or rename it).
// Otherwise, or with TEV_TESTING_FRESH_CERTS=1, each process makes its own
// set in a temporary directory removed at exit.
//
// Keys are EC P-256, unencrypted PEM. Each certificate comes as
//   <name>.pem  PEM text          <name>.crt  the same bytes
//   <name>.der  DER encoding      <name>.key  its private key (PEM)
//
//   ca            "Ferrox Test CA", self-signed root
//   server        leaf from ca: SAN DNS:localhost, IP:127.0.0.1 (valid 10 years)
//   server_chain  (file server-chain.pem only) server followed by ca
//   wrong_name    leaf from ca for DNS:wrong-name.invalid only (no localhost, no IP)
//   expired       leaf from ca with the names of server, valid 2020-01-01 to 2020-01-02
//   other_ca      "Ferrox Other Test CA", an unrelated root
//   other_server  leaf from other_ca with the names of server
//   third_ca      "Ferrox Third Test CA", another unrelated root
//   third_server  leaf from third_ca with the names of server
//   self_signed   self-signed leaf with the names of server (its own trust anchor)
//
//   ca_bundle     (file ca-bundle.pem) other_ca, third_ca and ca, in that
//                 order: three trust anchors in one PEM file

#include <filesystem>
#include <string>

namespace tev_testing {

struct CertFiles {
    std::string name;            // "server", "ca", ...
    std::filesystem::path pem;   // <name>.pem
    std::filesystem::path crt;   // <name>.crt, same bytes as pem
    std::filesystem::path der;   // <name>.der
    std::filesystem::path key;   // <name>.key

    [[nodiscard]] std::string pem_text() const;
    [[nodiscard]] std::string der_bytes() const;
    [[nodiscard]] std::string key_text() const;
};

struct TestCerts {
    std::filesystem::path dir;
    CertFiles ca, server, wrong_name, expired, other_ca, other_server, third_ca, third_server, self_signed;
    std::filesystem::path server_chain;  // server-chain.pem: server + ca
    std::filesystem::path ca_bundle;     // ca-bundle.pem: other_ca + third_ca + ca

    // Made on first use; throws std::runtime_error (with openssl's output)
    // when openssl fails.
    static const TestCerts& get();
};

}  // namespace tev_testing
