#include <algorithm>

#include "tev_geometry/common/property_container_types.hpp"

namespace tev_geometry {

using tev_helper::invariant;

void MissingBits::truncate(std::size_t n) {
    if (n >= n_) return;
    n_ = n;
    words_.resize((n + 63) / 64);
    if ((n & 63) != 0) words_.back() &= (std::uint64_t{1} << (n & 63)) - 1;
}

void MissingBits::append(const MissingBits& other) {
    if ((n_ & 63) == 0) {
        words_.insert(words_.end(), other.words_.begin(), other.words_.end());
        n_ += other.n_;
        return;
    }
    // No exact reserve: appending batch after batch must not copy the mask
    // each time; push grows it geometrically.
    for (std::size_t i = 0; i < other.n_; ++i) push(other.get(i));
}

std::int64_t timestamp_to_millis(const Timestamp& t) {
    const std::int64_t days = tev_helper::days_from_civil(t.year, t.month, t.day);
    return days * 86'400'000 + std::int64_t{t.second_of_day} * 1000 + t.nanos / 1'000'000;
}

Timestamp timestamp_from_millis(std::int64_t ms) {
    auto floor_div = [](std::int64_t a, std::int64_t b) {
        std::int64_t q = a / b;
        if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
        return q;
    };
    const std::int64_t secs = floor_div(ms, 1000);
    const std::int64_t rem_ms = ms - secs * 1000;
    const std::int64_t days = floor_div(secs, 86400);
    const std::int64_t sod = secs - days * 86400;
    std::int64_t y = 0;
    unsigned m = 0;
    unsigned d = 0;
    tev_helper::civil_from_days(days, y, m, d);
    invariant(y >= tev_helper::kMinYear && y <= tev_helper::kMaxYear,
              "a millisecond count was created from a date-time, so its date fits the calendar");
    return Timestamp{static_cast<std::int32_t>(y), m, d, static_cast<std::uint32_t>(sod),
                     static_cast<std::uint32_t>(rem_ms * 1'000'000)};
}

namespace {

template <typename V>
const char* element_name_of() {
    if constexpr (std::is_same_v<V, std::int64_t>) return "int64";
    else if constexpr (std::is_same_v<V, double>) return "float64";
    else if constexpr (std::is_same_v<V, float>) return "float32";
    else if constexpr (std::is_same_v<V, bool>) return "bool";
    else if constexpr (std::is_same_v<V, std::string>) return "string";
    else if constexpr (std::is_same_v<V, std::vector<std::int64_t>>) return "list<int64>";
    else if constexpr (std::is_same_v<V, std::vector<double>>) return "list<float64>";
    else if constexpr (std::is_same_v<V, std::vector<float>>) return "list<float32>";
    else if constexpr (std::is_same_v<V, std::vector<bool>>) return "list<bool>";
    else return "timestamp";
}

// V seen through the interface, S stored.
template <typename V, typename S>
struct Conv {
    static S in(const V& v) { return v; }
    static V out(const S& s) { return s; }
};
template <>
struct Conv<Timestamp, std::int64_t> {
    static std::int64_t in(const Timestamp& v) { return timestamp_to_millis(v); }
    static Timestamp out(std::int64_t s) { return timestamp_from_millis(s); }
};

template <typename V, typename S>
class MaskedColumn final : public PropertyContainer<V> {
public:
    using Storage = BufferedPropertyValues<S>;
    Storage data;

    std::size_t len() const override { return data.values.size(); }
    // Room for k more rows. Callers reserve per batch, so the values grow
    // geometrically (an exact reserve would copy the column at every batch)
    // and the mask is left to its own geometric growth as rows are pushed.
    void reserve(std::size_t k) override { reserve_for_growth(data.values, data.values.size() + k); }
    void shrink_to_fit() override {
        data.values.shrink_to_fit();
        data.missing.shrink_to_fit();
    }
    void swap(std::size_t i, std::size_t j) override {
        invariant(i < data.missing.size() && j < data.missing.size(), "swap rows inside the column");
        const bool mi = data.missing.get(i);
        data.missing.set(i, data.missing.get(j));
        data.missing.set(j, mi);
        invariant(i < data.values.size() && j < data.values.size(), "swap rows inside the column");
        std::swap(data.values[i], data.values[j]);
    }
    void clear() override {
        data.values.clear();
        data.missing.clear();
    }
    void truncate(std::size_t n) override {
        if (n < data.values.size()) data.values.resize(n);
        data.missing.truncate(n);
    }
    const std::type_info& storage_type() const override { return typeid(Storage); }
    void* storage() override { return &data; }
    void append(ColumnBase& other) override {
        invariant(other.storage_type() == typeid(Storage), "We know that type");
        auto& o = *static_cast<Storage*>(other.storage());
        data.missing.append(o.missing);
        data.values.insert(data.values.end(), o.values.begin(), o.values.end());
        o.missing.clear();
        o.values.clear();
    }
    const char* element_name() const override { return element_name_of<V>(); }

    Row<V> get(std::size_t i) const override {
        auto s = data.get(i);
        if (!s) return std::nullopt;
        return Conv<V, S>::out(*s);
    }
    void push(std::optional<V> v) override {
        if (data.values.size() == data.values.capacity()) [[unlikely]] {
            reserve_for_growth(data.values, data.values.size() + 1);
        }
        if (v) {
            data.values.push_back(Conv<V, S>::in(*v));
        } else {
            data.values.push_back(S{});
        }
        data.missing.push(!v.has_value());
    }
    void push_rows(std::span<const std::optional<V>> rows, std::size_t bound) override {
        // Geometric growth: a batch per call stays linear.
        auto& values = data.values;
        reserve_toward(values, values.size() + rows.size(), bound);
        for (const auto& r : rows) {
            values.push_back(r ? Conv<V, S>::in(*r) : S{});
            data.missing.push(!r.has_value());
        }
    }
    void set(std::size_t i, std::optional<V> v) override {
        invariant(i < data.values.size(), "set a row inside the column");
        data.values[i] = v ? Conv<V, S>::in(*v) : S{};
        invariant(i < data.missing.size(), "set a row inside the column");
        data.missing.set(i, !v.has_value());
    }
    std::unique_ptr<PropertyContainer<V>> box_clone() const override {
        auto c = std::make_unique<MaskedColumn>();
        c->data = data;
        return c;
    }
    const BufferedPropertyValues<V>* masked() const override {
        if constexpr (std::is_same_v<V, S>) {
            return &data;
        } else {
            return nullptr;
        }
    }

    class Iter final : public RowIter<V> {
    public:
        explicit Iter(const Storage& s) : s_(s) {}
        bool next(Row<V>& out) override {
            if (i_ >= s_.values.size()) return false;
            out = s_.missing.get(i_) ? Row<V>{} : Row<V>{Conv<V, S>::out(s_.values[i_])};
            ++i_;
            return true;
        }
        std::size_t remaining() const override { return s_.values.size() - i_; }

    private:
        const Storage& s_;
        std::size_t i_ = 0;
    };
    std::unique_ptr<RowIter<V>> iter() const override { return std::make_unique<Iter>(data); }
};

template <typename V>
class OptionalColumn final : public PropertyContainer<V> {
public:
    using Storage = std::vector<std::optional<V>>;
    Storage rows;

    std::size_t len() const override { return rows.size(); }
    void reserve(std::size_t k) override { reserve_for_growth(rows, rows.size() + k); }
    void shrink_to_fit() override { rows.shrink_to_fit(); }
    void swap(std::size_t i, std::size_t j) override {
        invariant(i < rows.size() && j < rows.size(), "swap rows inside the column");
        std::swap(rows[i], rows[j]);
    }
    void clear() override { rows.clear(); }
    void truncate(std::size_t n) override {
        if (n < rows.size()) rows.resize(n);
    }
    const std::type_info& storage_type() const override { return typeid(Storage); }
    void* storage() override { return &rows; }
    void append(ColumnBase& other) override {
        invariant(other.storage_type() == typeid(Storage), "We know that type");
        auto& o = *static_cast<Storage*>(other.storage());
        rows.insert(rows.end(), std::make_move_iterator(o.begin()), std::make_move_iterator(o.end()));
        o.clear();
    }
    const char* element_name() const override { return element_name_of<V>(); }

    Row<V> get(std::size_t i) const override {
        invariant(i < rows.size(), "row index inside the column");
        if constexpr (kIsScalarRow<V>) {
            return rows[i];
        } else {
            return rows[i] ? &*rows[i] : nullptr;
        }
    }
    void push(std::optional<V> v) override {
        // Large columns fill fresh pages: grow as the masked columns do, so
        // a new buffer is marked for huge pages before it is written.
        if (rows.size() == rows.capacity()) [[unlikely]] {
            reserve_for_growth(rows, rows.size() + 1);
        }
        rows.push_back(std::move(v));
    }
    void push_rows(std::span<const std::optional<V>> more, std::size_t bound) override {
        reserve_toward(rows, rows.size() + more.size(), bound);
        rows.insert(rows.end(), more.begin(), more.end());
    }
    void set(std::size_t i, std::optional<V> v) override {
        invariant(i < rows.size(), "set a row inside the column");
        rows[i] = std::move(v);
    }
    std::unique_ptr<PropertyContainer<V>> box_clone() const override {
        auto c = std::make_unique<OptionalColumn>();
        c->rows = rows;
        return c;
    }

    class Iter final : public RowIter<V> {
    public:
        explicit Iter(const Storage& s) : s_(s) {}
        bool next(Row<V>& out) override {
            if (i_ >= s_.size()) return false;
            if constexpr (kIsScalarRow<V>) {
                out = s_[i_];
            } else {
                out = s_[i_] ? &*s_[i_] : nullptr;
            }
            ++i_;
            return true;
        }
        std::size_t remaining() const override { return s_.size() - i_; }

    private:
        const Storage& s_;
        std::size_t i_ = 0;
    };
    std::unique_ptr<RowIter<V>> iter() const override { return std::make_unique<Iter>(rows); }
};

} // namespace

template <typename V>
std::unique_ptr<PropertyContainer<V>> new_column() {
    if constexpr (std::is_same_v<V, std::int64_t> || std::is_same_v<V, double> || std::is_same_v<V, float>) {
        return std::make_unique<MaskedColumn<V, V>>();
    } else if constexpr (std::is_same_v<V, Timestamp>) {
        return std::make_unique<MaskedColumn<Timestamp, std::int64_t>>();
    } else {
        return std::make_unique<OptionalColumn<V>>();
    }
}

std::unique_ptr<PropertyContainer<Timestamp>> new_datetime_timestamp_column() {
    return std::make_unique<MaskedColumn<Timestamp, Timestamp>>();
}

template std::unique_ptr<PropertyContainer<std::int64_t>> new_column();
template std::unique_ptr<PropertyContainer<double>> new_column();
template std::unique_ptr<PropertyContainer<float>> new_column();
template std::unique_ptr<PropertyContainer<bool>> new_column();
template std::unique_ptr<PropertyContainer<std::string>> new_column();
template std::unique_ptr<PropertyContainer<std::vector<std::int64_t>>> new_column();
template std::unique_ptr<PropertyContainer<std::vector<double>>> new_column();
template std::unique_ptr<PropertyContainer<std::vector<float>>> new_column();
template std::unique_ptr<PropertyContainer<std::vector<bool>>> new_column();
template std::unique_ptr<PropertyContainer<Timestamp>> new_column();

} // namespace tev_geometry
