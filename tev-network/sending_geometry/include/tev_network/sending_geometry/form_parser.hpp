#pragma once

// A reader's upload form (the `upload` entry of its folder, written over the
// readers' upload interface) as a parser of the writers' upload entries
// (`tev_writers::parse_for_new_feature`, `parse_for_update`), for either
// upload family: a new feature or an update. The factory's upload rows make
// one per reader, with the form and its options bound; nothing of a format
// lives here.
//
//   FormUploadParser<CreateFamily> reader("STL", [](tev_parsers::UploadTarget& target, std::filesystem::path dir,
//                                                   std::string file, std::uint64_t* points) {
//       return tev_parsers::stl::upload(target, std::move(dir), std::move(file), points);
//   });
//   auto sender = co_await tev_writers::parse_for_new_feature(reader, dir, "part.stl", sink);
//   auto reply = co_await (*sender)->finish();
//
// The form hands back the collection it opened (none: nothing found), and
// the shared progress counter takes what it counted (points, values or
// items, as the form says). A form that fails drops its collection
// unfinished, which resets the stream: nothing is stored.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "tev_helper/error.hpp"
#include "tev_network/sending_geometry.hpp"
#include "tev_network/sending_geometry/upload_target.hpp"
#include "tev_parsers/reader_interface.hpp"
#include "tev_parsers/upload_sink.hpp"
#include "tev_writers/writer_entries.hpp"

namespace tev_network::sending_geometry {

using tev_parsers::UploadForm;

template <typename Family, typename Request = std::string, typename Handle = std::shared_ptr<void>>
class FormUploadParser final
    : public tev_parsers::Parser<tev_writers::FeatureTransfer<UploadClient<Family>, Request, Handle>> {
public:
    using Sink = tev_writers::FeatureTransfer<UploadClient<Family>, Request, Handle>;
    using Output = typename Sink::Output;

    // `reader` names the reader (its format's name, or the form's where a
    // format has several), for whoever asks which one a row built.
    FormUploadParser(std::string_view reader, UploadForm form) : reader_(reader), form_(std::move(form)) {}

    [[nodiscard]] std::string_view reader() const { return reader_; }

    asio::awaitable<tev_helper::Result<Output>> parse(std::filesystem::path input_dir, std::string file_name,
                                                      Sink sink) const override {
        // A named form: GCC 12 mis-copies a temporary handed to an awaited
        // coroutine.
        auto form = [this, dir = std::move(input_dir), file = std::move(file_name)](
                        tev_parsers::UploadTarget& target, std::uint64_t* counted) mutable {
            return form_(target, std::move(dir), std::move(file), counted);
        };
        co_return co_await run_upload_form<Family>(std::move(sink), std::move(form));
    }

private:
    std::string_view reader_;
    UploadForm form_;
};

} // namespace tev_network::sending_geometry
