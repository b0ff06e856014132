#include "handler.h"

#include "json.h"
#include "log_line.h"
#include "refusal.h"

std::string error_payload(const std::string & code, const std::string & message) {
    return "{\"code\":\"" + json_escape(code) + "\",\"message\":\"" + json_escape(message) + "\"}";
}

Frame reply_frame(std::uint8_t type, const Frame & request, std::uint64_t sequence, std::string payload) {
    Frame f;
    f.type = type;
    f.session_id = request.session_id;
    f.sequence = sequence;
    f.payload = std::move(payload);
    return f;
}

void Handler::refuse(const std::string & code, const std::string & message, std::uint64_t sequence) {
    throw Refusal{code, message, sequence};
}

void Handler::require_greeting(const Frame & f, const char * request) {
    if (!greeted) {
        refuse("BAD_STATE", std::string(request) + " before HELLO", f.sequence);
    }
}

using Operation = std::vector<Frame> (Handler::*)(const Frame &);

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

std::vector<Frame> Handler::dispatch(const Frame & f) {
    const Operation op = f.type < sizeof kOperations / sizeof kOperations[0] ? kOperations[f.type] : nullptr;
    if (op == nullptr) {
        refuse("BAD_FRAME", "frame type is not a client->stage frame", f.sequence);
    }
    return (this->*op)(f);
}

void Handler::serve() {
    SocketSource source(sock);
    while (true) {
        Frame request;
        const char * error = kTruncatedFrame;
        const ReadStatus status = read_frame(source, &request, &error);
        if (status == ReadStatus::closed) {
            return;
        }
        if (status != ReadStatus::frame) {
            // The stream cannot be trusted past this point: one reply, then end.
            Frame bad;
            bad.type = FRAME_REFUSED;
            bad.payload = error_payload("BAD_FRAME", error);
            send_frame(sock, bad);
            return;
        }

        std::vector<Frame> replies;
        try {
            replies = dispatch(request);
        } catch (const Refusal & r) {
            log_line("REFUSED code=" + r.code + " msg=" + r.message);
            if (!send_frame(sock, reply_frame(FRAME_REFUSED, request, r.sequence, error_payload(r.code, r.message)))) {
                return;
            }
            continue;
        }
        for (const Frame & reply : replies) {
            if (!send_frame(sock, reply)) {
                return;
            }
        }
    }
}
