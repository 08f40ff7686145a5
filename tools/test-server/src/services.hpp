#pragma once

#include "runtime.hpp"
#include "store.hpp"

namespace test_server {

// Registers a handler for every storage method the test server answers.
void register_storage_services(Registry& registry, Store& store, const Settings& settings);

}  // namespace test_server
