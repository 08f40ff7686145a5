#pragma once

// Uniform iterators for per-kind code: a writer that handles several kinds
// of mesh, or the attributes of several kinds of geometry, takes one boxed
// iterator type whatever container stands behind it.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "tev_geometry/geometry.hpp"
#include "tev_helper/error.hpp"

namespace tev_geometry {

// A heap-allocated iterator: `next` gives the items in order and none at
// the end; `remaining` is the exact number of items still to come.
template <typename T>
class BoxedIter {
public:
    virtual ~BoxedIter() = default;
    virtual std::optional<T> next() = 0;
    [[nodiscard]] virtual std::size_t remaining() const = 0;
};

template <typename T>
using BoxedIterPtr = std::unique_ptr<BoxedIter<T>>;

namespace detail {

template <typename P>
class PrimitivesIter final : public BoxedIter<P> {
public:
    explicit PrimitivesIter(SharedList<P> list) : list_(std::move(list)), end_(list_.size()) {}
    std::optional<P> next() override {
        if (at_ == end_) return std::nullopt;
        tev_helper::invariant(at_ < list_.size(), "index out of bounds: primitive iterator");
        return list_[at_++];
    }
    [[nodiscard]] std::size_t remaining() const override { return end_ - at_; }

private:
    SharedList<P> list_;
    std::size_t at_ = 0;
    std::size_t end_;
};

template <typename T>
class OwningIter final : public BoxedIter<T> {
public:
    explicit OwningIter(std::vector<T> items) : items_(std::move(items)) {}
    std::optional<T> next() override {
        if (at_ == items_.size()) return std::nullopt;
        return items_[at_++];
    }
    [[nodiscard]] std::size_t remaining() const override { return items_.size() - at_; }

private:
    std::vector<T> items_;
    std::size_t at_ = 0;
};

template <typename Entry, typename List>
class ListRefIter final : public BoxedIter<std::reference_wrapper<const Entry>> {
public:
    explicit ListRefIter(const List& list) : list_(list) {}
    std::optional<std::reference_wrapper<const Entry>> next() override {
        if (at_ == list_.size()) return std::nullopt;
        return std::cref(list_[at_++]);
    }
    [[nodiscard]] std::size_t remaining() const override { return list_.size() - at_; }

private:
    const List& list_;
    std::size_t at_ = 0;
};

} // namespace detail

// The primitives of a mesh as they are now. The iterator holds a second
// reference to the list, so the mesh may change meanwhile (its next change
// copies the list first) and the iterator still walks the list it was made
// from, copying each primitive out.
template <typename P>
    requires std::same_as<P, LineSegment> || std::same_as<P, Triangle> || std::same_as<P, Tetrahedron>
BoxedIterPtr<P> primitives_iter(const BufferedMesh<P>& mesh) {
    return std::make_unique<detail::PrimitivesIter<P>>(mesh.primitives);
}

// Copies of a point set's points, in order; the point set may change or go
// meanwhile.
inline BoxedIterPtr<Point> boxed_point_iter(const BufferedPointSet& point_set) {
    return std::make_unique<detail::OwningIter<Point>>(point_set.points);
}

// The attribute entries in list order, every entry (NotSet ones too). The
// iterator reads the list in place: it must not outlive the data it was
// made from, nor see the list change.
inline BoxedIterPtr<std::reference_wrapper<const AttributeEntry>> boxed_iter(const AttributeList& attributes) {
    return std::make_unique<detail::ListRefIter<AttributeEntry, AttributeList>>(attributes);
}
inline BoxedIterPtr<std::reference_wrapper<const AttributeEntry>> boxed_iter(const CommonData& metadata) {
    return boxed_iter(metadata.attributes);
}

} // namespace tev_geometry
