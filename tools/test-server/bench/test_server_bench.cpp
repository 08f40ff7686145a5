// The test server's own speed seen from grpc++: the baseline against which
// the program's client is measured on the same server.

#include "test_server/fixture.hpp"

#include "services.grpc.pb.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

std::string basic() { return "Basic dGVzdGVyOnNlY3JldA=="; }  // tester:secret

// `auth` is the complete header value including its scheme, "Basic ..." or "Session ...".
void headers(grpc::ClientContext& ctx, const std::string& auth) {
    ctx.AddMetadata("tev-client", "tev-stable-client");
    ctx.AddMetadata("tev-client-version", "3.18.1");
    ctx.AddMetadata("authorization", auth);
}

// One server for all benchmarks, started on the first call and kept until the process exits. The
// benchmarks call this before their timed loops, so the start is not measured. Whatever one run
// creates stays for the next.
test_server::TestServer& server() {
    static test_server::TestServer s({.seed = "source", .extra_args = {"--no-journal"}});
    return s;
}

// Logs in once with the password outside the timed loop, takes the session id from the reply's
// initial metadata, and then measures calls that carry only that session.
void BM_UnaryWithSession(benchmark::State& state) {
    auto stub = TevStableNetworkApi::NewStub(server().channel());
    std::string session;
    {
        grpc::ClientContext ctx;
        headers(ctx, basic());
        GetCompressionConfigResponse out;
        stub->GetCompressionConfig(&ctx, Empty(), &out);
        session = std::string(ctx.GetServerInitialMetadata().find("session_id")->second.data(),
                              ctx.GetServerInitialMetadata().find("session_id")->second.size());
    }
    for (auto _ : state) {
        grpc::ClientContext ctx;
        headers(ctx, "Session " + session);
        GetCompressionConfigResponse out;
        if (!stub->GetCompressionConfig(&ctx, Empty(), &out).ok()) state.SkipWithError("call failed");
    }
}
// Wall-clock time, because the work happens in another process and CPU time of this thread would
// leave out the wait for it.
BENCHMARK(BM_UnaryWithSession)->UseRealTime();

void BM_SmallServerStream(benchmark::State& state) {
    auto stub = TevStableSrsApi::NewStub(server().channel());
    for (auto _ : state) {
        grpc::ClientContext ctx;
        headers(ctx, basic());
        auto reader = stub->ListSrs(&ctx, Empty());
        SrsDefinition item;
        // Reads until the stream ends, as Finish gives the final status only after all messages
        // are taken.
        while (reader->Read(&item)) {
        }
        if (!reader->Finish().ok()) state.SkipWithError("call failed");
    }
}
BENCHMARK(BM_SmallServerStream)->UseRealTime();

// Uploads a feature of the given size once, then downloads it per iteration.
void BM_SfsDownload(benchmark::State& state) {
    auto size = static_cast<std::size_t>(state.range(0));
    auto channel = server().channel();
    std::int64_t commit = 0;
    {
        // The commit comes first because the upload's header needs its id.
        auto commits = TevStableCommitsApi::NewStub(channel);
        grpc::ClientContext ctx;
        headers(ctx, basic());
        CreateCommitRequest req;
        req.set_commit_message("bench");
        CommitDesc out;
        commits->CreateCommit(&ctx, req, &out);
        commit = out.id();
    }
    auto features = TevStableFeatureApi::NewStub(channel);
    FeatureDescription created;
    {
        grpc::ClientContext ctx;
        headers(ctx, basic());
        auto writer = features->UploadNewFeatureFromSfs(&ctx, &created);
        UploadNewFeatureFromSfsRequest h;
        h.mutable_header()->set_feature_class_id(10);  // "Faults" of the source seed
        h.mutable_header()->set_name("bench");
        h.mutable_header()->set_commit_id(commit);
        writer->Write(h);
        std::string text(size, 'x');
        // Splits the text into messages below gRPC's default limit of 4 MiB. For 1,048,576 bytes
        // that is one of 1,000,000 and one of 48,576, as substr shortens the last piece.
        for (std::size_t off = 0; off < size; off += 1'000'000) {
            UploadNewFeatureFromSfsRequest b;
            b.mutable_buffer()->set_buffer(text.substr(off, 1'000'000));
            b.mutable_buffer()->set_chunk_id(0);
            writer->Write(b);
        }
        writer->WritesDone();
        // `created` holds the reply only once Finish has returned; the downloads below use its id.
        if (!writer->Finish().ok()) state.SkipWithError("upload failed");
    }
    for (auto _ : state) {
        grpc::ClientContext ctx;
        headers(ctx, basic());
        DownloadFeatureAsSfsRequest req;
        req.set_feature_id(created.id());
        auto reader = features->DownloadFeatureAsSfs(&ctx, req);
        DownloadFeatureAsSfsResponse item;
        std::size_t got = 0;
        while (reader->Read(&item)) got += item.buffer().buffer().size();
        // The byte count is compared too, so a download that ends with OK but is incomplete does
        // not pass as a fast one.
        if (!reader->Finish().ok() || got != size) state.SkipWithError("download failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
// Sizes of 1 MiB and 16 MiB; the larger is uploaded in 17 buffer messages.
BENCHMARK(BM_SfsDownload)->Arg(1 << 20)->Arg(16 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
