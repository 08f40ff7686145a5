#include "dak/get_connection.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include <asio/this_coro.hpp>

#include "tev3_api/common/logging.hpp"
#include "tev3_api/common/runtime.hpp"

namespace dak::get_connection {

namespace {

// A command shows one line: the outermost message, without its causes (a
// certificate that cannot be read says why in that line). A connection failure's
// outermost message already says why after "transport error" ("transport
// error: proxy authorization required"), so that line is kept whole.
tev_helper::Error outermost(const tev_helper::Error& e) { return tev_helper::Error(e.message()); }

// A path a person typed: a leading "~" (alone or before "/") is the home
// folder, as a shell would read it. "~name" and everything else stay as typed.
std::string expand_home(const std::string& path) {
    if (path.empty() || path[0] != '~' || (path.size() > 1 && path[1] != '/')) return path;
    std::string home;
    if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
        home = h;
    } else {
        struct passwd pw {};
        struct passwd* found = nullptr;
        std::vector<char> buffer(16384);
        if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
            found->pw_dir != nullptr) {
            home = found->pw_dir;
        }
    }
    if (home.empty()) return path;
    return home + path.substr(1);
}

struct Opened {
    std::shared_ptr<tev3_api::common::RuntimeHolder> runtime;
    std::shared_ptr<tev_grpc::Channel> channel;
};

asio::awaitable<tev_helper::Result<Opened>> open(const ConnectionSettings& settings,
                                                 tev_network_helper::ChannelSettings channel_settings) {
    if (settings.init_logging) {
        tev3_api::common::init_logging_once();
    }
    auto executor = co_await asio::this_coro::executor;
    auto channel = co_await tev_network_helper::create_channel(executor, settings.proxy, settings.host,
                                                               settings.cert_path, settings.port, channel_settings);
    if (!channel) {
        co_return tev_helper::fail(outermost(channel.error()));
    }
    auto runtime = tev3_api::common::get_runtime(executor);
    if (!runtime) {
        co_return tev_helper::fail(outermost(runtime.error()));
    }
    co_return Opened{std::move(*runtime), std::move(*channel)};
}

} // namespace

tev_helper::Result<ConnectionSettings> proxy_settings(const Login& login) {
    auto mode = tev_network_helper::proxy_mode(login.use_proxy, login.proxy_url);
    if (!mode) {
        return tev_helper::fail(std::string(kInvalidProxy));
    }
    ConnectionSettings s;
    s.host = login.host;
    s.port = login.port;
    s.user = login.user;
    s.password = login.password;
    // A server entry without a certificate file ("") trusts the system's
    // root certificates; with a file, only the file's certificates count.
    if (!login.cert_path.empty()) {
        s.cert_path = expand_home(login.cert_path);
    }
    s.proxy = std::move(*mode);
    s.init_logging = false;
    s.skip_compression_check = false;
    return s;
}

asio::awaitable<tev_helper::Result<tev3_api::stable_api::TevStableApi>>
get_connection(Login login, tev_network_helper::ChannelSettings channel_settings) {
    auto settings = proxy_settings(login);
    if (!settings) {
        co_return tev_helper::fail(std::move(settings.error()));
    }
    auto opened = co_await open(*settings, channel_settings);
    if (!opened) {
        co_return tev_helper::fail(std::move(opened.error()));
    }
    auto api = co_await tev3_api::stable_api::TevStableApi::connect(std::move(opened->runtime),
                                                                    std::move(opened->channel), settings->user,
                                                                    settings->password,
                                                                    settings->skip_compression_check);
    co_return std::move(api);
}

asio::awaitable<tev_helper::Result<tev3_api::TevApi>>
get_internal_connection(Login login, tev_network_helper::ChannelSettings channel_settings) {
    auto settings = proxy_settings(login);
    if (!settings) {
        co_return tev_helper::fail(std::move(settings.error()));
    }
    auto opened = co_await open(*settings, channel_settings);
    if (!opened) {
        co_return tev_helper::fail(std::move(opened.error()));
    }
    auto api = co_await tev3_api::TevApi::connect(std::move(opened->runtime), std::move(opened->channel),
                                                  settings->user, settings->password,
                                                  settings->skip_compression_check);
    if (!api) {
        co_return tev_helper::fail(outermost(api.error()));
    }
    auto checked = co_await api->check_server_version();
    if (!checked) {
        // The client (and its channel) goes before the text is returned.
        auto text = checked.error().message();
        api = tev_helper::fail("");
        co_return tev_helper::fail(std::move(text));
    }
    co_return std::move(*api);
}

} // namespace dak::get_connection
