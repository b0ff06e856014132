// One stage server of a pipeline, as the client sees it: its window, its
// session, every FEED sent to it (kept so that a restarted server can be fed
// again), and the recovery from dropped connections.
#pragma once

#include "qor_trainer.h"
#include "stage_connection.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

struct Endpoint {
    std::string host;  // a host name, an IPv4 or an IPv6 address (without brackets)
    std::uint16_t port = 0;
    std::string name() const {
        const bool v6 = host.find(':') != std::string::npos;
        return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
    }
};

// "HOST:PORT" or "[IPV6]:PORT": HOST a host name or a dotted IPv4 address,
// and a port from 1 to 65535.
bool parse_endpoint(const std::string & text, Endpoint * out);

struct LinkSettings {
    int io_timeout_ms = 60000; // a reply (or a send) that takes longer counts as a dropped connection
    int retry_seconds = 30;    // how long a server may stay unreachable
    std::string access_key;    // sent in every HELLO when not empty
    int feed_batch = 0;        // positions per FEED to ask each stage for (below 2: one position per FEED)
    int spin_us = 0;           // a wait for a stage's answer spins this long before it blocks
    // told one line when a link reconnects and when it feeds a restarted server again
    std::function<void(const std::string & line)> notice;
};

class ChainLink;

// Waits at most wait_ms (< 0: for ever) until one of the links (at most
// kMaxNetWaitSockets) may receive its oldest chunk in flight at once
// (ChainLink::chunk_at_hand) or its stage's answer begins to arrive; the
// index of the first such link, -1 when none within the wait. A socket that
// cannot be watched counts as ready: receiving finds its fault out.
int wait_for_chunk(const std::vector<ChainLink *> & links, int wait_ms);

class ChainLink {
public:
    ChainLink(Endpoint endpoint, std::uint64_t session_id, LinkSettings settings);

    // Greets the server for a window starting at layer_from. The stage names
    // its window when the guess is wrong; the window is adopted when it starts
    // where the chain needs it to.
    bool greet(const std::string & model_hash, std::int32_t layer_from, std::int32_t guess_to,
               std::int32_t hidden_size, std::string * error);
    // Opens the session; sampling is given to the tail only.
    bool open(const qor_chat_sampling * sampling, std::string * error);
    // FEEDs the next sequence and returns its OUT payload, riding out dropped
    // connections (RESUME) and restarted servers (OPEN and FEED again).
    bool feed(std::string payload, std::string * out, std::string * error);
    // The next consecutive positions (one FEED payload each): sent at once as
    // one FEED when the stage agreed to batches that large, and not waited
    // for, so the stage computes while the client goes on; several chunks may
    // be in flight. Without needs_token the batch carries the no-token mark
    // where the stage agreed to it (the tail then draws nothing after it),
    // every time it is sent.
    void send_chunk(std::vector<std::string> payloads, bool needs_token = true);
    // The OUT payloads of the oldest chunk in flight, one per position in
    // order, riding out drops and restarts as feed() does (a stage without
    // batches is fed the chunk's positions one by one here). A recovery takes
    // up every chunk in flight at once; the OUTs of the later ones wait here.
    bool receive_chunk(std::vector<std::string> * outs, std::string * error);
    // Ends the session.
    bool done(std::string * error);

    // Chunks sent and not yet received.
    std::size_t chunks_in_flight() const { return in_flight_.size(); }
    // Whether receive_chunk can start on the oldest chunk in flight without
    // waiting for the stage to answer: its OUTs are taken up already or their
    // first bytes are held, or it is fed (or its connection is taken up)
    // inside receive_chunk. False with nothing in flight.
    bool chunk_at_hand() const;
    Socket socket() const { return conn_.socket(); }

    const Endpoint & endpoint() const { return endpoint_; }
    std::int32_t layer_from() const { return layer_from_; }
    std::int32_t layer_to() const { return layer_to_; }
    std::uint64_t session_id() const { return session_id_; }
    std::uint64_t fed() const { return sent_.size(); }
    int reconnects() const { return reconnects_; }
    // Positions one FEED may carry on the current connection (0: one).
    std::size_t feed_batch() const { return batch_; }

private:
    // ready: every OUT wanted is held; lost: the stage holds no session (and
    // none was to be opened again); retry: the connection broke again.
    enum class Recovery { ready, lost, fatal, retry };

    bool open_connection(); // counts every connection after the first
    bool connect_with_retry(std::string * error);
    bool exchange(const Frame & request, Frame * reply);
    Frame hello() const;
    // HELLO with the current window on a (re)opened connection.
    bool greeting(Frame * reply, std::string * error);
    // A HELLO_ACK, and the batch size it agrees to; false for any other reply.
    bool read_hello_ack(const Frame & reply);
    // The FEED of the retained positions [first, first + n): one position, or a batch.
    Frame chunk_frame(std::uint64_t first, std::size_t n) const;
    Recovery read_outs(std::uint64_t from, std::uint64_t to, std::uint64_t keep_from, std::vector<std::string> * outs,
                       std::string * error);
    Recovery feed_from(std::uint64_t from, std::uint64_t to, std::uint64_t keep_from,
                       std::vector<std::string> * outs, std::string * error);
    // Brings the session to `want`: the OUTs before chunk_first_ + outs->size()
    // are held, later ones are appended to outs. A session the stage lost is
    // opened and fed again when reopen_if_lost, else reported as lost.
    Recovery recover(std::uint64_t want, bool reopen_if_lost, std::vector<std::string> * outs, std::string * error);
    Recovery take_up(std::uint64_t want, bool reopen_if_lost, std::vector<std::string> * outs, std::string * error);
    bool fatal(std::string * error, const std::string & what) const;
    void notice(const std::string & what) const;

    Endpoint endpoint_;
    std::uint64_t session_id_;
    LinkSettings settings_;
    StageConnection conn_;
    std::string model_hash_;
    std::int32_t layer_from_ = 0, layer_to_ = 0, hidden_size_ = 0;
    bool has_sampling_ = false;
    qor_chat_sampling sampling_{};
    std::vector<std::string> sent_;        // FEED payloads by sequence, one position each
    std::vector<std::uint32_t> chunk_len_; // by sequence: positions of the chunk starting there, else 0
    std::vector<bool> chunk_quiet_;        // by sequence: the chunk starting there needs no token
    struct InFlight {
        std::uint64_t first = 0; // its first sequence,
        std::size_t n = 0;       // its positions,
        bool sent = false;       // and whether its FEED went out whole
    };
    std::deque<InFlight> in_flight_;       // chunks sent and not yet received, oldest first
    std::deque<std::string> ahead_;        // OUTs of the later chunks in flight, taken up by a recovery
    std::uint64_t chunk_first_ = 0;        // the oldest chunk in flight's first sequence (recovery counts from it)
    std::size_t batch_ = 0;                // positions per FEED the stage agreed to (0: one)
    bool no_token_mark_ = false;           // and whether it takes the no-token mark
    bool connected_before_ = false;
    int reconnects_ = 0;
};
