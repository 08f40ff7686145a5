#pragma once

// The credential store behind credential_store_put/get/remove: the passwords
// of the server list, kept out of the settings file. The real one is the
// desktop's Secret Service (libsecret); an in-memory one exists for tests and
// is only ever chosen explicitly.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <tev_helper/error.hpp>

namespace dak::app {

class CommandRegistry;

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    virtual tev_helper::Result<void> put(const std::string& key, const std::string& secret) = 0;
    virtual tev_helper::Result<std::optional<std::string>> get(const std::string& key) = 0;
    // Removing a key without a secret is not a failure.
    virtual tev_helper::Result<void> remove(const std::string& key) = 0;
};

class MemoryCredentialStore final : public CredentialStore {
public:
    tev_helper::Result<void> put(const std::string& key, const std::string& secret) override;
    tev_helper::Result<std::optional<std::string>> get(const std::string& key) override;
    tev_helper::Result<void> remove(const std::string& key) override;

private:
    std::mutex mutex_;
    std::map<std::string, std::string> secrets_;
};

// Secrets under the schema named by the application identifier, with one
// attribute "key". Every call fails with a clear text when no Secret Service
// answers; there is no plain-text fallback.
std::unique_ptr<CredentialStore> make_secret_service_store(std::string schema_name);

// Registers credential_store_put, credential_store_get and
// credential_store_remove over the given store.
void register_credential_commands(CommandRegistry& registry, std::shared_ptr<CredentialStore> store);

} // namespace dak::app
