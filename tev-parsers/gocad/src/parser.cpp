#include "tev_parsers/gocad/parser.hpp"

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

asio::awaitable<tev_helper::Result<MemorySink::Output>> GocadParser::parse(std::filesystem::path input_dir,
                                                                           std::string file_name, MemorySink) const {
    MemoryMeshSink sink;
    auto read = co_await read_gocad_object(options_, input_dir, file_name, sink);
    if (!read) co_return std::unexpected(std::move(read).error());
    co_return sink.take();
}

} // namespace tev_parsers::gocad
