/*
 * Turns a timestamp message into ISO text in UTC, failing when the pointer is null or the time
 * cannot be converted.
 */
#include "tev3_api/timestamp_text.hpp"

#include "tev_helper/time.hpp"

namespace tev3_api::utils {

tev_helper::Result<std::string> timestamp_to_string(const ::Timestamp* timestamp) {
    if (timestamp == nullptr) return tev_helper::fail("Timestamp field is set");
    auto t = tev_helper::utc_from_unix(timestamp->seconds(), timestamp->nanos());
    if (!t) return std::unexpected(std::move(t).error());
    return tev_helper::format_iso_utc(*t);
}

} // namespace tev3_api::utils
