// The test server driven by a grpc++ client: start and stop, TLS, the
// authorization and session rules, a mutation round trip, the journal and
// the faults. Its real test is every client test that runs against it.

#include "test_server/fixture.hpp"
#include "test_server/seed.hpp"

#include "services.grpc.pb.h"
#include "services.pb.h"

#include <tev_helper/base64.hpp>
#include <tev_network/methods.hpp>
#include <tev_testing/child_process.hpp>
#include <tev_testing/paths.hpp>
#include <tev_testing/temp_dir.hpp>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <future>

#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

namespace {

using namespace std::string_literals;

using nlohmann::json;
using test_server::ServerOptions;
using test_server::TestServer;
using tev_helper::base64_encode;

// Client headers as the program sends them.
struct Auth {
    // The defaults make a valid stable client with the user a `TestServer` accepts when no `users`
    // are given. Tests override single fields by designated initialisers, so the others stay valid
    // and a refusal can be put down to the changed one. An empty string means that the header is
    // left out, not sent empty.
    std::string client = "tev-stable-client";
    std::string version = "3.18.1";
    std::string authorization = "Basic " + base64_encode("tester:secret");
};

// A `ClientContext` serves one call, so each call in this file makes its own and passes it through
// here first. The deadline of 30 seconds turns a hanging server into a failed call instead of a
// hanging test. A test that wants a shorter one sets it after this function, since the later
// setting replaces the earlier.
void prepare(grpc::ClientContext& ctx, const Auth& auth) {
    if (!auth.client.empty()) ctx.AddMetadata("tev-client", auth.client);
    if (!auth.version.empty()) ctx.AddMetadata("tev-client-version", auth.version);
    if (!auth.authorization.empty()) ctx.AddMetadata("authorization", auth.authorization);
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
}

// Reads the session the server hands out in its initial metadata, so it may be called only once
// the call has received that, here after the unary call returned. The metadata are views into the
// context without a closing zero byte, hence the copy by pointer and length. An empty string means
// that no session was given.
std::string session_of(const grpc::ClientContext& ctx) {
    auto md = ctx.GetServerInitialMetadata();
    auto it = md.find("session_id");
    return it == md.end() ? std::string() : std::string(it->second.data(), it->second.size());
}

// The small unary call that most tests of start, authorization and faults go through. It makes no
// expectation of its own and returns the status, as many callers want a failure. `session` and
// `out` are written also when the call fails; they then hold what little arrived, so callers check
// the status first.
grpc::Status compression_config(TestServer& server, const Auth& auth, std::string* session = nullptr,
                                GetCompressionConfigResponse* out = nullptr) {
    auto stub = TevStableNetworkApi::NewStub(server.channel());
    grpc::ClientContext ctx;
    prepare(ctx, auth);
    GetCompressionConfigResponse reply;
    auto st = stub->GetCompressionConfig(&ctx, Empty(), &reply);
    if (session) *session = session_of(ctx);
    if (out) *out = reply;
    return st;
}

// Reads a server stream to its end and only then asks for the status, the order grpc++ requires.
// Without a `status` pointer a failed call fails the test; with one the caller judges it. The
// messages that came before a failure are returned either way, which the fault tests use to count
// how far a broken stream got.
template <class Stub, class Req, class Resp>
std::vector<Resp> read_stream(Stub& stub,
                              std::unique_ptr<grpc::ClientReader<Resp>> (Stub::*method)(grpc::ClientContext*, const Req&),
                              const Req& req, grpc::Status* status = nullptr, const Auth& auth = {}) {
    grpc::ClientContext ctx;
    prepare(ctx, auth);
    auto reader = (stub.*method)(&ctx, req);
    std::vector<Resp> out;
    Resp item;
    while (reader->Read(&item)) out.push_back(item);
    auto st = reader->Finish();
    if (status) *status = st;
    else EXPECT_TRUE(st.ok()) << st.error_message();
    return out;
}

// The service file's descriptors register only when its object file is
// linked in; nothing else of it is referenced by the stubs.
const google::protobuf::FileDescriptor* services_file() {
    // The address goes into a volatile so that the compiler must keep the reference, and with it
    // the linker the object file. As a plain unused pointer it could be dropped, and the lookup
    // below would find nothing.
    static const void* volatile keep = &descriptor_table_services_2eproto;
    (void)keep;
    // Null when the file is not registered; both tests that call this assert against it before
    // they rely on the descriptors.
    return google::protobuf::DescriptorPool::generated_pool()->FindFileByName("services.proto");
}

// ------------------------------------------------------------------ start

class StartTest : public ::testing::TestWithParam<bool> {};

// The parameter is the TLS switch: the same calls must work over a plain and an encrypted channel.
// `server.channel()` is made to fit the server, so the test itself handles no credentials.
TEST_P(StartTest, AnswersOverPlainAndTlsAndStops) {
    TestServer server({.tls = GetParam(), .compression = 0});
    GetCompressionConfigResponse reply;
    // A 0 is also what an untouched message holds. Starting from 99 shows that the helper replaced
    // the caller's message with the reply, so the 0 checked below is not left over from here.
    reply.set_compression(99);
    auto st = compression_config(server, {}, nullptr, &reply);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(reply.compression(), 0);

    auto stub = TevNetworkApi::NewStub(server.channel());
    grpc::ClientContext ctx;
    // This service answers the internal client alone; with the default client the call would end
    // with PERMISSION_DENIED, as InternalServicesAnswerOnlyTheInternalClient shows.
    prepare(ctx, {.client = "tev-internal-client"});
    GetVersionResponse version;
    ASSERT_TRUE(stub->get_version(&ctx, Empty(), &version).ok());
    EXPECT_EQ(version.semver(), "3.18.1");

    server.stop();
    // Which error a client sees when its server is gone depends on how the connection ended, so
    // the test asks for failure and not for a certain code.
    EXPECT_FALSE(compression_config(server, {}).ok());
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, StartTest, ::testing::Values(false, true));

// grpc++ knows no zstd; a server that announces it must still read the
// zstd messages a client then sends, and one that does not must refuse them.
TEST(TestServerStart, ReadsZstdMessagesOnlyWhenItAnnouncesZstd) {
    // `expected` is searched for in the peer's output. The accepted rows name both the status and
    // the echo; the refused one asks only that nothing was echoed and leaves the status code open.
    struct Case {
        int compression;
        const char* peer_compresses;
        const char* expected;
    };
    // By these rows 0 is the setting that announces zstd and 1 one that does not. The second row
    // keeps the server honest the other way round: announcing zstd must not stop it from reading
    // messages that come uncompressed.
    for (const auto& c : {Case{0, "1", "status=0 echoed=True"}, Case{0, "0", "status=0 echoed=True"},
                          Case{1, "1", "echoed=False"}}) {
        SCOPED_TRACE(std::to_string(c.compression) + " " + c.peer_compresses);
        TestServer server({.compression = c.compression});
        // The grpc++ client cannot send zstd, so a Python peer makes the call. It gets the port
        // and whether to compress as arguments and reports the outcome on its standard output.
        auto result = tev_testing::run(tev_testing::system_python().string(),
                                       {tev_testing::source_file("tools/test-server/tests/zstd_peer.py").string(),
                                        std::to_string(server.port()), c.peer_compresses});
        // The peer exits with success in the refused case too, so the exit status says that it
        // ran, and the verdict is in the text.
        EXPECT_TRUE(result.status.success()) << result.stderr_text;
        EXPECT_NE(result.stdout_text.find(c.expected), std::string::npos) << result.stdout_text;
    }
}

TEST(TestServerStart, SettingsFromConfigFile) {
    tev_testing::TempDir dir;
    auto config = dir.write_file("config.json", R"({"version": "3.19.2", "compression": 7,
                                                   "users": [{"user": "ops", "password": "pw"}]})");
    // `users` is emptied so that the fixture's own user does not come in beside the one from the
    // file.
    TestServer server({.users = {}, .extra_args = {"--config", config.string()}});
    GetCompressionConfigResponse reply;
    auto st = compression_config(server, {.authorization = "Basic " + base64_encode("ops:pw")}, nullptr, &reply);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(reply.compression(), 7);
    // The default credentials, good on other servers of this file, must be refused here. Without
    // this line the test would also pass on a server that accepts anybody.
    EXPECT_EQ(compression_config(server, {}).error_code(), grpc::StatusCode::UNAUTHENTICATED);
    auto stub = TevNetworkApi::NewStub(server.channel());
    grpc::ClientContext ctx;
    prepare(ctx, {.client = "tev-internal-client", .authorization = "Basic " + base64_encode("ops:pw")});
    GetVersionResponse version;
    ASSERT_TRUE(stub->get_version(&ctx, Empty(), &version).ok());
    // The version is checked through the internal service because the stable reply used above does
    // not carry it. It differs from the 3.18.1 that a server without the config file reports in
    // StartTest.
    EXPECT_EQ(version.semver(), "3.19.2");
}

TEST(TestServerStart, PresentsTheChosenCertificate) {
    // Trusting the test CA: the wrong-name and the foreign certificate fail.
    struct Case {
        const char* certificate;
        bool ok;
    };
    for (const auto& c : {Case{"server_chain", true}, Case{"self_signed", true}, Case{"other_server", true},
                          Case{"wrong_name", false}}) {
        SCOPED_TRACE(c.certificate);
        TestServer server({.tls = true, .certificate = c.certificate});
        auto stub = TevStableNetworkApi::NewStub(server.channel());
        grpc::ClientContext ctx;
        prepare(ctx, {});
        // Replaces the 30 seconds set by `prepare`, so a handshake that never completes costs the
        // row five seconds at most.
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
        GetCompressionConfigResponse reply;
        EXPECT_EQ(stub->GetCompressionConfig(&ctx, Empty(), &reply).ok(), c.ok);
    }
}

TEST(TestServerStart, TlsServerRefusesPlainClients) {
    TestServer server({.tls = true});
    // A channel made by hand, since `server.channel()` would speak TLS to this server. The plain
    // client's bytes are no TLS handshake, so no call can come about; the short deadline below
    // bounds the wait.
    auto channel = grpc::CreateChannel(server.address(), grpc::InsecureChannelCredentials());
    auto stub = TevStableNetworkApi::NewStub(channel);
    grpc::ClientContext ctx;
    prepare(ctx, {});
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(3));
    GetCompressionConfigResponse reply;
    EXPECT_FALSE(stub->GetCompressionConfig(&ctx, Empty(), &reply).ok());
}

// ---------------------------------------------------------- authorization

struct AuthCase {
    // Also the suffix of the test's name, by the generator at the end of the instantiation. It
    // must therefore be unique among the rows and hold nothing but letters, digits and
    // underscores, or GoogleTest refuses it.
    const char* name;
    Auth auth;
    grpc::StatusCode code;
    const char* message;  // nullptr: any
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it a
// failure would show the struct as raw bytes, which change from run to run with the addresses in
// it.
void PrintTo(const AuthCase& c, std::ostream* os) { *os << c.name; }

class AuthorizationTest : public ::testing::TestWithParam<AuthCase> {};

// Each row gets a server of its own, so no session or journal of another row plays a part. A null
// `message` leaves the wording open and compares the code alone. That a session is handed out is
// checked for accepted calls only.
TEST_P(AuthorizationTest, ChecksClientHeadersAndCredentials) {
    const auto& c = GetParam();
    TestServer server;
    std::string session;
    auto st = compression_config(server, c.auth, &session);
    EXPECT_EQ(st.error_code(), c.code) << st.error_message();
    if (c.message) {
        EXPECT_EQ(st.error_message(), c.message);
    }
    if (c.code == grpc::StatusCode::OK) {
        EXPECT_FALSE(session.empty());
    }
}

// Each row changes one field of the valid defaults. The codes fall into two groups: bad or missing
// credentials give UNAUTHENTICATED, a bad client or version header PERMISSION_DENIED. The row
// "bad_version" has two numbers where the default has three. The internal client is welcome on the
// stable service, while the reverse is refused in the next test.
INSTANTIATE_TEST_SUITE_P(
    Cases, AuthorizationTest,
    ::testing::Values(
        AuthCase{"basic", {}, grpc::StatusCode::OK, nullptr},
        AuthCase{"internal_client_on_stable_service", {.client = "tev-internal-client"}, grpc::StatusCode::OK, nullptr},
        AuthCase{"wrong_password", {.authorization = "Basic " + base64_encode("tester:wrong")}, grpc::StatusCode::UNAUTHENTICATED,
                 "Invalid user name or password"},
        AuthCase{"unknown_user", {.authorization = "Basic " + base64_encode("nobody:secret")}, grpc::StatusCode::UNAUTHENTICATED,
                 nullptr},
        AuthCase{"no_colon", {.authorization = "Basic " + base64_encode("testersecret")}, grpc::StatusCode::UNAUTHENTICATED,
                 nullptr},
        AuthCase{"unknown_session", {.authorization = "Session 0123"}, grpc::StatusCode::UNAUTHENTICATED,
                 "Invalid session"},
        AuthCase{"no_authorization", {.authorization = ""}, grpc::StatusCode::UNAUTHENTICATED, nullptr},
        AuthCase{"no_client", {.client = ""}, grpc::StatusCode::PERMISSION_DENIED, nullptr},
        AuthCase{"unknown_client", {.client = "curl"}, grpc::StatusCode::PERMISSION_DENIED, nullptr},
        AuthCase{"no_version", {.version = ""}, grpc::StatusCode::PERMISSION_DENIED, nullptr},
        AuthCase{"bad_version", {.version = "3.18"}, grpc::StatusCode::PERMISSION_DENIED, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TestServerAuthorization, InternalServicesAnswerOnlyTheInternalClient) {
    TestServer server;
    auto stub = TevNetworkApi::NewStub(server.channel());
    grpc::ClientContext ctx;
    prepare(ctx, {});
    GetVersionResponse version;
    // The credentials are right, so the refusal is about the client's name: PERMISSION_DENIED and
    // not UNAUTHENTICATED, on which a client would log in again in vain.
    EXPECT_EQ(stub->get_version(&ctx, Empty(), &version).error_code(), grpc::StatusCode::PERMISSION_DENIED);
}

TEST(TestServerAuthorization, SessionIsAcceptedUntilInvalidated) {
    TestServer server;
    std::string session;
    ASSERT_TRUE(compression_config(server, {}, &session).ok());
    ASSERT_FALSE(session.empty());

    std::string again;
    // Carries the session in place of the password; client and version headers are still needed
    // and keep their defaults.
    Auth by_session{.authorization = "Session " + session};
    ASSERT_TRUE(compression_config(server, by_session, &again).ok());
    EXPECT_TRUE(again.empty()) << "a session call gets no new session";

    // Exactly one: the Basic call made a session and the call by session added none. The count
    // thus confirms the empty `again` from the server's side.
    EXPECT_EQ(server.invalidate_sessions(), 1u);
    auto st = compression_config(server, by_session);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(st.error_message(), "Invalid session");

    // The client's retry with Basic gets a fresh session.
    std::string fresh;
    ASSERT_TRUE(compression_config(server, {}, &fresh).ok());
    // The old id must not be handed out again, or a client still holding it would find itself
    // logged in after the invalidation.
    EXPECT_NE(fresh, session);
}

// --------------------------------------------------------- method table

TEST(TestServerMethods, ServiceFileMatchesTheClientMethodTable) {
    const auto* file = services_file();
    ASSERT_NE(file, nullptr);
    // The counts are compared first because the loop below goes through the client's table alone.
    // Equal counts, together with each table entry being found, mean that the service file has no
    // method the table lacks.
    EXPECT_EQ(file->service_count(), static_cast<int>(tev_network::methods::service_count));
    int methods = 0;
    for (int i = 0; i < file->service_count(); ++i) methods += file->service(i)->method_count();
    EXPECT_EQ(methods, static_cast<int>(tev_network::methods::all.size()));
    for (const auto& m : tev_network::methods::all) {
        SCOPED_TRACE(std::string(m.path));
        const auto* service = file->FindServiceByName(std::string(m.service));
        ASSERT_NE(service, nullptr);
        const auto* method = service->FindMethodByName(std::string(m.method));
        ASSERT_NE(method, nullptr);
        // The path is built from the service's short name. For "TevFeatureApi" and "load_feature2"
        // it is "/TevFeatureApi/load_feature2", the same string that the faults and the journal
        // take as a method name.
        EXPECT_EQ(std::string("/") + service->name() + "/" + method->name(), m.path);
        EXPECT_EQ(method->input_type()->full_name(), m.request);
        EXPECT_EQ(method->output_type()->full_name(), m.reply);
        // The two flags settle the kind: a unary method has neither, so a table entry of any other
        // kind than the two named here must find both false.
        EXPECT_EQ(method->client_streaming(), m.kind == tev_network::methods::CallKind::client_streaming);
        EXPECT_EQ(method->server_streaming(), m.kind == tev_network::methods::CallKind::server_streaming);
    }
}

TEST(TestServerMethods, HandlersMatchTheServiceFile) {
    TestServer server;
    auto handlers = server.control("methods");
    // Not only a check: the call pulls the service file's descriptors into the pool. Without it
    // `FindMethodByName` below would return null for each path.
    ASSERT_NE(services_file(), nullptr);
    const auto* pool = google::protobuf::DescriptorPool::generated_pool();
    std::set<std::string> paths;
    for (const auto& h : handlers) {
        const auto path = h.at("path").get<std::string>();
        SCOPED_TRACE(path);
        paths.insert(path);
        // The search starts at 1 to step over the leading slash. "/TevFeatureApi/load_feature2"
        // has its second slash at 14, so the service is the 13 characters from 1, and the pool is
        // asked for "TevFeatureApi.load_feature2".
        const auto slash = path.find('/', 1);
        const auto* method = pool->FindMethodByName(path.substr(1, slash - 1) + "." + path.substr(slash + 1));
        ASSERT_NE(method, nullptr);
        EXPECT_EQ(method->input_type()->full_name(), h.at("request").get<std::string>());
        EXPECT_EQ(method->output_type()->full_name(), h.at("reply").get<std::string>());
        const auto kind = h.at("kind").get<std::string>();
        EXPECT_EQ(method->client_streaming(), kind == "client_streaming");
        EXPECT_EQ(method->server_streaming(), kind == "server_streaming");
    }
    // Every stable method and the internal ones the commands use are served.
    for (const auto& m : tev_network::methods::all) {
        // The other direction: the loop above shows that each handler is in the service file, this
        // one that each method of the client's table has a handler. A method added to the table
        // without one fails here under its path.
        EXPECT_TRUE(paths.count(std::string(m.path))) << m.path;
    }
}

// --------------------------------------------------------------- content

struct Fixture {
    // A server with an owner and a spatial reference system but no class, so that a test's own
    // class is the first in the dump. The ids 1 and 7 are those `create_class` names; changing
    // them here without changing them there makes the creation fail.
    TestServer server{{.seed_json = json::parse(R"({
        "owners": [{"id": 1, "name": "geo", "right": 2}],
        "srs": [{"id": 7, "name": "ETRS89 / UTM 32N", "proj_4_param": "+proj=utm +zone=32", "code_type": "EPSG", "code_name": "25832"}]
    })")}};
};

// Makes a TIN class with one attribute and one property, whose ids the server assigns. Callers
// take them from index 0 of the two description lists, so a further attribute must be added after
// "age". The expectation does not end the test: after a failed call the returned description is
// empty and its id 0.
FeatureClassDescription create_class(TestServer& server) {
    auto stub = TevStableFeatureClassApi::NewStub(server.channel());
    CreateFeatureClassRequest req;
    req.set_name("Faults");
    req.set_type(FeatureType_Tin);
    req.set_srs_id(7);
    req.set_coordinatesystem(1);
    req.set_owner_id(1);
    auto* a = req.add_feature_attributes();
    a->set_name("age");
    a->set_type(AttributeDataTypeProto_Integer);
    auto* p = req.add_feature_properties();
    p->set_name("porosity");
    p->set_type(PropertyDataTypeProto_Float64);
    grpc::ClientContext ctx;
    prepare(ctx, {});
    FeatureClassDescription out;
    auto st = stub->CreateFeatureClass(&ctx, req, &out);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return out;
}

// Uploads and updates name a commit, so tests make one first and pass its id on. A failed call is
// reported and gives id 0.
std::int64_t create_commit(TestServer& server, const std::string& text) {
    auto stub = TevStableCommitsApi::NewStub(server.channel());
    grpc::ClientContext ctx;
    prepare(ctx, {});
    CreateCommitRequest req;
    req.set_commit_message(text);
    CommitDesc out;
    EXPECT_TRUE(stub->CreateCommit(&ctx, req, &out).ok());
    return out.id();
}

// Sends an SFS upload the way the client cuts it: header, then pieces of at
// most 1,000,000 bytes.
grpc::Status upload(TestServer& server, const UploadNewFeatureFromSfsHeader& header, const std::string& geometry,
                    const std::string& property, FeatureDescription& out, int cancel_after = -1) {
    auto stub = TevStableFeatureApi::NewStub(server.channel());
    grpc::ClientContext ctx;
    prepare(ctx, {});
    // `out` is registered here and filled when `Finish` returns, so it must outlive the call and
    // is of use only if the status is OK.
    auto writer = stub->UploadNewFeatureFromSfs(&ctx, &out);
    UploadNewFeatureFromSfsRequest msg;
    *msg.mutable_header() = header;
    // The results of the writes are not looked at: when the server refuses the upload early, a
    // write fails, and the reason comes from `Finish` in any case.
    writer->Write(msg);
    // Counts messages and includes the header. With `cancel_after` 2 the header and one piece go
    // out and the rest is held back; the default of -1 is never reached by the count, so all is
    // sent.
    int sent = 1;
    auto send = [&](const std::string& bytes, int type) {
        // An empty text makes no pass through the loop and so no message at all. Callers pass ""
        // to upload a feature without property text.
        for (std::size_t off = 0; off < bytes.size(); off += 1'000'000) {
            if (sent == cancel_after) return;
            UploadNewFeatureFromSfsRequest b;
            b.mutable_buffer()->set_buffer(bytes.substr(off, 1'000'000));
            // 0 marks geometry and 1 property text; `download` sorts the pieces that come back by
            // the same numbers.
            b.mutable_buffer()->set_chunk_type(type);
            b.mutable_buffer()->set_chunk_id(0);
            writer->Write(b);
            ++sent;
        }
    };
    send(geometry, 0);
    send(property, 1);
    if (cancel_after >= 0) {
        // Give the server the messages, then walk away mid-stream.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // In this branch `WritesDone` is not called, so the server has no sign that the upload was
        // complete. The pause before it makes sure that the cancellation meets a stream already in
        // progress, not one still unsent.
        ctx.TryCancel();
    } else {
        writer->WritesDone();
    }
    return writer->Finish();
}

// What a download stream adds up to once its pieces are joined. `largest` keeps the size of the
// biggest piece, which is gone after joining and shows how the server cuts.
struct Download {
    std::string geometry, property;
    std::vector<FeatureAttributeValue> attributes;
    std::size_t messages = 0;
    std::size_t largest = 0;
};

// Joins the pieces in the order they arrive and gathers the attribute values of all messages. A
// feature with several parts would end up in one string here, so tests of parts read the stream
// themselves. A failed call is reported by `read_stream`, as no status is passed.
Download download(TestServer& server, std::int64_t feature_id) {
    auto stub = TevStableFeatureApi::NewStub(server.channel());
    DownloadFeatureAsSfsRequest req;
    req.set_feature_id(feature_id);
    req.mutable_id_choice()->mutable_none();
    Download d;
    for (const auto& m : read_stream(*stub, &TevStableFeatureApi::Stub::DownloadFeatureAsSfs, req)) {
        ++d.messages;
        d.largest = std::max(d.largest, m.buffer().buffer().size());
        (m.buffer().chunk_type() == 1 ? d.property : d.geometry) += m.buffer().buffer();
        for (const auto& a : m.feature_attribute_values()) d.attributes.push_back(a);
    }
    return d;
}

// Follows one feature through its life on the stable interface: class, upload, download, lock,
// update. What was sent must come back byte for byte, since the server stores the text and not a
// model rebuilt from it.
TEST(TestServerContent, UploadedFeatureDownloadsAsStoredAndUpdatesUnderALock) {
    Fixture f;
    auto& server = f.server;
    auto fc = create_class(server);
    // The class always gets what a storage gives every class, after the
    // attributes asked for: the feature's name, colour and model feature.
    const std::vector<std::pair<std::string, AttributeDataTypeProto>> want = {
        {"age", AttributeDataTypeProto_Integer},
        {"oname", AttributeDataTypeProto_Text},
        {"Color", AttributeDataTypeProto_ColorAttribute},
        {"model_feature", AttributeDataTypeProto_Text}};
    // An assertion and not an expectation, because the loop indexes four descriptions and would
    // read past the end of a shorter list.
    ASSERT_EQ(fc.feature_attribute_descriptions_size(), 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(fc.feature_attribute_descriptions(i).name(), want[static_cast<std::size_t>(i)].first);
        EXPECT_EQ(fc.feature_attribute_descriptions(i).type(), want[static_cast<std::size_t>(i)].second);
    }
    const auto age = fc.feature_attribute_descriptions(0).id();
    const auto porosity = fc.feature_property_descriptions(0).id();

    UploadNewFeatureFromSfsHeader h;
    h.set_feature_class_id(fc.id());
    h.set_name("Fault A");
    h.set_commit_id(create_commit(server, "DAK: copy"));
    h.add_property_ids(porosity);
    h.set_z_axis_type(1);
    auto* v = h.add_feature_attribute_values();
    v->set_id(age);
    v->mutable_value()->set_int_value(42);
    // A text of more than one chunk, as the storage would parse it.
    std::string geometry = "tin z (((";
    while (geometry.size() < 1'000'001) geometry += "0 0 0, ";
    geometry += "0 0 0)))";
    // Column names, then type words, then the values in parentheses. The one column goes with the
    // one property id in the header.
    const std::string props = "porosity\nfloat\n(1)";
    FeatureDescription created;
    auto st = upload(server, h, geometry, props, created);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(created.name(), "Fault A");
    EXPECT_EQ(created.feature_class_id(), fc.id());
    // The upload sent no box, so the one in the reply is the server's own addition.
    EXPECT_TRUE(created.has_box() && created.box().has_w());

    auto d = download(server, created.id());
    EXPECT_EQ(d.geometry, geometry);
    EXPECT_EQ(d.property, props);
    // The server cuts at the same size as the client. Exactly 1000000 shows both that the text was
    // split and that the first piece was filled to the limit.
    EXPECT_EQ(d.largest, 1'000'000u);
    // The upload gave a value for "age" alone, yet the class's four attributes all come back,
    // "age" first as in the class.
    ASSERT_EQ(d.attributes.size(), 4u);
    EXPECT_EQ(d.attributes[0].description().name(), "age");
    EXPECT_EQ(d.attributes[0].value().int_value(), 42);

    // Update under a lock; the lock ends with the successful update.
    auto locks = TevStableLockApi::NewStub(server.channel());
    LockInfo lock;
    {
        grpc::ClientContext ctx;
        prepare(ctx, {});
        AcquireLockRequest req;
        req.set_feature_id(created.id());
        ASSERT_TRUE(locks->AcquireLock(&ctx, req, &lock).ok());
        EXPECT_EQ(lock.lock_state(), FeatureLockState_LockedByMe);
    }
    {
        auto stub = TevStableFeatureApi::NewStub(server.channel());
        grpc::ClientContext ctx;
        prepare(ctx, {});
        Empty out;
        auto writer = stub->UpdateFeatureFromSfs(&ctx, &out);
        UpdateFeatureFromSfsRequest msg;
        msg.mutable_header()->set_commit_id(create_commit(server, "DAK: Updating"));
        // The update names no feature: the header carries the commit and the lock, and the lock
        // was acquired for one feature, which is how the server knows what to replace.
        msg.mutable_header()->set_lock(lock.lock());
        writer->Write(msg);
        UpdateFeatureFromSfsRequest b;
        // No chunk type is set, so it is 0, geometry. The text is short and goes out whole.
        b.mutable_buffer()->set_buffer("tin z (((1 1 1, 2 2 2, 3 3 3, 1 1 1)))");
        b.mutable_buffer()->set_chunk_id(0);
        writer->Write(b);
        writer->WritesDone();
        auto ust = writer->Finish();
        ASSERT_TRUE(ust.ok()) << ust.error_message();
    }
    // Compared as a whole, so the new text must have replaced the old one of a million bytes and
    // not been added to it.
    EXPECT_EQ(download(server, created.id()).geometry, "tin z (((1 1 1, 2 2 2, 3 3 3, 1 1 1)))");
    {
        grpc::ClientContext ctx;
        prepare(ctx, {});
        ReleaseLockRequest req;
        req.set_lock(lock.lock());
        Empty out;
        // The release must fail because the update has already ended the lock. A client that
        // releases after a successful update has to expect this code.
        EXPECT_EQ(locks->ReleaseLock(&ctx, req, &out).error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    }
}

TEST(TestServerContent, StreamedGeometryLoadsAsCreatedAndUpdatesUnderALock) {
    Fixture f;
    auto fc = create_class(f.server);
    const auto age = fc.feature_attribute_descriptions(0).id();
    auto stub = TevFeatureApi::NewStub(f.server.channel());
    const std::string gid(16, '\x01');
    // The buffer's id names the part it belongs to. A single point is enough to tell the versions
    // apart: x is 1.5 in the upload and 2.5 in the update.
    auto points = [&](double x) {
        PointBuffer b;
        auto* p = b.add_points();
        p->set_x(x);
        b.set_id(gid);
        return b;
    };
    // A stream is a collection: its header, the part's header, buffers and
    // footer, then the collection's footer.
    const std::string cid(16, '\x02');
    // Generic on purpose: the headers of create and update are different message types with the
    // same setters, so one lambda fills both.
    auto collection = [&](auto& h) {
        h.set_feature_type(FeatureType_Profile);
        h.set_id(cid);
    };
    // `belongs_to` ties the part to the collection. A part that names another collection is
    // refused, as StreamedUploadRefusalsNameMessageAndRule shows.
    auto part = [&](auto& h) {
        h.set_feature_type(FeatureType_Tin);
        h.set_id(gid);
        h.set_belongs_to(cid);
    };
    const auto commit = create_commit(f.server, "auto-created commit");
    CreateFeatureResponse created;
    {
        grpc::ClientContext ctx;
        prepare(ctx, {.client = "tev-internal-client"});
        auto writer = stub->create_feature2(&ctx, &created);
        CreateFeature2Request m;
        auto* h = m.mutable_header();
        h->set_name("Grid 1");
        h->set_feature_class_id(fc.id());
        h->set_commit_id(commit);
        h->set_coordinatesystem(1);
        collection(*h);
        h->mutable_srs()->set_srs_id(7);
        auto* v = h->add_feature_attribute_values();
        v->set_id(age);
        v->mutable_value()->set_int_value(7);
        writer->Write(m);
        CreateFeature2Request ph;
        part(*ph.mutable_header());
        // The same name as the collection's header; a part named otherwise is refused.
        ph.mutable_header()->set_name("Grid 1");
        writer->Write(ph);
        CreateFeature2Request b;
        *b.mutable_point_buffer() = points(1.5);
        writer->Write(b);
        // The order matters: the part is closed before its collection. A collection footer while a
        // part is open is refused.
        for (const auto& id : {gid, cid}) {
            CreateFeature2Request footer;
            footer.mutable_footer()->set_id(id);
            writer->Write(footer);
        }
        writer->WritesDone();
        auto st = writer->Finish();
        ASSERT_TRUE(st.ok()) << st.error_message();
    }
    const auto id = created.description().id();
    EXPECT_EQ(created.description().name(), "Grid 1");
    // Both are worked out from the buffer: one point gives one vertex, and with a single point the
    // box begins at that point, x = 1.5.
    EXPECT_EQ(created.description().additional_metadata().vertex_count(), 1);
    EXPECT_EQ(created.description().box().o().x(), 1.5);

    // Reads the feature again at each call. It is used after the creation and after the update,
    // and the two results are compared with what was sent each time.
    auto load = [&] {
        LoadFeature2Request req;
        req.set_feature_id(id);
        return read_stream(*stub, &TevFeatureApi::Stub::load_feature2, req, nullptr, {.client = "tev-internal-client"});
    };
    auto items = load();
    // Two headers, one buffer and two footers, the same five messages that went up. The assertion
    // protects the indexing below.
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(items[0].header().name(), "Grid 1");
    // The upload gave only the id 7. The code comes from the seed's record, so the server has
    // looked the reference system up and sends its definition along.
    EXPECT_EQ(items[0].header().srs().srs_def().code_name(), "25832");
    EXPECT_EQ(items[0].header().coordinatesystem(), 1);
    EXPECT_EQ(items[0].header().subgeometry_count(), 1u);
    // Uploaded as kind 7, the collection of a TIN class comes back a plain
    // collection.
    EXPECT_EQ(items[0].header().feature_type(), FeatureType_SubdividedGeometry);
    EXPECT_EQ(items[1].header().feature_type(), FeatureType_Tin);
    EXPECT_EQ(items[2].point_buffer().points(0).x(), 1.5);
    EXPECT_EQ(items[3].footer().id(), gid);
    EXPECT_EQ(items[4].footer().id(), cid);

    LockInfo lock;
    {
        auto locks = TevStableLockApi::NewStub(f.server.channel());
        grpc::ClientContext ctx;
        prepare(ctx, {});
        AcquireLockRequest req;
        req.set_feature_id(id);
        // The lock is taken through the stable service, by the stable client, and used below by
        // the internal one.
        ASSERT_TRUE(locks->AcquireLock(&ctx, req, &lock).ok());
    }
    {
        // The update stream belongs to the internal client's session, which
        // is the same user.
        grpc::ClientContext ctx;
        prepare(ctx, {.client = "tev-internal-client"});
        Empty out;
        auto writer = stub->update_feature2(&ctx, &out);
        UpdateFeature2Request m;
        m.mutable_header()->set_lock(lock.lock());
        m.mutable_header()->set_commit_id(commit);
        collection(*m.mutable_header());
        writer->Write(m);
        UpdateFeature2Request ph;
        part(*ph.mutable_header());
        // In the update neither header has a name; the feature keeps its own.
        writer->Write(ph);
        UpdateFeature2Request b;
        *b.mutable_point_buffer() = points(2.5);
        writer->Write(b);
        for (const auto& fid : {gid, cid}) {
            UpdateFeature2Request footer;
            footer.mutable_footer()->set_id(fid);
            writer->Write(footer);
        }
        writer->WritesDone();
        auto st = writer->Finish();
        ASSERT_TRUE(st.ok()) << st.error_message();
    }
    items = load();
    // Still five: the new part has taken the old one's place. Had the update added to the stream,
    // there would be more messages, and the old point would still be at index 2.
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(items[2].point_buffer().points(0).x(), 2.5);
}

TEST(TestServerContent, TextureDownloadsAsUploaded) {
    // The chunk size is set low so that the image below needs several chunks: 1500000 bytes make
    // 700000, 700000 and 100000.
    TestServer server({.seed = "source", .extra_args = {"--texture-chunk-size", "700000"}});
    auto stub = TevFeatureApi::NewStub(server.channel());
    const Auth internal{.client = "tev-internal-client"};
    auto download = [&] {
        DownloadTextureRequest req;
        req.set_feature_id(1000);
        return read_stream(*stub, &TevFeatureApi::Stub::download_texture, req, nullptr, internal);
    };
    auto none = download();
    // A feature without a texture answers with the header alone, without chunks and without the
    // two end messages.
    ASSERT_EQ(none.size(), 1u);
    EXPECT_TRUE(none[0].header().no_textures());

    const std::string image(1'500'000, 'p');
    const std::string path = "/tmp/x/fault.png";
    // The upload as a conforming client sends it; `change` breaks one item.
    auto upload = [&](const std::function<void(std::vector<StreamTextureRequest>&)>& change) {
        std::vector<StreamTextureRequest> items(1);
        auto* h = items[0].mutable_header();
        h->set_geom_id(1000);
        h->set_tex_file_path(path);
        h->set_file_size(image.size());
        h->set_id(std::string(8, '\0'));
        std::int64_t id = 1;
        // The offsets are 0, 700000 and 1400000; 2100000 is past the end. The items are thus the
        // header at 0, the chunks at 1 to 3, the end of the file at 4 and the end of the transfer
        // at 5. The refusals below index by these places.
        for (std::size_t off = 0; off <= image.size(); off += 700'000) {
            auto& c = *items.emplace_back().mutable_file_chunk();
            c.set_id(id++);
            c.set_data(image.substr(off, 700'000));
            c.set_file_name(path);
        }
        items.emplace_back().mutable_end_file_stream()->set_name(path);
        items.emplace_back().mutable_empty_payload();
        // Runs after the whole stream is built, so a row may change, remove or append any message.
        // The numbering that the server reports is that of the changed list.
        change(items);
        grpc::ClientContext ctx;
        prepare(ctx, internal);
        Empty out;
        auto writer = stub->stream_texture_upload(&ctx, &out);
        // Writes may fail once the server has refused a message, so their results are ignored and
        // the status is taken from `Finish`.
        for (const auto& m : items) writer->Write(m);
        writer->WritesDone();
        return writer->Finish();
    };
    using Items = std::vector<StreamTextureRequest>;
    struct Refusal {
        const char* name;
        std::function<void(Items&)> change;
        const char* message;
    };
    // Each row breaks one rule. Erasing an item moves the later ones down: with the end of the
    // file gone from 4, the end of the transfer stands there and is the one reported. In "after
    // the end" the copied chunk becomes message 6. The rows "size" and "no end of transfer" break
    // no rule of a single message, so they fail when the stream ends and their text has no number.
    const Refusal refusals[] = {
        {"size", [](Items& m) { m[0].mutable_header()->set_file_size(1'500'001); }, "Texture of 1500001 bytes announced"},
        {"header id", [](Items& m) { m[0].mutable_header()->set_id(std::string(8, '\1')); }, "message 0: the header's id"},
        {"header id length", [](Items& m) { m[0].mutable_header()->set_id(""); }, "message 0: the header's id"},
        {"no header", [](Items& m) { m.erase(m.begin()); }, "message 0: the first message"},
        {"chunk gap", [](Items& m) { m[2].mutable_file_chunk()->set_id(3); }, "message 2: chunk id 3 where 2 was due"},
        {"first chunk 0", [](Items& m) { m[1].mutable_file_chunk()->set_id(0); }, "message 1: chunk id 0 where 1"},
        {"end named otherwise", [](Items& m) { m[4].mutable_end_file_stream()->set_name("fault.png"); },
         "message 4: the end of the file must name"},
        {"no end of transfer", [](Items& m) { m.pop_back(); }, "ended before its end of transfer"},
        {"transfer ends first", [](Items& m) { m.erase(m.begin() + 4); }, "message 4: the transfer ends before"},
        {"after the end", [](Items& m) { m.push_back(m[1]); }, "message 6: nothing may follow"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        auto st = upload(r.change);
        EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
        // The rows hold the start or a part of the message, so it is searched for and not compared
        // whole.
        EXPECT_NE(st.error_message().find(r.message), std::string::npos) << st.error_message();
    }
    // Checked once after all rows: had any of them stored its data, the download would now have a
    // file.
    EXPECT_TRUE(download()[0].header().no_textures()) << "a refused upload stores nothing";

    // The same builder without a change must be accepted. This shows that the refusals above came
    // from the changes and not from a fault in the common stream.
    auto st = upload([](Items&) {});
    ASSERT_TRUE(st.ok()) << st.error_message();
    auto items = download();
    // Header, three chunks and the two ends.
    ASSERT_EQ(items.size(), 6u);
    // The upload named the file by its full path; what is stored and sent back is the last
    // element.
    EXPECT_EQ(items[0].header().file_name(), "fault.png");
    EXPECT_EQ(items[0].header().size(), image.size());
    EXPECT_EQ(items[1].file_chunk().id(), 1);
    EXPECT_EQ(items[2].file_chunk().id(), 2);
    EXPECT_EQ(items[3].file_chunk().id(), 3);
    // Joined in the order of the ids, the pieces give the image again, so the cuts neither lose
    // nor repeat a byte.
    EXPECT_EQ(items[1].file_chunk().data() + items[2].file_chunk().data() + items[3].file_chunk().data(), image);
    // In the download the end names the stored file name, while in the upload it has to repeat the
    // whole path.
    EXPECT_EQ(items[4].end_file_stream().name(), "fault.png");
    EXPECT_TRUE(items[5].has_empty_payload());
}

TEST(TestServerContent, UploadRefusesWhatTheClassDoesNotHave) {
    Fixture f;
    auto fc = create_class(f.server);
    const auto commit = create_commit(f.server, "c");
    struct Case {
        const char* name;
        std::function<void(UploadNewFeatureFromSfsHeader&)> change;
        grpc::StatusCode code;
    };
    // Each change makes one entry of a valid header wrong. The codes tell the cases apart: an id
    // that exists nowhere is NOT_FOUND, something that exists but does not fit the class, or is
    // foreign to it, INVALID_ARGUMENT, and a missing commit FAILED_PRECONDITION.
    const Case cases[] = {
        {"unknown class", [](auto& h) { h.set_feature_class_id(999999); }, grpc::StatusCode::NOT_FOUND},
        {"no commit", [](auto& h) { h.clear_commit_id(); }, grpc::StatusCode::FAILED_PRECONDITION},
        {"unknown commit", [](auto& h) { h.set_commit_id(999999); }, grpc::StatusCode::NOT_FOUND},
        {"foreign property", [](auto& h) { h.add_property_ids(999999); }, grpc::StatusCode::INVALID_ARGUMENT},
        {"foreign attribute", [](auto& h) { h.add_feature_attribute_values()->set_id(999999); },
         grpc::StatusCode::INVALID_ARGUMENT},
        {"unknown sub-feature kind", [](auto& h) { h.add_subfeatures()->set_subfeature_kind("Nope"); },
         grpc::StatusCode::INVALID_ARGUMENT},
        {"unknown srs", [](auto& h) { h.mutable_srs()->set_srs_id(999); }, grpc::StatusCode::NOT_FOUND},
        {"z axis of another class", [](auto& h) { h.set_z_axis_type(2); }, grpc::StatusCode::INVALID_ARGUMENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UploadNewFeatureFromSfsHeader h;
        h.set_feature_class_id(fc.id());
        h.set_name("F");
        h.set_commit_id(commit);
        // Applied last, so that it can overwrite or clear what the lines above have set.
        c.change(h);
        FeatureDescription out;
        EXPECT_EQ(upload(f.server, h, "text", "", out).error_code(), c.code);
    }
    // The fixture seeds no class, so index 0 is the one made here. One look after the loop covers
    // all rows.
    EXPECT_TRUE(f.server.dump().at("featureClasses").at(0).at("features").empty());
}

TEST(TestServerContent, CancelledUploadStoresNothing) {
    Fixture f;
    auto fc = create_class(f.server);
    UploadNewFeatureFromSfsHeader h;
    h.set_feature_class_id(fc.id());
    h.set_name("Half");
    h.set_commit_id(create_commit(f.server, "c"));
    FeatureDescription out;
    // Three pieces would be needed for 3000000 bytes. Cancelled after two messages, the header and
    // one piece, the server holds a third of the text and must not take it for a whole feature.
    auto st = upload(f.server, h, std::string(3'000'000, 'x'), "", out, /*cancel_after=*/2);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::CANCELLED);
    // Give the server time to see the end of the stream.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(f.server.dump().at("featureClasses").at(0).at("features").empty());
    auto journal = f.server.journal("/TevStableFeatureApi/UploadNewFeatureFromSfs");
    ASSERT_EQ(journal.size(), 1u);
    // The default is false, so an entry without the key fails the test just as one that says the
    // call was not cancelled.
    EXPECT_EQ(journal[0].value("cancelled", false), true);
}

TEST(TestServerContent, DemoSeedsLoad) {
    for (const char* seed : {"source", "destination"}) {
        SCOPED_TRACE(seed);
        TestServer server({.seed = seed});
        auto stub = TevStableFeatureClassApi::NewStub(server.channel());
        auto classes = read_stream(*stub, &TevStableFeatureClassApi::Stub::ResetFullModel, Empty());
        // Needed for the loop below to mean anything: over an empty list its expectations would
        // pass unseen.
        EXPECT_FALSE(classes.empty());
        for (const auto& c : classes) {
            EXPECT_TRUE(c.feature_class_description().has_owner());
            EXPECT_TRUE(c.feature_class_description().has_srs());
        }
    }
}

// Seeds two classes whose feature ids interleave and come out of order.
json interleaved_seed() {
    // The ids of A are 105, 101, 103 and those of B 104, 102. Sorted together they alternate
    // between the classes, so a listing that takes a range of ids would mix them up, and one that
    // keeps the seed's order would come out unsorted. Feature 103 has no attribute values, and
    // commit 9 is there for a later upload.
    return json::parse(R"({
        "owners": [{"id": 1, "name": "geo", "right": 2}],
        "srs": [{"id": 7, "name": "s", "proj_4_param": "+proj=longlat"}],
        "commits": [{"id": 9, "commit_message": "seed"}],
        "featureClasses": [
          {"id": 10, "name": "A", "type": "FeatureType_Tin", "ownerId": 1, "srsId": 7, "coordinatesystem": 1,
           "feature_attribute_descriptions": [{"id": 11, "name": "age", "type": "AttributeDataTypeProto_Integer"}],
           "features": [{"id": 105, "name": "a5", "attributes": {"age": {"int_value": 5}}},
                        {"id": 101, "name": "a1", "attributes": {"age": {"int_value": 1}}},
                        {"id": 103, "name": "a3"}]},
          {"id": 20, "name": "B", "type": "FeatureType_Tin", "ownerId": 1, "srsId": 7, "coordinatesystem": 1,
           "features": [{"id": 104, "name": "b4"}, {"id": 102, "name": "b2"}]}]})");
}

// Keeps the ids in the order in which the server sent them, so that the comparison checks the
// order as well as the content.
std::vector<std::int64_t> listed_ids(TestServer& server, std::int64_t class_id) {
    auto features = TevStableFeatureApi::NewStub(server.channel());
    GetFeatureDescriptionsOfFeatureClassRequest req;
    req.set_feature_class_id(class_id);
    std::vector<std::int64_t> out;
    for (const auto& d : read_stream(*features, &TevStableFeatureApi::Stub::GetFeatureDescriptionsOfFeatureClass, req))
        out.push_back(d.id());
    return out;
}

// The same for the listing of attribute values, which is another method and has to agree with the
// first. One id is noted for each message.
std::vector<std::int64_t> valued_ids(TestServer& server, std::int64_t class_id) {
    auto attributes = TevStableFeatureAttributeApi::NewStub(server.channel());
    GetFeatureAttributeValuesOfFeatureClassRequest req;
    req.set_feature_class_id(class_id);
    std::vector<std::int64_t> out;
    for (const auto& v : read_stream(*attributes,
                                     &TevStableFeatureAttributeApi::Stub::GetFeatureAttributeValuesOfFeatureClass, req))
        out.push_back(v.feature_id());
    return out;
}

// Keyed by class id, so the order in which the server lists the classes does not matter here.
std::map<std::int64_t, std::int64_t> feature_counts(TestServer& server) {
    auto classes = TevStableFeatureClassApi::NewStub(server.channel());
    std::map<std::int64_t, std::int64_t> out;
    for (const auto& c : read_stream(*classes, &TevStableFeatureClassApi::Stub::ResetFullModel, Empty()))
        out[c.feature_class_description().id()] = c.feature_count();
    return out;
}

// The per-class listings answer from an index of each class's features:
// it must hold exactly the class's own features, in id order, also for
// features that come later by a seed or an upload.
TEST(TestServerContent, ClassListingsHoldTheClassOwnFeaturesInIdOrder) {
    TestServer server({.seed_json = interleaved_seed()});
    EXPECT_EQ(listed_ids(server, 10), (std::vector<std::int64_t>{101, 103, 105}));
    EXPECT_EQ(listed_ids(server, 20), (std::vector<std::int64_t>{102, 104}));
    // 103 is there although the seed gives it no values: the listing has one message per feature,
    // not one per value.
    EXPECT_EQ(valued_ids(server, 10), (std::vector<std::int64_t>{101, 103, 105}));
    EXPECT_EQ(feature_counts(server), (std::map<std::int64_t, std::int64_t>{{10, 3}, {20, 2}}));

    // A later seed adds a class whose features have lower ids.
    server.control("seed", json::parse(R"({"featureClasses": [{"id": 30, "name": "C", "type": "FeatureType_Tin",
        "ownerId": 1, "srsId": 7, "coordinatesystem": 1, "features": [{"id": 100, "name": "c0"}]}]})"));
    // An upload adds a feature to A.
    UploadNewFeatureFromSfsHeader h;
    // Class 10 and commit 9 are ids of the seed, so the test needs no calls to make them.
    h.set_feature_class_id(10);
    h.set_name("uploaded");
    h.set_commit_id(9);
    FeatureDescription created;
    auto st = upload(server, h, "tin z (((0 0 0, 1 0 0, 0 1 0, 0 0 0)))", "", created);
    ASSERT_TRUE(st.ok()) << st.error_message();
    // The uploaded feature is expected last, which holds because its id is above those the class
    // had. The seed loaded in between must not have moved or hidden A's features.
    EXPECT_EQ(listed_ids(server, 10), (std::vector<std::int64_t>{101, 103, 105, created.id()}));
    EXPECT_EQ(listed_ids(server, 30), (std::vector<std::int64_t>{100}));
    // B was touched by neither the seed nor the upload. It is read again because an index updated
    // for the wrong class would show here.
    EXPECT_EQ(listed_ids(server, 20), (std::vector<std::int64_t>{102, 104}));
    EXPECT_EQ(feature_counts(server), (std::map<std::int64_t, std::int64_t>{{10, 4}, {20, 2}, {30, 1}}));

    // The dump keeps every class's own features.
    const json dump = server.dump();
    // Names are gathered per class in the dump's order, so this comparison covers membership and
    // id order at once: "a1" stands before "a5" although the seed gives them the other way round.
    std::map<std::string, std::vector<std::string>> names;
    for (const auto& c : dump.at("featureClasses"))
        for (const auto& f : c.at("features")) names[c.at("name")].push_back(f.at("name"));
    EXPECT_EQ(names, (std::map<std::string, std::vector<std::string>>{
                         {"A", {"a1", "a3", "a5", "uploaded"}}, {"B", {"b2", "b4"}}, {"C", {"c0"}}}));
}

// A seeded class holds what a storage gives every class, like one created
// by a call: what it lacks of "oname", "Color" and "model_feature" comes after
// its own attributes, with ids above every id of the seed; what it has stays.
TEST(TestServerContent, SeededClassesGetTheStorageDefaultAttributes) {
    // The highest id is 500 and belongs to a feature, not to an attribute. New attribute ids must
    // lie above it, so a server that looked only at the attributes, where 22 is the highest, would
    // be caught. "Bare" lacks all three defaults, "Coloured" has one of them.
    TestServer server({.seed_json = json::parse(R"({
        "owners": [{"id": 1, "name": "geo", "right": 2}],
        "srs": [{"id": 7, "name": "s", "proj_4_param": "+proj=longlat"}],
        "featureClasses": [
          {"id": 10, "name": "Bare", "type": "FeatureType_Tin", "ownerId": 1, "srsId": 7, "coordinatesystem": 1,
           "features": [{"id": 500, "name": "f"}]},
          {"id": 20, "name": "Coloured", "type": "FeatureType_Tin", "ownerId": 1, "srsId": 7, "coordinatesystem": 1,
           "feature_attribute_descriptions": [
             {"id": 21, "name": "Color", "type": "AttributeDataTypeProto_ColorAttribute"},
             {"id": 22, "name": "depth", "type": "AttributeDataTypeProto_Double"}]}]})")});
    // Two maps filled side by side: the names with their types, and the ids at the same positions.
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> got;
    std::map<std::string, std::vector<std::int64_t>> ids;
    const json dump = server.dump();
    for (const auto& c : dump.at("featureClasses"))
        for (const auto& a : c.at("feature_attribute_descriptions")) {
            got[c.at("name")].emplace_back(a.at("name"), a.at("type"));
            ids[c.at("name")].push_back(test_server::seed::number(a.at("id")));
        }
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(got["Bare"], (Pairs{{"oname", "AttributeDataTypeProto_Text"},
                                  {"Color", "AttributeDataTypeProto_ColorAttribute"},
                                  {"model_feature", "AttributeDataTypeProto_Text"}}));
    // "Color" stays where the seed put it, in front of "depth", and is not added a second time;
    // the two it lacks follow in their usual order.
    EXPECT_EQ(got["Coloured"], (Pairs{{"Color", "AttributeDataTypeProto_ColorAttribute"},
                                      {"depth", "AttributeDataTypeProto_Double"},
                                      {"oname", "AttributeDataTypeProto_Text"},
                                      {"model_feature", "AttributeDataTypeProto_Text"}}));
    for (auto id : ids["Bare"]) EXPECT_GT(id, 500);
    // The seed's own ids must survive, as a seed's features and tests refer to them. The third
    // attribute is the first that the server added.
    EXPECT_EQ(ids["Coloured"][0], 21);
    EXPECT_EQ(ids["Coloured"][1], 22);
    EXPECT_GT(ids["Coloured"][2], 500);
}

// A seed's plain values are read without protobuf's JSON parser; every
// other spelling goes through it. Both must store the same thing.
TEST(TestServerContent, SeedValuesReadTheSameInEveryForm) {
    json seed = json::parse(R"({
        "owners": [{"id": 1, "name": "geo", "right": 2}],
        "srs": [{"id": 7, "name": "s", "proj_4_param": "+proj=longlat"}],
        "featureClasses": [{"id": 10, "name": "A", "type": "FeatureType_Tin", "ownerId": 1, "srsId": 7,
          "coordinatesystem": 1, "feature_attribute_descriptions": [
            {"id": 11, "name": "n", "type": "AttributeDataTypeProto_Integer"},
            {"id": 12, "name": "x", "type": "AttributeDataTypeProto_Double"},
            {"id": 13, "name": "t", "type": "AttributeDataTypeProto_Text"},
            {"id": 14, "name": "b", "type": "AttributeDataTypeProto_Boolean"},
            {"id": 15, "name": "Color", "type": "AttributeDataTypeProto_ColorAttribute"}],
          "features": []}]})");
    // The same value written twice: `plain` in the form the direct reading takes, `spelled` in one
    // it leaves to protobuf, either by the other spelling of the key or by a number written as a
    // string.
    struct Form {
        const char* name;
        json plain;
        json spelled;
    };
    // 9007199254740993 is 2 to the power of 53 plus 1, the first integer a double cannot hold.
    // Read by way of a double it would become 9007199254740992, so this row shows that integers
    // are read as integers. The row with 3 checks the opposite case, a double written without a
    // fraction.
    const Form forms[] = {
        {"integer", json::parse(R"({"int_value": 9007199254740993})"), json::parse(R"({"intValue": "9007199254740993"})")},
        {"negative integer", json::parse(R"({"int_value": -4})"), json::parse(R"({"int_value": "-4"})")},
        {"double", json::parse(R"({"float_value": 0.1})"), json::parse(R"({"floatValue": 0.1})")},
        {"double from an integer", json::parse(R"({"float_value": 3})"), json::parse(R"({"float_value": "3"})")},
        {"text", json::parse(R"({"string_value": "Jurassic"})"), json::parse(R"({"stringValue": "Jurassic"})")},
        {"boolean", json::parse(R"({"bool_value": true})"), json::parse(R"({"boolValue": true})")},
        {"colour", json::parse(R"({"color_value": {"a": 1, "r": 0.1, "g": 0.5, "b": 0.7}})"),
         json::parse(R"({"colorValue": {"a": 1, "r": 0.1, "g": 0.5, "b": 0.7}})")},
    };
    // The class's attribute whose type fits each form. `at` throws for a form without an entry, so
    // a new row in `forms` needs one here.
    const std::map<std::string, std::string> attribute = {
        {"integer", "n"}, {"negative integer", "n"}, {"double", "x"}, {"double from an integer", "x"},
        {"text", "t"},    {"boolean", "b"},          {"colour", "Color"}};
    auto& features = seed["featureClasses"][0]["features"];
    // Ids are given in ascending order, two per form. The dump lists features by id, so each plain
    // feature is followed directly by its spelled twin; the loop below relies on that.
    std::int64_t id = 100;
    for (const auto& f : forms) {
        const std::string a = attribute.at(f.name);
        // The plain feature (id, name and box) and one spelled so that
        // protobuf reads it.
        features.push_back({{"id", id++}, {"name", std::string(f.name) + " plain"},
                            {"box", {{"o", {{"x", 1.5}}}, {"w", {{"z", -2}}}}}, {"attributes", {{a, f.plain}}}});
        // Not only the value is spelled differently: the id and the box's x are strings too. The
        // box of the two must come out equal, x = 1.5 and z = -2 in both.
        features.push_back({{"id", std::to_string(id++)}, {"name", std::string(f.name) + " spelled"},
                            {"box", {{"o", {{"x", "1.5"}}}, {"w", {{"z", -2}}}}}, {"attributes", {{a, f.spelled}}}});
    }
    TestServer server({.seed_json = seed});
    const json dump = server.dump();
    const auto& stored = dump.at("featureClasses").at(0).at("features");
    // Seven forms give 14 features. A dropped feature would shift the pairs, so the count is
    // asserted before they are compared.
    ASSERT_EQ(stored.size(), 2 * std::size(forms));
    for (std::size_t i = 0; i < stored.size(); i += 2) {
        SCOPED_TRACE(stored[i].at("name").get<std::string>());
        EXPECT_EQ(stored[i].at("attributes"), stored[i + 1].at("attributes"));
        EXPECT_EQ(stored[i].at("box"), stored[i + 1].at("box"));
        // Two values lost in the same way would also be equal; this makes sure that something was
        // stored.
        EXPECT_FALSE(stored[i].at("attributes").empty());
    }
    // Out of range for the plain reading goes to protobuf, which refuses it.
    json bad = seed;
    // 1e39 is above the largest float, about 3.4e38, while JSON and a double can hold it. The
    // direct reading must not turn it into infinity.
    bad["featureClasses"][0]["features"] = json::array(
        {{{"id", 1}, {"name", "huge"}, {"attributes", {{"Color", {{"color_value", {{"r", 1e39}}}}}}}}});
    // The seed is given at the start, so its refusal shows as an exception from the constructor.
    EXPECT_THROW(TestServer({.seed_json = bad}), std::exception);
}

// The dump is how tests compare stored models bit for bit: a coordinate or
// value of -0.0 must come out as -0.0, not as the integer 0, while a "-0"
// inside a text stays as it is.
TEST(TestServerContent, DumpKeepsTheSignOfZero) {
    // Written as -0.0 in the text, which the JSON parser reads as a floating-point number that
    // keeps its sign; -0 would be read as the integer 0, and there would be nothing left to test.
    json seed = json::parse(R"({
        "owners": [{"id": 1, "name": "geo", "right": 2}],
        "srs": [{"id": 7, "name": "s", "proj_4_param": "+proj=longlat"}],
        "featureClasses": [{"id": 10, "name": "A", "type": "FeatureType_Tin", "ownerId": 1, "srsId": 7,
          "coordinatesystem": 1, "feature_attribute_descriptions": [
            {"id": 12, "name": "x", "type": "AttributeDataTypeProto_Double"},
            {"id": 13, "name": "t", "type": "AttributeDataTypeProto_Text"}],
          "features": [{"id": 100, "name": "at -0 m", "box": {"o": {"x": -0.0, "y": 1.5}, "w": {"z": -0.0}},
                        "attributes": {"x": {"float_value": -0.0}, "t": {"string_value": "-0"}}}]}]})");
    TestServer server({.seed_json = seed});
    const json dump = server.dump();
    const json& f = dump.at("featureClasses").at(0).at("features").at(0);
    // The name and the text attribute both contain "-0" as characters. A dump that mended the
    // numbers by replacing text would change them as well.
    EXPECT_EQ(f.at("name"), "at -0 m");
    struct Case {
        const char* what;
        json value;
    };
    const Case cases[] = {
        {"box origin x", f.at("box").at("o").at("x")},
        {"box w z", f.at("box").at("w").at("z")},
        {"double attribute", f.at("attributes").at("x").at("float_value")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A dump that wrote -0 without a fraction would come back as an integer here. The type is
        // asserted before the value is read as a double.
        ASSERT_TRUE(c.value.is_number_float()) << c.value.dump();
        // The sign has to be asked for by itself, as -0.0 == 0.0 is true and a plain comparison
        // would accept either.
        EXPECT_TRUE(std::signbit(c.value.get<double>()));
    }
    // An ordinary neighbour of the zero must come through unchanged.
    EXPECT_EQ(f.at("box").at("o").at("y"), 1.5);
    EXPECT_EQ(f.at("attributes").at("t").at("string_value"), "-0");
}

TEST(TestServerContent, SubFeaturePartsDownloadOnePartPerChunkId) {
    TestServer server({.seed = "source"});
    auto stub = TevStableFeatureApi::NewStub(server.channel());
    DownloadFeatureAsSfsRequest req;
    req.set_feature_id(3001);  // "Well 2 markers": two "Marker" parts
    auto items = read_stream(*stub, &TevStableFeatureApi::Stub::DownloadFeatureAsSfs, req);
    // One message for each part, so the two short texts are not joined into one. The assertion
    // guards the indexing in the loop.
    ASSERT_EQ(items.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(items[i].buffer().chunk_type(), 0);
        // The chunk id tells the parts apart: 0 for the first and 1 for the second, in the order
        // of the stream. The attribute value must go with its own part, "top" with 0 and "base"
        // with 1.
        EXPECT_EQ(items[i].buffer().chunk_id(), i);
        EXPECT_EQ(items[i].subfeature_kind(), "Marker");
        ASSERT_EQ(items[i].feature_attribute_values_size(), 1);
        EXPECT_EQ(items[i].feature_attribute_values(0).value().string_value(), i == 0 ? "top" : "base");
    }
    EXPECT_EQ(items[1].buffer().buffer(), "multipoint z ((7 7 -7))");
}

TEST(TestServerContent, MomaTreeFromTheRootDown) {
    TestServer server({.seed = "source"});
    auto stub = TevStableMomaApi::NewStub(server.channel());
    // Asks for what hangs under one node link. 0 stands for the root, which has no link of its
    // own; below it, links are followed by their ids and not by the ids of the elements.
    auto children = [&](std::int64_t link) {
        grpc::ClientContext ctx;
        prepare(ctx, {});
        GetAllChildElementInfosForNodeLinkRequest req;
        req.set_node_link_id(link);
        GetAllChildElementInfosForNodeLinkResponse out;
        auto st = stub->GetAllChildElementInfosForNodeLink(&ctx, req, &out);
        EXPECT_TRUE(st.ok()) << st.error_message();
        return out;
    };
    auto root = children(0);
    ASSERT_EQ(root.element_children_size(), 2);
    EXPECT_EQ(root.element_children(0).element().body().label(), "Region North");
    // Elements and features are counted together: the next call finds one of each under "Region
    // North".
    EXPECT_EQ(root.element_children(0).child_count(), 2);
    EXPECT_EQ(root.feature_children_size(), 0);
    auto north = children(root.element_children(0).node_link().id());
    ASSERT_EQ(north.element_children_size(), 1);
    ASSERT_EQ(north.feature_children_size(), 1);
    EXPECT_EQ(north.feature_children(0).feature_description().name(), "Well 1");
    EXPECT_EQ(north.feature_children(0).feature_class_description().name(), "Wells");
    EXPECT_TRUE(north.feature_children(0).feature_description().feature_is_linked());

    // A new element placed under "Block 7" goes after its sibling.
    MomaElement element;
    {
        grpc::ClientContext ctx;
        prepare(ctx, {});
        CreateElementRequest req;
        req.set_label("Fault block");
        req.set_owner_id(1);
        ASSERT_TRUE(stub->CreateElement(&ctx, req, &element).ok());
    }
    // The id of the link, not of the element: the same element could hang in several places, and
    // the link says which one is meant.
    const auto block = north.element_children(0).node_link().id();
    NodeLink link;
    {
        grpc::ClientContext ctx;
        prepare(ctx, {});
        CreateLinkAdjacencyRequest req;
        // The parent is given as a link and the new child as the element itself, so the two ids
        // come from different number ranges and must not be exchanged.
        req.set_parent_id(block);
        req.set_ref_id(element.id());
        req.set_target_type(TargetType_Element);
        req.set_owner_id(1);
        ASSERT_TRUE(stub->CreateLinkAdjacency(&ctx, req, &link).ok());
    }
    EXPECT_EQ(link.parent_id(), block);
    // One child was there already, the feature found below, so the new element gets the second
    // rank.
    EXPECT_EQ(link.sibling_rank(), 2);
    auto under_block = children(block);
    ASSERT_EQ(under_block.element_children_size(), 1);
    ASSERT_EQ(under_block.feature_children_size(), 1);
    EXPECT_EQ(under_block.element_children(0).element().id(), element.id());

    auto elements = read_stream(*stub, &TevStableMomaApi::Stub::ListElements, ListElementsRequest());
    std::map<std::string, std::int64_t> parents;
    for (const auto& e : elements) parents[e.element().body().label()] = e.parent_count();
    // The element was made without a parent; the one counted here comes from the link just
    // created. "Region North", which hangs under the root, counts the root as a parent too.
    EXPECT_EQ(parents["Fault block"], 1);
    EXPECT_EQ(parents["Region North"], 1);

    // A feature has no children.
    grpc::ClientContext ctx;
    prepare(ctx, {});
    CreateLinkAdjacencyRequest req;
    // The link of the feature under "Block 7" serves as the parent. It exists, so the refusal is
    // not NOT_FOUND: a link to a feature cannot take children.
    req.set_parent_id(under_block.feature_children(0).node_link().id());
    req.set_ref_id(element.id());
    req.set_owner_id(1);
    EXPECT_EQ(stub->CreateLinkAdjacency(&ctx, req, &link).error_code(), grpc::StatusCode::FAILED_PRECONDITION);
}

TEST(TestServerContent, ColourMapUpdateKeepsItsKindAndRenewsItsEntries) {
    TestServer server({.seed = "source"});
    auto stub = TevStableColorMapApi::NewStub(server.channel());
    auto maps = read_stream(*stub, &TevStableColorMapApi::Stub::ListColormaps, Empty());
    ASSERT_EQ(maps.size(), 3u);
    // A reference into `maps`, kept as the state before the update. The vector must stay unchanged
    // until the last comparison.
    const auto& depth = maps[0];
    ASSERT_EQ(depth.name(), "Depth");
    // The request holds what may change: the name, the colours and the segments. Neither the kind
    // of the map nor its matcher is sent, yet both must be in the reply.
    UpdateColormapRequest req;
    req.set_id(depth.id());
    req.set_name("Depth (m)");
    req.mutable_nodata_color()->set_r(1);
    // Sent without an id; the server has to give the new segment one, which is checked at the end.
    auto* seg = req.add_segments();
    seg->set_to_value(-50);
    seg->mutable_to_color()->set_b(1);
    ColormapDesc updated;
    {
        grpc::ClientContext ctx;
        prepare(ctx, {});
        auto st = stub->UpdateColormap(&ctx, req, &updated);
        ASSERT_TRUE(st.ok()) << st.error_message();
    }
    EXPECT_EQ(updated.name(), "Depth (m)");
    EXPECT_EQ(updated.map_type(), depth.map_type());
    EXPECT_EQ(updated.matcher_case(), ColormapDesc::kRegex);
    // Strictly greater, in whole seconds: the seeded time lies in the past, so the update must
    // have set a new one.
    EXPECT_GT(updated.updated_at().seconds(), depth.updated_at().seconds());
    grpc::ClientContext ctx;
    prepare(ctx, {});
    GetColormapRequest get;
    get.set_id(depth.id());
    GetColormapResponse full;
    ASSERT_TRUE(stub->GetColormap(&ctx, get, &full).ok());
    // The map had its own segments in the seed. One is left, so the list was replaced and not
    // added to.
    ASSERT_EQ(full.segments_size(), 1);
    EXPECT_EQ(full.segments(0).to_value(), -50);
    EXPECT_NE(full.segments(0).id(), 0);
}

TEST(TestServerContent, QueryFilterSummariesFlagTheirParts) {
    TestServer server({.seed = "source"});
    auto stub = TevStableQueryFilterApi::NewStub(server.channel());
    auto summaries = read_stream(*stub, &TevStableQueryFilterApi::Stub::ListQueryFilterSummaries, Empty());
    ASSERT_EQ(summaries.size(), 3u);
    for (const auto& s : summaries) {
        SCOPED_TRACE(s.name());
        grpc::ClientContext ctx;
        prepare(ctx, {});
        LoadQueryFilterRequest req;
        req.set_id(s.id());
        QueryFilter full;
        ASSERT_TRUE(stub->LoadQueryFilter(&ctx, req, &full).ok());
        // The flags of the summary are compared with the presence of the parts in the full filter,
        // so the test needs no knowledge of what the seed puts into each.
        EXPECT_EQ(s.has_attribute_filter(), full.has_attribute_filter());
        EXPECT_EQ(s.has_fc_filter(), full.has_fc_filter());
        EXPECT_EQ(s.has_spatial_filter(), full.has_spatial_filter());
        EXPECT_EQ(s.has_version_filter(), full.has_version_filter());
    }
    // Flags that were all true or all false could agree by chance. The third filter has a spatial
    // part and no attribute part, so both values do occur.
    EXPECT_TRUE(summaries[2].has_spatial_filter());
    EXPECT_FALSE(summaries[2].has_attribute_filter());
}

// -------------------------------------------------------- journal, faults

TEST(TestServerJournal, RecordsCallsWithRedactedAuthorization) {
    TestServer server;
    std::string session;
    ASSERT_TRUE(compression_config(server, {}, &session).ok());
    // The second call uses the session from the first, so that the journal has an entry of each
    // kind.
    ASSERT_TRUE(compression_config(server, {.authorization = "Session " + session}).ok());
    auto journal = server.journal("/TevStableNetworkApi/GetCompressionConfig");
    ASSERT_EQ(journal.size(), 2u);
    // The scheme stays readable and the credential is cut, so a test can still see how a client
    // logged in.
    EXPECT_EQ(journal[0]["headers"]["authorization"], "Basic <redacted>");
    EXPECT_EQ(journal[0]["auth"], "basic");
    EXPECT_EQ(journal[0]["user"], "tester");
    EXPECT_EQ(journal[0]["headers"]["tev-client"], "tev-stable-client");
    EXPECT_EQ(journal[1]["headers"]["authorization"], "Session <redacted>");
    EXPECT_EQ(journal[1]["auth"], "session");
    // One request whose message is empty. It must appear as an empty object; an empty list would
    // mean that no message had come.
    EXPECT_EQ(journal[0]["requests"], json::array({json::object()}));
    // The whole journal is searched as text, so that the credentials are found missing from any
    // field and not merely from the header checked above.
    EXPECT_EQ(journal.dump().find(session), std::string::npos);
    EXPECT_EQ(journal.dump().find(base64_encode("tester:secret")), std::string::npos);
    server.clear_journal();
    EXPECT_TRUE(server.journal().empty());
}

TEST(TestServerJournal, DecodesRequestsAsJson) {
    Fixture f;
    auto stub = TevStableColorMapApi::NewStub(f.server.channel());
    grpc::ClientContext ctx;
    prepare(ctx, {});
    GetColormapRequest req;
    req.set_id(5);
    GetColormapResponse out;
    // The fixture has no colour maps, so the call fails; a failed call must be in the journal with
    // its request all the same.
    EXPECT_EQ(stub->GetColormap(&ctx, req, &out).error_code(), grpc::StatusCode::NOT_FOUND);
    auto journal = f.server.journal("/TevStableColorMapApi/GetColormap");
    ASSERT_EQ(journal.size(), 1u);
    // The 5 appears as a string because protobuf's JSON writes 64-bit integers that way. Tests
    // that read ids from the journal have to compare with text.
    EXPECT_EQ(journal[0]["requests"][0], json({{"id", "5"}}));
    EXPECT_EQ(journal[0]["status"], static_cast<int>(grpc::StatusCode::NOT_FOUND));
}

TEST(TestServerFaults, FailNamedMethodForTheGivenNumberOfCalls) {
    TestServer server;
    // 16 is the number of UNAUTHENTICATED. Code and message are those of a real lost session, so a
    // client under test takes the same path as after an invalidation.
    server.add_fault({{"method", "/TevStableNetworkApi/GetCompressionConfig"},
                      {"code", 16},
                      {"message", "Invalid session"},
                      {"times", 2}});
    for (int i = 0; i < 2; ++i) {
        auto st = compression_config(server, {});
        EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED);
        EXPECT_EQ(st.error_message(), "Invalid session");
    }
    // The fault is used up after two calls; the third reaches the handler.
    EXPECT_TRUE(compression_config(server, {}).ok());
}

TEST(TestServerFaults, ReplyWithoutMessage) {
    TestServer server;
    // Without "times" a fault lasts for one call, as the next call's success shows. Most tests
    // below count on this default and do not clear anything.
    server.add_fault({{"method", "/TevStableNetworkApi/GetCompressionConfig"}, {"no_reply", true}});
    auto st = compression_config(server, {});
    // grpc++ names a unary reply without message an internal error.
    EXPECT_FALSE(st.ok());
    EXPECT_TRUE(compression_config(server, {}).ok());
}

TEST(TestServerFaults, FailServerStreamAfterMessages) {
    TestServer server({.seed = "source"});
    auto stub = TevStableSrsApi::NewStub(server.channel());
    auto all = read_stream(*stub, &TevStableSrsApi::Stub::ListSrs, Empty());
    // The full list must be longer than one message, or stopping after one would not cut it short.
    ASSERT_GE(all.size(), 2u);
    server.add_fault({{"method", "/TevStableSrsApi/ListSrs"}, {"code", 14}, {"message", "gone"}, {"after_messages", 1}});
    grpc::Status st;
    // The status is passed out because the call is meant to fail; otherwise `read_stream` would
    // report it as a test failure. The one message that came first is still delivered.
    auto part = read_stream(*stub, &TevStableSrsApi::Stub::ListSrs, Empty(), &st);
    EXPECT_EQ(part.size(), 1u);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(st.error_message(), "gone");
}

TEST(TestServerFaults, FailClientStreamAfterMessagesStoresNothing) {
    Fixture f;
    auto fc = create_class(f.server);
    UploadNewFeatureFromSfsHeader h;
    h.set_feature_class_id(fc.id());
    h.set_name("F");
    h.set_commit_id(create_commit(f.server, "c"));
    // Two messages are the header and the first piece. The text of 2500000 bytes needs three
    // pieces, so the fault strikes with two of them not yet taken.
    f.server.add_fault({{"method", "/TevStableFeatureApi/UploadNewFeatureFromSfs"},
                        {"code", 13},
                        {"message", "disk full"},
                        {"after_messages", 2}});
    FeatureDescription out;
    auto st = upload(f.server, h, std::string(2'500'000, 'x'), "", out);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(st.error_message(), "disk full");
    auto journal = f.server.journal("/TevStableFeatureApi/UploadNewFeatureFromSfs");
    ASSERT_EQ(journal.size(), 1u);
    ASSERT_EQ(journal[0]["requests"].size(), 2u);
    // The journal keeps the sizes, but only the start of large bytes fields.
    EXPECT_GT(journal[0]["request_sizes"][1].get<std::size_t>(), 1'000'000u);
    // A piece of a million bytes is shortened to its first 1024 in the journal, which shows them
    // in base64. The size recorded beside it is that of the whole message, so tests can still
    // check how a client cuts its data.
    EXPECT_EQ(journal[0]["requests"][1]["buffer"]["buffer"].get<std::string>(), base64_encode(std::string(1024, 'x')));
    EXPECT_TRUE(f.server.dump().at("featureClasses").at(0).at("features").empty());
}

TEST(TestServerFaults, ResetStream) {
    TestServer server;
    server.add_fault({{"method", "/TevStableNetworkApi/GetCompressionConfig"}, {"reset_stream", true}});
    // A reset ends the stream without a status from the server, and the client library reports
    // CANCELLED for it. The call after it shows that the connection and the server go on.
    EXPECT_EQ(compression_config(server, {}).error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_TRUE(compression_config(server, {}).ok());
}

TEST(TestServerFaults, SlowServerStreamStillDeliversEverything) {
    TestServer server({.seed = "source"});
    // Names no code, so the fault only slows the stream: three messages, each held up for 20 ms,
    // arrive in full.
    server.add_fault({{"method", "/TevStableSrsApi/ListSrs"}, {"message_delay_ms", 20}});
    auto stub = TevStableSrsApi::NewStub(server.channel());
    EXPECT_EQ(read_stream(*stub, &TevStableSrsApi::Stub::ListSrs, Empty()).size(), 3u);
}

TEST(TestServerFaults, ReplyPatchChangesRepliesTheHandlerMade) {
    TestServer server({.seed = "source"});
    server.add_fault({{"method", "/TevStableNetworkApi/GetCompressionConfig"}, {"reply_patch", {{"compression", 7}}}});
    GetCompressionConfigResponse reply;
    ASSERT_TRUE(compression_config(server, {}, nullptr, &reply).ok());
    EXPECT_EQ(reply.compression(), 7);
    auto journal = server.journal("/TevStableNetworkApi/GetCompressionConfig");
    ASSERT_EQ(journal.size(), 1u);
    // The default is true, so an entry that lacks the key fails here: the patched call has to be
    // recorded as one that ended in the ordinary way.
    EXPECT_EQ(journal[0].value("cancelled", true), false);

    // The second call's second message loses its name and gets an enum
    // number the protocol does not name; the first call passes untouched.
    auto stub = TevStableSrsApi::NewStub(server.channel());
    // The list as it is without a fault, against which the patched one is compared field by field.
    auto plain = read_stream(*stub, &TevStableSrsApi::Stub::ListSrs, Empty());
    ASSERT_GE(plain.size(), 2u);
    server.clear_journal();
    // "skip" lets one matching call go by, and "reply_index" counts messages from 0, so the second
    // message of the second call is the one changed. A null removes the field.
    server.add_fault({{"method", "/TevStableSrsApi/ListSrs"},
                      {"skip", 1},
                      {"reply_index", 1},
                      {"reply_patch", {{"name", nullptr}}}});
    auto first = read_stream(*stub, &TevStableSrsApi::Stub::ListSrs, Empty());
    auto second = read_stream(*stub, &TevStableSrsApi::Stub::ListSrs, Empty());
    ASSERT_EQ(second.size(), plain.size());
    EXPECT_EQ(first[1].name(), plain[1].name());
    EXPECT_EQ(second[0].name(), plain[0].name());
    // A removed field reads as empty, while the id next to it is untouched: the patch is merged
    // into the reply and does not replace it.
    EXPECT_EQ(second[1].name(), "");
    EXPECT_EQ(second[1].id(), plain[1].id());

    auto users = TevStableUserApi::NewStub(server.channel());
    // Without an index the patch meets the first message. The enum is given as a number, which is
    // how a test can send a value that has no name.
    server.add_fault({{"method", "/TevStableUserApi/ListOwners"}, {"reply_patch", {{"right", 3}}}});
    auto owners = read_stream(*users, &TevStableUserApi::Stub::ListOwners, Empty());
    ASSERT_FALSE(owners.empty());
    EXPECT_EQ(static_cast<int>(owners[0].right()), 3);

    // A patch that makes no message of the reply's type fails the call.
    server.add_fault({{"method", "/TevStableNetworkApi/GetCompressionConfig"},
                      {"reply_patch", {{"compression", "many"}}}});
    // "many" is no number, so the patched reply cannot be made into its message. The call ends
    // with INTERNAL and does not go out unpatched.
    auto st = compression_config(server, {});
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
}

// A create_feature2 stream of one TIN part of `points` points into class
// 10 of the source seed, every header named "stalled".
std::vector<CreateFeature2Request> tin_stream(int points) {
    // The stream has five messages whatever the number of points: two headers, one buffer and two
    // footers. Stopped after its first message, it has a collection and nothing in it.
    const std::string cid(16, '\x31'), pid(16, '\x32');
    std::vector<CreateFeature2Request> out(2);
    for (int k = 0; k < 2; ++k) {
        auto* h = out[k].mutable_header();
        h->set_name("stalled");
        h->set_feature_class_id(10);
        h->set_commit_id(900);
        h->set_coordinatesystem(1);
        // The first pass makes the collection and the second the part. Only the part gets
        // `belongs_to`.
        h->set_feature_type(k == 0 ? FeatureType_Profile : FeatureType_Tin);
        h->set_id(k == 0 ? cid : pid);
        if (k == 1) h->set_belongs_to(cid);
    }
    CreateFeature2Request b;
    b.mutable_point_buffer()->set_id(pid);
    // The points differ in x alone, 0 to `points` - 1. That is enough here, as the stall test
    // checks that the stream passes and not its shape.
    for (int i = 0; i < points; ++i) b.mutable_point_buffer()->add_points()->set_x(i);
    out.push_back(b);
    for (const auto& id : {pid, cid}) {
        CreateFeature2Request f;
        f.mutable_footer()->set_id(id);
        out.push_back(f);
    }
    return out;
}

// Every form of stream stops at `stall_ms` once `after_messages` messages
// went through: the collecting client stream (SFS upload), the one checked
// message by message (create_feature2), a server stream made whole before
// it goes out (ListSrs) and one sent item by item (load_feature2). A client
// that gives up meanwhile finds its call unanswered; without the fault the
// same call succeeds.
TEST(TestServerFaults, StallHoldsEveryStreamForm) {
    TestServer server({.seed = "source"});
    const auto deadline = [](grpc::ClientContext& ctx) {
        // Half a second against a stall of three: the client gives up well before the server would
        // go on. It replaces the deadline that `prepare` set, so it must be applied after it.
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(500));
    };
    const Auth internal{.client = "tev-internal-client"};
    // Set by the create_feature2 form once it succeeds and read by the load_feature2 form, which
    // captures it by reference. The forms must therefore run in their order; with 0 the last one
    // would have no feature to load.
    std::int64_t feature = 0;
    struct Form {
        std::string name;
        std::string method;
        // Runs the call (with the short deadline when `short_deadline`);
        // answers its status and the messages that came back.
        std::function<std::pair<grpc::Status, int>(bool short_deadline)> call;
    };
    const std::vector<Form> forms{
        {"collecting client stream", "/TevStableFeatureApi/UploadNewFeatureFromSfs",
         [&](bool short_deadline) {
             auto stub = TevStableFeatureApi::NewStub(server.channel());
             grpc::ClientContext ctx;
             prepare(ctx, {});
             if (short_deadline) deadline(ctx);
             FeatureDescription out;
             auto writer = stub->UploadNewFeatureFromSfs(&ctx, &out);
             UploadNewFeatureFromSfsRequest h;
             h.mutable_header()->set_name("stalled");
             h.mutable_header()->set_feature_class_id(10);
             h.mutable_header()->set_commit_id(900);
             writer->Write(h);
             UploadNewFeatureFromSfsRequest b;
             b.mutable_buffer()->set_buffer("tin z (((0 0 0, 1 0 0, 0 1 0, 0 0 0)))");
             writer->Write(b);
             writer->WritesDone();
             return std::pair{writer->Finish(), 0};
         }},
        {"client stream checked message by message", "/TevFeatureApi/create_feature2",
         [&](bool short_deadline) {
             auto stub = TevFeatureApi::NewStub(server.channel());
             grpc::ClientContext ctx;
             prepare(ctx, internal);
             if (short_deadline) deadline(ctx);
             CreateFeatureResponse out;
             auto writer = stub->create_feature2(&ctx, &out);
             for (const auto& m : tin_stream(3))
                 if (!writer->Write(m)) break;
             writer->WritesDone();
             auto st = writer->Finish();
             // The stalled attempt creates nothing, so the id is taken only from the attempt that
             // succeeds.
             if (st.ok()) feature = out.description().id();
             return std::pair{st, 0};
         }},
        {"server stream", "/TevStableSrsApi/ListSrs",
         [&](bool short_deadline) {
             auto stub = TevStableSrsApi::NewStub(server.channel());
             grpc::ClientContext ctx;
             prepare(ctx, {});
             if (short_deadline) deadline(ctx);
             auto reader = stub->ListSrs(&ctx, Empty());
             int n = 0;
             SrsDefinition item;
             while (reader->Read(&item)) ++n;
             return std::pair{reader->Finish(), n};
         }},
        {"server stream sent item by item", "/TevFeatureApi/load_feature2",
         [&](bool short_deadline) {
             auto stub = TevFeatureApi::NewStub(server.channel());
             grpc::ClientContext ctx;
             prepare(ctx, internal);
             if (short_deadline) deadline(ctx);
             LoadFeature2Request req;
             req.set_feature_id(feature);
             auto reader = stub->load_feature2(&ctx, req);
             int n = 0;
             LoadFeatureStream item;
             while (reader->Read(&item)) ++n;
             return std::pair{reader->Finish(), n};
         }},
    };
    for (const auto& form : forms) {
        SCOPED_TRACE(form.name);
        // Lasts for one call, so the second run of the same form below goes through without
        // anything being cleared.
        server.add_fault({{"method", form.method}, {"stall_ms", 3000}, {"after_messages", 1}});
        const auto [stalled, received] = form.call(true);
        EXPECT_EQ(stalled.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << stalled.error_message();
        // The forms that return messages are told apart by their method, since these show progress
        // up to the stall.
        const bool server_stream = form.method.find("ListSrs") != std::string::npos ||
                                   form.method.find("load_feature2") != std::string::npos;
        // The message that went through before the stall has arrived although the call failed. A
        // client stream has a single reply at its end and so has nothing to show.
        EXPECT_EQ(received, server_stream ? 1 : 0);
        const auto [answered, all] = form.call(false);
        EXPECT_TRUE(answered.ok()) << answered.error_message();
        if (server_stream) {
            // More than the one message of the stalled call, so the stall had truly cut the stream
            // and the count of 1 was not its full length.
            EXPECT_GT(all, 1);
        }
    }
}

// The whole SRS list read on a channel of its own: its status and how
// many items came before it.
std::pair<grpc::Status, int> count_srs_list(TestServer& server) {
    // Makes no expectation but returns status and count, so it can run on other threads while the
    // test judges the results on its own.
    auto stub = TevStableSrsApi::NewStub(server.channel());
    grpc::ClientContext ctx;
    // The deadline of 30 seconds is shorter than the 60 seconds of the stalls below: a test that
    // does not release them in time gets DEADLINE_EXCEEDED.
    prepare(ctx, {});
    auto reader = stub->ListSrs(&ctx, Empty());
    int n = 0;
    SrsDefinition item;
    while (reader->Read(&item)) ++n;
    return std::pair{reader->Finish(), n};
}

// A stall that the test ends itself: `stalled` says when the stream holds
// still after its first message, `release` lets it go on long before the
// stall's end, and the fault's code then breaks it there.
TEST(TestServerFaults, AReleasedStallThenBreaks) {
    TestServer server({.seed = "source"});
    server.add_fault({{"method", "/TevStableSrsApi/ListSrs"},
                      {"stall_ms", 60000},
                      {"after_messages", 1},
                      {"code", 14},
                      {"message", "broken after the stall"}});
    EXPECT_EQ(server.control("stalled").at("count"), 0);
    const auto started = std::chrono::steady_clock::now();
    // On a thread of its own, because the call blocks until the test releases it further down.
    auto call = std::async(std::launch::async, [&] { return count_srs_list(server); });
    // The wait of 10 ms serves both as the pause between two looks and as a watch on the call.
    // Should it end before it was seen to stall, the test stops here and does not loop for ever.
    while (server.control("stalled").at("count") == 0) {
        ASSERT_NE(call.wait_for(std::chrono::milliseconds(10)), std::future_status::ready) << "ended unstalled";
    }
    EXPECT_EQ(server.control("release").at("released"), 1);
    const auto [status, received] = call.get();
    // The fault has a code as well as a stall: after the release the stream does not go on but
    // fails with it, 14, UNAVAILABLE.
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << status.error_message();
    EXPECT_EQ(status.error_message(), "broken after the stall");
    EXPECT_EQ(received, 1);
    // The stall alone would last 60 seconds, so an end within 30 can only come from the release.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_EQ(server.control("stalled").at("count"), 0);
}

// The server keeps the threads of finished calls for the next ones, but a
// call never waits for one: with more calls held still than threads kept,
// the next call is answered at once, and once the held ones go on they all
// end as they would have.
TEST(TestServerFaults, HeldCallsHoldBackNoOtherCall) {
    TestServer server({.seed = "source"});
    // Must stay above the number of threads the server keeps for later calls; below it the held
    // calls would find room, and the test would show nothing.
    constexpr int kHeld = 70;
    auto list = [&] { return count_srs_list(server); };
    // A run without a fault gives the number of messages that the held calls have to reach after
    // their release.
    const auto [plain, all] = list();
    ASSERT_TRUE(plain.ok()) << plain.error_message();
    // "times" equals the number of calls, so each of them is held and none is left for the run at
    // the end of the test.
    server.add_fault({{"method", "/TevStableSrsApi/ListSrs"}, {"stall_ms", 60000}, {"after_messages", 1}, {"times", kHeld}});
    std::vector<std::future<std::pair<grpc::Status, int>>> held;
    // One client thread for each call, as each blocks until the release.
    for (int i = 0; i < kHeld; ++i) held.push_back(std::async(std::launch::async, list));
    while (server.control("stalled").at("count") < kHeld) {
        ASSERT_NE(held.back().wait_for(std::chrono::milliseconds(10)), std::future_status::ready) << "ended unstalled";
    }
    // The heart of the test: while all the calls are held, a call of another method must be
    // answered. If it had to queue for a thread, it would run into its deadline.
    for (int i = 0; i < 3; ++i) {
        const auto st = compression_config(server, {});
        EXPECT_TRUE(st.ok()) << st.error_message();
    }
    EXPECT_EQ(server.control("release").at("released"), kHeld);
    for (auto& h : held) {
        const auto [status, received] = h.get();
        // This fault has no code, so a released call carries on and ends with the full list,
        // unlike the one in the test before.
        EXPECT_TRUE(status.ok()) << status.error_message();
        EXPECT_EQ(received, all);
    }
    // After the crowd has gone the server must still serve the method as at the start.
    const auto [again, again_all] = list();
    EXPECT_TRUE(again.ok()) << again.error_message();
    EXPECT_EQ(again_all, all);
}

TEST(TestServerFaults, DelayThenAnswer) {
    TestServer server;
    // "*" stands for any method. The list of faults is read afterwards to see that the delay was
    // used up by the one call.
    server.add_fault({{"method", "*"}, {"delay_ms", 50}});
    EXPECT_TRUE(compression_config(server, {}).ok());
    EXPECT_TRUE(server.control("faults").empty());
}

TEST(TestServerContent, StreamedUploadRefusalsNameMessageAndRule) {
    Fixture f;
    auto fc = create_class(f.server);
    const auto porosity = fc.feature_property_descriptions(0).id();
    const auto commit = create_commit(f.server, "for the refusals");
    auto stub = TevFeatureApi::NewStub(f.server.channel());
    const std::string cid(16, '\x0c'), pid(16, '\x0d');
    using Msgs = std::vector<CreateFeature2Request>;
    // The default kind is the right one for a collection, 7 in the messages below. Rows that test
    // the kind pass another: a TIN is 1, a subdivided geometry 5.
    auto collection = [&](int kind = FeatureType_Profile) {
        CreateFeature2Request m;
        auto* h = m.mutable_header();
        h->set_name("Faults 1");
        h->set_feature_class_id(fc.id());
        h->set_commit_id(commit);
        h->set_coordinatesystem(1);
        h->set_feature_type(static_cast<FeatureType>(kind));
        h->set_id(cid);
        return m;
    };
    auto part = [&](int kind = FeatureType_Tin, std::string id = {}, std::string belongs = {},
                    std::string name = "Faults 1") {
        CreateFeature2Request m;
        auto* h = m.mutable_header();
        h->set_name(std::move(name));
        h->set_feature_type(static_cast<FeatureType>(kind));
        // An empty argument stands for the usual value, so a row names only what it wants wrong
        // and passes `pid` or `cid` where it has to fill a place before it.
        h->set_id(id.empty() ? pid : id);
        h->set_belongs_to(belongs.empty() ? cid : belongs);
        auto* p = h->add_properties();
        p->set_name("porosity");
        p->set_tpe(PropertyDataTypeProto_Float64);
        p->set_feature_property_id(porosity);
        return m;
    };
    auto points = [&](int n) {
        CreateFeature2Request m;
        m.mutable_point_buffer()->set_id(pid);
        for (int i = 0; i < n; ++i) m.mutable_point_buffer()->add_points()->set_x(i);
        return m;
    };
    // Takes any number of indices in spite of its name: {0, 1} makes the segment that a TIN must
    // refuse.
    auto triangle = [&](std::vector<std::uint64_t> idx) {
        CreateFeature2Request m;
        m.mutable_primitive_buffer()->set_id(pid);
        auto* p = m.mutable_primitive_buffer()->add_primitives();
        for (auto i : idx) p->add_indices(i);
        return m;
    };
    // A column of `n` values of 8 bytes each, with one bit per entry to mark the missing ones. One
    // byte of bits serves up to 8 entries, so with 9 entries the single byte is refused. The bytes
    // are passed as a string with the suffix `s`, since a zero byte in a plain literal would end
    // the string at once.
    auto values = [&](int n, std::string missing) {
        CreateFeature2Request m;
        auto* b = m.mutable_property_buffer();
        b->set_id(pid);
        auto* x = b->mutable_binary_encoded_property_buffer();
        x->set_missing_length(n);
        x->set_missing(std::move(missing));
        x->set_data_length(n);
        x->set_data(std::string(8 * n, '\0'));
        x->set_tpe(static_cast<PropertyDataTypeProto>(2));
        return m;
    };
    auto footer = [&](const std::string& id) {
        CreateFeature2Request m;
        m.mutable_footer()->set_id(id);
        return m;
    };
    auto split = [&] {
        CreateFeature2Request m;
        m.mutable_split_node_buffer()->set_id(pid);
        return m;
    };
    struct Case {
        std::string name;
        Msgs messages;
        std::string message;
    };
    // The number in each message is the place in the row's list, counted from 0. Some faults show
    // only later: the index past the vertices is sent in message 3 and reported at the part's
    // footer, message 5, when the vertices are complete. A stream that just ends is reported under
    // the number the next message would have had, 2 after two messages.
    const std::vector<Case> cases = {
        {"no header first", {points(1)}, "message 0: the first message must be the collection header"},
        {"a TIN where the collection belongs", {collection(FeatureType_Tin)},
         "message 0: the first header must open a collection (kind 7), not kind 1"},
        {"a collection of kind 5", {collection(FeatureType_SubdividedGeometry)},
         "message 0: the first header must open a collection (kind 7), not kind 5"},
        {"a part named otherwise than the feature", {collection(), part(FeatureType_Tin, pid, cid, "Tin-Metadata")},
         "message 1: a part header named \"Tin-Metadata\" in the upload of \"Faults 1\""},
        {"part of another collection", {collection(), part(FeatureType_Tin, pid, std::string(16, '\x0e'))},
         "message 1: a part header that does not belong to the collection"},
        {"part id of the collection", {collection(), part(FeatureType_Tin, cid)}, "message 1: a header id used before"},
        {"point set in a TIN class", {collection(), part(FeatureType_PointSet)},
         "message 1: a part of kind 0 in a feature class of kind 1"},
        {"nested collection", {collection(), part(FeatureType_Profile)}, "message 1: nested collections not supported"},
        {"nested collection of kind 5", {collection(), part(FeatureType_SubdividedGeometry)},
         "message 1: nested collections not supported"},
        {"buffer of no open part", {collection(), points(1)}, "message 1: a buffer whose id names no open part"},
        {"segment in a TIN", {collection(), part(), points(3), triangle({0, 1})},
         "message 3: a primitive of 2 indices (kind 1 has 3)"},
        {"split data on a TIN", {collection(), part(), split()}, "message 2: split data on a part that is no SGrid"},
        {"index past the vertices", {collection(), part(), points(2), triangle({0, 1, 2}), values(2, "\x00"s), footer(pid)},
         "message 5: vertex index 2 of a part with 2 vertices"},
        {"missing bytes do not fit", {collection(), part(), points(9), values(9, "\x00"s)},
         "message 3: 1 missing bytes for 9 entries"},
        {"column shorter than the vertices", {collection(), part(), points(3), values(2, "\x00"s), footer(pid)},
         "message 4: property " + std::to_string(porosity) + " has 2 entries for 3 vertices"},
        {"collection closed before its part", {collection(), part(), footer(cid)},
         "message 2: the collection footer while 1 parts are open"},
        {"something after the collection footer", {collection(), part(), points(1), values(1, "\x00"s), footer(pid), footer(cid), points(1)},
         "message 6: a message after the collection footer"},
        {"stream ends before the collection footer", {collection(), part()},
         "message 2: the stream ended before the collection footer"},
    };
    // The whole content as text, taken after the class was made. Equality at the end shows that
    // none of the refused streams left a feature or changed the class.
    const auto before = f.server.dump().at("featureClasses").dump();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        grpc::ClientContext ctx;
        prepare(ctx, {.client = "tev-internal-client"});
        CreateFeatureResponse created;
        auto writer = stub->create_feature2(&ctx, &created);
        for (const auto& m : c.messages)
            if (!writer->Write(m)) break;
        writer->WritesDone();
        auto st = writer->Finish();
        EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
        // Compared whole and not in part: number and rule together are what tells the author of a
        // client where its stream went wrong.
        EXPECT_EQ(st.error_message(), c.message);
    }
    EXPECT_EQ(f.server.dump().at("featureClasses").dump(), before);
}

// A split face holds no more cell faces than its header announced (a
// header that says 0 while faces follow is refused).
TEST(TestServerContent, SplitFacesHoldWhatTheirHeaderAnnounces) {
    TestServer server({.seed = "copy"});
    auto stub = TevFeatureApi::NewStub(server.channel());
    const std::string cid(16, '\x41'), gid(16, '\x42');
    // Builds the same stream each time but for the length the header announces. It has six
    // messages: two headers, the points at 2, the cell faces at 3 and two footers, so a refusal of
    // the faces has to name message 3.
    auto stream = [&](std::uint64_t len) {
        std::vector<CreateFeature2Request> out(2);
        for (int k = 0; k < 2; ++k) {
            auto* h = out[k].mutable_header();
            h->set_name("split");
            h->set_feature_class_id(20);
            h->set_commit_id(900);
            h->set_coordinatesystem(1);
            h->set_feature_type(k == 0 ? FeatureType_Profile : FeatureType_SGrid);
            h->set_id(k == 0 ? cid : gid);
        }
        auto* h = out[1].mutable_header();
        h->set_belongs_to(cid);
        auto* b = h->mutable_grid_extras()->mutable_bounds();
        // The upper bounds of 2, 2 and 2 go with the eight points sent below.
        b->mutable_upper()->set_u(2);
        b->mutable_upper()->set_v(2);
        b->mutable_upper()->set_w(2);
        auto* face = h->mutable_grid_extras()->add_split_faces_metadata();
        face->set_face_name("F");
        face->set_len(len);
        CreateFeature2Request points;
        points.mutable_point_buffer()->set_id(gid);
        for (int i = 0; i < 8; ++i) points.mutable_point_buffer()->add_points()->set_x(i);
        out.push_back(points);
        CreateFeature2Request cells;
        cells.mutable_cell_face_buffer()->set_id(gid);
        // Two faces in each case; only the announcement varies.
        for (int i = 0; i < 2; ++i) cells.mutable_cell_face_buffer()->add_cell_faces()->set_face_orientation(i);
        out.push_back(cells);
        for (const auto& id : {gid, cid}) {
            CreateFeature2Request f;
            f.mutable_footer()->set_id(id);
            out.push_back(f);
        }
        return out;
    };
    // An empty text stands for acceptance. With 2 announced the two faces fit, with 1 the second
    // is too many, and 0 is taken as a true count and not as "not stated".
    const std::vector<std::pair<std::uint64_t, std::string>> cases{
        {2, ""}, {1, "message 3: 2 cell faces for split face F announced with 1"},
        {0, "message 3: 2 cell faces for split face F announced with 0"}};
    for (const auto& [len, refusal] : cases) {
        SCOPED_TRACE(len);
        grpc::ClientContext ctx;
        prepare(ctx, {.client = "tev-internal-client"});
        CreateFeatureResponse created;
        auto writer = stub->create_feature2(&ctx, &created);
        for (const auto& m : stream(len))
            if (!writer->Write(m)) break;
        writer->WritesDone();
        auto st = writer->Finish();
        // The message of an OK status is empty, so one comparison serves the accepted and the
        // refused rows.
        EXPECT_EQ(st.error_message(), refusal);
        EXPECT_EQ(st.ok(), refusal.empty());
    }
}

// The server's resident memory from /proc: now ("VmRSS") or its peak
// ("VmHWM"), in bytes.
std::uint64_t server_memory(const TestServer& server, const char* field) {
    // Works on the process the fixture started, so the figures are the server's and not the
    // test's.
    std::ifstream in("/proc/" + std::to_string(server.pid()) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // A line reads like "VmRSS:   1234 kB". The number parser skips the blanks after the colon
        // and stops at the unit; the file counts in units of 1024 bytes, so 1234 gives 1263616.
        if (line.rfind(field, 0) == 0) return std::stoull(line.substr(line.find(':') + 1)) * 1024;
    }
    // Reports the failure and returns 0, so that the caller's arithmetic still has a number to
    // work with.
    ADD_FAILURE() << field << " of the server not found";
    return 0;
}

// An upload's bound holds what the server builds of its messages: the
// decoded messages with the allocator's share of each, the journal's copy
// of them and the stored stream made from them. A stream of points (29
// bytes each on the wire, an object of their own once decoded) stays within
// the limit and its margin, whether it fits and is stored or passes the
// limit and is refused; a refused upload leaves its status in the journal
// and none of its messages, so that refused uploads one after another take
// no more than one.
TEST(TestServerUploadMemory, StaysWithinTheLimitAndItsMargin) {
    constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
    // 96 MiB with a margin of 96 / 4 + 64 = 88 MiB: the server may grow by 184 MiB in all. Limit
    // and margin are worked out here once, and the limit is passed to the server from the same
    // constant.
    constexpr std::uint64_t kLimit = 96 * kMiB;
    // The margin the README states: a quarter of the limit and 64 MiB.
    constexpr std::uint64_t kMargin = kLimit / 4 + 64 * kMiB;
    TestServer server{{.seed_json = json::parse(R"({
        "owners": [{"id": 1, "name": "geo", "right": 2}],
        "srs": [{"id": 7, "name": "ETRS89 / UTM 32N", "proj_4_param": "+proj=utm +zone=32", "code_type": "EPSG", "code_name": "25832"}]
    })"),
                       .extra_args = {"--upload-memory-limit", std::to_string(kLimit)}}};
    auto fc = create_class(server);
    const auto commit = create_commit(server, "memory");
    auto stub = TevFeatureApi::NewStub(server.channel());
    // At 29 bytes a point, a message is about 1.45 million bytes on the wire and several times
    // that once decoded. That gap is what the limit has to count.
    constexpr int kPointsPerMessage = 50'000;
    struct Case {
        const char* name;
        // At some 5 MiB each, 16 messages hold about 80 MiB and stay below 96, while 400 would
        // hold about 2000, some twenty times the limit. A server that counted nothing could not
        // stay within the margin.
        int messages;  // of points
        bool stored;
    };
    // A message holds some 5 MiB once decoded and journaled: 16 fit under
    // the limit, 400 pass it.
    const Case cases[] = {
        {"fits", 16, true},         {"past the limit", 400, false}, {"past the limit again", 400, false},
        {"and again", 400, false},  {"and once more", 400, false},
    };
    // Raised for each id, so that the collection and part ids differ within an upload and from one
    // upload to the next.
    std::uint64_t id = 0;
    std::vector<std::uint64_t> after_refusals;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The journal of the stored upload is as large as its messages:
        // each case reads only its own.
        server.clear_journal();
        // What the server holds before the upload (the stored ones), and its
        // peak counted from here.
        const std::uint64_t before = server_memory(server, "VmRSS");
        // Writing 5 to this file of the Linux kernel sets the recorded peak back to the present
        // size. Without it VmHWM would still show the highest case before, and a later one could
        // not be judged.
        std::ofstream("/proc/" + std::to_string(server.pid()) + "/clear_refs") << "5";
        const std::string cid(16, static_cast<char>(++id)), pid(16, static_cast<char>(++id));
        grpc::ClientContext ctx;
        prepare(ctx, {.client = "tev-internal-client"});
        CreateFeatureResponse created;
        auto writer = stub->create_feature2(&ctx, &created);
        CreateFeature2Request collection;
        auto* h = collection.mutable_header();
        h->set_name("points");
        h->set_feature_class_id(fc.id());
        h->set_commit_id(commit);
        h->set_coordinatesystem(1);
        h->set_feature_type(FeatureType_Profile);
        h->set_id(cid);
        CreateFeature2Request part;
        part.mutable_header()->set_name("points");
        part.mutable_header()->set_feature_type(FeatureType_Tin);
        part.mutable_header()->set_id(pid);
        part.mutable_header()->set_belongs_to(cid);
        // False as soon as a write fails, that is when the server has ended the call. The later
        // writes are then skipped.
        bool open = writer->Write(collection) && writer->Write(part);
        CreateFeature2Request points;
        points.mutable_point_buffer()->set_id(pid);
        for (int i = 0; i < kPointsPerMessage; ++i) {
            auto* p = points.mutable_point_buffer()->add_points();
            p->set_x(1.5);
            p->set_y(2.5);
            p->set_z(3.5);
        }
        // The same message is sent again and again, so the client's own memory stays small however
        // many the case asks for.
        for (int m = 0; open && m < c.messages; ++m) open = writer->Write(points);
        for (const auto& footer_id : {pid, cid}) {
            CreateFeature2Request footer;
            footer.mutable_footer()->set_id(footer_id);
            if (open) open = writer->Write(footer);
        }
        writer->WritesDone();
        const auto st = writer->Finish();
        // The call's end on the server (its memory let go) comes a moment
        // after the reply.
        EXPECT_EQ(st.ok(), c.stored) << st.error_message();
        // (The journal of a stored upload is larger than a control reply
        // may be: there the next case's start counts what it still holds.)
        json calls;
        // Asks the journal up to 200 times at intervals of 20 ms, about four seconds, until the
        // call's entry has the "cancelled" key that marks its end. Memory read before that would
        // still include what the call is about to free.
        for (int i = 0; !c.stored && i < 200; ++i) {
            calls = server.journal("/TevFeatureApi/create_feature2");
            if (!calls.empty() && calls.back().contains("cancelled")) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!c.stored) {
            EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << st.error_message();
            EXPECT_NE(st.error_message().find("bytes in memory, past the server's limit of " + std::to_string(kLimit)),
                      std::string::npos)
                << st.error_message();
            ASSERT_FALSE(calls.empty());
            EXPECT_EQ(calls.back().at("status"), static_cast<int>(grpc::StatusCode::RESOURCE_EXHAUSTED));
            EXPECT_TRUE(calls.back().at("requests").empty()) << calls.back().at("requests").size() << " messages kept";
            // The sizes stay although the messages are gone. More than two of them means that
            // points were taken in before the refusal, not just the two headers.
            EXPECT_GT(calls.back().at("request_sizes").size(), 2U);
        }
        const std::uint64_t peak = server_memory(server, "VmHWM");
        // The difference in the message is worked out only when the check fails. The peak is then
        // above `before`, so the unsigned subtraction cannot wrap round.
        EXPECT_LE(peak, before + kLimit + kMargin)
            << "the server grew by " << (peak - before) / kMiB << " MiB under a limit of " << kLimit / kMiB << " MiB";
        if (!c.stored) {
            // Taken after each refusal, when the call is known to have ended.
            after_refusals.push_back(server_memory(server, "VmRSS"));
        }
    }
    // Each refused upload gave back what it held.
    ASSERT_FALSE(after_refusals.empty());
    // The first refusal is the base and not the state before it, because an allocator keeps some
    // memory for reuse after the first large load. What later refusals add is allowed 32 MiB, far
    // less than the up to 96 MiB that one kept upload would hold.
    EXPECT_LE(after_refusals.back(), after_refusals.front() + 32 * kMiB)
        << "the server holds " << (after_refusals.back() - after_refusals.front()) / kMiB << " MiB more after "
        << after_refusals.size() << " refused uploads than after the first";
}

TEST(TestServerContent, JournalSummaryKeepsMessageKindsOnly) {
    Fixture f;
    auto fc = create_class(f.server);
    const auto commit = create_commit(f.server, "summary");
    // Set before the upload, as the journal takes down messages when they come. The class and the
    // commit were made earlier and are not looked at.
    f.server.control("journal_summary", {{"summary", true}});
    auto stub = TevFeatureApi::NewStub(f.server.channel());
    const std::string cid(16, '\x21'), pid(16, '\x22');
    grpc::ClientContext ctx;
    prepare(ctx, {.client = "tev-internal-client"});
    CreateFeatureResponse created;
    auto writer = stub->create_feature2(&ctx, &created);
    // Neither header has a name here, so the rule that a part is named like its feature is kept by
    // two empty names.
    CreateFeature2Request c;
    c.mutable_header()->set_feature_class_id(fc.id());
    c.mutable_header()->set_commit_id(commit);
    c.mutable_header()->set_coordinatesystem(1);
    c.mutable_header()->set_feature_type(FeatureType_Profile);
    c.mutable_header()->set_id(cid);
    writer->Write(c);
    CreateFeature2Request p;
    p.mutable_header()->set_feature_type(FeatureType_Tin);
    p.mutable_header()->set_id(pid);
    p.mutable_header()->set_belongs_to(cid);
    writer->Write(p);
    CreateFeature2Request pts;
    pts.mutable_point_buffer()->set_id(pid);
    pts.mutable_point_buffer()->add_points()->set_x(1);
    writer->Write(pts);
    for (const auto& id : {pid, cid}) {
        CreateFeature2Request footer;
        footer.mutable_footer()->set_id(id);
        writer->Write(footer);
    }
    writer->WritesDone();
    ASSERT_TRUE(writer->Finish().ok());
    auto calls = f.server.journal("/TevFeatureApi/create_feature2");
    ASSERT_EQ(calls.size(), 1u);
    // Each message is reduced to the list of the fields it holds, here one per message, in the
    // order sent. Names, ids and points are gone.
    EXPECT_EQ(calls[0].at("requests"), json::parse(R"([["header"], ["header"], ["point_buffer"], ["footer"], ["footer"]])"));
    // The sizes are kept in the summary too, one for each of the five messages.
    EXPECT_EQ(calls[0].at("request_sizes").size(), 5u);
}

}  // namespace

namespace {

// The voxet of the copy seed (2 x 2 x 1 cells, two fields).
std::string seeded_voxet(TestServer& server) { return download(server, 1400).geometry; }

} // namespace

// SFS uploads are checked as a storage that parses what it stores would;
// a refusal names the part and the rule.
TEST(TestServerContent, SfsUploadsAreCheckedAsParsed) {
    TestServer server({.seed = "copy"});
    const std::string voxet = seeded_voxet(server);
    // The rows cut pieces from this text, so an empty one would make them test something else.
    ASSERT_FALSE(voxet.empty());
    const std::string tin = "tin z (((0 0 0, 1 0 0, 0 1 0, 0 0 0)))";
    // One upload each. `property_ids` must follow the order of the columns in `property`, and
    // `subfeatures` has one kind for each part the header announces.
    struct Row {
        std::string name;
        std::int64_t class_id;
        std::string geometry;
        std::string property;
        std::vector<std::int64_t> property_ids;
        std::vector<std::string> subfeatures;
        // Empty: stored.
        std::string refusal;
    };
    // In the first row the columns are b and a and the ids 12002 and 12001, so the order is the
    // text's and not that of the ids; six values in two columns make three rows, one for each
    // distinct vertex of the closed ring. The voxet has 2 x 2 x 1 = 4 cells, and cutting it at its
    // last line break leaves 3 records. In the last row two parts are announced, but `upload`
    // sends all text with chunk id 0, so part 1 has none.
    const std::vector<Row> rows = {
        {"whole TIN", 12, tin, "b;a\nfloat;float 8 bytes\n(1;2;3;4;5;6)", {12002, 12001}, {}, ""},
        {"keyword of another kind", 12, "multipoint z ((1 1 1))", "", {}, {},
         "SFS part 0: keyword \"multipoint\" does not fit FeatureType_Tin"},
        {"geometry cut short", 12, "tin z (((0 0 0, 1 0", "", {}, {}, "SFS part 0: geometry text incomplete"},
        {"geometry unbalanced", 12, "tin z (((0 0 0, 1 0 0)))))", "", {}, {}, "SFS part 0: geometry text incomplete"},
        {"more columns than ids", 12, tin, "a;b\nfloat;float\n(1;2)", {12001}, {},
         "SFS part 0: 2 property columns for 1 property ids"},
        {"type word of another type", 12, tin, "a\nstring\n(x)", {12001}, {},
         "SFS part 0: type word \"string\" of column 0 does not fit property 12001"},
        {"values cut short", 12, tin, "a\nfloat\n(1;2", {12001}, {}, "SFS part 0: property values incomplete"},
        {"head without (", 12, tin, "a\nfloat\n", {12001}, {}, "SFS part 0: the property head does not end in \"(\""},
        {"ids without a property text", 12, tin, "", {12001}, {}, "SFS part 0: 1 property ids without a property text"},
        {"whole voxet", 14, voxet, "", {14001, 14002}, {}, ""},
        {"grid fields and ids differ", 14, voxet, "", {14001}, {}, "SFS part 0: 2 grid fields for 1 property ids"},
        {"grid records missing", 14, voxet.substr(0, voxet.rfind('\n')), "", {14001, 14002}, {},
         "SFS part 0: 3 grid records for 4 cells (text incomplete)"},
        {"grid without grid line", 14, "# field=1, name=\"porosity\"\n1\n", "", {14001}, {},
         "SFS part 0: the grid text has no grid line"},
        {"sub-feature record without text", 18, "multipoint z ((1 1 1))", "", {}, {"Marker", "Marker"},
         "SFS part 1: no geometry text"},
    };
    for (const auto& row : rows) {
        UploadNewFeatureFromSfsHeader h;
        h.set_feature_class_id(row.class_id);
        h.set_name(row.name);
        h.set_commit_id(900);
        for (auto id : row.property_ids) h.add_property_ids(id);
        for (const auto& kind : row.subfeatures) h.add_subfeatures()->set_subfeature_kind(kind);
        FeatureDescription created;
        auto st = upload(server, h, row.geometry, row.property, created);
        // The accepted rows stand among the refused ones to show that the checks let whole texts
        // pass.
        if (row.refusal.empty()) {
            EXPECT_TRUE(st.ok()) << row.name << ": " << st.error_message();
        } else {
            EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << row.name;
            EXPECT_EQ(st.error_message(), row.refusal) << row.name;
        }
    }
}

// A server stream that stops early: with status OK after N messages, or by
// a reset after N messages.
TEST(TestServerFaults, ServerStreamEndsOrResetsAfterMessages) {
    TestServer server({.seed = "source"});
    auto stub = TevStableSrsApi::NewStub(server.channel());
    const auto all = read_stream(*stub, &TevStableSrsApi::Stub::ListSrs, Empty());
    // At least three, so that ending after two messages really leaves something out.
    ASSERT_GE(all.size(), 3u);
    server.add_fault({{"method", "/TevStableSrsApi/ListSrs"}, {"end_after_messages", 2}});
    grpc::Status st;
    EXPECT_EQ(read_stream(*stub, &TevStableSrsApi::Stub::ListSrs, Empty(), &st).size(), 2u);
    // The status is OK although messages are missing: by the status alone a client cannot tell
    // this stream from a whole one, which is the case the fault is made for.
    EXPECT_TRUE(st.ok()) << st.error_message();
    // "after_messages" lets one message through before the reset, so the client has part of the
    // list and then an error, unlike the reset of a unary call above.
    server.add_fault({{"method", "/TevStableSrsApi/ListSrs"}, {"reset_stream", true}, {"after_messages", 1}});
    EXPECT_EQ(read_stream(*stub, &TevStableSrsApi::Stub::ListSrs, Empty(), &st).size(), 1u);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::CANCELLED);
    // Both faults were spent on their calls, and the stream is whole again. `st` is overwritten by
    // each call, so the check after it is about this one.
    EXPECT_EQ(read_stream(*stub, &TevStableSrsApi::Stub::ListSrs, Empty(), &st).size(), all.size());
    EXPECT_TRUE(st.ok());
}

// Every commit lists what it holds.
TEST(TestServerContent, DumpListsTheChangesOfEachCommit) {
    TestServer server({.seed = "copy"});
    const auto commit = create_commit(server, "DAK: one");
    UploadNewFeatureFromSfsHeader h;
    h.set_feature_class_id(12);
    h.set_name("n");
    h.set_commit_id(commit);
    FeatureDescription created;
    ASSERT_TRUE(upload(server, h, "tin z (((0 0 0, 1 0 0, 0 1 0, 0 0 0)))", "", created).ok());
    const auto dump = server.dump();
    // The commit's id is a string here, as keys of a JSON object are. The whole list is compared,
    // so the upload has to be noted once, as a creation, and with nothing beside it.
    EXPECT_EQ(dump.at("commitChanges").at(std::to_string(commit)),
              (json::array({{{"change", "created"}, {"featureId", created.id()}}})));
    // The seed's own commit is listed with an empty array. `at` throws when a key is missing, so a
    // commit left out for want of changes would fail the test.
    EXPECT_EQ(dump.at("commitChanges").at("900"), json::array());
}
