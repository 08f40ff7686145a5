/*
 * Collects the values of one property column and tracks which entries are missing. A buffer starts
 * empty with the type and name of a property; push adds one entry at a time and returns whether
 * the buffer is due, and clear readies it for the next batch. The last function turns a calendar
 * timestamp into milliseconds.
 */
#include "tev_geometry/upload_batches.hpp"

#include "tev_helper/time.hpp"

namespace tev_geometry {

namespace {

// Walks the variant's alternatives until the index equals the numeric value of t, so PropertyType
// and Values must keep the same order. A value beyond the range ends at the last alternative.
template <std::size_t I = 0>
PropertyBuffer::Values empty_values(PropertyType t) {
    if constexpr (I + 1 < std::variant_size_v<PropertyBuffer::Values>) {
        if (static_cast<std::size_t>(t) != I) return empty_values<I + 1>(t);
    }
    PropertyBuffer::Values v(std::in_place_index<I>);
    // Room for about one chunk of fixed-width values up front, so a numeric
    // column does not grow before its first chunk leaves.
    using E = typename std::variant_alternative_t<I, PropertyBuffer::Values>::value_type;
    if constexpr (std::is_arithmetic_v<E>) {
        std::get<I>(v).reserve(4096 / (std::is_same_v<E, bool> ? 1 : sizeof(E)));
    }
    return v;
}

} // namespace

PropertyBuffer::PropertyBuffer(PropertyType type, std::string name)
    : values_(empty_values(type)), name_(std::move(name)) {
    missing_.reserve(512);
}

PropertyBuffer PropertyBuffer::empty_like(const Property& property) {
    return PropertyBuffer(property.type(), property.name());
}

PropertyBuffer PropertyBuffer::empty_like(const Property& property, std::string name) {
    return PropertyBuffer(property.type(), std::move(name));
}

tev_helper::Result<bool> PropertyBuffer::push(PropertyValue value) {
    if (value.type() != type()) return tev_helper::fail("Property type mismatch");
    return std::visit(
        [this](auto& v) -> bool {
            using O = std::decay_t<decltype(v)>;
            using E = typename O::value_type;
            auto& vals = std::get<std::vector<E>>(values_);
            // The bit is written for a missing value too, while vals grows only for present ones,
            // so the two lengths differ once something is missing.
            append_bit(!v.has_value());
            if (v) {
                bytes_ += value_bytes(*v);
                vals.push_back(std::move(*v));
            }
            ++next_;
            return due();
        },
        value.value);
}

// next_ is not reset, so it keeps counting across batches.
void PropertyBuffer::clear() {
    std::visit([](auto& vals) { vals.clear(); }, values_);
    missing_.clear();
    entries_ = 0;
    bytes_ = 0;
}

std::int64_t timestamp_millis(const Timestamp& t) {
    const std::int64_t days = tev_helper::days_from_civil(t.year, t.month, t.day);
    // Leap-second nanos (from 10^9 up) stay within the second they extend.
    return (days * 86400 + static_cast<std::int64_t>(t.second_of_day)) * 1000 +
           static_cast<std::int64_t>(t.nanos / 1'000'000);
}

} // namespace tev_geometry
