// The loopback host's request reading without sockets: how it cuts a byte
// stream into requests, and the JSON limits of what the page sends.

#include <gtest/gtest.h>

#include "dak/app/http_request.hpp"
#include "dak/app/json_input.hpp"

namespace dak::app {
namespace {

using http::RequestReader;
using Step = RequestReader::Step;

struct Read {
    std::vector<std::string> targets;
    std::vector<std::string> bodies;
    int refusal = 0;
    bool in_request_at_end = false;
};

// Feeds `stream` in pieces of `piece` bytes and collects what comes out.
Read read_all(const std::string& stream, std::size_t piece, http::ReaderLimits limits = {}) {
    RequestReader reader(limits);
    Read out;
    for (std::size_t at = 0; at < stream.size() && out.refusal == 0; at += piece) {
        reader.feed(std::string_view(stream).substr(at, piece));
        for (Step step = reader.next(); step != Step::need_more; step = reader.next()) {
            if (step == Step::head) out.targets.push_back(reader.head().target);
            if (step == Step::body) out.bodies.push_back(reader.take_body());
            if (step == Step::failed) {
                out.refusal = reader.refusal().status;
                break;
            }
        }
    }
    out.in_request_at_end = reader.in_request();
    return out;
}

TEST(AppHttpRequest, RequestsComeOutWholeHoweverTheBytesAreCut) {
    const std::string stream =
        "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\nhello world"
        "\r\n"  // a stray empty line between two requests is skipped
        "GET /b HTTP/1.1\r\nHost: h\r\n\r\n"
        "POST /c HTTP/1.0\r\nContent-Length: 0\r\n\r\n"
        "PUT /d HTTP/1.1\r\nHost: h\r\ncontent-length: 00003\r\n\r\n\r\n\r";
    for (std::size_t piece : {1u, 2u, 3u, 5u, 16u, 1000u}) {
        auto read = read_all(stream, piece);
        EXPECT_EQ(read.refusal, 0) << piece;
        EXPECT_EQ(read.targets, (std::vector<std::string>{"/a", "/b", "/c", "/d"})) << piece;
        EXPECT_EQ(read.bodies, (std::vector<std::string>{"hello world", "", "", "\r\n\r"})) << piece;
        EXPECT_FALSE(read.in_request_at_end) << piece;
    }
    // Part of a request keeps the peer busy; nothing at all does not.
    EXPECT_TRUE(read_all("GET /a HTTP/1.1\r\n", 4).in_request_at_end);
    EXPECT_TRUE(read_all("POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nab", 4).in_request_at_end);
    EXPECT_FALSE(read_all("\r\n\r\n", 1).in_request_at_end);
}

TEST(AppHttpRequest, LimitsAndBrokenLinesAreRefusedAsSoonAsTheyShow) {
    http::ReaderLimits limits{64, 100};
    struct Case {
        std::string what;
        std::string stream;
        int status;
    };
    const Case cases[] = {
        // Refused before the head could end: nothing waits for more.
        {"a bare LF in the request line", "GET / HTTP/1.1\n", 400},
        {"a bare LF between fields", "GET / HTTP/1.1\r\nHost: h\nX", 400},
        {"a bare CR", "GET / HTTP/1.1\rHost", 400},
        {"a head growing past its limit", "GET /" + std::string(100, 'a'), 431},
        {"a head past its limit", "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(60, 'a') + "\r\n\r\n", 431},
        {"a body past its limit", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 101\r\n\r\n", 413},
        {"a second request broken after a good one",
         "GET / HTTP/1.1\r\nHost: h\r\n\r\nGET / HTTP/1.1\r\nHost : h\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : {1u, 7u, 1000u}) {
            EXPECT_EQ(read_all(c.stream, piece, limits).refusal, c.status) << c.what << ", pieces of " << piece;
        }
    }
}

TEST(AppHttpRequest, HeadsKeepTheirFieldsAndConnectionState) {
    struct Case {
        std::string head;
        bool keep_alive;
    };
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nHost: h\r\nConnection: Upgrade, CLOSE\r\n\r\n", false},
        {"GET / HTTP/1.0\r\n\r\n", false},
        {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
    };
    for (const auto& c : cases) {
        auto parsed = http::parse_head(c.head);
        ASSERT_TRUE(parsed.ok) << c.head;
        EXPECT_EQ(parsed.head.keep_alive, c.keep_alive) << c.head;
    }
    auto parsed = http::parse_head("POST /x?y HTTP/1.1\r\nHOST:  h:1 \t\r\nX-Empty:\r\nContent-Length: 7\r\n\r\n");
    ASSERT_TRUE(parsed.ok);
    EXPECT_EQ(parsed.head.method, "POST");
    EXPECT_EQ(parsed.head.target, "/x?y");
    EXPECT_EQ(*parsed.head.field("host"), "h:1");
    EXPECT_EQ(*parsed.head.field("x-empty"), "");
    EXPECT_EQ(parsed.head.content_length, 7u);
    EXPECT_EQ(parsed.head.field("content-type"), nullptr);
}

TEST(AppHttpRequest, OnlyJsonIsJson) {
    struct Case {
        std::string_view type;
        bool json;
    };
    const Case cases[] = {
        {"application/json", true},
        {"APPLICATION/Json", true},
        {" application/json ", true},
        {"application/json; charset=utf-8", true},
        {"application/json;charset=UTF-8", true},
        {"application/json; charset=\"utf-8\"", true},
        {"application/json ; charset=utf-8 ; q=1", true},
        {"application/json;", true},
        {"application/jsonx", false},
        {"application/json+x", false},
        {"application/json-patch+json", false},
        {"application/json5", false},
        {"application/json charset=utf-8", false},
        {"application/json; charset=latin1", false},
        {"application/json; charset=\"utf-8", false},
        {"application/json; charset", false},
        {"application/json; =utf-8", false},
        {"application /json", false},
        {"application/", false},
        {"text/json", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(http::is_json_media_type(c.type), c.json) << c.type;
    }
}

TEST(AppJsonInput, NestingIsCountedOutsideStringsOnly) {
    struct Case {
        std::string what;
        std::string text;
        std::size_t depth;
    };
    const Case cases[] = {
        {"a scalar", "1", 0},
        {"flat", R"({"a":[1,2],"b":{}})", 2},
        {"brackets in a string", R"(["[[[{{{"])", 1},
        {"an escaped quote before brackets", R"(["\"[[[", [1]])", 2},
        {"an escaped backslash before the closing quote", R"(["\\", [[1]]])", 3},
        {"256 levels", std::string(256, '[') + std::string(256, ']'), 256},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scan_json_shape(c.text).depth, c.depth) << c.what;
    }
    struct Parse {
        std::string what;
        std::string text;
        std::string error;  // empty: parses
    };
    const Parse parses[] = {
        {"256 levels", std::string(256, '[') + std::string(256, ']'), ""},
        {"257 levels", std::string(257, '[') + std::string(257, ']'), "JSON nested deeper than 256 levels"},
        {"100,000 levels, never closed", std::string(100000, '{'), "JSON nested deeper than 256 levels"},
        {"100,000 brackets in a string", "\"" + std::string(100000, '[') + "\"", ""},
        {"not JSON", "{\"password\": secret}", "not valid JSON"},
    };
    for (const auto& p : parses) {
        auto parsed = parse_json_input(p.text);
        auto ordered = parse_ordered_json_input(p.text);
        EXPECT_EQ(parsed ? "" : parsed.error().message(), p.error) << p.what;
        EXPECT_EQ(ordered ? "" : ordered.error().message(), p.error) << p.what;
    }
}

}  // namespace
}  // namespace dak::app
