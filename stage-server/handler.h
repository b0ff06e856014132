// One accepted connection: reads frames, dispatches each to its operation,
// sends the replies, and turns refusals into REFUSED frames.
#pragma once

#include "frame.h"
#include "json.h"
#include "net.h"
#include "peer_io.h"
#include "reply.h"
#include "server_state.h"
#include "vector_payload.h"

#include <string>
#include <vector>

// A FEED's vectors once checked: `rows` positions from `first` on.
struct FeedInput {
    std::uint64_t first = 0;       // as sent
    std::int32_t engine_first = 0; // its low 32 bits, the engine's position
    std::uint64_t rows = 0;
    VectorView values;             // rows * hidden_size, read in place from the FEED's payload
};

class Handler {
public:
    Handler(ServerState * server, Socket connection)
        : state(server), sock(connection), accepted_at(SteadyClock::now()) {}

    // Serves the connection until the peer leaves, the byte stream breaks, a
    // reply cannot be sent, a time bound of ServerLimits runs out or the stop
    // flag rises.
    void serve();
    // End of connection: an attached session is kept but detached.
    void detach();

    // One operation per client frame type; each returns the frames to send
    // or raises a Refusal.
    std::vector<Reply> on_hello(const Frame & f);
    std::vector<Reply> on_open(const Frame & f);
    std::vector<Reply> on_feed(const Frame & f);
    // A FEED of several positions, on a connection that asked for them, or
    // one that carried the no-token mark (then wants_token is false and the
    // mark is not read as part of the count).
    std::vector<Reply> on_feed_batch(const Frame & f, bool wants_token);
    std::vector<Reply> on_done(const Frame & f);
    std::vector<Reply> on_resume(const Frame & f);
    std::vector<Reply> on_truncate(const Frame & f);

    // The session a FEED, DONE or TRUNCATE may act on, or a refusal.
    Session * attached_session(const Frame & f);
    // The checked input of a FEED of 1 to max_rows positions for session s,
    // or a refusal: the payload against hidden_size, finite values, the
    // positions within the engine's, the sequence the next one (feed.cpp).
    // `marked`: the payload's count carries the no-token mark.
    FeedInput feed_input(const Frame & f, const Session & s, std::uint64_t max_rows, bool marked);
    // Retains one position's OUT under its sequence for replay, logs its
    // FEED line (with the token the tail sampled, if any) and returns it.
    Reply retain_out(Session * s, const Frame & f, std::uint64_t sequence, std::uint64_t position, std::string out,
                     const std::int32_t * token);
    [[noreturn]] void refuse(const std::string & code, const std::string & message, std::uint64_t sequence);

    ServerState * state;
    Socket sock;
    bool greeted = false;
    Session * attached = nullptr;
    std::uint32_t feed_batch = 0; // positions one FEED may carry, agreed in HELLO (0: one)
    bool no_token_mark = false;   // FEEDs may carry kNoTokenMark, agreed in HELLO
    SteadyClock::time_point accepted_at;
    // --timing: the last computation's TIMING line, written once its OUT
    // frames are sent, so that the write is not part of the round trip
    std::string timing_line;

private:
    std::vector<Reply> dispatch(const Frame & f);
    // Sends within limits.send_ms, header and payload in one scatter send;
    // false ends the connection.
    bool send_reply(const Reply & r);
    // "TIMEOUT kind=... limit_ms=..." for a bound that ended the connection.
    void log_timeout(PeerWait why) const;
    // A JSON request body: refused when larger than kMaxJsonPayload, or
    // "<request> payload is not a JSON object".
    Json parse_body(const Frame & f, const char * request);
    // Session requests need an accepted HELLO first: "<request> before HELLO".
    void require_greeting(const Frame & f, const char * request);
};

// JSON request bodies are a few dozen bytes; a larger one is refused before
// it is parsed (a parsed tree costs many times its text).
constexpr std::size_t kMaxJsonPayload = 65536;

// A reply with the request's session id.
Reply reply_frame(std::uint8_t type, const Frame & request, std::uint64_t sequence, std::string payload);
Reply reply_frame(std::uint8_t type, const Frame & request, std::uint64_t sequence, SharedPayload payload);
