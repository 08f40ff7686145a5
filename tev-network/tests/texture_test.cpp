// The file ends of the texture transfer: target names from the server's
// file name, and the download file that appears only when complete.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "tev_network/texture/down.hpp"
#include "tev_network/texture/transfer.hpp"
#include "tev_network/texture/up.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tev_network::texture;

// A fresh directory, removed with its content at the end.
class TempDir {
public:
    explicit TempDir(const std::string& prefix) {
        // mkdtemp replaces the six trailing X characters in place, so the template must be a
        // writable string that ends in them.
        std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        // Set after the directory exists. If the constructor throws, the destructor does not run,
        // so nothing is removed.
        path_ = tmpl;
    }
    ~TempDir() {
        // The overload with an error code reports a failed removal there instead of throwing out
        // of a destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    [[nodiscard]] const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

TEST(TextureFilePath, LastComponentStemAndExtension) {
    TempDir dir("texture-names");
    struct Case {
        std::string name;
        std::string expected;  // empty: "Texture has no name."
    };
    // Slash and backslash both separate components. A final "." component is skipped, so "g/."
    // gives "g", while a final ".." leaves no name at all. Within a name, a space and a colon each
    // become an underscore, and a trailing dot is dropped. The expected names all differ, so no
    // case can collide with another.
    for (const auto& c : std::vector<Case>{{"a.png", "a.png"},
                                           {"/abs/dir/b.tif", "b.tif"},
                                           {"../../c.jpg", "c.jpg"},
                                           {"win\\dir\\d.bmp", "d.bmp"},
                                           {"e.tar.gz", "e.tar.gz"},
                                           {".x", ".x"},
                                           {"f.", "f"},
                                           {"g/.", "g"},
                                           {"a b:c.png", "a_b_c.png"},
                                           {"", ""},
                                           {"/", ""},
                                           {"..", ""},
                                           {"a/..", ""},
                                           {"./.", ""}}) {
        SCOPED_TRACE(c.name);
        auto p = down::texture_file_path(dir.path(), c.name);
        if (c.expected.empty()) {
            ASSERT_FALSE(p.has_value());
            EXPECT_EQ(p.error().message(), "Texture has no name.");
        } else {
            ASSERT_TRUE(p.has_value()) << p.error().full();
            EXPECT_EQ(*p, dir / c.expected);
        }
    }
    // A taken name is numbered.
    std::ofstream(dir / "taken.png") << "x";
    // The number goes between stem and extension, which keeps the file type readable from the
    // name.
    auto p = down::texture_file_path(dir.path(), "taken.png");
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(*p, dir / "taken_1.png");
}

TEST(TextureFile, AppearsOnlyWhenCompleteAndChecked) {
    TempDir dir("texture-file");
    // Lists everything in the directory, so a leftover under a temporary name would show too.
    // Iteration order is unspecified, which does not matter while one name is expected.
    auto entries = [&] {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir.path())) out.push_back(e.path().filename().string());
        return out;
    };
    {
        auto f = TextureFile::create(dir / "a.bin");
        ASSERT_TRUE(f.has_value());
        ASSERT_TRUE(f->write(std::string(10000, 'x')));  // beyond the buffer: written through
        ASSERT_TRUE(f->write("yz"));
        EXPECT_FALSE(fs::exists(dir / "a.bin")) << "not under its name before the commit";
        // The argument is the announced size: 10000 bytes plus the 2 of "yz".
        ASSERT_TRUE(f->commit(10002).has_value());
    }
    EXPECT_EQ(fs::file_size(dir / "a.bin"), 10002u);
    EXPECT_EQ(entries(), std::vector<std::string>{"a.bin"});
    {
        auto f = TextureFile::create(dir / "b.bin");
        ASSERT_TRUE(f->write("abc"));
        // One byte more than was written, so the commit must refuse and name both counts.
        auto r = f->commit(4);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "Texture of 4 bytes announced, 3 received");
    }
    {
        auto f = TextureFile::create(dir / "c.bin");
        ASSERT_TRUE(f->write("abc"));
        // dropped without a commit
    }
    {
        // A file that appeared under the name meanwhile is never replaced.
        auto f = TextureFile::create(dir / "a.bin");
        // Three bytes are written and three announced below, so the size check passes and the
        // taken name is what makes the commit fail.
        ASSERT_TRUE(f->write("new"));
        EXPECT_FALSE(f->commit(3).has_value());
    }
    EXPECT_EQ(entries(), std::vector<std::string>{"a.bin"}) << "no temporary or partial file stays";
    // Still the first file's size, not the 3 bytes of "new".
    EXPECT_EQ(fs::file_size(dir / "a.bin"), 10002u);
}

TEST(TextureUpload, HeaderIdBytesAndChunkReads) {
    EXPECT_EQ(up::id_bytes(0), std::string(8, '\0'));
    // Least significant byte first: 0x0102 becomes 02 01 and six zeros. The explicit length keeps
    // the zero bytes, at which a plain literal would end.
    EXPECT_EQ(up::id_bytes(0x0102), std::string("\x02\x01\0\0\0\0\0\0", 8));
    TempDir dir("texture-read");
    // One byte more than a chunk, so the reads return a full chunk, then 1, then 0. The end of the
    // file is a successful read of nothing, not an error.
    std::ofstream(dir / "f.bin", std::ios::binary) << std::string(kUploadChunkSize + 1, 'q');
    auto r = ChunkReader::open((dir / "f.bin").string());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->size(), kUploadChunkSize + 1);
    std::string a, b, c;
    EXPECT_EQ(r->read_into(a).value(), kUploadChunkSize);
    EXPECT_EQ(r->read_into(b).value(), 1u);
    EXPECT_EQ(r->read_into(c).value(), 0u);
    auto missing = ChunkReader::open((dir / "none.bin").string());
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().message().find("none.bin"), std::string::npos);
    // On POSIX a directory can be opened for reading, so a successful open alone would not prove
    // that there is a file.
    EXPECT_FALSE(ChunkReader::open(dir.path().string()).has_value()) << "a directory is no texture file";
}

} // namespace
