#include "query_filters.hpp"

#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <tev_helper/log.hpp>

#include "command_support.hpp"
#include "tev3_api/stable_api/query_filters.hpp"

namespace dak {

struct QueryFilterSummaryRecord {
    std::int64_t id = 0;
    std::string name;
    std::int32_t owner_id = 0;
    std::string created_at;
    std::string updated_at;
    bool has_attribute_filter = false;
    bool has_fc_filter = false;
};

// A filter the page has nothing to apply of, in its place in the list: its
// name and why, for the page to name it.
struct LeftOutQueryFilterRecord {
    std::int64_t id = 0;
    std::string name;
    std::string left_out;  // why, one line
};

using QueryFilterListEntry = std::variant<QueryFilterSummaryRecord, LeftOutQueryFilterRecord>;

// The two parts of a filter that the page applies; an absent part is left
// out of the object. Both texts go through unparsed.
struct QueryFilterTexts {
    std::optional<std::string> attribute_filter;
    std::optional<std::string> fc_filter;
};

} // namespace dak

namespace dak::records {

template <>
struct RecordTraits<QueryFilterSummaryRecord> {
    using R = QueryFilterSummaryRecord;
    static constexpr std::string_view name = "QueryFilterSummaryRecord";
    static constexpr auto fields = std::tuple{
        required("id", &R::id),
        required("name", &R::name),
        required("ownerId", &R::owner_id),
        required("createdAt", &R::created_at),
        required("updatedAt", &R::updated_at),
        required("hasAttributeFilter", &R::has_attribute_filter),
        required("hasFcFilter", &R::has_fc_filter),
    };
};

template <>
struct RecordTraits<LeftOutQueryFilterRecord> {
    using R = LeftOutQueryFilterRecord;
    static constexpr std::string_view name = "LeftOutQueryFilterRecord";
    static constexpr auto fields = std::tuple{
        required("id", &R::id),
        required("name", &R::name),
        required("leftOut", &R::left_out),
    };
};

template <>
struct RecordTraits<QueryFilterTexts> {
    static constexpr std::string_view name = "QueryFilterTexts";
    static constexpr auto fields = std::tuple{
        optional("attributeFilter", &QueryFilterTexts::attribute_filter),
        optional("fcFilter", &QueryFilterTexts::fc_filter),
    };
};

} // namespace dak::records

namespace dak::list_query_filters {

constexpr std::string_view kTarget = "dak::list_query_filters";

asio::awaitable<tev_helper::Result<std::vector<QueryFilterListEntry>>> list_query_filter_summaries(Login login) {
    std::vector<::QueryFilterSummary> listed;
    {
        auto api = co_await get_connection::get_connection(std::move(login));
        if (!api) {
            co_return tev_helper::fail(std::move(api.error()));
        }
        auto summaries = co_await tev3_api::stable_api::list_query_filter_summaries(*api);
        if (!summaries) {
            co_return tev_helper::fail(commands::remote_error(summaries.error()));
        }
        listed = std::move(*summaries);
    }
    std::vector<QueryFilterListEntry> out;
    out.reserve(listed.size());
    for (auto& summary : listed) {
        // The page selects classes and features with the attribute and the
        // feature-class part only; a filter with neither has nothing to offer.
        if (!summary.has_attribute_filter() && !summary.has_fc_filter()) {
            TEV_WARN(kTarget,
                     fmt::format("Query filter {} ({}) left out of the list: it has neither an attribute filter "
                                 "nor a feature-class filter",
                                 summary.id(), summary.name()),
                     tev_helper::log::field("query_filter_id", summary.id()),
                     tev_helper::log::field("query_filter", summary.name()),
                     tev_helper::log::Field{"reason", "no attribute filter and no feature-class filter"});
            out.emplace_back(LeftOutQueryFilterRecord{summary.id(), std::move(*summary.mutable_name()),
                                                      "it has neither an attribute filter nor a feature-class filter"});
            continue;
        }
        QueryFilterSummaryRecord record;
        record.id = summary.id();
        record.name = std::move(*summary.mutable_name());
        record.owner_id = summary.owner_id();
        record.created_at = std::move(*summary.mutable_created_at());
        record.updated_at = std::move(*summary.mutable_updated_at());
        record.has_attribute_filter = summary.has_attribute_filter();
        record.has_fc_filter = summary.has_fc_filter();
        out.emplace_back(std::move(record));
    }
    co_return out;
}

namespace {

// A reply larger than the program's receive bound is refused by the
// program's own client before it is read (status OUT_OF_RANGE, no status
// from the server). A filter that large is named in the user's words: what
// could not be loaded, its size and the bound.
std::optional<std::string> too_large_text(const tev3_api::common::ApiError& error) {
    const auto* status = error.status();
    if (status == nullptr || status->code != tev_grpc::Code::OutOfRange || status->transport ||
        tev_grpc::find_metadata(status->metadata, "grpc-status")) {
        return std::nullopt;
    }
    static const std::regex sizes(R"(found (\d+) bytes, the limit is: (\d+) bytes)");
    std::smatch m;
    if (!std::regex_search(status->message, m, sizes)) return std::nullopt;
    const auto mib = [](const std::string& bytes) { return std::stod(bytes) / (1024.0 * 1024.0); };
    return fmt::format("The query filter is too large to load: it takes {:.1f} MiB ({} bytes), and the program "
                       "loads at most {:.1f} MiB ({} bytes) in one reply",
                       mib(m[1].str()), m[1].str(), mib(m[2].str()), m[2].str());
}

} // namespace

asio::awaitable<tev_helper::Result<QueryFilterTexts>> get_query_filter(Login login, std::int64_t id) {
    auto api = co_await get_connection::get_connection(std::move(login));
    if (!api) {
        co_return tev_helper::fail(std::move(api.error()));
    }
    auto filter = co_await tev3_api::stable_api::load_query_filter(*api, id);
    if (!filter) {
        if (auto text = too_large_text(filter.error())) co_return tev_helper::fail(std::move(*text));
        co_return tev_helper::fail(commands::remote_error(filter.error()));
    }
    co_return QueryFilterTexts{std::move(filter->attribute_filter), std::move(filter->fc_filter)};
}

} // namespace dak::list_query_filters

namespace dak::commands {

void register_query_filter_commands(app::CommandRegistry& registry) {
    add_login_command<&list_query_filters::list_query_filter_summaries>(registry, "list_query_filter_summaries");
    // The id is a whole JSON integer in the signed 64-bit range; 7.0, "7"
    // and numbers past the range are refused by the reader.
    add_login_payload_command<std::int64_t, &list_query_filters::get_query_filter>(registry, "get_query_filter");
}

} // namespace dak::commands
