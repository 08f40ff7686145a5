// The method table against what a second source says of it: the service
// names the program talks to, the methods that answer with an empty
// message, and the message types compiled from the .proto files.

#include "tev_network/methods.hpp"

#include <map>
#include <set>
#include <string>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "proto_files.hpp"

namespace {

namespace m = tev_network::methods;

// Walks the table once, folding the repeated service names into a set, so the 53 rows reduce to 17
// services that can be compared with a list written out by hand.
TEST(Methods, SeventeenServicesFiftyThreeMethods) {
    const std::set<std::string_view> expected_services{
        "TevStableFeatureApi",       "TevStableFeatureAttributeApi",
        "TevStableFeaturePropertyApi", "TevStableFeatureClassApi",
        "TevStableLockApi",          "TevStableCommitsApi",
        "TevStableColorMapApi",      "TevStableDynamicColorScalesApi",
        "TevStableMomaApi",          "TevStableSrsApi",
        "TevStableQueryFilterApi",   "TevStableUserApi",
        "TevStableNetworkApi",       "TevNetworkApi",
        "TevFeatureApi",             "TevFeatureClassApi",
        "TevSrsApi",
    };
    std::set<std::string_view> services;
    std::set<std::string_view> paths;
    for (const auto& method : m::all) {
        services.insert(method.service);
        // insert reports false in its second member when the path is already in the set, so a
        // duplicated row fails here under its own path even if the total still comes to 53.
        EXPECT_TRUE(paths.insert(method.path).second) << method.path;
    }
    EXPECT_EQ(m::all.size(), 53U);
    // Comparing whole sets catches a missing service as well as an unexpected one; a count alone
    // would miss one name swapped for another.
    EXPECT_EQ(services, expected_services);
    EXPECT_EQ(services.size(), m::service_count);
}

TEST(Methods, PathIsSlashServiceSlashMethod) {
    for (const auto& method : m::all) {
        EXPECT_EQ(method.path, "/" + std::string(method.service) + "/" + std::string(method.method));
        // Internal services name their methods in snake case, the stable
        // ones in CamelCase; no package prefix anywhere.
        const bool internal = !method.service.starts_with("TevStable");
        // Either sign is enough: an underscore anywhere, or a lowercase first letter, which also
        // covers a one-word name. "get_version" shows both, "GetColormap" neither.
        const bool snake = method.method.find('_') != std::string_view::npos ||
                           (method.method.front() >= 'a' && method.method.front() <= 'z');
        // Equality checks both directions: a CamelCase name in an internal service fails just as a
        // snake case name in a stable one does.
        EXPECT_EQ(snake, internal) << method.path;
        EXPECT_EQ(method.path.find('.'), std::string_view::npos) << method.path;
    }
}

TEST(Methods, LookupByPathIsExact) {
    const auto* get = m::find("/TevStableColorMapApi/GetColormap");
    // The fatal form of the check ends the test here, before a null result is dereferenced below.
    ASSERT_NE(get, nullptr);
    EXPECT_EQ(get->request, "GetColormapRequest");
    EXPECT_EQ(get->reply, "GetColormapResponse");
    EXPECT_EQ(get->kind, m::CallKind::unary);

    const auto* version = m::find("/TevNetworkApi/get_version");
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version->request, "Empty");

    // Near misses of real paths, plus the empty string: wrong case, no leading slash, a trailing
    // slash, a trailing space. Lookup must not normalise its input.
    for (const auto* wrong : {"/TevNetworkApi/GetVersion", "/tevnetworkapi/get_version",
                              "TevNetworkApi/get_version", "/TevNetworkApi/get_version/", "",
                              "/TevStableColorMapApi/GetColormap "}) {
        EXPECT_EQ(m::find(wrong), nullptr) << wrong;
    }
    for (const auto& method : m::all) {
        // Addresses are compared, so both overloads must return a pointer to the table's own
        // entry. The loop variable has to stay a reference, since a copy would have a different
        // address.
        EXPECT_EQ(m::find(method.path), &method);
        EXPECT_EQ(m::find(method.service, method.method), &method);
    }
    EXPECT_EQ(m::find("TevFeatureApi", "LoadFeature2"), nullptr);
}

TEST(Methods, CallKinds) {
    std::map<m::CallKind, int> count;
    // operator[] starts an absent kind at zero. The three counts reach 53 only if no row holds a
    // kind outside these three.
    for (const auto& method : m::all) ++count[method.kind];
    EXPECT_EQ(count[m::CallKind::unary] + count[m::CallKind::server_streaming] +
                  count[m::CallKind::client_streaming],
              53);
    // The streams the program feeds itself, and the listings.
    const std::set<std::string_view> client_streams{
        "/TevStableFeatureApi/UploadNewFeatureFromSfs", "/TevStableFeatureApi/UpdateFeatureFromSfs",
        "/TevFeatureApi/create_feature2",               "/TevFeatureApi/update_feature2",
        "/TevFeatureApi/stream_texture_upload",         "/TevFeatureApi/stream_texture_update",
    };
    for (const auto& method : m::all) {
        EXPECT_EQ(method.kind == m::CallKind::client_streaming,
                  client_streams.contains(method.path))
            << method.path;
        // Every method that takes no arguments but the unary
        // GetCompressionConfig and get_version is a listing.
        if (method.request == "Empty" && method.kind == m::CallKind::unary) {
            // The prefix is looked for in the reply type's name, not the method's, which in snake
            // case would start with a lowercase letter.
            EXPECT_TRUE(method.reply.starts_with("Get")) << method.path;
        }
    }
    EXPECT_EQ(m::to_string(m::CallKind::server_streaming), "server streaming");
}

TEST(Methods, EmptyReplies) {
    const std::set<std::string_view> empty_replies{
        "DeleteFeatureAttribute", "DeleteFeatureAttributeAlias", "DeleteFeatureProperty",
        "DeleteFeaturePropertyAlias", "RenameElement", "ReleaseLock", "UpdateFeatureFromSfs",
        "update_feature2", "stream_texture_upload", "stream_texture_update",
    };
    for (const auto& method : m::all) {
        // The set is keyed by method name without its service, so methods of the same name in two
        // services would share one expectation. A listed method with a non-empty reply fails, and
        // so does an unlisted one with an empty reply.
        EXPECT_EQ(method.reply == "Empty", empty_replies.contains(method.method)) << method.path;
    }
}

// Every request and reply type is a message compiled from the .proto files.
TEST(Methods, MessageTypesResolve) {
    (void)tev_network_test::proto_files();  // keeps every generated file linked
    const auto* pool = google::protobuf::DescriptorPool::generated_pool();
    for (const auto& method : m::all) {
        for (const auto name : {method.request, method.reply}) {
            // The pool looks messages up by full name, so a bare name from the table resolves only
            // if its .proto file declares no package.
            const auto* d = pool->FindMessageTypeByName(std::string(name));
            ASSERT_NE(d, nullptr) << method.path << " " << name;
            EXPECT_EQ(d->full_name(), name);
        }
    }
}

}  // namespace
