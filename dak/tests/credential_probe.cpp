// Test tool: one credential-store operation through the Secret Service, as
// the program performs it. Prints the secret for get ("<none>" when there is
// none), "ok" for put and remove, or the error text on stderr (exit 1).
//
//   dak_credential_probe put KEY SECRET | get KEY | remove KEY | status
//
// "status" asks the program's store (the Secret Service, falling back to
// memory) whether passwords are remembered: "persistent", or "memory: REASON".

#include <cstdio>
#include <string>

#include "dak/app/bridge.hpp"
#include "dak/app/credential_store.hpp"

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "status") {
        dak::app::FallbackCredentialStore program_store(
            dak::app::make_secret_service_store(dak::app::package_info().identifier));
        auto status = program_store.status();
        if (status.persistent) {
            std::puts("persistent");
        } else {
            std::printf("memory: %s\n", status.reason.c_str());
        }
        return 0;
    }
    if (argc < 3) {
        std::fputs("usage: dak_credential_probe put KEY SECRET | get KEY | remove KEY\n", stderr);
        return 2;
    }
    auto store = dak::app::make_secret_service_store(dak::app::package_info().identifier);
    std::string op = argv[1];
    std::string key = argv[2];
    tev_helper::Result<void> done;
    if (op == "put" && argc == 4) {
        done = store->put(key, argv[3]);
    } else if (op == "get") {
        auto secret = store->get(key);
        if (secret) {
            std::printf("%s\n", *secret ? (*secret)->c_str() : "<none>");
            return 0;
        }
        done = std::unexpected(secret.error());
    } else if (op == "remove") {
        done = store->remove(key);
    } else {
        return 2;
    }
    if (!done) {
        std::fprintf(stderr, "%s\n", done.error().message().c_str());
        return 1;
    }
    std::puts("ok");
    return 0;
}
