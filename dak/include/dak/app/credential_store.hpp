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

// Whether the passwords outlive the program; when they do not, `reason`
// says why (the Secret Service's own message, never a secret).
struct CredentialStatus {
    bool persistent = true;
    std::string reason;
};

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // The stores the program uses for real are durable unless they say
    // otherwise.
    virtual CredentialStatus status() { return {}; }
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

// The desktop's Secret Service while it answers. Once a call finds it
// unavailable (no session bus, no service on it, a keyring that cannot be
// opened), this run keeps every password in memory instead, so they work
// until the program ends, and `status()` says that they will not be
// remembered and why. The switch happens once and for good: a store that
// answers for some keys and not for others would lose passwords silently.
class FallbackCredentialStore final : public CredentialStore {
public:
    explicit FallbackCredentialStore(std::unique_ptr<CredentialStore> durable);
    tev_helper::Result<void> put(const std::string& key, const std::string& secret) override;
    tev_helper::Result<std::optional<std::string>> get(const std::string& key) override;
    tev_helper::Result<void> remove(const std::string& key) override;
    // Asks the durable store once when no call has told yet.
    CredentialStatus status() override;

private:
    // Runs `op` on the durable store, or on memory once that has failed;
    // called with mutex_ held.
    template <typename Op>
    auto with_store(Op op) -> decltype(op(std::declval<CredentialStore&>()));
    void fall_back(const tev_helper::Error& error);

    std::mutex mutex_;
    std::unique_ptr<CredentialStore> durable_;
    MemoryCredentialStore memory_;
    bool probed_ = false;
    std::optional<std::string> unavailable_;
};

// Registers credential_store_put, credential_store_get,
// credential_store_remove and credential_store_status over the given store.
void register_credential_commands(CommandRegistry& registry, std::shared_ptr<CredentialStore> store);

} // namespace dak::app
