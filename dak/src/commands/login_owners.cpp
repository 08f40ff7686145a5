#include "login_owners.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "command_support.hpp"
#include "tev3_api/stable_api/users.hpp"

namespace dak {

enum class OwnerType { User, Group };

// One owner as the page lists it; the access right stays on the server.
struct OwnerRecord {
    std::int32_t id = 0;
    std::string name;
    OwnerType type = OwnerType::User;
};

} // namespace dak

namespace dak::records {

template <>
struct EnumTraits<OwnerType> {
    static constexpr std::array<std::string_view, 2> names{"User", "Group"};
};

template <>
struct RecordTraits<OwnerRecord> {
    static constexpr std::string_view name = "OwnerRecord";
    static constexpr auto fields = std::tuple{
        required("id", &OwnerRecord::id),
        required("name", &OwnerRecord::name),
        required("type", &OwnerRecord::type),
    };
};

} // namespace dak::records

namespace dak::check_login {

// Opening a client proves only that the server can be reached: the password
// travels first with the compression query, and a refusal of that query does
// not stop the opening. So the check also makes one call that the server
// authenticates (the owner listing, which every login may make); a wrong user
// name or password fails it instead of passing as a good login.
asio::awaitable<tev_helper::Result<void>> check_login(Login login) {
    auto api = co_await get_connection::get_connection(std::move(login));
    if (!api) {
        co_return tev_helper::fail(std::move(api.error()));
    }
    auto owners = co_await tev3_api::stable_api::list_owners(*api);
    if (!owners) {
        co_return tev_helper::fail(commands::remote_error(owners.error()));
    }
    co_return tev_helper::Result<void>{};
}

} // namespace dak::check_login

namespace dak::list_owners {

// Groups are told from users by name alone: the server names them "..._pool".
OwnerType owner_type(std::string_view name) {
    return name.ends_with("_pool") ? OwnerType::Group : OwnerType::User;
}

asio::awaitable<tev_helper::Result<std::vector<OwnerRecord>>> list_owners(Login login) {
    std::vector<tev3_api::stable_api::Owner> owners;
    {
        auto api = co_await get_connection::get_connection(std::move(login));
        if (!api) {
            co_return tev_helper::fail(std::move(api.error()));
        }
        auto listed = co_await tev3_api::stable_api::list_owners(*api);
        if (!listed) {
            co_return tev_helper::fail(commands::remote_error(listed.error()));
        }
        owners = std::move(*listed);
    }
    std::vector<OwnerRecord> out;
    out.reserve(owners.size());
    for (auto& owner : owners) {
        const auto type = owner_type(owner.name);
        out.push_back(OwnerRecord{owner.id, std::move(owner.name), type});
    }
    co_return out;
}

} // namespace dak::list_owners

namespace dak::commands {

void register_login_owner_commands(app::CommandRegistry& registry) {
    add_login_command<&check_login::check_login>(registry, "check_login");
    add_login_command<&list_owners::list_owners>(registry, "list_owners");
}

} // namespace dak::commands
