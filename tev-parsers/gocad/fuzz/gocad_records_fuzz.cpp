// The GOCAD text layer on outside bytes (an object's text as a file holds it).
//
// Checked besides "no crash": every rule consumes what it says (the rest is a
// suffix of its input), a text cut anywhere and read on gives the records of
// the uncut text, and every failure converts into a reader error.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "../../../fuzz/fuzz_target.hpp"
#include "tev_parsers/gocad/records.hpp"

namespace gocad_records_fuzz {

namespace {

using namespace tev_parsers::gocad;

bool is_suffix(std::string_view rest, std::string_view of) {
    return rest.data() >= of.data() && rest.data() + rest.size() == of.data() + of.size();
}

// All records of the text, the batch reader run until no progress.
std::vector<std::string> all_records(std::string_view text, bool& failed) {
    std::vector<std::string> out;
    RecordBatch batch;
    for (;;) {
        const auto r = parse_record_batch(text, false, batch);
        if (!r.ok) {
            (void)from_parse_failure(r.failure);
            failed = true;
            return out;
        }
        if (!is_suffix(r.rest, text)) std::abort();
        for (const auto& rec : batch) out.push_back(render_record(rec));
        if (r.ended || r.rest.size() == text.size()) return out;
        text = r.rest;
    }
}

} // namespace

int test_one_input(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)parse_gocad_line(text);
    RecordBatch batch;
    const auto lead = parse_leading_records(text, batch);
    if (lead.ok && !is_suffix(lead.rest, text)) std::abort();
    if (!lead.ok) (void)from_parse_failure(lead.failure);
    const auto body = parse_object_body(text, batch);
    if (body.ok && !is_suffix(body.rest, text)) std::abort();
    if (!body.ok) (void)from_parse_failure(body.failure);

    // A whole text (ended by a line feed) read at once and read in two
    // pieces, cut in the middle, gives the same records.
    std::string whole(text);
    whole += '\n';
    bool failed = false;
    const auto uncut = all_records(whole, failed);
    if (failed) return 0;
    const std::size_t cut = whole.size() / 2;
    std::string first = whole.substr(0, cut);
    RecordBatch part;
    std::vector<std::string> got;
    std::string_view view = first;
    for (;;) {
        const auto r = parse_record_batch(view, false, part);
        if (!r.ok) return 0;  // a failure the cut made visible earlier
        for (const auto& rec : part) got.push_back(render_record(rec));
        if (r.ended) return 0;
        if (r.rest.size() == view.size()) {
            view = r.rest;
            break;
        }
        view = r.rest;
    }
    std::string rest(view);
    rest += whole.substr(cut);
    bool failed_rest = false;
    const auto tail = all_records(rest, failed_rest);
    if (failed_rest) return 0;
    got.insert(got.end(), tail.begin(), tail.end());
    if (got != uncut) std::abort();
    return 0;
}

} // namespace gocad_records_fuzz

FERROX_FUZZ_TARGET(gocad_records, gocad_records_fuzz::test_one_input);
