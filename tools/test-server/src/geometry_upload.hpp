#pragma once

// The streamed geometry uploads (create_feature2, update_feature2), checked
// message by message as they arrive, as a storage that decodes them would:
// a refusal names the message's index and the rule it breaks, and ends the
// call at once. Nothing is stored before the collection footer has arrived
// and the reply has reached the client.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime.hpp"
#include "store.hpp"

namespace test_server {

// What the checks learnt of a stream that passed them.
struct UploadSummary {
    std::uint64_t vertex_count = 0;
    bool has_box = false;
    std::array<double, 3> lower{};
    std::array<double, 3> upper{};
};

// The rules of one stream, fed one message at a time.
class GeometryStreamCheck {
public:
    explicit GeometryStreamCheck(FeatureClassDescription cls) : cls_(std::move(cls)) {}

    // Empty when `m` passes; otherwise the rule it breaks. `name` is the
    // name a new feature's header carries (none for an update, whose
    // headers name the reader's geometries).
    std::string header(const std::string& id, const std::optional<std::string>& belongs_to, int feature_type,
                       const google::protobuf::RepeatedPtrField<PropertyHeader>& properties,
                       const GridExtras* extras, const std::optional<std::string>& name = std::nullopt);
    std::string point_buffer(const PointBuffer& b);
    std::string primitive_buffer(const PrimitiveBuffer& b);
    std::string property_buffer(const PropertyBuffer& b);
    std::string flags_buffer(const FlagsBuffer& b);
    std::string elevation_buffer(const ElevationBuffer& b);
    std::string split_node_buffer(const SplitNodeBuffer& b);
    std::string cell_face_buffer(const CellFaceBuffer& b);
    std::string footer(const std::string& id);

    // Dispatch over a stream message of either family.
    template <class Req>
    std::string message(const Req& m);

    [[nodiscard]] bool complete() const { return collection_closed_; }
    [[nodiscard]] const UploadSummary& summary() const { return summary_; }

private:
    struct Part {
        int kind = 0;
        std::vector<PropertyHeader> properties;
        std::vector<std::uint64_t> property_entries;
        std::optional<GridExtras> extras;
        std::uint64_t vertices = 0;
        std::uint64_t elements = 0;
        std::uint64_t max_index = 0;
        bool any_index = false;
        std::uint64_t region_flag_bytes = 0;
        std::uint64_t node_flag_bytes = 0;
        std::uint64_t elevation_entries = 0;
        // Cell faces received per announced split face.
        std::vector<std::uint64_t> face_cells;
    };
    std::string check_part_end(const Part& p) const;
    Part* open_part(const std::string& id, std::string& error);

    FeatureClassDescription cls_;
    std::optional<std::string> collection_;
    std::optional<std::string> feature_name_;
    bool collection_closed_ = false;
    std::map<std::string, Part> open_;
    std::map<std::string, bool> seen_ids_;
    UploadSummary summary_;
};

// One call's handler for Registry::client_stream_each. `open` runs on the
// first header (class, commit, SRS, lock; it fills the class the stream
// belongs to); `store` runs once the stream passed every check and leaves
// the storing to `Deferred`.
template <class Req, class Resp>
class GeometryUploadHandler {
public:
    using Open = std::function<grpc::Status(const Req& first, FeatureClassDescription& cls)>;
    using Store = std::function<grpc::Status(std::vector<Req>& messages, const UploadSummary& summary, Resp& reply,
                                             Deferred& deferred)>;

    GeometryUploadHandler(Open open, Store store) : open_(std::move(open)), store_(std::move(store)) {}

    grpc::Status on_message(Req& m, std::size_t index);
    grpc::Status finish(Resp& reply, Deferred& deferred);

private:
    Open open_;
    Store store_;
    std::optional<GeometryStreamCheck> check_;
    std::vector<Req> messages_;
};

// The bench-only stream: reads and drops every message, answers Empty.
void register_discard_stream(Registry& registry);

extern template class GeometryUploadHandler<CreateFeature2Request, CreateFeatureResponse>;
extern template class GeometryUploadHandler<UpdateFeature2Request, Empty>;

}  // namespace test_server
