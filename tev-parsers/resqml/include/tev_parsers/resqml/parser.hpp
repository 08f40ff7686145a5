#pragma once

// The RESQML reader's entry: one representation of an EPC package, chosen
// by its UUID, read into memory or into any other output (an upload) under
// the INFO span "parse_file".

#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "tev_helper/error.hpp"
#include "tev_helper/guard.hpp"
#include "tev_helper/log.hpp"
#include "tev_helper/log_asio.hpp"
#include "tev_helper/quoted.hpp"
#include "tev_parsers/reader_interface.hpp"
#include "tev_parsers/resqml/reader.hpp"

namespace tev_parsers::resqml {

inline constexpr std::string_view kModTarget = "tev_parsers::resqml";

// Loads the package `file_name` of `base_dir` and reads the representation
// the options name into the output. The HDF5 files open when the first
// array needs them and close when the read ends.
template <class Output>
asio::awaitable<tev_helper::Result<void>> parse_file(const ResqmlReadOptions& options, std::filesystem::path base_dir,
                                                     std::string file_name, Output& output) {
    const auto run = [](const ResqmlReadOptions& options, std::filesystem::path base_dir, std::string file_name,
                        Output& output) -> asio::awaitable<std::optional<tev_helper::Result<void>>> {
        auto context = PackageContext::load(base_dir, file_name);
        if (!context) co_return tev_helper::Result<void>(std::unexpected(std::move(context).error()));
        // An allocation that fails while the representation is read (no
        // count passed its checks to get there, but memory is shared)
        // becomes the read's error naming it: "{file}: out of memory while
        // reading {kind} {title} ({uuid})".
        std::exception_ptr failed;
        try {
            auto read = co_await read_representation(**context, options, output);
            co_return read;
        } catch (...) {
            failed = std::current_exception();
        }
        std::string object = "representation " + tev_helper::to_string(options.subfeature_id);
        if (const auto* rep = (*context)->store.find(options.subfeature_id)) {
            const auto* citation = rep->object.citation();
            object = fmt::format("{} {} ({})", object_type_name(rep->object.kind).substr(4),
                                 tev_helper::shortened_line(citation ? citation->title : std::string()),
                                 tev_helper::to_string(options.subfeature_id));
        }
        co_return tev_helper::Result<void>(std::unexpected(
            tev_helper::error_of_exception(failed, file_name, object, tev_helper::Access::Reading)));
    };
    auto span = TEV_INFO_SPAN(kModTarget, "parse_file");
    auto task = run(options, std::move(base_dir), std::move(file_name), output);
    auto r = co_await tev_helper::log::in_span(std::move(span), std::move(task));
    co_return std::move(*r);
}

// The in-memory reader.
class ResqmlParser final : public Parser<MemorySink> {
public:
    explicit ResqmlParser(ResqmlReadOptions options) : options_(options) {}

    asio::awaitable<tev_helper::Result<MemorySink::Output>> parse(std::filesystem::path input_dir, std::string file_name,
                                                                  MemorySink) const override;

    // Any other output (an upload), which keeps what was read.
    template <class Output>
    asio::awaitable<tev_helper::Result<void>> parse_into(std::filesystem::path input_dir, std::string file_name,
                                                         Output& output) const {
        co_return co_await parse_file(options_, std::move(input_dir), std::move(file_name), output);
    }

    [[nodiscard]] const ResqmlReadOptions& options() const { return options_; }

private:
    ResqmlReadOptions options_;
};

} // namespace tev_parsers::resqml
