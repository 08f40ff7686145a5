#pragma once

// Which remote methods change what the server holds.
//
// A request that only reads may be sent a second time whenever the
// connection failed under it. A request that creates, updates, uploads,
// renames, deletes, locks, unlocks, commits or adds must not be: if the first
// copy reached the server, a second one would do the change twice (two
// features, two commits, a lock taken against ourselves). Such a request is
// repeated after a transport failure only when the transport proves that it
// never reached the server.

#include <string_view>

namespace tev3_api::common {

enum class MethodEffect { ReadOnly, StateChanging };

// The effect of the method at `path` ("/Service/Method"). A path this
// client does not know counts as state-changing.
MethodEffect method_effect(std::string_view path) noexcept;

inline bool is_state_changing(std::string_view path) noexcept {
    return method_effect(path) == MethodEffect::StateChanging;
}

} // namespace tev3_api::common
