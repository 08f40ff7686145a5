#include "tev_parsers/gocad/parser.hpp"

#include "tev_helper/log.hpp"

namespace tev_parsers::gocad {

tev_helper::Result<void> read_header_records(ObjectText& text, RecordBatch& header) {
    for (;;) {
        const auto r = parse_record_batch(text.text(), true, header);
        if (!r.ok) return std::unexpected(from_parse_failure(r.failure));
        if (r.ended || r.stopped || (text.at_end() && r.rest.empty())) {
            text.consume_to(r.rest);
            return {};
        }
        // The header does not fit yet: read on and cut it again from its
        // start, so that all its records are views into one buffer.
        auto more = text.need_more(r.failure, r.rest.data());
        if (!more) return std::unexpected(std::move(more).error());
    }
}

tev_helper::Result<std::vector<ObjectRange>> objects_to_read(const std::filesystem::path& dir,
                                                             const std::string& file_name) {
    auto file = open_local_file(dir, file_name);
    if (!file) return std::unexpected(std::move(file).error());
    auto ranges = find_object_ranges(*file);
    // A file ending inside an object is read as one object, as it always
    // was: its text ends it.
    if (!ranges || ranges->size() < 2) return std::vector<ObjectRange>{};
    return ranges;
}

void warn_object_left_out(std::string_view file_name, std::uint64_t start, std::string_view kind,
                          std::string_view why) {
    TEV_WARN(kGocadTarget, fmt::format("Left out the GOCAD {} object at byte {} of {}: {}", kind, start, file_name, why),
             tev_helper::log::field("desktop", true));
}

asio::awaitable<tev_helper::Result<MemorySink::Output>> GocadParser::parse(std::filesystem::path input_dir,
                                                                           std::string file_name, MemorySink) const {
    MemoryMeshSink sink;
    auto read = co_await read_gocad_file(options_, input_dir, file_name, sink);
    if (!read) co_return std::unexpected(std::move(read).error());
    co_return sink.take();
}

} // namespace tev_parsers::gocad
