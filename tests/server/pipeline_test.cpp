// qor-pipeline end to end: the tokens through 2 and 3 stage servers equal
// those of the whole model in one process, also when links drop at random
// points and when a server is restarted mid-generation; broken chains are
// refused with a message naming the server.
#include "client_frames.h"
#include "digest_cache.h"
#include "env_var.h"
#include "dropping_proxy.h"
#include "pipeline.h"
#include "reference.h"
#include "scratch_dir.h"
#include "server_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace {

const char * const kPrompt = "The quick brown fox jumps over";
// A prompt of several chunks of a few positions.
const char * const kLongPrompt = "The quick brown fox jumps over the lazy dog while the small cat sleeps in the warm "
                                 "sun and the old man reads his paper on the green bench";

// FEED payloads of `n` made-up hidden states of width 64, value i of
// position p from (i * i_step + p * p_step) % modulus; the numbers make one
// set differ from another.
std::vector<std::string> made_up_positions(std::uint64_t n, std::size_t i_step, std::size_t p_step,
                                           std::size_t modulus) {
    std::vector<std::string> payloads;
    for (std::uint64_t pos = 0; pos < n; ++pos) {
        std::vector<float> v(64);
        for (std::size_t i = 0; i < v.size(); ++i) {
            v[i] = 0.01f * static_cast<float>((i * i_step + pos * p_step) % modulus) - 0.4f;
        }
        payloads.push_back(make_vector_payload(pos, v.data(), v.size()));
    }
    return payloads;
}

// Greedy generation with a plain llama.cpp context over the whole model:
// the prompt in chunks of at most `chunk` positions, one decode each, as the
// pipeline cuts it, then one token per decode up to an end of generation.
std::vector<std::int32_t> whole_model_tokens(const std::string & path, const std::string & prompt, int max_tokens,
                                             int chunk = PipelineOptions().prompt_chunk, int n_ctx = 512) {
    ReferenceParams params;
    params.n_ctx = n_ctx;
    ReferenceModel whole(path, params);
    EXPECT_TRUE(whole.ok()) << path;
    if (!whole.ok()) {
        return {};
    }
    GreedyOptions o;
    const std::vector<llama_token> tokens = whole.tokenize(prompt);
    for (std::size_t n : prompt_chunk_sizes(tokens.size(), static_cast<std::size_t>(chunk))) {
        o.chunk_sizes.push_back(static_cast<int>(n));
    }
    o.stop_at_eog = true;
    const GreedyRun run = whole.greedy(tokens, max_tokens, o);
    EXPECT_TRUE(run.ok);
    return run.tokens;
}

class PipelineTest : public ::testing::Test {
protected:
    // Starts one server per window and returns their endpoints.
    std::vector<Endpoint> start_chain(const std::string & model, const std::vector<std::pair<int, int>> & windows,
                                      std::vector<std::string> extra = {}) {
        std::vector<Endpoint> eps;
        for (const auto & w : windows) {
            servers.emplace_back(new ServerProcess());
            EXPECT_TRUE(servers.back()->start_stage(model, w.first, w.second, extra)) << servers.back()->stderr_text();
            eps.push_back(Endpoint{"127.0.0.1", static_cast<std::uint16_t>(servers.back()->port)});
        }
        return eps;
    }

    PipelineOptions options(const std::string & model, int head_to, std::vector<Endpoint> stages, int max_tokens) {
        PipelineOptions o;
        o.model = model;
        o.head_to = head_to;
        o.stages = std::move(stages);
        o.prompt = kPrompt;
        o.max_tokens = max_tokens;
        o.threads = 2;
        o.ctx = 512;
        o.link.retry_seconds = 20;
        o.link.io_timeout_ms = 20000;
        return o;
    }

    std::vector<std::unique_ptr<ServerProcess>> servers;
};

TEST_F(PipelineTest, TwoAndThreeServersGiveTheWholeModelsTokens) {
    // chunk 1 is one position per FEED, as clients that know no batches do;
    // chunks of 4 and 5 keep several chunks in flight along the chain
    struct Case {
        const char * model;
        int head_to;
        std::vector<std::pair<int, int>> windows;
        const char * prompt;
        int chunk;
    } cases[] = {
        {"tiny-llama.gguf", 1, {{1, 3}, {3, 4}}, kPrompt, 64},
        {"tiny-llama.gguf", 1, {{1, 2}, {2, 3}, {3, 4}}, kPrompt, 1},
        {"tiny-llama.gguf", 1, {{1, 2}, {2, 3}, {3, 4}}, kLongPrompt, 4},
        {"tiny-qwen2.gguf", 2, {{2, 3}, {3, 4}}, kLongPrompt, 5},
        {"tiny-qwen3.gguf", 1, {{1, 2}, {2, 3}, {3, 4}}, kPrompt, 64},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.model + std::string(" through ") + std::to_string(c.windows.size()) + ", chunk " +
                     std::to_string(c.chunk));
        const std::string model = test_model(c.model);
        const std::vector<std::int32_t> want = whole_model_tokens(model, c.prompt, 24, c.chunk);
        ASSERT_FALSE(want.empty());
        servers.clear();
        PipelineResult got;
        std::string error;
        std::string streamed;
        PipelineOptions o = options(model, c.head_to, start_chain(model, c.windows), 24);
        o.prompt = c.prompt;
        o.prompt_chunk = c.chunk;
        ASSERT_TRUE(run_pipeline(o, [&](std::int32_t, const std::string & piece) { streamed += piece; }, &got, &error))
            << error;
        EXPECT_EQ(got.tokens, want);
        EXPECT_EQ(streamed, got.text);
        EXPECT_EQ(got.reconnects, 0);
        for (auto & s : servers) {
            EXPECT_TRUE(s->wait_for_line("DONE session=")); // every session ended
        }
    }
}

TEST_F(PipelineTest, LinksCutAtRandomPointsChangeNothing) {
    const std::string model = test_model("tiny-llama.gguf");
    // chunks of 3 positions: cuts fall inside batched FEEDs and their OUTs too
    const std::vector<std::int32_t> want = whole_model_tokens(model, kLongPrompt, 32, 3);
    for (std::uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        servers.clear();
        std::vector<Endpoint> direct = start_chain(model, {{1, 2}, {2, 4}});
        DroppingProxy p1(direct[0].port, seed, 6, 3000), p2(direct[1].port, seed * 31, 6, 1500);
        std::vector<Endpoint> via = {{"127.0.0.1", static_cast<std::uint16_t>(p1.port())},
                                     {"127.0.0.1", static_cast<std::uint16_t>(p2.port())}};
        PipelineResult got;
        std::string error;
        PipelineOptions o = options(model, 1, via, 32);
        o.prompt = kLongPrompt;
        o.prompt_chunk = 3;
        ASSERT_TRUE(run_pipeline(o, nullptr, &got, &error)) << error;
        EXPECT_EQ(got.tokens, want);
        EXPECT_GT(p1.drops() + p2.drops(), 0);
        // Every cut is followed by a reconnect, except one that falls after a
        // link's DONE was answered.
        EXPECT_GE(got.reconnects, p1.drops() + p2.drops() - 2);
    }
}

TEST_F(PipelineTest, ServersThatAnswerLateOrInBurstsChangeNothing) {
    // Answers held back by different times on each link arrive out of any
    // fixed pace: OUTs of a later link come before an earlier one's, and
    // several chunks wait at once. Chunks of 3: many are in flight.
    const std::string model = test_model("tiny-llama.gguf");
    const std::vector<std::int32_t> want = whole_model_tokens(model, kLongPrompt, 8, 3);
    std::vector<Endpoint> direct = start_chain(model, {{1, 2}, {2, 3}, {3, 4}});
    DroppingProxy late(direct[0].port, 1, 0, 1, 25), fast(direct[1].port, 2, 0, 1, 0),
        bursty(direct[2].port, 3, 0, 1, 7);
    std::vector<Endpoint> via;
    for (const DroppingProxy * p : {&late, &fast, &bursty}) {
        via.push_back(Endpoint{"127.0.0.1", static_cast<std::uint16_t>(p->port())});
    }
    PipelineResult got;
    std::string error;
    PipelineOptions o = options(model, 1, via, 8);
    o.prompt = kLongPrompt;
    o.prompt_chunk = 3;
    ASSERT_TRUE(run_pipeline(o, nullptr, &got, &error)) << error;
    EXPECT_EQ(got.tokens, want);
    EXPECT_EQ(got.reconnects, 0);
}

TEST_F(PipelineTest, RestartedServersAreOpenedAndFedAgain) {
    const std::string model = test_model("tiny-llama.gguf");
    const std::vector<std::int32_t> want = whole_model_tokens(model, kPrompt, 24);
    std::vector<Endpoint> eps = start_chain(model, {{1, 3}, {3, 4}});
    std::thread late_start;
    int seen = 0;
    auto sink = [&](std::int32_t, const std::string &) {
        ++seen;
        if (seen == 4) { // the middle server dies and comes back at once
            servers[0]->send_signal(SIGKILL);
            servers[0]->wait_exit();
            ASSERT_TRUE(servers[0]->restart());
        }
        if (seen == 9) { // the tail dies and comes back while the client retries
            servers[1]->send_signal(SIGKILL);
            servers[1]->wait_exit();
            late_start = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(700));
                EXPECT_TRUE(servers[1]->restart());
            });
        }
    };
    PipelineResult got;
    std::string error;
    PipelineOptions opt = options(model, 1, eps, 24);
    std::vector<std::string> notices;
    opt.link.notice = [&](const std::string & line) { notices.push_back(line); };
    const bool ok = run_pipeline(opt, sink, &got, &error);
    if (late_start.joinable()) {
        late_start.join();
    }
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(got.tokens, want);
    EXPECT_GE(got.reconnects, 2);
    // each restarted server was announced while it was reconnected and fed again
    for (const Endpoint & ep : eps) {
        const std::string name = "server " + ep.name() + ": ";
        auto said = [&](const std::string & what) {
            return std::any_of(notices.begin(), notices.end(), [&](const std::string & n) {
                return n.rfind(name + what, 0) == 0;
            });
        };
        EXPECT_TRUE(said("connection lost, reconnecting")) << name;
        EXPECT_TRUE(said("restarted without the session; opening it again and feeding ")) << name;
    }
}

// A stage that grants no batch (or fewer positions than a chunk holds), as a
// server that knows no batches answers: the chunk goes out one position per
// FEED, and the OUTs are those of a link that batches.
TEST_F(PipelineTest, AChunkGoesOutPositionByPositionWhereNoBatchIsGranted) {
    const std::string model = test_model("tiny-llama.gguf");
    std::vector<Endpoint> eps = start_chain(model, {{1, 2}}, {"--threads", "2"});
    const std::string hash = servers[0]->model_hash();
    const std::vector<std::string> chunk = made_up_positions(4, 5, 11, 89);
    std::vector<std::vector<std::string>> outs;
    for (int batch : {4, 2, 0}) {
        SCOPED_TRACE(batch);
        LinkSettings ls;
        ls.feed_batch = batch;
        ChainLink link(eps[0], 40 + static_cast<std::uint64_t>(batch), ls);
        std::string error;
        ASSERT_TRUE(link.greet(hash, 1, 2, 64, &error)) << error;
        EXPECT_EQ(link.feed_batch(), batch == 0 ? 0u : static_cast<std::size_t>(batch));
        ASSERT_TRUE(link.open(nullptr, &error)) << error;
        link.send_chunk(chunk);
        outs.emplace_back();
        ASSERT_TRUE(link.receive_chunk(&outs.back(), &error)) << error;
        ASSERT_EQ(outs.back().size(), 4u);
        ASSERT_TRUE(link.done(&error)) << error;
    }
    // each position's OUT carries its position; the batch and the single FEEDs agree
    for (std::size_t i = 0; i < 4; ++i) {
        std::uint64_t pos = 99;
        std::vector<float> a, b;
        ASSERT_TRUE(read_vector_payload(outs[0][i], &pos, &a));
        EXPECT_EQ(pos, i);
        ASSERT_TRUE(read_vector_payload(outs[2][i], &pos, &b));
        ASSERT_EQ(a.size(), b.size());
        for (std::size_t k = 0; k < a.size(); ++k) {
            EXPECT_NEAR(a[k], b[k], 1e-3f * (1.0f + std::fabs(b[k])));
        }
        EXPECT_EQ(outs[1][i], outs[2][i]); // both fed one position at a time
    }
}

// Chunks in flight to a server that was restarted meanwhile: the first
// receive finds the connection gone, the session is opened and every chunk
// in flight fed again in its batches at once, and each chunk's OUTs come out
// as an undisturbed link's (the later ones from what that recovery took up).
TEST_F(PipelineTest, ChunksInFlightToARestartedServerComeOutAsBefore) {
    const std::string model = test_model("tiny-llama.gguf");
    std::vector<Endpoint> eps = start_chain(model, {{1, 2}}, {"--threads", "2"});
    const std::string hash = servers[0]->model_hash();
    const std::vector<std::string> p = made_up_positions(9, 7, 5, 79);
    const std::vector<std::vector<std::string>> chunks = {{p[0], p[1]}, {p[2], p[3], p[4]}, {p[5], p[6], p[7], p[8]}};
    std::vector<std::vector<std::string>> outs[2];
    for (int restarted : {0, 1}) {
        SCOPED_TRACE(restarted);
        std::vector<std::string> notices;
        LinkSettings ls;
        ls.feed_batch = 4;
        ls.io_timeout_ms = 5000; // a reply that never comes fails the test sooner
        ls.notice = [&](const std::string & line) { notices.push_back(line); };
        ChainLink link(eps[0], 80 + static_cast<std::uint64_t>(restarted), ls);
        std::string error;
        ASSERT_TRUE(link.greet(hash, 1, 2, 64, &error)) << error;
        ASSERT_TRUE(link.open(nullptr, &error)) << error;
        if (restarted) {
            servers[0]->send_signal(SIGKILL);
            servers[0]->wait_exit();
            ASSERT_TRUE(servers[0]->restart());
        }
        for (const auto & c : chunks) {
            link.send_chunk(c);
        }
        for (const auto & c : chunks) {
            outs[restarted].emplace_back();
            ASSERT_TRUE(link.receive_chunk(&outs[restarted].back(), &error)) << error;
            ASSERT_EQ(outs[restarted].back().size(), c.size());
        }
        ASSERT_TRUE(link.done(&error)) << error;
        EXPECT_EQ(link.reconnects(), restarted);
        const std::string refed = "server " + eps[0].name() + ": restarted without the session; opening it again and "
                                                              "feeding 9 positions again";
        EXPECT_EQ(std::count(notices.begin(), notices.end(), refed), restarted);
    }
    EXPECT_EQ(outs[1], outs[0]);
}

// A prompt chunk before the last goes to the tail with the no-token mark
// where the tail agreed to it: nothing is drawn after it, and the chunk
// after it ends in a token. A tail without batches is fed position by
// position, and draws a token after each.
TEST_F(PipelineTest, TheTailDrawsNoTokenAfterAChunkThatNeedsNone) {
    const std::string model = test_model("tiny-llama.gguf");
    std::vector<Endpoint> eps = start_chain(model, {{3, 4}}, {"--threads", "2"});
    const std::string hash = servers[0]->model_hash();
    const std::vector<std::string> positions = made_up_positions(6, 3, 7, 83);
    const qor_chat_sampling greedy = {0.0f, 0.8f, 20, 0.0f, 1.0f};
    for (int batch : {3, 0}) {
        SCOPED_TRACE(batch);
        LinkSettings ls;
        ls.feed_batch = batch;
        ChainLink link(eps[0], 60 + static_cast<std::uint64_t>(batch), ls);
        std::string error;
        ASSERT_TRUE(link.greet(hash, 3, 4, 64, &error)) << error;
        ASSERT_TRUE(link.open(&greedy, &error)) << error;
        std::vector<std::string> quiet, last;
        link.send_chunk({positions[0], positions[1], positions[2]}, /*needs_token =*/ false);
        ASSERT_TRUE(link.receive_chunk(&quiet, &error)) << error;
        link.send_chunk({positions[3], positions[4], positions[5]});
        ASSERT_TRUE(link.receive_chunk(&last, &error)) << error;
        ASSERT_TRUE(link.done(&error)) << error;
        ASSERT_EQ(quiet.size(), 3u);
        ASSERT_EQ(last.size(), 3u);
        std::int32_t token = -1;
        std::uint64_t pos = 0;
        if (batch > 0) {
            EXPECT_EQ(quiet, (std::vector<std::string>{"{\"position\":0}", "{\"position\":1}", "{\"position\":2}"}));
            EXPECT_EQ(last[1], "{\"position\":4}");
        } else {
            EXPECT_TRUE(read_token_payload(quiet[2], &token, &pos)) << quiet[2];
            EXPECT_EQ(pos, 2u);
        }
        EXPECT_TRUE(read_token_payload(last[2], &token, &pos)) << last[2];
        EXPECT_EQ(pos, 5u);
    }
}

// qor-pipeline marks every prompt chunk but the last: the tail draws its
// first token after the prompt's last position, none before it.
TEST_F(PipelineTest, TheTailDrawsNothingBeforeThePromptsLastPosition) {
    const std::string model = test_model("tiny-llama.gguf");
    PipelineOptions o = options(model, 1, start_chain(model, {{1, 2}, {2, 4}}), 3);
    o.prompt = kLongPrompt;
    o.prompt_chunk = 4;
    PipelineResult got;
    std::string error;
    ASSERT_TRUE(run_pipeline(o, nullptr, &got, &error)) << error;
    ASSERT_GT(got.prompt_tokens, 8u); // several chunks
    std::string line;
    std::vector<std::uint64_t> drawn_at; // positions of the tail's FEED lines with a token
    while (servers[1]->next_line(&line) && line.rfind("DONE ", 0) != 0) {
        const std::size_t pos = line.find(" pos=");
        if (line.rfind("FEED ", 0) == 0 && pos != std::string::npos && line.find(" -> token ") != std::string::npos) {
            drawn_at.push_back(std::stoull(line.substr(pos + 5)));
        }
    }
    ASSERT_FALSE(drawn_at.empty()) << "no DONE line, or no token drawn";
    EXPECT_EQ(drawn_at[0], got.prompt_tokens - 1);
}

// On a wide model a chunk of 512 positions would make FEEDs of 2 MiB: every
// stage grants what fits a 1 MiB frame, the client cuts its chunks to that,
// and the text is the whole model's fed in chunks of that size.
TEST_F(PipelineTest, ChunksOfAWideModelStayWithinTheFrameBound) {
    const std::string model = test_model("wide-llama-q4_0.gguf");
    constexpr int kWideWidth = 1024;
    const std::size_t fits = feed_positions_within_frame_bound(kWideWidth);
    ASSERT_LT(fits, 512u);
    std::string prompt; // 12 x 29 words: more than one chunk, whatever the tokens
    for (int i = 0; i < 12; ++i) {
        prompt += std::string(kLongPrompt) + " ";
    }
    const std::vector<std::int32_t> want = whole_model_tokens(model, prompt, 16, static_cast<int>(fits), 1024);
    ASSERT_FALSE(want.empty());
    std::vector<Endpoint> eps = start_chain(model, {{1, 2}, {2, 3}}, {"--ctx", "1024"});
    const std::string hash = servers[0]->ready_line.substr(servers[0]->ready_line.find("model_hash=") + 11, 64);
    {
        LinkSettings ls;
        ls.feed_batch = 512;
        ChainLink link(eps[0], 90, ls);
        std::string error;
        ASSERT_TRUE(link.greet(hash, 1, 2, kWideWidth, &error)) << error;
        EXPECT_EQ(link.feed_batch(), fits);
    }
    PipelineOptions o = options(model, 1, eps, 16);
    o.prompt = prompt;
    o.prompt_chunk = 512;
    o.ctx = 1024;
    PipelineResult got;
    std::string error;
    ASSERT_TRUE(run_pipeline(o, nullptr, &got, &error)) << error;
    EXPECT_EQ(got.tokens, want);
    EXPECT_EQ(got.reconnects, 0);
}

TEST(PipelineEndpoint, HostNamesAndAddresses) {
    const struct {
        const char * text;
        const char * host; // nullptr: refused
        int port;
    } cases[] = {
        { "127.0.0.1:7001",       "127.0.0.1",     7001 },
        { "localhost:7001",       "localhost",     7001 },
        { "stage-2.example.org:1", "stage-2.example.org", 1 },
        { "[::1]:7001",           "::1",           7001 },
        { "[fe80::1:2]:65535",    "fe80::1:2",     65535 },
        { "::1:7001",             nullptr, 0 },  // IPv6 needs its brackets
        { "[::1]",                nullptr, 0 },
        { "[::1]7001",            nullptr, 0 },
        { "[host]:7001",          nullptr, 0 },
        { "localhost",            nullptr, 0 },
        { ":7001",                nullptr, 0 },
        { "localhost:",           nullptr, 0 },
        { "localhost:0",          nullptr, 0 },
        { "localhost:65536",      nullptr, 0 },
        { "localhost:+80",        nullptr, 0 },
        { "local host:80",        nullptr, 0 },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.text);
        Endpoint ep;
        const bool ok = parse_endpoint(c.text, &ep);
        ASSERT_EQ(ok, c.host != nullptr);
        if (ok) {
            EXPECT_EQ(ep.host, c.host);
            EXPECT_EQ(ep.port, c.port);
            EXPECT_EQ(ep.name(), c.text);
        }
    }
}

// The prompt's chunks: small ones first (a fresh connection's congestion
// window), doubling up to the chunk size, adding up to the prompt.
TEST(PipelineChunks, StartSmallAndAddUpToThePrompt) {
    const struct {
        std::size_t positions, chunk;
        std::vector<std::size_t> sizes;
    } cases[] = {
        {200, 64, {8, 16, 32, 64, 64, 16}},
        {5, 64, {5}},
        {8, 64, {8}},
        {9, 64, {8, 1}},
        {10, 3, {2, 3, 3, 2}},
        {4, 2, {2, 2}},
        {3, 1, {1, 1, 1}},
        {600, 512, {64, 128, 256, 152}},
        {0, 64, {}},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(std::to_string(c.positions) + " positions in chunks of " + std::to_string(c.chunk));
        EXPECT_EQ(prompt_chunk_sizes(c.positions, c.chunk), c.sizes);
    }
}

TEST_F(PipelineTest, BrokenChainsAreRefused) {
    const std::string model = test_model("tiny-llama.gguf");
    std::vector<Endpoint> gap = start_chain(model, {{2, 4}});
    std::vector<Endpoint> short_chain = start_chain(model, {{1, 3}});
    std::vector<Endpoint> other_model = start_chain(model, {{1, 4}}, {"--model-hash", "abc"});
    const Endpoint nobody{"127.0.0.1", static_cast<std::uint16_t>(free_loopback_port())};
    struct Case {
        const char * name;
        int head_to;
        std::vector<Endpoint> stages;
        std::string error;
    } cases[] = {
        {"gap", 1, gap, "server " + gap[0].name() + ": serves layers [2, 4) but the chain needs a window starting at layer 1"},
        {"no tail", 1, short_chain, "the chain ends at layer 3 but the model has 4 layers: the last server must be the tail"},
        {"past the tail", 2, {gap[0], short_chain[0]}, "server " + short_chain[0].name() + " follows the tail: the chain already reaches layer 4"},
        {"other model", 1, other_model, "server " + other_model[0].name() + ": holds a different model"},
        {"unreachable", 1, {nobody}, "server " + nobody.name() + ": unreachable for 1 s, giving up"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        PipelineOptions o = options(model, c.head_to, c.stages, 4);
        o.link.retry_seconds = 1;
        PipelineResult got;
        std::string error;
        EXPECT_FALSE(run_pipeline(o, nullptr, &got, &error));
        EXPECT_EQ(error.substr(0, c.error.size()), c.error);
        EXPECT_TRUE(got.tokens.empty());
    }
}

TEST_F(PipelineTest, BothEndsTakeTheModelDigestFromTheCache) {
    // A digest stored for the model file's identity stands for the file at
    // both ends, unread: the server names it, the client greets with it.
    const std::string model = test_model("tiny-llama.gguf");
    ScratchDir cache("qor-pipeline-cache");
    FileIdentity id;
    ASSERT_TRUE(read_file_identity(model, &id));
    const std::string stored(64, 'e');
    ASSERT_TRUE(store_model_digest(cache.path, {id, stored}));
    EnvVar named("QOR_CACHE_DIR", cache.path.c_str());
    std::vector<Endpoint> eps = start_chain(model, {{1, 4}});
    EXPECT_EQ(servers[0]->ready_line, "READY model_hash=" + stored + " range=[1,4) hidden_size=64 tail=1 listen=" +
                                          eps[0].name());
    PipelineResult got;
    std::string error;
    ASSERT_TRUE(run_pipeline(options(model, 1, eps, 4), nullptr, &got, &error)) << error;
    EXPECT_EQ(got.tokens, whole_model_tokens(model, kPrompt, 4));

    EnvVar off("QOR_CACHE_DIR", "off");
    EXPECT_FALSE(run_pipeline(options(model, 1, eps, 4), nullptr, &got, &error));
    EXPECT_NE(error.find("holds a different model"), std::string::npos) << error;
}

TEST_F(PipelineTest, CommandLineStreamsTheText) {
    const std::string model = test_model("tiny-llama.gguf");
    std::vector<Endpoint> eps = start_chain(model, {{1, 2}, {2, 4}});
    PipelineResult whole;
    std::string error;
    ASSERT_TRUE(run_pipeline(options(model, 1, eps, 16), nullptr, &whole, &error)) << error;

    // a host name resolves: localhost is the servers' loopback address
    const ProgramRun out = run_program(QOR_PIPELINE, {"--model", model, "--head-to", "1", "--stage", eps[0].name(),
                                                      "--stage", "localhost:" + std::to_string(eps[1].port),
                                                      "--prompt", kPrompt, "--max-tokens", "16", "--threads", "2"});
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.out, whole.text + "\n");

    const ProgramRun usage = run_program(QOR_PIPELINE, {"--model", model});
    EXPECT_EQ(usage.status, 2);
    EXPECT_NE(usage.err.find("qor-pipeline: --head-to is required"), std::string::npos) << usage.err;
    EXPECT_NE(usage.err.find("usage: qor-pipeline"), std::string::npos) << usage.err;

    const ProgramRun help = run_program(QOR_PIPELINE, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: qor-pipeline", 0), 0u) << help.out;
    const ProgramRun bad = run_program(QOR_PIPELINE, {"--model", "m", "--stage", "::1:7001"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("qor-pipeline: --stage expects HOST:PORT or [IPV6]:PORT, got '::1:7001'"), std::string::npos)
        << bad.err;
}

#ifndef _WIN32
// --mlock on the client and the servers locks every window's weights and
// changes no token; a head that cannot lock its window is an error.
TEST_F(PipelineTest, LockedWindowsGiveTheSameText) {
    rlimit limit{};
    getrlimit(RLIMIT_MEMLOCK, &limit);
    if (geteuid() != 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < (32u << 20)) {
        GTEST_SKIP() << "RLIMIT_MEMLOCK (ulimit -l) is below the 32 MiB this test may lock (the embedding and "
                        "output of the test model)";
    }
    const std::string model = test_model("tiny-llama.gguf");
    std::vector<Endpoint> eps = start_chain(model, {{1, 2}, {2, 4}}, {"--mlock"});
    PipelineResult plain;
    std::string error;
    ASSERT_TRUE(run_pipeline(options(model, 1, eps, 16), nullptr, &plain, &error)) << error;

    const std::vector<std::string> args = {"--model", model, "--head-to", "1", "--stage", eps[0].name(), "--stage",
                                           eps[1].name(), "--prompt", kPrompt, "--max-tokens", "16", "--threads", "2",
                                           "--mlock"};
    const ProgramRun locked = run_program(QOR_PIPELINE, args);
    EXPECT_EQ(locked.status, 0) << locked.err;
    EXPECT_EQ(locked.out, plain.text + "\n");

    std::vector<std::string> low = {"-c", "ulimit -l 16 && exec \"$@\"", "sh"};
    if (geteuid() == 0) {
        if (access("/usr/bin/setpriv", X_OK) != 0) {
            return; // root holds CAP_IPC_LOCK, and there is no setpriv to give it up
        }
        low.insert(low.end(), {"/usr/bin/setpriv", "--bounding-set", "-ipc_lock"});
    }
    low.push_back(QOR_PIPELINE);
    low.insert(low.end(), args.begin(), args.end());
    const ProgramRun refused = run_program("/bin/sh", low);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("qor-pipeline: head window: stage: failed to lock the weights in memory: mlock: "),
              std::string::npos)
        << refused.err;
}
#endif

TEST_F(PipelineTest, KeyFileOpensEveryKeyedStage) {
    const std::string model = test_model("tiny-llama.gguf");
    const std::string key_file = ::testing::TempDir() + "pipeline.key";
    FILE * f = std::fopen(key_file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("pipeline-key-0123456789\n", f);
    std::fclose(f);
    std::vector<Endpoint> eps = start_chain(model, {{1, 2}, {2, 4}}, {"--key-file", key_file});

    PipelineOptions o = options(model, 1, eps, 8);
    o.key_file = key_file;
    PipelineResult got;
    std::string error;
    ASSERT_TRUE(run_pipeline(o, nullptr, &got, &error)) << error;
    EXPECT_EQ(got.tokens, whole_model_tokens(model, kPrompt, 8));

    const ProgramRun out = run_program(QOR_PIPELINE, {"--model", model, "--head-to", "1", "--stage", eps[0].name(),
                                                      "--stage", eps[1].name(), "--prompt", kPrompt, "--max-tokens",
                                                      "8", "--threads", "2", "--key-file", key_file});
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.out, got.text + "\n");

    struct Case {
        const char * name;
        std::string key_file;
        std::string error;
    } cases[] = {
        {"no key", "", "server " + eps[0].name() + ": HELLO refused: ACCESS_DENIED: stage requires an access key"},
        {"unreadable key file", "/nonexistent.key", "cannot read key file: /nonexistent.key"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        o.key_file = c.key_file;
        PipelineResult none;
        EXPECT_FALSE(run_pipeline(o, nullptr, &none, &error));
        EXPECT_EQ(error, c.error);
    }
}

} // namespace
