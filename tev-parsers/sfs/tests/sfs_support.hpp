#pragma once

// Test support of the SFS reader: running a read to its end, and sources
// that cut their reads where a test wants.

#include "tev_parsers/sfs/parser.hpp"
#include "tev_testing/run.hpp"

namespace tev_parsers::sfs::test {

using tev_testing::run;

// A file whose first read ends at `cut` (then full reads): every read
// boundary a test asks for.
class CutFile {
public:
    CutFile(std::shared_ptr<const std::string> bytes, std::size_t cut) : bytes_(std::move(bytes)), cut_(cut) {}
    tev_helper::Result<std::size_t> read(std::span<char> out) {
        std::size_t limit = out.size();
        if (pos_ < cut_) limit = std::min(limit, cut_ - pos_);
        const std::size_t n = std::min(limit, bytes_->size() - pos_);
        std::memcpy(out.data(), bytes_->data() + pos_, n);
        pos_ += n;
        if (n == 0 && pos_ < bytes_->size()) return tev_helper::fail("stuck");
        return n;
    }
    tev_helper::Result<std::string_view> fill_buf() {
        std::size_t end = pos_ < cut_ ? cut_ : bytes_->size();
        return std::string_view(*bytes_).substr(pos_, end - pos_);
    }
    void consume(std::size_t n) { pos_ += n; }

private:
    std::shared_ptr<const std::string> bytes_;
    std::size_t cut_;
    std::size_t pos_ = 0;
};

struct CutSource {
    using File = CutFile;
    const FileCache* cache = nullptr;
    std::size_t cut = 0;
    tev_helper::Result<CutFile> open(std::string_view name) const {
        auto f = cache->open(name);
        if (!f) return std::unexpected(std::move(f).error());
        return CutFile(std::make_shared<const std::string>(f->bytes()), cut);
    }
    [[nodiscard]] bool has(std::string_view name) const { return cache->contains(name); }
};

} // namespace tev_parsers::sfs::test
