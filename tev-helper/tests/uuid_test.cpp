/*
 * Checks that UUID text is read in each accepted spelling and written in one, that faulty text is
 * refused with an exact message, and that generated identifiers are version 4 and differ.
 */
#include "tev_helper/uuid.hpp"

#include <set>

#include <gtest/gtest.h>

namespace {

using tev_helper::parse_uuid;

TEST(Uuid, EveryWrittenFormReadsTheSameBytesAndWritesLowerCaseHyphenated) {
    const char* forms[] = {
        "67e55044-10b1-426f-9247-bb680e5fe0c8",
        "67E55044-10B1-426F-9247-BB680E5FE0C8",
        "67e5504410b1426f9247bb680e5fe0c8",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
        "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
    };
    for (const char* text : forms) {
        // The five spellings must give identical output, so upper case, braces, the URN prefix and
        // missing hyphens leave no trace in the parsed value.
        auto id = parse_uuid(text);
        ASSERT_TRUE(id) << text << ": " << id.error().full();
        EXPECT_EQ(tev_helper::to_string(*id), "67e55044-10b1-426f-9247-bb680e5fe0c8") << text;
    }
}

TEST(Uuid, FaultsNameWhatIsWrong) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Positions count from 1 and include a prefix: the 36th character after the nine of
    // "urn:uuid:" is reported at 45. Groups count from 0, so group 4 is the last. A bad character
    // is reported ahead of a wrong length, and the first wrong group ahead of later ones.
    const Case cases[] = {
        {" 67e55044-10b1-426f-9247-bb680e5fe0c8", "invalid character: found ` ` at 1"},
        {"67e55044-10b1-426f-9247-bb680e5fe0c8\n", "invalid character: found `\n` at 37"},
        {"67e55044-10b1-426f-9247-bb680e5fe0cg", "invalid character: found `g` at 36"},
        {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0cx", "invalid character: found `x` at 45"},
        {"67e5504410b1426f9247bb680e5fe0c", "invalid length: found 31"},
        {"", "invalid length: found 0"},
        {"67e55044-10b1-426f-9247bb680e5fe0c8", "invalid group count: expected 5, found 4"},
        {"67e55044-10b1-426f-9247-bb680e5fe0c", "invalid group length in group 4: expected 12, found 11"},
        {"67e5504-410b1-426f-9247-bb680e5fe0c8", "invalid group length in group 0: expected 8, found 7"},
    };
    for (const auto& c : cases) {
        auto id = parse_uuid(c.text);
        ASSERT_FALSE(id) << c.text;
        EXPECT_EQ(id.error().full(), c.error) << c.text;
    }
}

TEST(Uuid, RandomIdentifiersAreVersionFourAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        auto id = tev_helper::new_uuid_v4();
        ASSERT_TRUE(id);
        const auto text = tev_helper::to_string(*id);
        // Index 14 opens the third group and holds the version. Index 19 opens the fourth, where
        // the variant's top bits 10 leave only 8, 9, a or b.
        EXPECT_EQ(text[14], '4');
        EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
        seen.insert(text);
    }
    // The set drops duplicates, so a repeated identifier would leave fewer than 64.
    EXPECT_EQ(seen.size(), 64U);
}

} // namespace
