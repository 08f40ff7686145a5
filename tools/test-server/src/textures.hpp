#pragma once

#include "runtime.hpp"
#include "store.hpp"

namespace test_server {

// The texture methods: `stream_texture_upload` and `stream_texture_update`
// (checked message by message) and `download_texture`.
void register_texture_services(Registry& registry, Store& store, const Settings& settings);

}  // namespace test_server
