// The receiving ends and the typed streams over them.

#include <cstring>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "internal.hpp"
#include "tev_geometry/error.hpp"
#include "tev_network/receiving_geometry/property.hpp"

namespace tev_network::receiving_geometry {

using tev_helper::Result;

// Shares the channel with the sending side, and keeps the part's state so that next() can report
// why the channel broke.
template <typename M>
MessageReceiver<M>::MessageReceiver(std::shared_ptr<detail::Channel<M>> channel,
                                    std::shared_ptr<detail::PartState> part)
    : channel_(std::move(channel)), part_(std::move(part)) {}

template <typename M>
MessageReceiver<M>::~MessageReceiver() {
    // A reader that gives up makes the consumer's next send for it fail.
    if (channel_) channel_->shut();
}

// Yields a message, an empty optional at the orderly end, or an error. The streams below rely on
// these three outcomes and pass the last two on to their callers.
template <typename M>
asio::awaitable<Result<std::optional<M>>> MessageReceiver<M>::next() {
    if (ended_ || !channel_) co_return std::optional<M>{};
    std::error_code ec;
    // redirect_error puts a failure into ec instead of throwing, so a closed channel turns into a
    // Result like other errors.
    auto item = co_await channel_->ch.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    // The channel's own code says little, so the error is taken from the shared part state
    // instead.
    if (ec) co_return std::unexpected(part_->error_or_cut());
    // An empty item is the sender's end mark. Remembering it makes later calls return the end at
    // once instead of waiting on a channel from which nothing more may come.
    if (!item) {
        ended_ = true;
        co_return std::optional<M>{};
    }
    co_return std::move(item);
}

// The template's members are defined in this source file, so each message type in use needs an
// instantiation here, or its users fail to link.
template class MessageReceiver<::PointBuffer>;
template class MessageReceiver<::PrimitiveBuffer>;
template class MessageReceiver<::PropertyBuffer>;
template class MessageReceiver<::FlagsBuffer>;
template class MessageReceiver<::SplitNodeBuffer>;
template class MessageReceiver<::CellFaceBuffer>;
template class MessageReceiver<::ElevationBuffer>;

// ------------------------------------------------------------- points

asio::awaitable<Result<std::optional<tev_geometry::Point>>> PointStream::next() {
    // A loop rather than a single test, because a message may carry no points; such messages are
    // passed over until one has points or the stream ends.
    while (pos_ >= current_.points_size()) {
        auto m = co_await r_.next();
        if (!m) co_return std::unexpected(std::move(m.error()));
        if (!*m) co_return std::optional<tev_geometry::Point>{};
        current_ = std::move(**m);
        pos_ = 0;
    }
    const auto& p = current_.points(pos_++);
    co_return tev_geometry::Point{p.x(), p.y(), p.z()};
}

// Hands out points by message. What next() has left of the current message comes first, so the two
// calls can be mixed without losing or repeating points: after two next() calls on a message of
// five, this returns the other three.
asio::awaitable<Result<std::optional<std::vector<tev_geometry::Point>>>> PointStream::next_batch() {
    std::vector<tev_geometry::Point> out;
    while (pos_ < current_.points_size()) {
        const auto& p = current_.points(pos_++);
        out.push_back({p.x(), p.y(), p.z()});
    }
    if (!out.empty()) co_return std::optional(std::move(out));
    for (;;) {
        auto m = co_await r_.next();
        if (!m) co_return std::unexpected(std::move(m.error()));
        if (!*m) co_return std::optional<std::vector<tev_geometry::Point>>{};
        const auto& b = **m;
        // Empty messages are skipped, so a returned batch has at least one point and the end is
        // signalled by the empty optional alone.
        if (b.points_size() == 0) continue;
        out.reserve(static_cast<std::size_t>(b.points_size()));
        for (const auto& p : b.points()) out.push_back({p.x(), p.y(), p.z()});
        // This batch came straight from the new message, not from current_. Emptying current_ and
        // resetting pos_ together keeps next() from seeing old points again.
        current_.Clear();
        pos_ = 0;
        co_return std::optional(std::move(out));
    }
}

// --------------------------------------------------------- primitives

namespace {
// Index counts were checked by the consumer; a short list is no crash.
template <typename P>
std::vector<P> primitives_of(const ::PrimitiveBuffer& b) {
    std::vector<P> out;
    out.reserve(static_cast<std::size_t>(b.primitives_size()));
    for (const auto& prim : b.primitives()) {
        P p{};
        // Copies as many indices as both sides have. A triangle with two indices keeps the initial
        // value in its third vertex, and indices beyond the vertex count are ignored.
        const auto n = std::min<std::size_t>(p.vertices.size(), static_cast<std::size_t>(prim.indices_size()));
        for (std::size_t k = 0; k < n; ++k) p.vertices[k] = prim.indices(static_cast<int>(k));
        out.push_back(p);
    }
    return out;
}
} // namespace

template <typename P>
asio::awaitable<Result<std::optional<P>>> PrimitiveStream<P>::next() {
    // Messages are decoded whole into current_, and pos_ walks through it. pos_ is reset with each
    // refill because it is an index into that one message.
    while (pos_ >= current_.size()) {
        auto m = co_await r_.next();
        if (!m) co_return std::unexpected(std::move(m.error()));
        if (!*m) co_return std::optional<P>{};
        current_ = primitives_of<P>(**m);
        pos_ = 0;
    }
    co_return current_[pos_++];
}

template <typename P>
asio::awaitable<Result<std::optional<std::vector<P>>>> PrimitiveStream<P>::next_batch() {
    if (pos_ < current_.size()) {
        // The unread tail is copied, since the items before pos_ have already been given out by
        // next().
        std::vector<P> rest(current_.begin() + static_cast<std::ptrdiff_t>(pos_), current_.end());
        current_.clear();
        pos_ = 0;
        co_return std::optional(std::move(rest));
    }
    for (;;) {
        auto m = co_await r_.next();
        if (!m) co_return std::unexpected(std::move(m.error()));
        if (!*m) co_return std::optional<std::vector<P>>{};
        auto batch = primitives_of<P>(**m);
        // An empty batch would be hard to tell from progress, so the loop waits for the next
        // message.
        if (batch.empty()) continue;
        co_return std::optional(std::move(batch));
    }
}

template class PrimitiveStream<tev_geometry::Triangle>;
template class PrimitiveStream<tev_geometry::LineSegment>;
template class PrimitiveStream<tev_geometry::Tetrahedron>;

// --------------------------------------------------------- properties

asio::awaitable<Result<std::optional<tev_geometry::PropertyValue>>> PropertyValueStream::next() {
    while (pos_ >= current_.size()) {
        auto m = co_await r_.next();
        if (!m) co_return std::unexpected(std::move(m.error()));
        if (!*m) co_return std::optional<tev_geometry::PropertyValue>{};
        // append_entries adds to the end of its target, so the entries already read have to be
        // removed first and pos_ set back to the start.
        current_.clear();
        pos_ = 0;
        auto r = property::append_entries(type_, std::move(**m), current_);
        if (!r) co_return std::unexpected(std::move(r.error()));
    }
    // The entry is moved out. Its slot is not read again, because pos_ has already passed it.
    co_return std::move(current_[pos_++]);
}

asio::awaitable<Result<std::optional<std::vector<tev_geometry::PropertyValue>>>> PropertyValueStream::next_batch() {
    std::vector<tev_geometry::PropertyValue> out;
    if (pos_ < current_.size()) {
        // Moves the unread entries out; the moved-from remains are cleared right after, together
        // with pos_.
        out.assign(std::make_move_iterator(current_.begin() + static_cast<std::ptrdiff_t>(pos_)),
                   std::make_move_iterator(current_.end()));
        current_.clear();
        pos_ = 0;
        co_return std::optional(std::move(out));
    }
    for (;;) {
        auto m = co_await r_.next();
        if (!m) co_return std::unexpected(std::move(m.error()));
        if (!*m) co_return std::optional<std::vector<tev_geometry::PropertyValue>>{};
        // out is still empty each time round, since the loop returns as soon as a message has
        // produced entries.
        auto r = property::append_entries(type_, std::move(**m), out);
        if (!r) co_return std::unexpected(std::move(r.error()));
        if (!out.empty()) co_return std::optional(std::move(out));
    }
}

// Reads the rest of the stream into the column and returns at its end. Buffered entries go first
// to keep the order, then each message is decoded directly into the column without a PropertyValue
// per entry. On an error the column keeps what was added up to then.
asio::awaitable<Result<void>> PropertyValueStream::drain_into(tev_geometry::PropertyData& column) {
    // Tested before anything is touched, so a column of the wrong type leaves both it and the
    // stream's position unchanged.
    if (tev_geometry::type_of(column) != type_) co_return tev_helper::fail("Property type mismatch");
    for (; pos_ < current_.size(); ++pos_) {
        std::visit(
            [&](auto& handle) {
                using V = typename std::decay_t<decltype(handle.get())>::value_type;
                // The entry's variant is asked for the column's own type. An entry holding another
                // type would be passed over, but the type check above and decoding by type_ make
                // them agree.
                if (auto* v = std::get_if<std::optional<V>>(&current_[pos_].value)) handle.push(std::move(*v));
            },
            column);
    }
    current_.clear();
    pos_ = 0;
    for (;;) {
        auto m = co_await r_.next();
        if (!m) co_return std::unexpected(std::move(m.error()));
        if (!*m) co_return Result<void>{};
        auto r = property::append_to_column(type_, std::move(**m), column);
        if (!r) co_return r;
    }
}

// -------------------------------------------------------------- flags

asio::awaitable<Result<std::optional<std::string>>> ByteStream::next_chunk() {
    // One message gives one chunk, with nothing buffered between calls. An empty chunk is returned
    // as an empty string, distinct from the empty optional that marks the end.
    auto m = co_await r_.next();
    if (!m) co_return std::unexpected(std::move(m.error()));
    if (!*m) co_return std::optional<std::string>{};
    co_return std::optional<std::string>(std::move(*(*m)->mutable_flag_data()));
}

// ------------------------------------------------------- split nodes

asio::awaitable<Result<std::optional<tev_geometry::FullSplitNode>>> SplitNodeStream::next() {
    while (pos_ >= current_.split_nodes_size()) {
        auto m = co_await r_.next();
        if (!m) co_return std::unexpected(std::move(m.error()));
        if (!*m) co_return std::optional<tev_geometry::FullSplitNode>{};
        current_ = std::move(**m);
        pos_ = 0;
    }
    const auto& n = current_.split_nodes(pos_++);
    tev_geometry::FullSplitNode out;
    out.vertex_index = n.vertex_index();
    out.destination = {n.destination().x(), n.destination().y(), n.destination().z()};
    // Copies at most 8 cells. If the message has fewer, the remaining slots keep the value the
    // node was created with.
    for (int k = 0; k < 8 && k < n.shifted_cells_size(); ++k) out.shifted_cells[static_cast<std::size_t>(k)] = n.shifted_cells(k);
    co_return out;
}

asio::awaitable<Result<std::optional<CellFace>>> CellFaceStream::next() {
    while (pos_ >= current_.cell_faces_size()) {
        auto m = co_await r_.next();
        if (!m) co_return std::unexpected(std::move(m.error()));
        if (!*m) co_return std::optional<CellFace>{};
        current_ = std::move(**m);
        pos_ = 0;
    }
    const auto& c = current_.cell_faces(pos_++);
    // The orientation is converted by its number, so the numbering of the message field and of
    // SplitFaceDirection has to agree.
    co_return CellFace{c.cell_index(), static_cast<tev_geometry::SplitFaceDirection>(c.face_orientation())};
}

// ----------------------------------------------------------- elevation

namespace {
// Elevation chunks: 64-bit floats behind the missing bits (the chunk's
// `tpe` is not looked at: elevation is always 64-bit).
Result<void> elevation_values(const ::ElevationBuffer& b, std::vector<std::optional<double>>& out) {
    const auto& d = b.data();
    // Same cap as for property buffers: no more entries than the missing string has bits, which
    // keeps the index i / 8 in range.
    const std::uint64_t n = std::min<std::uint64_t>(d.missing_length(), d.missing().size() * 8ULL);
    const auto& data = d.data();
    if (d.data_length() > 0 && data.size() % 8 != 0)
        return tev_helper::fail("Elevation values are not 64-bit floats");
    // With data_length 0 the bytes are ignored, so any present entry then fails below, while a
    // chunk of missing entries alone is still valid.
    const std::size_t values = d.data_length() > 0 ? data.size() / 8 : 0;
    std::size_t next = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        // A set bit marks a missing value, lowest bit first, and uses up no data. With bits 0x05
        // and 3 entries, one float is needed, for entry 1.
        if ((static_cast<unsigned char>(d.missing()[i / 8]) >> (i % 8)) & 1U) {
            out.emplace_back();
            continue;
        }
        if (next >= values) return tev_helper::fail("Got not enough data entries for elevation");
        double x = 0;
        // The bytes may start at any address, so the double is copied rather than read in place.
        std::memcpy(&x, data.data() + 8 * next, 8);
        ++next;
        out.emplace_back(x);
    }
    return {};
}
} // namespace

// Two levels of optional: the outer one is empty at the end of the stream, the inner one for a
// position without elevation. Callers have to test the outer one first.
asio::awaitable<Result<std::optional<std::optional<double>>>> ElevationStream::next() {
    while (pos_ >= current_.size()) {
        auto m = co_await r_.next();
        if (!m) co_return std::unexpected(std::move(m.error()));
        if (!*m) co_return std::optional<std::optional<double>>{};
        current_.clear();
        pos_ = 0;
        auto r = elevation_values(**m, current_);
        if (!r) co_return std::unexpected(std::move(r.error()));
    }
    co_return std::optional<std::optional<double>>(current_[pos_++]);
}

asio::awaitable<Result<std::optional<std::vector<std::optional<double>>>>> ElevationStream::next_batch() {
    if (pos_ < current_.size()) {
        std::vector<std::optional<double>> rest(current_.begin() + static_cast<std::ptrdiff_t>(pos_), current_.end());
        // Marking everything as read is enough here, because next() clears current_ before it
        // refills it.
        pos_ = current_.size();
        co_return std::optional(std::move(rest));
    }
    for (;;) {
        auto m = co_await r_.next();
        if (!m) co_return std::unexpected(std::move(m.error()));
        if (!*m) co_return std::optional<std::vector<std::optional<double>>>{};
        std::vector<std::optional<double>> values;
        auto r = elevation_values(**m, values);
        if (!r) co_return std::unexpected(std::move(r.error()));
        // A chunk without entries is skipped. One made up wholly of missing values is not empty
        // and is returned.
        if (values.empty()) continue;
        co_return std::optional(std::move(values));
    }
}

} // namespace tev_network::receiving_geometry
