/*
 * Routes each call from a window to the code that answers it, after the access rules have agreed.
 * Plugin commands go to the settings store or to the few package queries answered here, and other
 * names go to the dispatcher. A call that is refused or that nobody takes is resolved here with a
 * failure text, so the caller is not left waiting.
 */
#include "dak/app/bridge.hpp"

#include <fmt/format.h>

#include "dak/app/access.hpp"

#ifndef FERROX_VERSION
#error "FERROX_VERSION must be defined by the build"
#endif

namespace dak::app {

const PackageInfo& package_info() {
    static const PackageInfo info{"Ferrox", "com.brellworks.Ferrox", FERROX_VERSION};
    return info;
}

std::string window_title(const PackageInfo& info) { return fmt::format("{} {}", info.product_name, info.version); }

Bridge::Bridge(std::shared_ptr<const CommandRegistry> registry, asio::io_context& io, std::filesystem::path config_dir)
    : dispatcher_(std::move(registry), io), store_(std::move(config_dir), io) {}

void Bridge::invoke(Call call) {
    // This comes before any routing, so a refused command reaches neither the store nor the
    // dispatcher.
    if (!access::allowed(call.command, call.caller)) {
        auto text = access::refused_text(call.command, call.caller);
        call.resolve(Answer::failure(std::move(text)));
        return;
    }
    if (call.command.starts_with("plugin:")) {
        // Skips the 7 characters of "plugin:". "plugin:store|get" splits into "store" and "get";
        // without a bar the whole rest is the plugin and the name is empty.
        std::string_view rest = std::string_view(call.command).substr(7);
        auto bar = rest.find('|');
        std::string_view plugin = rest.substr(0, bar);
        std::string_view name = bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1);
        if (plugin == "store") {
            std::string command_name(name);
            // True means the store has taken over the call and its answer; false falls through to
            // the not-found answer.
            if (store_.handle(command_name, call)) {
                return;
            }
        } else if (plugin == "app" && (name == "version" || name == "name" || name == "identifier")) {
            const auto& info = package_info();
            const std::string& value = name == "version" ? info.version
                                       : name == "name"  ? info.product_name
                                                         : info.identifier;
            // The answer is JSON text, so the value goes out quoted and escaped.
            call.resolve(Answer::success(Json(value).dump()));
            return;
        }
        // Granted by the access rules, but this host does not offer it.
        auto text = not_found_text(call.command);
        call.resolve(Answer::failure(std::move(text)));
        return;
    }
    if (!dispatcher_.dispatch(call)) {
        auto text = not_found_text(call.command);
        call.resolve(Answer::failure(std::move(text)));
    }
}

} // namespace dak::app
