#include "srs.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "command_support.hpp"
#include "dak/records/srs_moma.hpp"
#include "tev3_api/stable_api/srs.hpp"

namespace dak {

// One SRS as the page lists it: the code joins the code's kind and its
// value ("EPSG:25832"), the page splits it again at the first colon.
struct SrsRecord {
    std::int32_t id = 0;
    std::string code;
    std::string label;
    std::string param;
};

} // namespace dak

namespace dak::records {

template <>
struct RecordTraits<SrsRecord> {
    static constexpr std::string_view name = "SrsRecord";
    static constexpr auto fields = std::tuple{
        required("id", &SrsRecord::id),
        required("code", &SrsRecord::code),
        required("label", &SrsRecord::label),
        required("param", &SrsRecord::param),
    };
};

} // namespace dak::records

namespace dak::list_srs {

asio::awaitable<tev_helper::Result<std::vector<SrsRecord>>> list_srs(Login login) {
    std::vector<::SrsDefinition> listed;
    {
        auto api = co_await get_connection::get_connection(std::move(login));
        if (!api) {
            co_return tev_helper::fail(std::move(api.error()));
        }
        auto srs = co_await tev3_api::stable_api::list_srs(*api);
        if (!srs) {
            co_return tev_helper::fail(commands::remote_error(srs.error()));
        }
        listed = std::move(*srs);
    }
    std::vector<SrsRecord> out;
    out.reserve(listed.size());
    for (auto& srs : listed) {
        SrsRecord record;
        record.id = srs.id();
        // Empty parts stay empty: an SRS without a code kind gives ":4326".
        record.code.reserve(srs.code_type().size() + 1 + srs.code_name().size());
        record.code += srs.code_type();
        record.code += ':';
        record.code += srs.code_name();
        record.label = std::move(*srs.mutable_name());
        record.param = std::move(*srs.mutable_proj_4_param());
        out.push_back(std::move(record));
    }
    co_return out;
}

} // namespace dak::list_srs

namespace dak::add_srs {

// The SRS is created from its PROJ.4 text whatever its code says: the code
// travels only as the stored name of the code, and the server assigns the id.
asio::awaitable<tev_helper::Result<std::int32_t>> add_srs(Login login, AddSrsPayload payload) {
    auto api = co_await get_connection::get_connection(std::move(login));
    if (!api) {
        co_return tev_helper::fail(std::move(api.error()));
    }
    tev3_api::stable_api::NewSrs srs;
    srs.name = std::move(payload.label);
    srs.code_type = std::move(payload.code_type);
    srs.code_name = std::move(payload.code_value);
    srs.param = tev3_api::srs_api::RequestSrsParam{tev3_api::srs_api::SrsParamType::Proj4, std::move(payload.param)};
    auto created = co_await tev3_api::stable_api::create_srs(*api, std::move(srs));
    if (!created) {
        co_return tev_helper::fail(commands::remote_error(created.error()));
    }
    co_return created->id();
}

} // namespace dak::add_srs

namespace dak::commands {

void register_srs_commands(app::CommandRegistry& registry) {
    add_login_command<&list_srs::list_srs>(registry, "list_srs");
    add_login_payload_command<AddSrsPayload, &add_srs::add_srs>(registry, "add_srs");
}

} // namespace dak::commands
