// The features' transfers the test server answers: a feature's parts as
// SFS buffers (download, a new feature, an update) and its geometry as a
// stream (create_feature2, update_feature2, checked message by message in
// geometry_upload.cpp).

#include "storage_services.hpp"
#include "geometry_upload.hpp"
#include "sfs_checks.hpp"

#include "network.pb.h"

#include <fmt/format.h>

#include <algorithm>

namespace test_server::storage {

// Looks each value up with class_attribute and stores it under the id the class gives the
// attribute, so a value sent by name alone lands on the same key as one sent by id. Entries
// already in `out` stay unless a sent value replaces them, and of two values for one attribute the
// later wins. A refusal can leave `out` partly filled, so callers pass a map that is dropped on
// failure.
Status Services::check_attributes(const FeatureClassDescription& d,
                                  const google::protobuf::RepeatedPtrField<FeatureAttribute>& values,
                                  const std::optional<std::string>& kind,
                                  std::map<std::int64_t, AttributeValue>& out) {
    for (const auto& v : values) {
        const auto* a = class_attribute(d, v.id(), v.name(), kind);
        if (!a)
            return invalid(fmt::format("Attribute {} is not an attribute of feature class {}",
                                       v.id() != 0 ? std::to_string(v.id()) : v.name(), d.id()));
        out[a->id()] = v.value();
    }
    return Status::OK;
}

// Sorts the chunks into parts by chunk id and type, then lays the sub-feature records over the
// parts by position: record i describes the part with chunk id i. `buffers` is used up on the way
// and its chunks are empty afterwards. `parts` is overwritten, and is only meaningful when the
// status is OK.
Status Services::collect_parts(const FeatureClassDescription& d,
                               google::protobuf::RepeatedPtrField<Buffer>& buffers,
                               const google::protobuf::RepeatedPtrField<SubFeatureInfo>& subfeatures,
                               std::vector<SfsPart>& parts) {
    // Starts at -1 so that an upload without chunks adds 0 to the count below.
    std::int64_t max_id = -1;
    for (const auto& b : buffers) {
        std::int64_t id = b.has_chunk_id() ? b.chunk_id() : 0;
        // The highest id sets the size of `parts` and each id later indexes it unchecked, so the
        // range has to be settled before anything is allocated.
        if (id < 0 || id >= kMaxParts) return invalid(fmt::format("Chunk id {} out of range", id));
        if (b.chunk_type() < 0 || b.chunk_type() > 2) return invalid(fmt::format("Unknown chunk type {}", b.chunk_type()));
        max_id = std::max(max_id, id);
    }
    // Takes the larger of what the chunks and the records ask for, and at least one. Chunk ids 0
    // and 1 with three records give max(2, 3, 1) = 3 parts, the third without bytes; no chunks and
    // no records give one empty part.
    std::size_t count = std::max<std::size_t>({static_cast<std::size_t>(max_id + 1),
                                               static_cast<std::size_t>(subfeatures.size()), 1});
    parts.assign(count, SfsPart{});
    // Gives the text a chunk belongs to; a chunk without an id goes to part 0. The last branch
    // stands for type 2 alone, because other types were refused above. The references point into
    // `parts`, and `lengths` keeps their addresses, so `parts` must not be resized from here on.
    const auto target_of = [&parts](const Buffer& b) -> std::string& {
        auto& part = parts[b.has_chunk_id() ? b.chunk_id() : 0];
        return b.chunk_type() == 0 ? part.geometry : b.chunk_type() == 1 ? part.property : part.image;
    };
    // Each text is made at its length, and each chunk let go once it is in:
    // the upload's bytes are held about once, not twice.
    std::map<std::string*, std::size_t> lengths;
    // Adds up the chunks per target: chunks of 3 and 5 bytes for the same part and type reserve 8
    // bytes once, and the appends below then need no reallocation.
    for (const auto& b : buffers) lengths[&target_of(b)] += b.buffer().size();
    for (auto& [target, length] : lengths) target->reserve(length);
    for (auto& b : buffers) {
        // Chunks of one target are joined in the order they arrived; nothing else in the message
        // orders them.
        target_of(b) += b.buffer();
        // Swapping with a temporary gives the memory back, where clear() could keep the string's
        // capacity.
        std::string().swap(*b.mutable_buffer());
    }
    // parts[i] exists for every record, since the count above is never below the number of
    // records.
    for (int i = 0; i < subfeatures.size(); ++i) {
        const auto& info = subfeatures[i];
        if (!std::any_of(d.subfeatures().begin(), d.subfeatures().end(),
                         [&](const auto& s) { return s.name() == info.subfeature_kind(); }))
            return invalid("Unknown sub-feature kind " + info.subfeature_kind() + " in " + d.name());
        auto& part = parts[i];
        part.subfeature_kind = info.subfeature_kind();
        // Checked under the record's own kind, while the feature's own attributes are checked by
        // the callers with no kind at all.
        if (auto st = check_attributes(d, info.feature_attribute_values(), part.subfeature_kind, part.attributes);
            !st.ok())
            return st;
        if (info.has_image_metadata()) part.image_metadata = info.image_metadata();
        for (auto id : info.property_ids()) {
            if (!class_property(d, id))
                return invalid(fmt::format("Property {} is not a property of feature class {}", id, d.id()));
            part.property_ids.push_back(id);
        }
    }
    // Fails when a chunk id has no record: two records and a chunk id of 2 make three parts.
    // Without any records the parts are accepted and simply have no sub-feature kind.
    if (!subfeatures.empty() && parts.size() > static_cast<std::size_t>(subfeatures.size()))
        return invalid(fmt::format("{} parts sent but {} sub-feature records", parts.size(), subfeatures.size()));
    return Status::OK;
}

// Turns the messages of an upload into the messages a later download sends, in the same order.
// Headers are only read, so callers can still take names and attributes from the first request
// afterwards; the buffers are handed to move_buffer_variant and should not be relied on after the
// call. `out` may be partly filled on failure.
template <class Req>
Status Services::geometry_stream(const FeatureClassDescription& d, std::vector<Req>& reqs,
                                 std::vector<LoadFeatureStream>& out) {
    if (reqs.empty() || !reqs.front().has_header()) return invalid("The first message of a geometry stream must be a header");
    // Counts the children of each header in a pass of its own, because a collection's header comes
    // out before its children are reached. Three headers that belong to "a" give parts_of["a"] =
    // 3, which becomes the subgeometry_count of header "a".
    std::map<std::string, std::uint64_t> parts_of;
    for (const auto& r : reqs)
        if (r.has_header() && r.header().has_belongs_to()) ++parts_of[r.header().belongs_to()];
    // Number of headers still waiting for a footer. A collection with one child runs 1, 2, 1, 0,
    // and the stream has to end at 0.
    std::size_t open = 0;
    out.reserve(reqs.size());
    for (auto& r : reqs) {
        LoadFeatureStream item;
        if (r.has_header()) {
            const auto& h = r.header();
            auto* lh = item.mutable_header();
            copy_same_named(h, *lh, {"srs", "lock", "commit_id"});
            // Every upload opens its collection as kind 7; the download's
            // collection is the class's: a profile's (7) or a plain
            // collection (5).
            if (!h.has_belongs_to())
                lh->set_feature_type(d.type() == FeatureType_Profile ? FeatureType_Profile
                                                                     : FeatureType_SubdividedGeometry);
            if (h.has_srs()) *lh->mutable_srs() = response_srs(h.srs());
            // Zero counts as not sent here, and the class's own coordinate system takes its place.
            if (lh->coordinatesystem() == 0) lh->set_coordinatesystem(d.coordinatesystem());
            *lh->mutable_fc_tags()->mutable_tags() = d.tags();
            auto n = parts_of.find(h.id());
            if (n != parts_of.end()) lh->set_subgeometry_count(n->second);
            ++open;
        } else if (r.has_footer()) {
            // `open` is unsigned, so taking one off at zero would wrap to a huge number instead of
            // going negative; the test has to come first.
            if (open == 0) return invalid("A footer without a header");
            --open;
            item.mutable_footer()->set_id(r.footer().id());
        } else if (!move_buffer_variant(r, item)) {
            return invalid("A geometry stream item without content");
        }
        out.push_back(std::move(item));
    }
    if (open != 0) return invalid("The geometry stream ended before its footer");
    return Status::OK;
}

// Every service the test server answers, one registration function each.

void Services::register_sfs_transfer(Registry& r) {
    // Answers with the geometry of all parts, then all properties, then all images. The first
    // geometry message of a part also carries its sub-feature kind, attributes and image metadata.
    // The mutex is held until every message has been built.
    r.server_stream<DownloadFeatureAsSfsRequest, DownloadFeatureAsSfsResponse>(
        "/TevStableFeatureApi/DownloadFeatureAsSfs",
        [this](const DownloadFeatureAsSfsRequest& req, std::vector<DownloadFeatureAsSfsResponse>& out) {
            Lock lock(s_.mutex);
            auto* f = feature(req.feature_id());
            if (!f) return not_found(fmt::format("Feature {}", req.feature_id()));
            auto* c = fclass(f->description.feature_class_id());
            if (!c) return not_found(fmt::format("Feature class {}", f->description.feature_class_id()));
            auto parts = f->parts;
            // A feature without parts still gets one empty part, so that there is a message to
            // carry its attributes.
            if (parts.empty()) parts.emplace_back();
            // Cuts a text into messages of at most kChunkSize bytes: twice that size plus one byte
            // makes three messages, the last with a single byte. An empty text makes no message,
            // or exactly one empty message with `at_least_one`.
            auto chunk = [&](std::int32_t type, std::int64_t id, const std::string& bytes, bool at_least_one) {
                std::vector<DownloadFeatureAsSfsResponse> msgs;
                for (std::size_t off = 0; off < bytes.size() || (at_least_one && off == 0); off += kChunkSize) {
                    DownloadFeatureAsSfsResponse m;
                    auto* b = m.mutable_buffer();
                    b->set_buffer(bytes.substr(off, kChunkSize));
                    b->set_chunk_type(type);
                    b->set_chunk_id(id);
                    msgs.push_back(std::move(m));
                    if (bytes.empty()) break;
                }
                return msgs;
            };
            for (std::size_t i = 0; i < parts.size(); ++i) {
                // `true` guarantees a message even for an empty geometry, which is what makes
                // front() below valid.
                auto msgs = chunk(0, static_cast<std::int64_t>(i), parts[i].geometry, true);
                auto& first = msgs.front();
                // A part with a kind sends only the attributes it holds: first those described for
                // its kind, then those described for the feature as a whole.
                if (parts[i].subfeature_kind) {
                    first.set_subfeature_kind(*parts[i].subfeature_kind);
                    for (const auto& sub : c->description.sub_feature_attribute_descriptions())
                        if (sub.sub_feature_kind() == *parts[i].subfeature_kind)
                            for (const auto& a : sub.feature_attribute_descriptions())
                                if (parts[i].attributes.count(a.id()))
                                    *first.add_feature_attribute_values() = attribute_value(a, parts[i].attributes);
                    for (const auto& a : c->description.feature_attribute_descriptions())
                        if (parts[i].attributes.count(a.id()))
                            *first.add_feature_attribute_values() = attribute_value(a, parts[i].attributes);
                    if (parts[i].image_metadata) *first.mutable_image_metadata() = *parts[i].image_metadata;
                } else if (i == 0) {
                    // Without a kind, the attributes are the feature's own and go out once, on
                    // part 0, for each attribute the class describes.
                    for (const auto& a : c->description.feature_attribute_descriptions())
                        *first.add_feature_attribute_values() = attribute_value(a, f->attributes);
                }
                for (auto& m : msgs) out.push_back(std::move(m));
            }
            // Parts with an empty property text send nothing here, so a client has to match chunks
            // by chunk id and not by position; the images below work the same way.
            for (std::size_t i = 0; i < parts.size(); ++i)
                for (auto& m : chunk(1, static_cast<std::int64_t>(i), parts[i].property, false)) out.push_back(std::move(m));
            for (std::size_t i = 0; i < parts.size(); ++i)
                for (auto& m : chunk(2, static_cast<std::int64_t>(i), parts[i].image, false)) out.push_back(std::move(m));
            return Status::OK;
        });
    // Checks the whole upload against the class and builds the reply, but leaves the storing to
    // deferred.commit. Each refusal comes before an id is taken, so a refused upload changes
    // nothing in the shared state.
    r.client_stream<UploadNewFeatureFromSfsRequest, FeatureDescription>(
        "/TevStableFeatureApi/UploadNewFeatureFromSfs",
        [this](std::vector<UploadNewFeatureFromSfsRequest>& reqs, FeatureDescription& out, Deferred& deferred) {
            if (reqs.empty() || !reqs.front().has_header())
                return invalid("The first message of an upload must be its header");
            const auto& h = reqs.front().header();
            google::protobuf::RepeatedPtrField<Buffer> buffers;
            for (std::size_t i = 1; i < reqs.size(); ++i) {
                if (!reqs[i].has_buffer()) return invalid("Only the first message of an upload may be a header");
                // Swapped rather than copied, since an upload's chunks can be large. Only the
                // chunks leave `reqs`, so `h` stays valid.
                buffers.Add()->Swap(reqs[i].mutable_buffer());
            }
            if (h.name().empty()) return invalid("A feature needs a name");
            // A unique_lock, because its ownership moves into `deferred` on success; on an early
            // return it is released here. Unpacking the messages above needs no shared state and
            // runs without it.
            std::unique_lock lock(s_.mutex);
            auto* c = fclass(h.feature_class_id());
            if (!c) return not_found(fmt::format("Feature class {}", h.feature_class_id()));
            if (!h.has_commit_id()) return Status(StatusCode::FAILED_PRECONDITION, "An upload needs a commit id");
            if (!s_.commits.count(h.commit_id())) return not_found(fmt::format("Commit {}", h.commit_id()));
            // Only an SRS named by id is looked up; one given in another way passes this check.
            if (h.has_srs() && h.srs().has_srs_id() && !s_.srs.count(h.srs().srs_id()))
                return not_found(fmt::format("Srs {}", h.srs().srs_id()));
            if (h.has_z_axis_type() && h.z_axis_type() != c->description.coordinatesystem())
                return invalid(fmt::format("z axis type {} does not match the coordinate system {} of feature class {}",
                                           h.z_axis_type(), c->description.coordinatesystem(), c->description.id()));
            for (auto id : h.property_ids())
                if (!class_property(c->description, id))
                    return invalid(fmt::format("Property {} is not a property of feature class {}", id, c->description.id()));
            FeatureRecord f;
            // No kind is given, which asks for attributes of the feature itself and not of a
            // sub-feature.
            if (auto st = check_attributes(c->description, h.feature_attribute_values(), std::nullopt, f.attributes); !st.ok())
                return st;
            if (auto st = collect_parts(c->description, buffers, h.subfeatures(), f.parts); !st.ok()) return st;
            f.property_ids.assign(h.property_ids().begin(), h.property_ids().end());
            // Needs the parts and property ids filled in above. It reports a fault as text, so an
            // empty string means the parts passed.
            if (auto e = check_sfs_parts(c->description, f.parts, f.property_ids); !e.empty()) return invalid(e);
            f.commit_id = h.commit_id();
            auto& d = f.description;
            d.set_id(s_.new_id());
            d.set_name(h.name());
            d.set_type(c->description.type());
            *d.mutable_box() = empty_box();
            d.set_feature_class_id(c->description.id());
            d.set_lock_state(FeatureLockState_Unlocked);
            auto* meta = d.mutable_additional_metadata();
            meta->set_feature_id(d.id());
            meta->set_is_up_to_date(true);
            // `d` refers into `f`, so the reply has to be copied out before `f` is moved into the
            // commit below.
            out = d;
            deferred.lock = std::move(lock);
            // The record moves into the lambda and out again into put_feature, so the commit can
            // be run only once.
            deferred.commit = [this, f = std::move(f)]() mutable { s_.put_feature(std::move(f)); };
            return Status::OK;
        });
    // Finds its feature through the lock text in the header. The sent attributes are merged into
    // the present ones, whereas parts and property ids are replaced as a whole.
    r.client_stream<UpdateFeatureFromSfsRequest, Empty>(
        "/TevStableFeatureApi/UpdateFeatureFromSfs",
        [this](std::vector<UpdateFeatureFromSfsRequest>& reqs, Empty&, Deferred& deferred) {
            if (reqs.empty() || !reqs.front().has_header())
                return invalid("The first message of an update must be its header");
            const auto& h = reqs.front().header();
            google::protobuf::RepeatedPtrField<Buffer> buffers;
            for (std::size_t i = 1; i < reqs.size(); ++i) {
                if (!reqs[i].has_buffer()) return invalid("Only the first message of an update may be a header");
                buffers.Add()->Swap(reqs[i].mutable_buffer());
            }
            std::unique_lock lock(s_.mutex);
            auto l = s_.locks.find(h.lock());
            if (l == s_.locks.end()) return Status(StatusCode::FAILED_PRECONDITION, "Invalid lock");
            if (l->second.user != current_user_)
                return Status(StatusCode::PERMISSION_DENIED, "The lock belongs to another user");
            if (!h.has_commit_id()) return Status(StatusCode::FAILED_PRECONDITION, "An update needs a commit id");
            if (!s_.commits.count(h.commit_id())) return not_found(fmt::format("Commit {}", h.commit_id()));
            auto* f = feature(l->second.feature_id);
            if (!f) return not_found(fmt::format("Feature {}", l->second.feature_id));
            auto* c = fclass(f->description.feature_class_id());
            if (!c) return not_found(fmt::format("Feature class {}", f->description.feature_class_id()));
            for (auto id : h.property_ids())
                if (!class_property(c->description, id))
                    return invalid(fmt::format("Property {} is not a property of feature class {}", id, c->description.id()));
            // Works on a copy, so a refused update leaves the record as it was. If the feature has
            // attributes 1 and 2 and only 2 is sent, 1 keeps its value.
            auto attributes = f->attributes;
            if (auto st = check_attributes(c->description, h.feature_attribute_values(), std::nullopt, attributes); !st.ok())
                return st;
            // Starts empty instead of from the feature's parts: a part or property id left out of
            // the update is gone after it.
            std::vector<SfsPart> parts;
            if (auto st = collect_parts(c->description, buffers, h.subfeatures(), parts); !st.ok()) return st;
            std::vector<std::int64_t> property_ids(h.property_ids().begin(), h.property_ids().end());
            if (auto e = check_sfs_parts(c->description, parts, property_ids); !e.empty()) return invalid(e);
            // Copied because `l` and `h` refer to the lock table and the request, while the commit
            // runs after this handler has returned.
            auto feature_id = l->second.feature_id;
            auto lock_text = h.lock();
            auto commit_id = h.commit_id();
            deferred.lock = std::move(lock);
            // A successful update ends the lock: the client makes no release
            // call after it.
            deferred.commit = [this, feature_id, lock_text, commit_id, attributes = std::move(attributes),
                               parts = std::move(parts), property_ids = std::move(property_ids)]() mutable {
                // Looked up again by id, so the commit does not depend on the pointer found
                // earlier. The feature's geometry_stream is not touched by this kind of update.
                auto& f = s_.features[feature_id];
                f.attributes = std::move(attributes);
                f.parts = std::move(parts);
                f.property_ids = std::move(property_ids);
                f.commit_id = commit_id;
                s_.commit_changes[commit_id].emplace_back("updated", feature_id);
                s_.locks.erase(lock_text);
            };
            return Status::OK;
        });
}

// Each call gets a handler of its own with two callbacks, and each callback takes the mutex for
// itself. The state can change while messages arrive in between, so the store step looks its
// records up again instead of using pointers from the open step.
void Services::register_streamed_transfer(Registry& r) {
    // Checked message by message (geometry_upload.cpp); the open step
    // checks what the first header names, the store step keeps the stream
    // once the reply has gone out.
    using CreateHandler = GeometryUploadHandler<CreateFeature2Request, CreateFeatureResponse>;
    r.client_stream_each<CreateFeature2Request, CreateFeatureResponse, CreateHandler>(
        "/TevFeatureApi/create_feature2", [this] {
            return std::make_unique<CreateHandler>(
                [this](const CreateFeature2Request& first, FeatureClassDescription& cls) -> Status {
                    const auto& h = first.header();
                    Lock lock(s_.mutex);
                    auto* c = fclass(h.feature_class_id());
                    if (!c) return not_found(fmt::format("Feature class {}", h.feature_class_id()));
                    if (!s_.commits.count(h.commit_id())) return not_found(fmt::format("Commit {}", h.commit_id()));
                    // Only the id form of the SRS refers to something stored, so other forms are
                    // not looked up.
                    if (h.has_srs() && h.srs().param_case() == RequestSrs::kSrsId && !s_.srs.count(h.srs().srs_id()))
                        return not_found(fmt::format("Srs {}", h.srs().srs_id()));
                    // Compared on every upload, unlike the z axis type of the SFS upload, which is
                    // compared only when sent.
                    if (h.coordinatesystem() != c->description.coordinatesystem())
                        return invalid(fmt::format("coordinatesystem {} but feature class {} has {}",
                                                   h.coordinatesystem(), c->description.id(),
                                                   c->description.coordinatesystem()));
                    // A copy, so that the checks on later messages can read the class after the
                    // mutex has been released.
                    cls = c->description;
                    return Status::OK;
                },
                [this](std::vector<CreateFeature2Request>& reqs, const UploadSummary& sum, CreateFeatureResponse& out,
                       Deferred& deferred) -> Status {
                    const auto& h = reqs.front().header();
                    std::unique_lock lock(s_.mutex);
                    // The class may have gone since the open step, as the mutex was free while the
                    // messages came in.
                    auto* c = fclass(h.feature_class_id());
                    if (!c) return not_found(fmt::format("Feature class {}", h.feature_class_id()));
                    FeatureRecord f;
                    if (auto st = geometry_stream(c->description, reqs, f.geometry_stream); !st.ok()) return st;
                    if (auto st = stream_attributes(c->description, h.feature_attribute_values(), f.attributes);
                        !st.ok())
                        return st;
                    f.commit_id = h.commit_id();
                    auto& d = f.description;
                    // Taken after the last check that can refuse the upload, so a refused one uses
                    // up no id.
                    d.set_id(s_.new_id());
                    d.set_name(h.name());
                    d.set_type(c->description.type());
                    *d.mutable_box() = empty_box();
                    // The box is an origin and three edges along the axes, not two corners. Lower
                    // (1, 2, 3) and upper (4, 6, 8) give o = (1, 2, 3), u.x = 3, v.y = 4 and w.z =
                    // 5. Without a box in the summary the description keeps the empty one.
                    if (sum.has_box) {
                        d.mutable_box()->mutable_o()->set_x(sum.lower[0]);
                        d.mutable_box()->mutable_o()->set_y(sum.lower[1]);
                        d.mutable_box()->mutable_o()->set_z(sum.lower[2]);
                        d.mutable_box()->mutable_u()->set_x(sum.upper[0] - sum.lower[0]);
                        d.mutable_box()->mutable_v()->set_y(sum.upper[1] - sum.lower[1]);
                        d.mutable_box()->mutable_w()->set_z(sum.upper[2] - sum.lower[2]);
                    }
                    d.mutable_additional_metadata()->set_vertex_count(static_cast<std::int64_t>(sum.vertex_count));
                    d.set_feature_class_id(c->description.id());
                    d.mutable_additional_metadata()->set_feature_id(d.id());
                    d.mutable_additional_metadata()->set_is_up_to_date(true);
                    *out.mutable_description() = d;
                    // The reply has its copy of the description by now, so `f` can be moved away.
                    // The lock travels with the commit, which keeps the checks above true until
                    // the record is stored.
                    deferred.lock = std::move(lock);
                    deferred.commit = [this, f = std::move(f)]() mutable { s_.put_feature(std::move(f)); };
                    return Status::OK;
                });
        });
    using UpdateHandler = GeometryUploadHandler<UpdateFeature2Request, Empty>;
    r.client_stream_each<UpdateFeature2Request, Empty, UpdateHandler>(
        "/TevFeatureApi/update_feature2", [this] {
            // Taken when the handler is made, so the open step compares the lock's owner with the
            // user of this call and not with whatever current_user_ holds by then.
            auto user = std::make_shared<std::string>(current_user_);
            return std::make_unique<UpdateHandler>(
                [this, user](const UpdateFeature2Request& first, FeatureClassDescription& cls) -> Status {
                    const auto& h = first.header();
                    Lock lock(s_.mutex);
                    // The lock leads to the feature and the feature to its class; the request
                    // names neither, so each link is checked in turn.
                    auto l = s_.locks.find(h.lock());
                    if (l == s_.locks.end()) return Status(StatusCode::FAILED_PRECONDITION, "Invalid lock");
                    if (l->second.user != *user)
                        return Status(StatusCode::PERMISSION_DENIED, "The lock belongs to another user");
                    if (!s_.commits.count(h.commit_id())) return not_found(fmt::format("Commit {}", h.commit_id()));
                    auto* f = feature(l->second.feature_id);
                    if (!f) return not_found(fmt::format("Feature {}", l->second.feature_id));
                    auto* c = fclass(f->description.feature_class_id());
                    if (!c) return not_found(fmt::format("Feature class {}", f->description.feature_class_id()));
                    cls = c->description;
                    return Status::OK;
                },
                [this](std::vector<UpdateFeature2Request>& reqs, const UploadSummary&, Empty&,
                       Deferred& deferred) -> Status {
                    const auto& lock_text = reqs.front().header().lock();
                    std::unique_lock lock(s_.mutex);
                    // The lock can have ended while the messages arrived, so having passed the
                    // open step is not enough.
                    auto l = s_.locks.find(lock_text);
                    if (l == s_.locks.end()) return Status(StatusCode::FAILED_PRECONDITION, "Invalid lock");
                    auto* f = feature(l->second.feature_id);
                    if (!f) return not_found(fmt::format("Feature {}", l->second.feature_id));
                    auto* c = fclass(f->description.feature_class_id());
                    if (!c) return not_found(fmt::format("Feature class {}", f->description.feature_class_id()));
                    std::vector<LoadFeatureStream> stream;
                    if (auto st = geometry_stream(c->description, reqs, stream); !st.ok()) return st;
                    // A copy of the present attributes, so that a failure in stream_attributes
                    // leaves the stored record unchanged.
                    auto attributes = f->attributes;
                    if (auto st = stream_attributes(c->description, reqs.front().header().feature_attribute_values(),
                                                    attributes);
                        !st.ok())
                        return st;
                    auto feature_id = f->description.id();
                    auto commit_id = reqs.front().header().commit_id();
                    // Read under the mutex and carried along by value, so a later change of the
                    // setting does not affect this update.
                    const bool ends_lock = settings_.update_ends_lock;
                    deferred.lock = std::move(lock);
                    // lock_text is a reference into the first request, but capturing it by value
                    // copies the string, so the commit does not need the requests any more.
                    deferred.commit = [this, feature_id, stream = std::move(stream), attributes = std::move(attributes),
                                       commit_id, ends_lock, lock_text]() mutable {
                        // Replaces the stream, attributes and commit id only; the feature's SFS
                        // parts and property ids stay as they are.
                        auto& f = s_.features[feature_id];
                        f.geometry_stream = std::move(stream);
                        f.attributes = std::move(attributes);
                        f.commit_id = commit_id;
                        // Off by default: the caller releases the lock.
                        if (ends_lock) s_.locks.erase(lock_text);
                    };
                    return Status::OK;
                });
        });
}

}  // namespace test_server::storage
