#include "chain_link.h"

#include "client_frames.h"
#include "json.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

using Clock = std::chrono::steady_clock;

namespace {

// Letters, digits, '-' and '.', as host names are written.
bool is_host_name(const std::string & h) {
    return !h.empty() && h.size() <= 253 && h.find_first_not_of(
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-.") == std::string::npos;
}

// The form of an IPv6 address (hex groups, colons, a dotted IPv4 tail); the
// resolver checks the rest when it connects.
bool is_ipv6(const std::string & h) {
    return h.find(':') != std::string::npos &&
           h.find_first_not_of("0123456789abcdefABCDEF:.") == std::string::npos;
}

} // namespace

bool parse_endpoint(const std::string & text, Endpoint * out) {
    std::string host, port;
    if (!text.empty() && text[0] == '[') {
        const std::size_t close = text.find("]:");
        if (close == std::string::npos) {
            return false;
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        if (!is_ipv6(host)) {
            return false;
        }
    } else {
        const std::size_t colon = text.rfind(':');
        if (colon == std::string::npos) {
            return false;
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (!is_host_name(host)) {
            return false;
        }
    }
    char * end = nullptr;
    const long p = std::strtol(port.c_str(), &end, 10);
    if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos || *end != '\0' || p <= 0 ||
        p > 65535) {
        return false;
    }
    out->host = host;
    out->port = static_cast<std::uint16_t>(p);
    return true;
}

ChainLink::ChainLink(Endpoint endpoint, std::uint64_t session_id, LinkSettings settings)
    : endpoint_(std::move(endpoint)), session_id_(session_id), settings_(settings) {}

void ChainLink::notice(const std::string & what) const {
    if (settings_.notice) {
        settings_.notice("server " + endpoint_.name() + ": " + what);
    }
}

bool ChainLink::fatal(std::string * error, const std::string & what) const {
    *error = "server " + endpoint_.name() + ": " + what;
    return false;
}

bool ChainLink::connect_with_retry(std::string * error) {
    const auto deadline = Clock::now() + std::chrono::seconds(settings_.retry_seconds);
    auto delay = std::chrono::milliseconds(50);
    while (!open_connection()) {
        if (Clock::now() + delay > deadline) {
            return fatal(error, "unreachable for " + std::to_string(settings_.retry_seconds) + " s, giving up");
        }
        std::this_thread::sleep_for(delay);
        delay = std::min(delay * 2, std::chrono::milliseconds(2000));
    }
    return true;
}

bool ChainLink::open_connection() {
    if (!conn_.open(endpoint_.host, endpoint_.port, settings_.io_timeout_ms)) {
        return false;
    }
    reconnects_ += connected_before_ ? 1 : 0;
    connected_before_ = true;
    return true;
}

bool ChainLink::exchange(const Frame & request, Frame * reply) {
    if (!conn_.send(request) || conn_.receive(reply) != ReadStatus::frame) {
        conn_.close();
        return false;
    }
    return true;
}

bool ChainLink::hello(Frame * reply, std::string * error) {
    const auto deadline = Clock::now() + std::chrono::seconds(settings_.retry_seconds);
    while (true) {
        if (!conn_.is_open() && !connect_with_retry(error)) {
            return false;
        }
        if (exchange(hello_frame(session_id_, model_hash_, layer_from_, layer_to_, hidden_size_, settings_.access_key), reply)) {
            return true;
        }
        if (Clock::now() > deadline) {
            return fatal(error, "the connection keeps breaking before HELLO is answered");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

bool ChainLink::greet(const std::string & model_hash, std::int32_t layer_from, std::int32_t guess_to,
                      std::int32_t hidden_size, std::string * error) {
    model_hash_ = model_hash;
    layer_from_ = layer_from;
    layer_to_ = guess_to;
    hidden_size_ = hidden_size;
    for (int attempt = 0; attempt < 2; ++attempt) {
        Frame reply;
        if (!hello(&reply, error)) {
            return false;
        }
        if (reply.type == FRAME_HELLO_ACK) {
            return true;
        }
        RefusalReply r;
        if (!read_refusal(reply, &r)) {
            return fatal(error, "HELLO answered by " + describe_reply(reply));
        }
        int from = 0, to = 0;
        if (r.code == "RANGE_MISMATCH" && std::sscanf(r.message.c_str(), "stage holds layers [%d, %d)", &from, &to) == 2) {
            if (from != layer_from) {
                return fatal(error, "serves layers [" + std::to_string(from) + ", " + std::to_string(to) +
                                        ") but the chain needs a window starting at layer " +
                                        std::to_string(layer_from));
            }
            layer_to_ = to;
            continue;
        }
        if (r.code == "MODEL_MISMATCH") {
            return fatal(error, "holds a different model (the client's model hash is " + model_hash_ + ")");
        }
        return fatal(error, "HELLO refused: " + r.code + ": " + r.message);
    }
    return fatal(error, "HELLO refused for its own window");
}

bool ChainLink::open(const qor_chat_sampling * sampling, std::string * error) {
    has_sampling_ = sampling != nullptr;
    if (sampling != nullptr) {
        sampling_ = *sampling;
    }
    Frame reply;
    if (!exchange(open_frame(session_id_, has_sampling_ ? &sampling_ : nullptr), &reply)) {
        // Whether the OPEN arrived or not, taking the session up finds out
        // (RESUME, or OPEN again when the stage holds none).
        std::string unused;
        return recover(0, true, &unused, error) != Recovery::fatal;
    }
    if (reply.type != FRAME_OPEN_ACK) {
        return fatal(error, "OPEN refused: " + describe_reply(reply));
    }
    return true;
}

bool ChainLink::feed(std::string payload, std::string * out, std::string * error) {
    const std::uint64_t seq = sent_.size();
    sent_.push_back(std::move(payload));
    while (true) {
        if (!conn_.is_open()) {
            // recover() ends ready, answered or fatal, never retry
            const Recovery r = recover(seq, true, out, error);
            if (r != Recovery::ready) {
                return r == Recovery::answered;
            }
        }
        Frame reply;
        if (!exchange(feed_frame(session_id_, seq, sent_[seq]), &reply)) {
            continue; // dropped: recover and try again
        }
        if (reply.type == FRAME_OUT && reply.sequence == (seq & 0xffffffffULL)) {
            *out = std::move(reply.payload);
            return true;
        }
        return fatal(error, "FEED " + std::to_string(seq) + " refused: " + describe_reply(reply));
    }
}

// Reconnects with backoff until the session is taken up or the bound runs out.
// `seq` is the FEED in flight: every earlier OUT is held.
ChainLink::Recovery ChainLink::recover(std::uint64_t seq, bool reopen_if_lost, std::string * out,
                                       std::string * error) {
    const auto deadline = Clock::now() + std::chrono::seconds(settings_.retry_seconds);
    auto delay = std::chrono::milliseconds(20);
    notice("connection lost, reconnecting (for up to " + std::to_string(settings_.retry_seconds) + " s)");
    while (true) {
        if (open_connection()) {
            const Recovery rc = take_up(seq, reopen_if_lost, out, error);
            if (rc != Recovery::retry) {
                return rc;
            }
        }
        if (Clock::now() + delay > deadline) {
            fatal(error, "unreachable for " + std::to_string(settings_.retry_seconds) + " s, giving up");
            return Recovery::fatal;
        }
        std::this_thread::sleep_for(delay);
        delay = std::min(delay * 2, std::chrono::milliseconds(1000));
    }
}

// On a fresh connection: HELLO, then RESUME from the last OUT held (a stage
// holding fewer FEEDs, after a re-feed cut short, is asked for everything),
// or OPEN and FEED everything again when the stage lost the session.
ChainLink::Recovery ChainLink::take_up(std::uint64_t seq, bool reopen_if_lost, std::string * out,
                                       std::string * error) {
    Frame reply;
    if (!exchange(hello_frame(session_id_, model_hash_, layer_from_, layer_to_, hidden_size_, settings_.access_key), &reply)) {
        return Recovery::retry;
    }
    if (reply.type != FRAME_HELLO_ACK) {
        fatal(error, "HELLO refused after reconnecting: " + describe_reply(reply));
        return Recovery::fatal;
    }
    for (std::int64_t last : {static_cast<std::int64_t>(seq) - 1, std::int64_t(-1)}) {
        if (!exchange(resume_frame(session_id_, last), &reply)) {
            return Recovery::retry;
        }
        if (reply.type == FRAME_RESUME_ACK) {
            Json ack;
            std::int64_t next = 0, replayed = 0;
            if (!parse_json(reply.payload, ack) || !json_integer(ack.find("next_sequence"), &next) ||
                !json_integer(ack.find("replayed_outs"), &replayed)) {
                fatal(error, "unreadable RESUME_ACK");
                return Recovery::fatal;
            }
            pending_out_.clear();
            for (std::int64_t i = 0; i < replayed; ++i) {
                Frame replay;
                if (conn_.receive(&replay) != ReadStatus::frame || replay.type != FRAME_OUT) {
                    conn_.close();
                    return Recovery::retry;
                }
                if (replay.sequence == (seq & 0xffffffffULL)) {
                    pending_out_ = std::move(replay.payload);
                }
            }
            return catch_up(seq, static_cast<std::uint64_t>(next), out, error);
        }
        RefusalReply r;
        if (read_refusal(reply, &r) && r.code == "UNKNOWN_SESSION") {
            if (!reopen_if_lost) {
                return Recovery::answered; // nothing left to take up
            }
            // The server was restarted and lost the session.
            notice("restarted without the session; opening it again and feeding " + std::to_string(seq) +
                   " positions again");
            if (!exchange(open_frame(session_id_, has_sampling_ ? &sampling_ : nullptr), &reply)) {
                return Recovery::retry;
            }
            if (reply.type != FRAME_OPEN_ACK) {
                fatal(error, "re-OPEN refused: " + describe_reply(reply));
                return Recovery::fatal;
            }
            return catch_up(seq, 0, out, error);
        }
        if (!(r.code == "BAD_FRAME" && last >= 0)) {
            fatal(error, "RESUME refused: " + describe_reply(reply));
            return Recovery::fatal;
        }
    }
    fatal(error, "RESUME refused from every point");
    return Recovery::fatal;
}

// The stage's session stands at `next`; bring it to `seq` by feeding the
// retained inputs again, or take the OUT of `seq` when it already went by.
ChainLink::Recovery ChainLink::catch_up(std::uint64_t seq, std::uint64_t next, std::string * out, std::string * error) {
    if (next == seq + 1 && !pending_out_.empty()) {
        *out = std::move(pending_out_);
        return Recovery::answered;
    }
    if (next > seq) {
        fatal(error, "the stage's session is at sequence " + std::to_string(next) + ", ahead of the client's " +
                         std::to_string(seq));
        return Recovery::fatal;
    }
    for (std::uint64_t k = next; k < seq; ++k) {
        Frame reply;
        if (!exchange(feed_frame(session_id_, k, sent_[k]), &reply)) {
            return Recovery::retry;
        }
        if (reply.type != FRAME_OUT) {
            fatal(error, "FEED " + std::to_string(k) + " refused while feeding again: " + describe_reply(reply));
            return Recovery::fatal;
        }
    }
    return Recovery::ready;
}

bool ChainLink::done(std::string * error) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!conn_.is_open()) {
            // Take the session up only to end it; one the stage lost is ended already.
            std::string ignored;
            const Recovery r = recover(sent_.size(), false, &ignored, error);
            if (r != Recovery::ready) {
                return r == Recovery::answered;
            }
        }
        Frame reply;
        if (!exchange(done_frame(session_id_, 0), &reply)) {
            continue;
        }
        if (reply.type != FRAME_DONE) {
            return fatal(error, "DONE refused: " + describe_reply(reply));
        }
        conn_.close();
        return true;
    }
    return fatal(error, "the connection keeps breaking while the session is ended");
}
