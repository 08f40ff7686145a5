#include "tev_helper/json_writer.hpp"

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

struct Pair {
    std::string key;
    double value = 0;
};

} // namespace

// A module's own type, written through the extension point.
template <>
struct tev_helper::JsonWriter<Pair> {
    static void write(std::string& out, const Pair& p) {
        out += "{\"key\":";
        write_json(out, p.key);
        out += ",\"value\":";
        write_json(out, p.value);
        out += '}';
    }
};

namespace {

using tev_helper::to_json;

TEST(JsonWriter, StandardTypesCompact) {
    EXPECT_EQ(to_json(std::string("a")), R"("a")");
    EXPECT_EQ(to_json(true), "true");
    EXPECT_EQ(to_json(std::int64_t{-7}), "-7");
    EXPECT_EQ(to_json(std::uint64_t{18446744073709551615ULL}), "18446744073709551615");
    EXPECT_EQ(to_json(2.0), "2.0");
    EXPECT_EQ(to_json(0.8F), "0.8");
    EXPECT_EQ(to_json(std::optional<int>{}), "null");
    EXPECT_EQ(to_json(std::vector<std::optional<int>>{1, std::nullopt}), "[1,null]");
    EXPECT_EQ(to_json(std::vector<int>{}), "[]");
    // Maps of text keys in their own (ascending) order.
    EXPECT_EQ(to_json(std::map<std::string, int>{{"b", 2}, {"a", 1}}), R"({"a":1,"b":2})");
    EXPECT_EQ(to_json(std::variant<int, std::string>{std::string("x")}), R"("x")");
    EXPECT_EQ(to_json(std::vector<Pair>{{"k", 1e16}}), R"([{"key":"k","value":1e16}])");
}

TEST(JsonWriter, StringEscapes) {
    const std::string text("a\"b\\c\n\t\r\b\f\x01\x1f\x7f\xc3\xa9/\0", 17);
    EXPECT_EQ(to_json(text), "\"a\\\"b\\\\c\\n\\t\\r\\b\\f\\u0001\\u001f\x7f\xc3\xa9/\\u0000\"");
    // An independent reader takes every control byte back.
    std::string all;
    for (int c = 0; c < 0x80; ++c) all += static_cast<char>(c);
    EXPECT_EQ(nlohmann::json::parse(to_json(all)).get<std::string>(), all);
}

} // namespace
