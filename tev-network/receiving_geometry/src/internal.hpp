#pragma once

// Shared state between the download's consumer task and its readers.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <asio/cancellation_signal.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "tev_network/receiving_geometry.hpp"

namespace tev_network::receiving_geometry::detail {

// One part's fate as its readers see it: finished once its footer passed
// the checks (the clean end follows the last message in every channel),
// or the error that ended the download while the part was open.
struct PartState {
    std::mutex mutex;
    bool finished = false;
    std::optional<tev_helper::Error> error;
    std::string label;

    tev_helper::Error error_or_cut() {
        std::lock_guard lock(mutex);
        if (error) return *error;
        return tev_helper::Error(label + ": the stream ended before the part's footer");
    }
};

// A bounded channel; an empty value is the clean end after the footer.
template <typename M>
struct Channel {
    using Inner = asio::experimental::concurrent_channel<void(std::error_code, std::optional<M>)>;
    Channel(const asio::any_io_executor& ex, std::size_t capacity) : ch(ex, capacity) {}
    // Ends the channel for both sides. Closing alone does not wake a sender
    // waiting for room, so pending operations are cancelled as well.
    void shut() {
        ch.close();
        ch.cancel();
    }
    Inner ch;
};

struct PartShared;

// The state of one download.
struct Download {
    Download(const asio::any_io_executor& ex, ReceiveOptions o)
        : executor(ex), options(o), parts(ex, std::max<std::size_t>(o.parts_capacity, 1)), done(ex, 1) {}

    asio::any_io_executor executor;
    ReceiveOptions options;
    // Parts as their headers arrive; a null part after the last one.
    Channel<std::shared_ptr<ReceivingGeometry::State>> parts;

    std::mutex mutex;
    // The error that ended the download (also put into every open part).
    std::optional<tev_helper::Error> error;
    bool cancelled = false;
    // Open parts: their state and how to close their channels.
    struct OpenPart {
        std::shared_ptr<PartState> state;
        std::vector<std::function<void()>> closers;
    };
    std::vector<std::pair<std::uint64_t, OpenPart>> open;
    std::uint64_t next_key = 0;

    // The consumer's outcome, once it ended.
    std::optional<tev_helper::Result<std::optional<std::string>>> outcome;
    asio::experimental::concurrent_channel<void(std::error_code, bool)> done;
    bool finished = false;
    std::shared_ptr<asio::cancellation_signal> cancel_signal = std::make_shared<asio::cancellation_signal>();

    std::uint64_t register_part(std::shared_ptr<PartState> state, std::vector<std::function<void()>> closers) {
        std::lock_guard lock(mutex);
        const auto key = next_key++;
        open.emplace_back(key, OpenPart{std::move(state), std::move(closers)});
        return key;
    }
    void unregister_part(std::uint64_t key) {
        std::lock_guard lock(mutex);
        std::erase_if(open, [&](const auto& p) { return p.first == key; });
    }
    tev_helper::Error current_error() {
        std::lock_guard lock(mutex);
        if (error) return *error;
        return tev_helper::Error("Expected footer as last message");
    }

    // Set once a refused part leaves the rest of the download to be read
    // only for its parts' headers: the consumer drops every buffer unsent.
    std::atomic<bool> discarding{false};
    // Drops the data of every part from now on and frees a consumer that
    // waits for room in an open part's channel; the parts channel stays
    // open, so later headers still arrive.
    void discard_rest() {
        discarding = true;
        std::vector<std::function<void()>> closers;
        {
            std::lock_guard lock(mutex);
            for (auto& [k, p] : open) closers.insert(closers.end(), p.closers.begin(), p.closers.end());
        }
        for (auto& c : closers) c();
    }

    // Puts `e` into every open part, then closes their channels and the
    // parts channel: every reader still waiting sees the error.
    void fail_all(const tev_helper::Error& e) {
        std::vector<OpenPart> parts_now;
        {
            std::lock_guard lock(mutex);
            if (!error) error = e;
            for (auto& [k, p] : open) parts_now.push_back(std::move(p));
            open.clear();
        }
        for (auto& p : parts_now) {
            {
                std::lock_guard lock(p.state->mutex);
                if (!p.state->error) p.state->error = error_copy();
            }
            for (auto& c : p.closers) c();
        }
        parts.shut();
    }

private:
    tev_helper::Error error_copy() {
        std::lock_guard lock(mutex);
        return *error;
    }
};

} // namespace tev_network::receiving_geometry::detail

namespace tev_network::receiving_geometry {

// Everything the receiving side of a part holds.
struct ReceivingGeometry::State {
    tev_geometry::GeometryKind kind = tev_geometry::GeometryKind::PointSet;
    Header header;
    PartId id{};
    tev_geometry::CommonData metadata;
    std::vector<PropertyColumnInfo> properties;
    std::optional<GridInfo> grid;
    std::shared_ptr<detail::PartState> part;

    std::optional<StreamSlot<::PointBuffer>> points;
    std::optional<StreamSlot<::PrimitiveBuffer>> primitives;
    std::vector<StreamSlot<::PropertyBuffer>> property_slots;
    std::optional<StreamSlot<::FlagsBuffer>> region_flags;
    std::optional<StreamSlot<::FlagsBuffer>> node_flags;
    std::optional<StreamSlot<::SplitNodeBuffer>> split_nodes;
    std::vector<StreamSlot<::CellFaceBuffer>> cell_faces;
    std::optional<StreamSlot<::ElevationBuffer>> elevation;
};

// The metadata of a header: name, origin, attributes, time flag.
tev_helper::Result<tev_geometry::CommonData> common_of_header(const Header& h);

// Receptions of one part, run side by side (buffer of each kind).
asio::awaitable<tev_helper::Result<tev_geometry::BufferedGeometry>> buffer_part(ReceivingGeometry::State& s);

} // namespace tev_network::receiving_geometry
