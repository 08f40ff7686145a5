#pragma once

// What the command bodies share: the one stable client of a command and the
// one line of text a failed remote call becomes.

#include <string>

#include <asio/awaitable.hpp>

#include "dak/app/registry.hpp"
#include "dak/get_connection.hpp"
#include "tev3_api/common/api_error.hpp"
#include "tev_helper/error.hpp"

namespace dak::commands {

// The page shows one line per failed command: the outermost message of the
// remote failure, without its causes or where it was raised.
inline tev_helper::Error remote_error(const tev3_api::common::ApiError& error) {
    return tev_helper::Error(error.message());
}

} // namespace dak::commands
