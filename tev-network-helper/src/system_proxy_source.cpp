// The live system proxy source on Linux: the process environment and the
// desktop's proxy settings from GSettings, read anew at every call.

#include <cstdlib>

#include "tev_network_helper/proxy.hpp"

#ifdef TEV_HAVE_GIO
#include <gio/gio.h>
#endif

namespace tev_network_helper {

namespace {

#ifdef TEV_HAVE_GIO
// A schema that is not installed must not abort the process, which
// g_settings_new would do; look it up first.
GSettings* open_schema(const char* id) {
    GSettingsSchemaSource* src = g_settings_schema_source_get_default();
    if (src == nullptr) return nullptr;
    GSettingsSchema* schema = g_settings_schema_source_lookup(src, id, TRUE);
    if (schema == nullptr) return nullptr;
    GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
    g_settings_schema_unref(schema);
    return settings;
}

std::optional<std::string> host_port(const char* schema_id, const char* scheme) {
    GSettings* s = open_schema(schema_id);
    if (s == nullptr) return std::nullopt;
    gchar* host = g_settings_get_string(s, "host");
    const gint port = g_settings_get_int(s, "port");
    std::optional<std::string> out;
    if (host != nullptr && *host != '\0') {
        out = std::string(scheme) + "://" + host;
        if (port > 0) *out += ":" + std::to_string(port);
    }
    g_free(host);
    g_object_unref(s);
    return out;
}
#endif

class LiveSource final : public SystemProxySource {
public:
    [[nodiscard]] std::optional<std::string> env(const char* name) const override {
        if (const char* v = std::getenv(name)) return std::string(v);
        return std::nullopt;
    }

    [[nodiscard]] DesktopProxySettings desktop() const override {
        DesktopProxySettings out;
#ifdef TEV_HAVE_GIO
        GSettings* root = open_schema("org.gnome.system.proxy");
        if (root == nullptr) return out;
        gchar* mode = g_settings_get_string(root, "mode");
        out.enabled = mode != nullptr && std::string_view(mode) == "manual";
        g_free(mode);
        if (out.enabled) {
            gchar** ignore = g_settings_get_strv(root, "ignore-hosts");
            for (gchar** p = ignore; p != nullptr && *p != nullptr; ++p) out.ignore_hosts.emplace_back(*p);
            g_strfreev(ignore);
            out.http = host_port("org.gnome.system.proxy.http", "http");
            out.https = host_port("org.gnome.system.proxy.https", "http");
            // A desktop SOCKS proxy serves whatever the HTTP settings leave open.
            if (auto socks = host_port("org.gnome.system.proxy.socks", "socks5")) {
                if (!out.http) out.http = socks;
                if (!out.https) out.https = socks;
            }
        }
        g_object_unref(root);
#endif
        return out;
    }
};

} // namespace

const SystemProxySource& live_system_proxy_source() {
    static const LiveSource source;
    return source;
}

} // namespace tev_network_helper
