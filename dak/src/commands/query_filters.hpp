#pragma once

// list_query_filter_summaries and get_query_filter.

namespace dak::app {
class CommandRegistry;
}

namespace dak::commands {

void register_query_filter_commands(app::CommandRegistry& registry);

} // namespace dak::commands
