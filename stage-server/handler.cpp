#include "handler.h"

#include "json.h"
#include "log_line.h"
#include "refusal.h"
#include "reply_payloads.h"
#include "stop_signal.h"
#include "vector_payload.h"

Reply reply_frame(std::uint8_t type, const Frame & request, std::uint64_t sequence, std::string payload) {
    return make_reply(type, request.session_id, sequence, std::move(payload));
}

Reply reply_frame(std::uint8_t type, const Frame & request, std::uint64_t sequence, SharedPayload payload) {
    return make_reply(type, request.session_id, sequence, std::move(payload));
}

void Handler::refuse(const std::string & code, const std::string & message, std::uint64_t sequence) {
    throw Refusal{code, message, sequence};
}

void Handler::require_greeting(const Frame & f, const char * request) {
    if (!greeted) {
        refuse("BAD_STATE", std::string(request) + " before HELLO", f.sequence);
    }
}

using Operation = std::vector<Reply> (Handler::*)(const Frame &);

// Indexed by frame type; the stage-to-client types have no operation.
static const Operation kOperations[] = {
    nullptr,               // 0 (never passes the header check)
    &Handler::on_hello,    // 1 HELLO
    nullptr,               // 2 HELLO_ACK
    &Handler::on_open,     // 3 OPEN
    nullptr,               // 4 OPEN_ACK
    &Handler::on_feed,     // 5 FEED
    nullptr,               // 6 OUT
    &Handler::on_done,     // 7 DONE
    &Handler::on_resume,   // 8 RESUME
    nullptr,               // 9 RESUME_ACK
    nullptr,               // 10 REFUSED
    &Handler::on_truncate, // 11 TRUNCATE
    nullptr,               // 12 TRUNCATE_ACK
};

std::vector<Reply> Handler::dispatch(const Frame & f) {
    const Operation op = f.type < sizeof kOperations / sizeof kOperations[0] ? kOperations[f.type] : nullptr;
    if (op == nullptr) {
        refuse("BAD_FRAME", "frame type is not a client->stage frame", f.sequence);
    }
    return (this->*op)(f);
}

Json Handler::parse_body(const Frame & f, const char * request) {
    Json body;
    if (f.payload.size() > kMaxJsonPayload) {
        refuse("BAD_FRAME",
               std::string(request) + " payload exceeds " + std::to_string(kMaxJsonPayload) + " bytes", f.sequence);
    }
    if (!parse_json(f.payload, body)) {
        refuse("BAD_FRAME", std::string(request) + " payload is not a JSON object", f.sequence);
    }
    return body;
}

bool Handler::send_reply(const Reply & r) {
    unsigned char header[kFrameHeaderSize];
    encode_frame_header(r.type, r.session_id, r.sequence, r.payload->size(), header);
    const NetSlice frame[] = {{header, sizeof header}, {r.payload->data(), r.payload->size()}};
    PeerWait why = PeerWait::none;
    if (send_within(sock, frame, 2, state->limits.send_ms, &g_stop, &why)) {
        return true;
    }
    log_timeout(why);
    return false;
}

void Handler::log_timeout(PeerWait why) const {
    const ServerLimits & l = state->limits;
    const int limit = why == PeerWait::greet   ? l.greet_ms
                      : why == PeerWait::frame ? l.frame_ms
                      : why == PeerWait::idle  ? l.idle_ms
                      : why == PeerWait::send  ? l.send_ms
                                               : 0;
    if (limit > 0) { // a stop or a failed call is no timeout
        log_line(std::string("TIMEOUT kind=") + peer_wait_name(why) + " limit_ms=" + std::to_string(limit));
    }
}

void Handler::serve() {
    PeerReader source(sock, &g_stop, state->spin_us);
    const ServerLimits & limits = state->limits;
    // One request frame for the whole connection: each FEED's payload is read
    // into the room the one before it left.
    Frame request;
    while (!g_stop) {
        if (request.payload.capacity() > kMaxBatchedFeedFrame) {
            request.payload = std::string(); // a rare large frame does not stay held
        }
        // Until HELLO is accepted the greeting's bound holds, inside frames too.
        const Deadline greet = greeted ? Deadline() : deadline_after(accepted_at, limits.greet_ms, PeerWait::greet);
        const Deadline wait = greeted ? deadline_after(SteadyClock::now(), limits.idle_ms, PeerWait::idle) : greet;
        source.begin_frame(wait, limits.frame_ms, greet);

        const char * error = kTruncatedFrame;
        const ReadStatus status = read_frame(source, &request, &error);
        if (status == ReadStatus::closed) {
            return;
        }
        if (status == ReadStatus::timed_out) {
            // Nothing is sent: a client that comes back reconnects and RESUMEs.
            log_timeout(source.expired());
            return;
        }
        if (status != ReadStatus::frame) {
            // The stream cannot be trusted past this point: one reply, then end.
            send_reply(make_reply(FRAME_REFUSED, 0, 0, refusal_payload("BAD_FRAME", error)));
            return;
        }

        const auto now = SteadyClock::now();
        expire_detached_session(*state, now);
        state->refusal_log.tick(now);
        std::vector<Reply> replies;
        try {
            replies = dispatch(request);
        } catch (const Refusal & r) {
            state->refusal_log.write("REFUSED code=" + r.code + " msg=" + r.message, SteadyClock::now());
            if (!send_reply(reply_frame(FRAME_REFUSED, request, r.sequence, refusal_payload(r.code, r.message)))) {
                return;
            }
            continue;
        }
        for (const Reply & reply : replies) {
            if (!send_reply(reply)) {
                return;
            }
        }
        if (!timing_line.empty()) {
            log_line(timing_line);
            timing_line.clear();
        }
    }
}
