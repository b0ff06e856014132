#include "pipeline.h"

#include "access_key.h"
#include "client_frames.h"
#include "digest_cache.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>

namespace {

using StagePtr = std::unique_ptr<qor_stage_impl, void (*)(qor_stage)>;

std::uint64_t new_session_id() {
    std::random_device rd;
    std::uint64_t id = 0;
    while (id == 0) {
        id = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    }
    return id;
}

std::string token_text(qor_stage head, std::int32_t token) {
    std::string piece(64, '\0');
    std::int32_t n = qor_stage_token_piece(head, token, &piece[0], static_cast<std::int32_t>(piece.size()));
    if (n < -1) { // the piece needs -n bytes
        piece.assign(static_cast<std::size_t>(-n), '\0');
        n = qor_stage_token_piece(head, token, &piece[0], static_cast<std::int32_t>(piece.size()));
    }
    piece.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return piece;
}

class Pipeline {
public:
    Pipeline(const PipelineOptions & opt, LinkSettings link, qor_stage head, std::size_t chunk)
        : opt_(opt), link_(std::move(link)), head_(head), chunk_(chunk) {}

    // Greets every server, checks that the windows join up to the tail, and
    // opens the sessions.
    bool connect(const std::string & hash, std::string * error) {
        const std::int32_t n_layer = qor_stage_n_layer(head_), width = qor_stage_n_embd(head_);
        std::int32_t from = opt_.head_to;
        for (const Endpoint & ep : opt_.stages) {
            if (from >= n_layer) {
                *error = "server " + ep.name() + " follows the tail: the chain already reaches layer " +
                         std::to_string(n_layer);
                return false;
            }
            links_.emplace_back(new ChainLink(ep, new_session_id(), link_));
            if (!links_.back()->greet(hash, from, n_layer, width, error)) {
                return false;
            }
            from = links_.back()->layer_to();
        }
        if (from != n_layer) {
            *error = "the chain ends at layer " + std::to_string(from) + " but the model has " +
                     std::to_string(n_layer) + " layers: the last server must be the tail";
            return false;
        }
        for (auto & link : links_) {
            const bool tail = link.get() == links_.back().get();
            if (!link->open(tail ? &opt_.sampling : nullptr, error)) {
                return false;
            }
        }
        return true;
    }

    // One position through the whole model: the head here, then every
    // server; the tail's token.
    // When `seconds` is given, the time in the head's compute and in each
    // server's round trip is added to it (one entry each).
    bool step(std::int32_t token, std::int32_t position, std::int32_t * next, std::string * error,
              std::vector<double> * seconds = nullptr) {
        std::vector<float> hidden(static_cast<std::size_t>(qor_stage_n_embd(head_)));
        char err[512] = {0};
        auto mark = std::chrono::steady_clock::now();
        auto lap = [&](std::size_t k) {
            if (seconds != nullptr) {
                const auto now = std::chrono::steady_clock::now();
                seconds->resize(links_.size() + 1, 0.0);
                (*seconds)[k] += std::chrono::duration<double>(now - mark).count();
                mark = now;
            }
        };
        if (qor_stage_feed_tokens(head_, 0, &token, 1, position, hidden.data(), err, sizeof err) != 0) {
            *error = std::string("head window: ") + err;
            return false;
        }
        lap(0);
        std::string payload = make_vector_payload(static_cast<std::uint64_t>(position), hidden.data(), hidden.size());
        for (std::size_t i = 0; i < links_.size(); ++i) {
            std::string out;
            if (!links_[i]->feed(std::move(payload), &out, error)) {
                return false;
            }
            lap(i + 1);
            std::uint64_t pos = 0;
            if (i + 1 < links_.size()) {
                // A non-tail OUT has the FEED layout: it goes on unchanged.
                std::vector<float> check;
                if (!read_vector_payload(out, &pos, &check) || pos != static_cast<std::uint64_t>(position) ||
                    check.size() != hidden.size()) {
                    *error = "server " + links_[i]->endpoint().name() + ": OUT does not match its FEED";
                    return false;
                }
                payload = std::move(out);
            } else if (!read_token_payload(out, next, &pos) || pos != static_cast<std::uint64_t>(position)) {
                *error = "server " + links_[i]->endpoint().name() + ": unreadable token OUT";
                return false;
            }
        }
        return true;
    }

    // The prompt in chunks (prompt_chunk_sizes), kept in flight and moved
    // on as they arrive: a chunk's OUTs go on to the next server as soon as
    // they are there (the deepest link first), and the head computes its
    // next chunk only when no OUTs wait, so that no server waits for input
    // the client holds. A server is sent a chunk while it holds fewer than
    // kAheadChunks chunks' positions (enough to cover a round trip of
    // several chunks' compute); a link whose next server is full is left to
    // wait, so the chain holds a bounded amount in flight. With nothing to
    // do the client waits on every link at once.
    // The chunks are cut by position alone, so a run gives the same text
    // every time; a server that takes no batches is fed each chunk one
    // position at a time. The tail's token after the last position.
    bool ingest(const std::vector<std::int32_t> & prompt, std::int32_t * next, std::string * error) {
        const std::size_t width = static_cast<std::size_t>(qor_stage_n_embd(head_));
        const std::vector<std::size_t> sizes = prompt_chunk_sizes(prompt.size(), chunk_);
        std::vector<std::size_t> starts(1, 0);
        for (std::size_t n : sizes) {
            starts.push_back(starts.back() + n);
        }
        const std::size_t chunks = sizes.size();
        const std::size_t links = links_.size();
        constexpr std::size_t kAheadChunks = 4;
        const std::size_t bound = kAheadChunks * chunk_;
        // chunks sent to link j: sent[j]; taken from it: taken[j]
        std::vector<std::size_t> sent(links, 0), taken(links, 0);
        auto has_room = [&](std::size_t j) {
            if (j == links) {
                return true; // the tail's tokens are the end of the chain
            }
            const std::size_t held = starts[sent[j]] - starts[taken[j]];
            return sent[j] < chunks && (held == 0 || held + sizes[sent[j]] <= bound);
        };
        // the tail draws a token after the last chunk only
        auto send_on = [&](std::size_t j, std::vector<std::string> payloads) {
            const std::size_t c = sent[j]++;
            links_[j]->send_chunk(std::move(payloads), j + 1 < links || c + 1 == chunks);
        };
        const int wait_ms = link_.io_timeout_ms > 0 ? link_.io_timeout_ms : -1;
        std::vector<float> hidden;
        std::vector<ChainLink *> waiting;
        std::vector<std::size_t> waiting_index;
        while (taken[links - 1] < chunks) {
            waiting.clear();
            waiting_index.clear();
            for (std::size_t j = links; j-- > 0;) {
                if (taken[j] < sent[j] && has_room(j + 1)) {
                    waiting.push_back(links_[j].get());
                    waiting_index.push_back(j);
                }
            }
            int ready = wait_for_chunk(waiting, 0);
            if (ready < 0 && has_room(0)) {
                const std::size_t t = sent[0], first = starts[t], n = sizes[t];
                hidden.assign(n * width, 0.0f);
                char err[512] = {0};
                if (qor_stage_feed_tokens(head_, 0, prompt.data() + first, static_cast<std::int32_t>(n),
                                          static_cast<std::int32_t>(first), hidden.data(), err, sizeof err) != 0) {
                    *error = std::string("head window: ") + err;
                    return false;
                }
                std::vector<std::string> payloads;
                for (std::size_t i = 0; i < n; ++i) {
                    payloads.push_back(make_vector_payload(first + i, hidden.data() + i * width, width));
                }
                send_on(0, std::move(payloads));
                continue;
            }
            if (ready < 0) {
                ready = wait_for_chunk(waiting, wait_ms);
            }
            // nothing within the bound: the oldest link's receive rides the
            // silence out as a dropped connection
            const std::size_t j = waiting_index[ready < 0 ? 0 : static_cast<std::size_t>(ready)];
            const std::size_t c = taken[j]++, first = starts[c];
            std::vector<std::string> outs;
            if (!links_[j]->receive_chunk(&outs, error)) {
                return false;
            }
            for (std::size_t i = 0; i < outs.size(); ++i) {
                std::uint64_t pos = 0;
                std::vector<float> check;
                if (j + 1 < links) {
                    // A non-tail OUT has the FEED layout: it goes on unchanged.
                    if (!read_vector_payload(outs[i], &pos, &check) || pos != first + i || check.size() != width) {
                        *error = "server " + links_[j]->endpoint().name() + ": OUT does not match its FEED";
                        return false;
                    }
                } else if (first + i + 1 == prompt.size() &&
                           (!read_token_payload(outs[i], next, &pos) || pos != first + i)) {
                    *error = "server " + links_[j]->endpoint().name() + ": unreadable token OUT";
                    return false;
                }
            }
            if (j + 1 < links) {
                send_on(j + 1, std::move(outs));
            }
        }
        return true;
    }

    bool finish(std::string * error) {
        bool ok = true;
        for (auto & link : links_) {
            std::string e;
            if (!link->done(&e)) {
                *error = e;
                ok = false;
            }
        }
        return ok;
    }

    int reconnects() const {
        int n = 0;
        for (const auto & link : links_) {
            n += link->reconnects();
        }
        return n;
    }

private:
    const PipelineOptions & opt_;
    LinkSettings link_; // opt_.link with the access key read
    qor_stage head_;
    std::size_t chunk_; // prompt positions per FEED
    std::vector<std::unique_ptr<ChainLink>> links_;
};

} // namespace

std::vector<std::size_t> prompt_chunk_sizes(std::size_t positions, std::size_t chunk) {
    std::vector<std::size_t> sizes;
    std::size_t size = chunk < 2 ? 1 : std::max<std::size_t>(2, chunk / 8);
    for (std::size_t done = 0; done < positions; done += sizes.back()) {
        sizes.push_back(std::min(size, positions - done));
        size = std::min(size * 2, std::max<std::size_t>(chunk, 1));
    }
    return sizes;
}

bool run_pipeline(const PipelineOptions & opt, const TokenSink & sink, PipelineResult * result, std::string * error) {
    if (opt.stages.empty()) {
        *error = "no --stage given";
        return false;
    }
    LinkSettings link = opt.link;
    if (!opt.key_file.empty() && !read_access_key(opt.key_file, &link.access_key, error)) {
        return false;
    }
    char err[512] = {0};
    StagePtr head(qor_stage_create(opt.model.c_str(), 0, opt.head_to, opt.ctx, 1, opt.threads, err, sizeof err),
                  qor_stage_destroy);
    if (!head || (opt.mlock && qor_stage_lock_weights(head.get(), err, sizeof err) != 0)) {
        *error = std::string("head window: ") + err;
        return false;
    }
    if (opt.spin_us >= 0) {
        qor_stage_set_spin(head.get(), opt.spin_us);
    }
    link.spin_us = qor_stage_spin(head.get()); // the stages' answers are awaited as the head's next graph is
    if (qor_stage_is_tail(head.get())) {
        *error = "--head-to must be below the model's " + std::to_string(qor_stage_n_layer(head.get())) + " layers";
        return false;
    }
    const std::string hash = opt.model_hash.empty() ? model_file_digest(opt.model) : opt.model_hash;
    if (hash.empty()) {
        *error = "failed to hash model file " + opt.model;
        return false;
    }

    const std::int32_t needed = qor_stage_tokenize(head.get(), opt.prompt.c_str(), 1, nullptr, 0);
    std::vector<std::int32_t> prompt(needed < 0 ? static_cast<std::size_t>(-needed) : 0);
    if (prompt.empty() ||
        qor_stage_tokenize(head.get(), opt.prompt.c_str(), 1, prompt.data(), static_cast<std::int32_t>(prompt.size())) <
            0) {
        *error = "the prompt gives no tokens";
        return false;
    }

    // Chunks as large as asked, unless their FEEDs would pass the frame bound:
    // a stage must receive each frame within its deadline on a slow link too.
    const std::size_t chunk = std::min(static_cast<std::size_t>(std::max(opt.prompt_chunk, 1)),
                                       feed_positions_within_frame_bound(qor_stage_n_embd(head.get())));
    link.feed_batch = chunk > 1 ? static_cast<int>(chunk) : 0;
    result->prompt_tokens = prompt.size();
    Pipeline p(opt, link, head.get(), chunk);
    if (!p.connect(hash, error)) {
        return false;
    }
    std::int32_t position = 0, next = -1;
    const auto ingest_start = std::chrono::steady_clock::now();
    if (chunk > 1) {
        if (!p.ingest(prompt, &next, error)) {
            return false;
        }
        position = static_cast<std::int32_t>(prompt.size());
    } else {
        for (std::int32_t token : prompt) {
            if (!p.step(token, position++, &next, error)) {
                return false;
            }
        }
    }
    result->prompt_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - ingest_start).count();
    while (static_cast<int>(result->tokens.size()) < opt.max_tokens && !qor_stage_token_is_eog(head.get(), next)) {
        const std::string piece = token_text(head.get(), next);
        result->tokens.push_back(next);
        result->text += piece;
        if (sink) {
            sink(next, piece);
        }
        if (static_cast<int>(result->tokens.size()) == opt.max_tokens) {
            break;
        }
        std::vector<double> laps;
        if (!p.step(next, position++, &next, error, &laps)) {
            return false;
        }
        // the step that ends in an end of generation yields no token: not timed,
        // as the tokens/s between two tokens does not count it
        if (!qor_stage_token_is_eog(head.get(), next)) {
            result->step_seconds.resize(laps.size(), 0.0);
            for (std::size_t k = 0; k < laps.size(); ++k) {
                result->step_seconds[k] += laps[k];
            }
        }
    }
    result->reconnects = p.reconnects();
    return p.finish(error);
}
