#pragma once

// The composite profile reader streaming into an upload: the collection is
// opened as a profile, every placed part and the position line go out in
// chunks while the sub-feature files are read one after the other (each
// into memory by its own reader). The open collection is handed back; the
// caller finishes it. A bad position line opens no upload.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "tev_network/sending_geometry.hpp"
#include "tev_network/sending_geometry/upload_target.hpp"
#include "tev_parsers/profile_parser/parser.hpp"
#include "tev_writers/lib.hpp"

namespace tev_network::sending_geometry {

// Instantiated once per family in profile_upload.cpp.
template <typename Family>
asio::awaitable<tev_helper::Result<std::unique_ptr<CollectionSender<Family>>>> read_profile_into(
    std::shared_ptr<const tev_parsers::profile_parser::CompositeProfileSetup> setup, std::filesystem::path directory,
    std::string file_name, FeatureTransfer<Family>* transfer);

extern template asio::awaitable<tev_helper::Result<std::unique_ptr<CollectionSender<CreateFamily>>>>
read_profile_into<CreateFamily>(std::shared_ptr<const tev_parsers::profile_parser::CompositeProfileSetup>,
                                std::filesystem::path, std::string, FeatureTransfer<CreateFamily>*);
extern template asio::awaitable<tev_helper::Result<std::unique_ptr<CollectionSender<UpdateFamily>>>>
read_profile_into<UpdateFamily>(std::shared_ptr<const tev_parsers::profile_parser::CompositeProfileSetup>,
                                std::filesystem::path, std::string, FeatureTransfer<UpdateFamily>*);

template <typename Family, typename Request = std::string, typename Handle = std::shared_ptr<void>>
class ProfileUploadParser final
    : public tev_parsers::Parser<tev_writers::FeatureTransfer<UploadClient<Family>, Request, Handle>> {
public:
    using Sink = tev_writers::FeatureTransfer<UploadClient<Family>, Request, Handle>;
    using Output = typename Sink::Output;

    explicit ProfileUploadParser(std::shared_ptr<const tev_parsers::profile_parser::CompositeProfileSetup> setup)
        : setup_(std::move(setup)) {}

    asio::awaitable<tev_helper::Result<Output>> parse(std::filesystem::path input_dir, std::string file_name,
                                                      Sink sink) const override {
        auto sender = co_await read_profile_into(setup_, std::move(input_dir), std::move(file_name), sink.client.transfer);
        if (!sender) co_return std::unexpected(std::move(sender).error());
        co_return std::move(*sender);
    }

private:
    std::shared_ptr<const tev_parsers::profile_parser::CompositeProfileSetup> setup_;
};

} // namespace tev_network::sending_geometry
