// The echo peer, driven by an independent grpc++ client: every option of
// the request does what the transport tests rely on.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "grpc_peer/client.hpp"
#include "tev_testing/paths.hpp"
#include "tev_testing/peers.hpp"
#include "tev_testing/test_certs.hpp"

namespace {

using namespace std::chrono_literals;
using tev_testing::Peer;
using tev_testing::Tls;

// Members are destroyed in reverse order, so the stub goes before the peer it talks to.
struct Connected {
    Peer peer;
    std::unique_ptr<EchoService::Stub> stub;
};

// Starts a peer and a stub with the same transport. An unset `ca` makes make_channel choose
// plaintext, so it is filled exactly when the peer runs with TLS.
Connected connect(Tls tls) {
    Peer peer = tev_testing::start_grpc_peer(tls);
    std::optional<std::filesystem::path> ca;
    if (tls == Tls::On) ca = tev_testing::TestCerts::get().ca.pem;
    auto stub = grpc_peer::make_stub(peer.port, ca);
    return {std::move(peer), std::move(stub)};
}

// Looks for a whole "key=value" entry, the form in which the peer's prepare() joins metadata. The
// position is ignored, since the library adds headers of its own to the list.
bool has(const google::protobuf::RepeatedPtrField<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// The parameter is the transport: each TEST_P below runs once in plaintext and once over TLS.
class GrpcPeer : public ::testing::TestWithParam<Tls> {};

TEST_P(GrpcPeer, UnaryEchoesOrGeneratesThePayload) {
    auto c = connect(GetParam());
    struct Case {
        std::string payload;
        std::uint64_t reply_size;
        std::string expected;
    };
    // A reply_size of 0 echoes the payload, even an empty one; any other size ignores it, so "x"
    // with 1000 gives 1000 generated bytes. The last case, 5,242,880 bytes, is above gRPC's
    // default receive limit of 4 MiB and passes only because make_channel lifts that limit.
    for (const Case& k : {Case{"hello", 0, "hello"}, Case{"", 0, ""}, Case{"x", 1000, grpc_peer::expected_payload(1000)},
                          Case{"", 5 << 20, grpc_peer::expected_payload(5 << 20)}}) {
        SCOPED_TRACE(k.reply_size);
        grpc::ClientContext context;
        EchoRequest request;
        request.set_payload(k.payload);
        request.set_reply_size(k.reply_size);
        EchoReply reply;
        auto status = c.stub->Unary(&context, request, &reply);
        ASSERT_TRUE(status.ok()) << status.error_message();
        EXPECT_EQ(reply.payload(), k.expected);
    }
}

TEST_P(GrpcPeer, UnaryReportsMetadataAndSendsHeadersAndTrailers) {
    auto c = connect(GetParam());
    grpc::ClientContext context;
    context.AddMetadata("tev-client", "ferrox-test");
    context.AddMetadata("authorization", "Basic dTpw");
    EchoRequest request;
    request.add_reply_headers("session_id=abc123");
    request.add_reply_trailers("x-trailer=late");
    EchoReply reply;
    auto status = c.stub->Unary(&context, request, &reply);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_TRUE(has(reply.seen_metadata(), "tev-client=ferrox-test"));
    EXPECT_TRUE(has(reply.seen_metadata(), "authorization=Basic dTpw"));
    auto header = context.GetServerInitialMetadata().find("session_id");
    ASSERT_NE(header, context.GetServerInitialMetadata().end());
    // Metadata values are string_refs without a guaranteed terminating zero, so the string is
    // built from pointer and length.
    EXPECT_EQ(std::string(header->second.data(), header->second.size()), "abc123");
    auto trailer = context.GetServerTrailingMetadata().find("x-trailer");
    ASSERT_NE(trailer, context.GetServerTrailingMetadata().end());
    EXPECT_EQ(std::string(trailer->second.data(), trailer->second.size()), "late");
}

TEST_P(GrpcPeer, UnaryFailsWithTheRequestedStatus) {
    auto c = connect(GetParam());
    // The peer casts fail_code straight to grpc::StatusCode, so these are the standard numbers:
    // INVALID_ARGUMENT, NOT_FOUND, INTERNAL and UNAUTHENTICATED.
    for (int code : {3, 5, 13, 16}) {
        // A ClientContext serves a single call, so each round makes a new one.
        grpc::ClientContext context;
        EchoRequest request;
        request.set_fail_code(code);
        request.set_fail_message("Invalid session");
        EchoReply reply;
        auto status = c.stub->Unary(&context, request, &reply);
        EXPECT_EQ(status.error_code(), code);
        EXPECT_EQ(status.error_message(), "Invalid session");
    }
}

TEST_P(GrpcPeer, ServerStreamSendsCountThenStatus) {
    auto c = connect(GetParam());
    struct Case {
        std::uint32_t count;
        int fail_code;
        std::uint32_t fail_after;
        std::uint32_t expected_messages;
    };
    // In {5, 9, 2, 2} the peer writes replies 0 and 1 and fails when its index reaches 2. In {2,
    // 14, 7, 2} index 7 is never reached, so both replies go out and the failure follows the loop.
    for (const Case& k : {Case{0, 0, 0, 0}, Case{3, 0, 0, 3}, Case{5, 9, 2, 2}, Case{2, 14, 7, 2}}) {
        SCOPED_TRACE(testing::Message() << k.count << "/" << k.fail_code << "/" << k.fail_after);
        grpc::ClientContext context;
        EchoRequest request;
        request.set_reply_count(k.count);
        request.set_reply_size(10);
        request.set_fail_code(k.fail_code);
        request.set_fail_after(k.fail_after);
        auto reader = c.stub->ServerStream(&context, request);
        EchoReply reply;
        std::uint32_t n = 0;
        // Read returns false at the end of the stream whether the call succeeded or failed; only
        // Finish tells which.
        while (reader->Read(&reply)) {
            EXPECT_EQ(reply.payload(), grpc_peer::expected_payload(10));
            ++n;
        }
        EXPECT_EQ(n, k.expected_messages);
        EXPECT_EQ(reader->Finish().error_code(), k.fail_code);
    }
}

TEST_P(GrpcPeer, ClientStreamCountsAndReportsACleanEnd) {
    auto c = connect(GetParam());
    grpc::ClientContext context;
    EchoReply reply;
    auto writer = c.stub->ClientStream(&context, &reply);
    EchoRequest request;
    std::uint64_t bytes = 0;
    for (int i = 0; i < 40; ++i) {
        // The sizes run from 100,000 to 100,039 bytes, 4,000,780 in total, so a message that is
        // lost or cut short shows in the sum.
        request.set_payload(std::string(100000 + i, 'a'));
        bytes += request.payload().size();
        ASSERT_TRUE(writer->Write(request));
    }
    // Half-closes the stream, which ends the peer's read loop. Without it the peer would go on
    // waiting for messages and Finish for the peer's answer.
    writer->WritesDone();
    auto status = writer->Finish();
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(reply.received_messages(), 40u);
    EXPECT_EQ(reply.received_bytes(), bytes);
    c.peer.process.wait_for_line(
        std::regex("client-stream-end messages=40 bytes=" + std::to_string(bytes) + " end=half-closed"), 10s);
}

TEST_P(GrpcPeer, ClientStreamResetByTheClientIsReportedAsCancelled) {
    auto c = connect(GetParam());
    grpc::ClientContext context;
    EchoReply reply;
    auto writer = c.stub->ClientStream(&context, &reply);
    EchoRequest request;
    request.set_payload("part");
    ASSERT_TRUE(writer->Write(request));
    ASSERT_TRUE(writer->Write(request));
    // Resets the call instead of half-closing it. How many of the two messages the peer has read
    // by then is open, so the pattern below leaves the counts free and captures only the word
    // after "end=".
    context.TryCancel();
    EXPECT_EQ(writer->Finish().error_code(), grpc::StatusCode::CANCELLED);
    auto line = c.peer.process.wait_for_line(std::regex("client-stream-end .* end=(\\w[\\w-]*)"), 10s);
    EXPECT_EQ(line.groups.at(1), "cancelled") << line.line;
}

TEST_P(GrpcPeer, ClientStreamCanFailBeforeTheClientIsDone) {
    auto c = connect(GetParam());
    grpc::ClientContext context;
    EchoReply reply;
    auto writer = c.stub->ClientStream(&context, &reply);
    EchoRequest request;
    request.set_fail_code(8);
    request.set_fail_message("enough");
    // The peer compares after counting a message, so the first one passes and the second triggers
    // the failure. Only the options of the first message matter.
    request.set_fail_after(2);
    ASSERT_TRUE(writer->Write(request));
    ASSERT_TRUE(writer->Write(request));
    // The peer prints this line after leaving its read loop, so the writes below reach a call it
    // no longer reads. The byte count is 0 because no payload was set.
    c.peer.process.wait_for_line(std::regex("client-stream-end messages=2 bytes=0 end=server-status"), 10s);
    // Writes after the server's answer may fail; the status is the server's.
    for (int i = 0; i < 3; ++i) writer->Write(request);
    auto status = writer->Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(status.error_message(), "enough");
}

// The lambda turns the parameter into a readable suffix for the test name, which may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Transport, GrpcPeer, ::testing::Values(Tls::Off, Tls::On),
                         [](const auto& info) { return info.param == Tls::On ? "Tls" : "Plaintext"; });

// The client trusts a different authority than the one behind the peer's certificate, so the
// handshake fails and the call ends as UNAVAILABLE. If it hung instead, the deadline would end it
// with DEADLINE_EXCEEDED and the test would fail.
TEST(GrpcPeerTls, UntrustedClientIsRefused) {
    Peer peer = tev_testing::start_grpc_peer(Tls::On);
    auto stub = grpc_peer::make_stub(peer.port, tev_testing::TestCerts::get().other_ca.pem);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    EchoReply reply;
    auto status = stub->Unary(&context, EchoRequest(), &reply);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << status.error_message();
}

// The peer blocks SIGTERM and takes it through sigwait, then shuts the server down so that main
// returns 0. Death by the signal itself would not count as success.
TEST(GrpcPeerProcess, StopsOnSigterm) {
    Peer peer = tev_testing::start_grpc_peer(Tls::Off);
    auto status = peer.process.stop();
    EXPECT_TRUE(status.success()) << status.describe();
}

// The peer checks that both flags are present before it opens either file, so "x" need not exist.
// usage() exits with code 2.
TEST(GrpcPeerProcess, BadFlagFailsWithUsage) {
    auto result = tev_testing::run(tev_testing::built_tool("tools/grpc-peer/grpc_peer").string(), {"--tls-cert", "x"});
    EXPECT_EQ(result.status.code, 2);
    EXPECT_NE(result.stderr_text.find("--tls-cert and --tls-key go together"), std::string::npos);
}

}  // namespace
