/*
 * Keeps secrets by key in the desktop's Secret Service and turns to process memory once that
 * service fails. The fallback store wraps a durable store and sends each operation through one
 * helper, which makes the switch and repeats the failed operation in memory. The switch lasts for
 * the life of the object, and its reason is what the status reports. The commands registered at
 * the end check their arguments and pass the work to whichever store they were given.
 */
#include "dak/app/credential_store.hpp"

#include <fmt/format.h>

#include <libsecret/secret.h>

#include "dak/app/registry.hpp"
#include "tev_helper/log.hpp"

namespace dak::app {

using tev_helper::fail;
using tev_helper::Result;

// Replaces the secret if the key is already present.
Result<void> MemoryCredentialStore::put(const std::string& key, const std::string& secret) {
    std::lock_guard lock(mutex_);
    secrets_[key] = secret;
    return {};
}

// An unknown key is a success holding no value, which callers can tell apart from a failed lookup.
Result<std::optional<std::string>> MemoryCredentialStore::get(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = secrets_.find(key);
    if (it == secrets_.end()) {
        return std::optional<std::string>{};
    }
    return std::optional<std::string>{it->second};
}

// Removing a key that is not there succeeds too.
Result<void> MemoryCredentialStore::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    secrets_.erase(key);
    return {};
}

FallbackCredentialStore::FallbackCredentialStore(std::unique_ptr<CredentialStore> durable)
    : durable_(std::move(durable)) {}

// Records the reason, which also serves as the flag that stops further use of the durable store.
// Nothing here clears it again. The caller must hold mutex_.
void FallbackCredentialStore::fall_back(const tev_helper::Error& error) {
    unavailable_ = error.message();
    // Said once, on standard error, for whoever runs the program without a
    // window; the page says it to the user.
    TEV_WARN("dak::app::credential_store",
             fmt::format("{}; passwords are kept in memory until the program ends and will not be remembered",
                         *unavailable_),
             tev_helper::log::Field{"reason", *unavailable_});
}

// Tries the durable store first and, on any error, runs the same operation on the memory store, so
// the call that discovers the failure still succeeds: a failed put is kept in memory and reports
// success. Secrets stored durably before the switch are not copied, so a later get for them finds
// nothing. Since op may run twice, it must not consume what it captures. The caller must hold
// mutex_.
template <typename Op>
auto FallbackCredentialStore::with_store(Op op) -> decltype(op(std::declval<CredentialStore&>())) {
    if (!unavailable_) {
        auto result = op(*durable_);
        // Set whatever the outcome, because a real operation tells status() as much as its own
        // probe would.
        probed_ = true;
        if (result) return result;
        fall_back(result.error());
    }
    return op(memory_);
}

// The lock covers the attempt, the switch and the retry, so no other thread sees a half-made
// switch. The memory store takes its own lock inside this one.
Result<void> FallbackCredentialStore::put(const std::string& key, const std::string& secret) {
    std::lock_guard lock(mutex_);
    return with_store([&](CredentialStore& s) { return s.put(key, secret); });
}

Result<std::optional<std::string>> FallbackCredentialStore::get(const std::string& key) {
    std::lock_guard lock(mutex_);
    return with_store([&](CredentialStore& s) { return s.get(key); });
}

Result<void> FallbackCredentialStore::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    return with_store([&](CredentialStore& s) { return s.remove(key); });
}

// May contact the service, but only if no operation has done so yet; later calls use what is
// already known.
CredentialStatus FallbackCredentialStore::status() {
    std::lock_guard lock(mutex_);
    if (!probed_ && !unavailable_) {
        // A key no entry ever has: a service that answers says "none".
        if (auto r = durable_->get("ferrox-status-probe"); !r) fall_back(r.error());
        probed_ = true;
    }
    if (unavailable_) return CredentialStatus{false, *unavailable_};
    return durable_->status();
}

namespace {

// Stores each secret as an item with the single attribute "key". The calls are synchronous and
// block the calling thread until the service answers.
class SecretServiceStore final : public CredentialStore {
public:
    explicit SecretServiceStore(std::string name) : name_(std::move(name)) {
        schema_ = SecretSchema{};
        // The schema borrows the characters of name_, so the object must stay where it was built;
        // the factory below creates it in place behind a unique_ptr.
        schema_.name = name_.c_str();
        schema_.flags = SECRET_SCHEMA_NONE;
        schema_.attributes[0] = SecretSchemaAttribute{"key", SECRET_SCHEMA_ATTRIBUTE_STRING};
        // An entry with a null name ends the attribute list for libsecret.
        schema_.attributes[1] = SecretSchemaAttribute{nullptr, SecretSchemaAttributeType(0)};
    }

    Result<void> put(const std::string& key, const std::string& secret) override {
        GError* error = nullptr;
        std::string label = fmt::format("Ferrox {}", key);
        // The attributes follow as name and value pairs closed by a null pointer. An item with the
        // same key is updated rather than added a second time.
        secret_password_store_sync(&schema_, SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr,
                                   &error, "key", key.c_str(), nullptr);
        if (error != nullptr) {
            return fail(unavailable(error));
        }
        return {};
    }

    Result<std::optional<std::string>> get(const std::string& key) override {
        GError* error = nullptr;
        gchar* secret = secret_password_lookup_sync(&schema_, nullptr, &error, "key", key.c_str(), nullptr);
        // A null secret alone only means that nothing was found, so the error has to be examined
        // first.
        if (error != nullptr) {
            return fail(unavailable(error));
        }
        if (secret == nullptr) {
            return std::optional<std::string>{};
        }
        // Copied before the library's buffer is released; that buffer must go back through
        // secret_password_free, not free.
        std::optional<std::string> out{std::string(secret)};
        secret_password_free(secret);
        return out;
    }

    Result<void> remove(const std::string& key) override {
        GError* error = nullptr;
        // The return value only tells whether something was removed, so an absent key counts as
        // success, as in the memory store.
        secret_password_clear_sync(&schema_, nullptr, &error, "key", key.c_str(), nullptr);
        if (error != nullptr) {
            return fail(unavailable(error));
        }
        return {};
    }

private:
    // The service's own message says why (no service on the bus, locked
    // collection, ...); it never contains the secret.
    static std::string unavailable(GError* error) {
        // Takes ownership of the error: the message is copied into the text before the error is
        // freed, and callers must not touch it afterwards.
        std::string text = fmt::format("The credential store (Secret Service) is not available: {}",
                                       error->message != nullptr ? error->message : "unknown error");
        g_error_free(error);
        return text;
    }

    std::string name_;
    SecretSchema schema_;
};

// Fetches one argument that must be a JSON string. A missing or unreadable member and a wrong type
// both become an error naming the command and the argument.
tev_helper::Result<std::string> key_argument(std::string_view command, const records::CommandArgs& args,
                                             std::string_view name) {
    auto member = records::argument_member(command, name, args);
    if (!member) {
        return fail(records::argument_error(command, name, member.error()));
    }
    if (!(*member)->is_string()) {
        // The value may be a secret: its kind is named, never the value.
        return fail(records::argument_error(command, name, records::invalid_type_hidden(**member, "a string")));
    }
    return (*member)->get<std::string>();
}

} // namespace

std::unique_ptr<CredentialStore> make_secret_service_store(std::string schema_name) {
    return std::make_unique<SecretServiceStore>(std::move(schema_name));
}

// Each handler holds its own share of the store, which therefore lives as long as any of them. An
// awaitable starts only when it is run, so the handler and the args it refers to must still exist
// then.
void register_credential_commands(CommandRegistry& registry, std::shared_ptr<CredentialStore> store) {
    registry.add("credential_store_put",
                 [store](const records::CommandArgs& args) -> asio::awaitable<CommandResult> {
                     auto key = key_argument("credential_store_put", args, "key");
                     if (!key) co_return fail(std::move(key.error()));
                     auto secret = key_argument("credential_store_put", args, "secret");
                     if (!secret) co_return fail(std::move(secret.error()));
                     if (auto r = store->put(*key, *secret); !r) co_return fail(std::move(r.error()));
                     co_return Json(nullptr);
                 });
    registry.add("credential_store_get",
                 [store](const records::CommandArgs& args) -> asio::awaitable<CommandResult> {
                     auto key = key_argument("credential_store_get", args, "key");
                     if (!key) co_return fail(std::move(key.error()));
                     auto secret = store->get(*key);
                     if (!secret) co_return fail(std::move(secret.error()));
                     // An unknown key answers null, while a stored empty secret answers "", so the
                     // page can tell them apart.
                     co_return *secret ? Json(**secret) : Json(nullptr);
                 });
    registry.add("credential_store_remove",
                 [store](const records::CommandArgs& args) -> asio::awaitable<CommandResult> {
                     auto key = key_argument("credential_store_remove", args, "key");
                     if (!key) co_return fail(std::move(key.error()));
                     if (auto r = store->remove(*key); !r) co_return fail(std::move(r.error()));
                     co_return Json(nullptr);
                 });
    registry.add("credential_store_status",
                 [store](const records::CommandArgs&) -> asio::awaitable<CommandResult> {
                     auto status = store->status();
                     Json out{{"persistent", status.persistent}};
                     // The reason member is present only when secrets will not outlast the
                     // program.
                     if (!status.persistent) out["reason"] = status.reason;
                     co_return out;
                 });
}

} // namespace dak::app
