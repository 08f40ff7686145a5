#pragma once

// The destination features this program is editing now, per server and
// user: an edit holds its feature's lock from its AcquireLock until its
// update ends. The feature listing tells such a lock from one an edit left
// behind (only those are offered for release), and a release of a feature
// under a running edit is refused, so no page breaks another page's edit.

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "dak/records/login.hpp"

namespace dak::live_edits {

using Key = std::tuple<std::string, std::uint16_t, std::string, std::int64_t>;

inline Key key_of(const Login& login, std::int64_t feature_id) {
    return Key{login.host, login.port, login.user, feature_id};
}

class Registry {
public:
    void add(const Key& key) {
        std::lock_guard lock(mutex_);
        held_.insert(key);
    }
    void remove(const Key& key) {
        std::lock_guard lock(mutex_);
        if (auto it = held_.find(key); it != held_.end()) held_.erase(it);
    }
    [[nodiscard]] bool held(const Key& key) const {
        std::lock_guard lock(mutex_);
        return held_.contains(key);
    }

private:
    mutable std::mutex mutex_;
    // Two edits of one feature may run at once (the second takes the lock
    // over), so each counts.
    std::multiset<Key> held_;
};

inline Registry& registry() {
    static Registry r;
    return r;
}

// Whether an edit of this program runs on the feature of that server and user.
inline bool held(const Login& login, std::int64_t feature_id) {
    return registry().held(key_of(login, feature_id));
}

// Marks an edit as running for its lifetime.
class Running {
public:
    Running(const Login& login, std::int64_t feature_id) : key_(key_of(login, feature_id)) { registry().add(key_); }
    ~Running() { registry().remove(key_); }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

private:
    Key key_;
};

} // namespace dak::live_edits
