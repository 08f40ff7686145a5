#pragma once

// Bytes gathered in a fixed block and handed to a file of the set a block
// at a time: a call per value through the stream's small buffer, or a
// growing vector per value, costs more than the values themselves.

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>

#include "tev_helper/error.hpp"
#include "tev_writers/file_writer.hpp"

namespace tev_writers::tev_web {

class BlockWriter {
public:
    static constexpr std::size_t kBlock = 1U << 16;

    explicit BlockWriter(file_writer::OutputStream& out) : out_(out), bytes_(new char[kBlock]) {}

    template <typename T>
    tev_helper::Result<void> put(const T& value) {
        static_assert(sizeof(T) <= kBlock);
        if (used_ + sizeof(T) > kBlock) [[unlikely]] {
            if (auto r = flush(); !r) return r;
        }
        std::memcpy(bytes_.get() + used_, &value, sizeof(T));
        used_ += sizeof(T);
        return {};
    }
    // A run of packed values, e.g. a row gathered by the caller: copied
    // into the block, which is handed on whenever it fills.
    template <typename T>
    tev_helper::Result<void> put_all(std::span<const T> values) {
        static_assert(std::is_trivially_copyable_v<T>);
        const char* from = reinterpret_cast<const char*>(values.data());
        std::size_t left = values.size_bytes();
        while (left > 0) {
            if (used_ == kBlock) {
                if (auto r = flush(); !r) return r;
            }
            const std::size_t take = std::min(left, kBlock - used_);
            std::memcpy(bytes_.get() + used_, from, take);
            used_ += take;
            from += take;
            left -= take;
        }
        return {};
    }
    tev_helper::Result<void> flush() {
        auto r = out_.write(std::string_view(bytes_.get(), used_));
        used_ = 0;
        return r;
    }

private:
    file_writer::OutputStream& out_;
    std::unique_ptr<char[]> bytes_;
    std::size_t used_ = 0;
};

} // namespace tev_writers::tev_web
