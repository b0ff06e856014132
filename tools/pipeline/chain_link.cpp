/*
 * Runs one client session on a stage server and carries it across broken connections. The calls go
 * greet, open, then send_chunk and receive_chunk (or feed for both at once), and done at the end.
 * Inputs stay in sent_ for the whole session, so recover can reconnect and have take_up resume the
 * session or feed it again from the start. in_flight_ lists the chunks not yet received, and
 * ahead_ keeps outputs that a recovery collected before they were asked for. Connection losses are
 * retried for a limited time; other failures put a text in *error and end the call.
 */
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

// Takes "host:port" or "[ipv6]:port": "[::1]:7000" gives host "::1" and port 7000. *out is written
// only once both parts have passed, so a failed parse leaves it as it was.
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
        // An IPv6 address without brackets fails here: "::1:7000" splits at the last colon, and
        // is_host_name refuses the colons left in "::1".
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
    // strtol accepts blanks and signs, hence the test for digits. A number too large for long
    // comes back as the largest long, so the upper bound catches it.
    if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos || *end != '\0' || p <= 0 ||
        p > 65535) {
        return false;
    }
    out->host = host;
    out->port = static_cast<std::uint16_t>(p);
    return true;
}

// Only stores its arguments; greet makes the first connection.
ChainLink::ChainLink(Endpoint endpoint, std::uint64_t session_id, LinkSettings settings)
    : endpoint_(std::move(endpoint)), session_id_(session_id), settings_(settings) {}

void ChainLink::notice(const std::string & what) const {
    if (settings_.notice) {
        settings_.notice("server " + endpoint_.name() + ": " + what);
    }
}

// The result is always false, so a bool method can return the call directly. Methods that return a
// Recovery call it for the text and return Recovery::fatal themselves.
bool ChainLink::fatal(std::string * error, const std::string & what) const {
    *error = "server " + endpoint_.name() + ": " + what;
    return false;
}

// Tries at least once, even with retry_seconds at 0, then pauses 50, 100, 200 ms and so on up to 2
// s between attempts.
bool ChainLink::connect_with_retry(std::string * error) {
    const auto deadline = Clock::now() + std::chrono::seconds(settings_.retry_seconds);
    auto delay = std::chrono::milliseconds(50);
    while (!open_connection()) {
        // Gives up as soon as the next pause would end past the deadline, rather than sleeping
        // through it.
        if (Clock::now() + delay > deadline) {
            return fatal(error, "unreachable for " + std::to_string(settings_.retry_seconds) + " s, giving up");
        }
        std::this_thread::sleep_for(delay);
        delay = std::min(delay * 2, std::chrono::milliseconds(2000));
    }
    return true;
}

bool ChainLink::open_connection() {
    if (!conn_.open(endpoint_.host, endpoint_.port, settings_.io_timeout_ms, settings_.spin_us)) {
        return false;
    }
    // The first connection is not a reconnect, so counting starts with the second one that
    // succeeds.
    reconnects_ += connected_before_ ? 1 : 0;
    connected_before_ = true;
    return true;
}

// Closes on any failure: a late or half-read reply left on the connection would be taken for the
// answer to the next request. Callers can rely on the connection being closed after false.
bool ChainLink::exchange(const Frame & request, Frame * reply) {
    if (!conn_.send(request) || conn_.receive(reply) != ReadStatus::frame) {
        conn_.close();
        return false;
    }
    return true;
}

// Built from what greet stored, so a recovery introduces itself with the same model and layer
// window. A batch size of 1 or less is passed as 0.
Frame ChainLink::hello() const {
    return hello_frame(session_id_, model_hash_, layer_from_, layer_to_, hidden_size_, settings_.access_key,
                       settings_.feed_batch > 1 ? settings_.feed_batch : 0);
}

// Covers a server that accepts connections but drops them before answering. connect_with_retry
// keeps a deadline of its own, so the whole wait can exceed retry_seconds.
bool ChainLink::greeting(Frame * reply, std::string * error) {
    const auto deadline = Clock::now() + std::chrono::seconds(settings_.retry_seconds);
    while (true) {
        if (!conn_.is_open() && !connect_with_retry(error)) {
            return false;
        }
        if (exchange(hello(), reply)) {
            return true;
        }
        if (Clock::now() > deadline) {
            return fatal(error, "the connection keeps breaking before HELLO is answered");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// The caller knows where the window starts but only guesses its end. If the guess is [8, 16) and
// the stage reports [8, 12), layer_to_ becomes 12 and the second HELLO asks for exactly that.
bool ChainLink::greet(const std::string & model_hash, std::int32_t layer_from, std::int32_t guess_to,
                      std::int32_t hidden_size, std::string * error) {
    model_hash_ = model_hash;
    layer_from_ = layer_from;
    layer_to_ = guess_to;
    hidden_size_ = hidden_size;
    for (int attempt = 0; attempt < 2; ++attempt) {
        Frame reply;
        if (!greeting(&reply, error)) {
            return false;
        }
        if (read_hello_ack(reply)) {
            return true;
        }
        RefusalReply r;
        if (!read_refusal(reply, &r)) {
            return fatal(error, "HELLO answered by " + describe_reply(reply));
        }
        int from = 0, to = 0;
        // The window is read out of the message text, so this wording is part of the protocol; if
        // the server phrases it differently, a wrong guess becomes a plain refusal.
        if (r.code == "RANGE_MISMATCH" && std::sscanf(r.message.c_str(), "stage holds layers [%d, %d)", &from, &to) == 2) {
            // Only the end may be corrected. A different start would leave a gap or an overlap in
            // the chain.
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

// Keeps a copy of the sampling settings, because take_up has to send the same OPEN again if the
// server loses the session. nullptr opens the session without any.
bool ChainLink::open(const qor_chat_sampling * sampling, std::string * error) {
    has_sampling_ = sampling != nullptr;
    if (sampling != nullptr) {
        sampling_ = *sampling;
    }
    Frame reply;
    if (!exchange(open_frame(session_id_, has_sampling_ ? &sampling_ : nullptr), &reply)) {
        // Whether the OPEN arrived or not, taking the session up finds out
        // (RESUME, or OPEN again when the stage holds none).
        std::vector<std::string> none;
        // Nothing has been fed yet, so the session only has to reach sequence 0.
        return recover(0, true, &none, error) != Recovery::fatal;
    }
    if (reply.type != FRAME_OPEN_ACK) {
        return fatal(error, "OPEN refused: " + describe_reply(reply));
    }
    return true;
}

// Use only with no chunk in flight: receive_chunk returns the oldest one, which would otherwise
// not be the payload sent here.
bool ChainLink::feed(std::string payload, std::string * out, std::string * error) {
    std::vector<std::string> one;
    one.push_back(std::move(payload));
    send_chunk(std::move(one));
    std::vector<std::string> outs;
    if (!receive_chunk(&outs, error)) {
        return false;
    }
    *out = std::move(outs[0]);
    return true;
}

// Sends without waiting and reports no failure; receive_chunk finds out and repairs it. Needs at
// least one payload, since the entry at c.first is written below.
void ChainLink::send_chunk(std::vector<std::string> payloads, bool needs_token) {
    InFlight c;
    // Sequence numbers are indices into sent_. After 3 positions, a chunk of 4 has first = 3 and
    // covers 3 to 6.
    c.first = sent_.size();
    c.n = payloads.size();
    // Only the entry at the start of a chunk holds its length; the others stay 0, which tells
    // feed_from that no chunk starts there.
    chunk_len_.resize(c.first + c.n, 0);
    chunk_len_[c.first] = static_cast<std::uint32_t>(c.n);
    chunk_quiet_.resize(c.first + c.n, false);
    chunk_quiet_[c.first] = !needs_token;
    for (std::string & p : payloads) {
        sent_.push_back(std::move(p));
    }
    // A stage that takes no batches is fed one position at a time in
    // receive_chunk, and so is every chunk after one that did not go out
    // (the stage takes its sequences in order); anything that fails here is
    // found out there.
    const bool in_order = in_flight_.empty() || in_flight_.back().sent;
    // batch_ is 0 for a stage without batches, so only single positions go out early there.
    if (in_order && conn_.is_open() && (c.n == 1 || batch_ >= c.n)) {
        c.sent = conn_.send(chunk_frame(c.first, c.n));
        if (!c.sent) {
            conn_.close();
        }
    }
    // Queued even when it was not sent, so that receive_chunk still delivers it in its turn.
    in_flight_.push_back(c);
}

Frame ChainLink::chunk_frame(std::uint64_t first, std::size_t n) const {
    // A single position travels as its bare payload, without the batch layout and so without the
    // mark.
    if (n == 1) {
        return feed_frame(session_id_, first, sent_[first]);
    }
    std::string batch = join_vector_payloads(sent_, first, n);
    // The mark speaks for the chunk as a whole, so it is set only when the frame covers exactly
    // the chunk that was queued.
    if (no_token_mark_ && chunk_quiet_[first] && n == chunk_len_[first]) {
        set_no_token_mark(&batch, true);
    }
    return feed_frame(session_id_, first, std::move(batch));
}

// Returns the OUTs of the oldest chunk, exactly c.n of them on success. They come from ahead_,
// then from the connection, then from feeding or recovery, and each step goes on at c.first +
// outs->size().
bool ChainLink::receive_chunk(std::vector<std::string> * outs, std::string * error) {
    outs->clear();
    if (in_flight_.empty()) {
        return fatal(error, "no chunk in flight");
    }
    const InFlight c = in_flight_.front();
    // Taken off before anything is read, so below this point in_flight_ holds later chunks only.
    in_flight_.pop_front();
    // take_up adds outs->size() to this to know which OUT is the first one missing.
    chunk_first_ = c.first;
    const std::uint64_t want = c.first + c.n;
    // taken up by an earlier recovery
    while (!ahead_.empty() && outs->size() < c.n) {
        outs->push_back(std::move(ahead_.front()));
        ahead_.pop_front();
    }
    // Anything found in ahead_ came from a recovery that took up all the chunks, so no OUT for
    // this one is due on the connection.
    if (outs->empty() && c.sent) {
        // A retry is not an error here: the OUTs read before the break stay in outs, and the loop
        // below fetches the rest.
        const Recovery r = read_outs(c.first, want, c.first, outs, error);
        if (r == Recovery::fatal) {
            return false;
        }
    }
    while (c.first + outs->size() < want) {
        const std::uint64_t have = c.first + outs->size();
        Recovery r = Recovery::retry;
        // positions one by one, when nothing after them went out
        const bool later_sent = !in_flight_.empty() && in_flight_.front().sent;
        if (conn_.is_open() && !later_sent) {
            r = feed_from(have, want, have, outs, error);
        }
        if (r == Recovery::retry) {
            // The stage may hold any of the chunks in flight: all are taken
            // up at once (recover() ends ready, lost or fatal, never retry).
            const std::uint64_t all = sent_.size();
            r = recover(all, true, outs, error);
            if (r == Recovery::ready) {
                // Recovery may bring more than this chunk. With chunk 4 to 7, two OUTs held and 8
                // to 11 also queued, outs grows to 8 entries; the first 4 are returned and the
                // other 4 wait in ahead_.
                for (std::size_t i = c.n; i < outs->size(); ++i) {
                    ahead_.push_back(std::move((*outs)[i]));
                }
                outs->resize(std::min(outs->size(), c.n));
                for (InFlight & later : in_flight_) {
                    // This covers chunks that had never gone out, since recovery fed them too. It
                    // also lets send_chunk send early again.
                    later.sent = true; // their OUTs wait in ahead_
                }
            }
        }
        if (r == Recovery::fatal) {
            return false;
        }
    }
    return true;
}

// True when receive_chunk has work to do without waiting for the socket. Bytes already held by
// conn_ have to be counted, because they no longer make the socket readable.
bool ChainLink::chunk_at_hand() const {
    return !in_flight_.empty() &&
           (!ahead_.empty() || !in_flight_.front().sent || !conn_.is_open() || conn_.held_bytes() > 0);
}

// Returns the index of a link to call receive_chunk on, or -1 when the time ran out or there are
// no links. If several are ready, the lowest index wins.
int wait_for_chunk(const std::vector<ChainLink *> & links, int wait_ms) {
    for (std::size_t i = 0; i < links.size(); ++i) {
        if (links[i]->chunk_at_hand()) {
            return static_cast<int>(i);
        }
    }
    if (links.empty()) {
        return -1;
    }
    std::vector<Socket> sockets;
    for (const ChainLink * link : links) {
        sockets.push_back(link->socket());
    }
    bool readable[kMaxNetWaitSockets] = {};
    const WaitResult r = net_wait_readable(sockets.data(), sockets.size(), readable, wait_ms);
    if (r == WaitResult::failed) {
        // Names the first link instead of returning -1, which the caller could not tell from a
        // timeout.
        return 0;
    }
    for (std::size_t i = 0; r == WaitResult::ready && i < links.size(); ++i) {
        if (readable[i]) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Reads the OUTs of sequences [from, to) in order; those from keep_from on
// are appended to outs. A broken connection is closed (retry).
ChainLink::Recovery ChainLink::read_outs(std::uint64_t from, std::uint64_t to, std::uint64_t keep_from,
                                         std::vector<std::string> * outs, std::string * error) {
    for (std::uint64_t k = from; k < to; ++k) {
        Frame reply;
        if (conn_.receive(&reply) != ReadStatus::frame) {
            conn_.close();
            return Recovery::retry;
        }
        // The frame is compared with the low 32 bits of the counter, so position 2^32 + 5 is
        // answered as 5.
        if (reply.type != FRAME_OUT || reply.sequence != (k & 0xffffffffULL)) {
            fatal(error, "FEED " + std::to_string(k) + " refused: " + describe_reply(reply));
            return Recovery::fatal;
        }
        // OUTs already held are still read, to keep the stream in step, and then dropped.
        if (k >= keep_from) {
            outs->push_back(std::move(reply.payload));
        }
    }
    return Recovery::ready;
}

// Feeds the retained inputs of sequences [from, to) on the open connection,
// in the chunks they were first sent in when the stage takes batches.
ChainLink::Recovery ChainLink::feed_from(std::uint64_t from, std::uint64_t to, std::uint64_t keep_from,
                                         std::vector<std::string> * outs, std::string * error) {
    std::uint64_t k = from;
    // Waits for the OUTs of one frame before sending the next, so after a break outs has no gaps.
    while (k < to) {
        std::size_t n = 1;
        // A batch goes out only from the start of a chunk, within the stage's current limit and if
        // it ends by `to`. Resuming at 5 inside a chunk that covers 3 to 6 finds length 0 there,
        // so 5 and 6 go singly.
        if (chunk_len_[k] > 1 && batch_ >= chunk_len_[k] && k + chunk_len_[k] <= to) {
            n = chunk_len_[k];
        }
        if (!conn_.send(chunk_frame(k, n))) {
            conn_.close();
            return Recovery::retry;
        }
        const Recovery r = read_outs(k, k + n, keep_from, outs, error);
        if (r != Recovery::ready) {
            return r;
        }
        k += n;
    }
    return Recovery::ready;
}

// Reconnects with backoff until the session is taken up or the bound runs out.
// Every OUT before chunk_first_ + outs->size() is held; the session must
// reach `want` with every OUT from there on collected in outs.
ChainLink::Recovery ChainLink::recover(std::uint64_t want, bool reopen_if_lost, std::vector<std::string> * outs,
                                       std::string * error) {
    const auto deadline = Clock::now() + std::chrono::seconds(settings_.retry_seconds);
    auto delay = std::chrono::milliseconds(20);
    notice("connection lost, reconnecting (for up to " + std::to_string(settings_.retry_seconds) + " s)");
    while (true) {
        if (open_connection()) {
            const Recovery rc = take_up(want, reopen_if_lost, outs, error);
            // outs keeps what a failed attempt collected, so the next one asks only for what is
            // still missing.
            if (rc != Recovery::retry) {
                return rc;
            }
        }
        if (Clock::now() + delay > deadline) {
            fatal(error, "unreachable for " + std::to_string(settings_.retry_seconds) + " s, giving up");
            return Recovery::fatal;
        }
        // Pauses run 20, 40, 80 ms and so on, up to 1 s.
        std::this_thread::sleep_for(delay);
        delay = std::min(delay * 2, std::chrono::milliseconds(1000));
    }
}

// Called after every HELLO, so the batch limit is the one of the server now connected, which may
// have changed with a restart.
bool ChainLink::read_hello_ack(const Frame & reply) {
    if (reply.type != FRAME_HELLO_ACK) {
        return false;
    }
    Json ack;
    std::int64_t batch = 0;
    // A missing, unreadable or too small feed_batch turns batches off, and the mark with them.
    batch_ = parse_json(reply.payload, ack) && json_integer(ack.find("feed_batch"), &batch) && batch > 1
                 ? static_cast<std::size_t>(batch)
                 : 0;
    const Json * mark = ack.find("batch_no_token");
    no_token_mark_ = batch_ > 0 && mark != nullptr && mark->kind == JSON_BOOL && mark->boolean != 0;
    return true;
}

// On a fresh connection: HELLO, then RESUME from the last OUT held (a stage
// holding fewer FEEDs, after a re-feed cut short, is asked for everything),
// or OPEN and FEED everything again when the stage lost the session.
ChainLink::Recovery ChainLink::take_up(std::uint64_t want, bool reopen_if_lost, std::vector<std::string> * outs,
                                       std::string * error) {
    Frame reply;
    if (!exchange(hello(), &reply)) {
        return Recovery::retry;
    }
    if (!read_hello_ack(reply)) {
        fatal(error, "HELLO refused after reconnecting: " + describe_reply(reply));
        return Recovery::fatal;
    }
    // The number of OUTs held is also the first sequence missing: chunk_first_ 4 with 2 OUTs gives
    // 6, so RESUME names 5 as the last one held.
    const std::uint64_t have = chunk_first_ + outs->size();
    // The second point, -1, asks for every OUT from the start. It is tried only when the first is
    // refused with BAD_FRAME.
    for (std::int64_t last : {static_cast<std::int64_t>(have) - 1, std::int64_t(-1)}) {
        if (!exchange(resume_frame(session_id_, last), &reply)) {
            return Recovery::retry;
        }
        if (reply.type == FRAME_RESUME_ACK) {
            Json ack;
            std::int64_t next = 0, replayed = 0;
            if (!parse_json(reply.payload, ack) || !json_integer(ack.find("next_sequence"), &next) ||
                !json_integer(ack.find("replayed_outs"), &replayed) || next < 0 || replayed < 0) {
                fatal(error, "unreadable RESUME_ACK");
                return Recovery::fatal;
            }
            // A stage past `want` has taken positions this client does not know of, so the two can
            // no longer be matched.
            if (static_cast<std::uint64_t>(next) > want) {
                fatal(error, "the stage's session is at sequence " + std::to_string(next) + ", ahead of the client's " +
                                 std::to_string(want));
                return Recovery::fatal;
            }
            const std::uint64_t first = static_cast<std::uint64_t>(last + 1);
            // The replay starts right after `last`. When that is -1 it includes OUTs already held,
            // and read_outs drops those below have.
            const Recovery r = read_outs(first, first + static_cast<std::uint64_t>(replayed), have, outs, error);
            if (r != Recovery::ready) {
                return r;
            }
            // The stage may be behind the client. With have 6, want 8 and next 3, positions 3 to 7
            // are fed again and only OUTs 6 and 7 are kept; with next 8 nothing is fed.
            const std::uint64_t now_have = std::max(have, static_cast<std::uint64_t>(next));
            return feed_from(static_cast<std::uint64_t>(next), want, now_have, outs, error);
        }
        RefusalReply rr;
        if (read_refusal(reply, &rr) && rr.code == "UNKNOWN_SESSION") {
            // Only done passes false here: it wants the session gone, so feeding it again would be
            // wasted work.
            if (!reopen_if_lost) {
                return Recovery::lost; // nothing left to take up
            }
            // The server was restarted and lost the session.
            notice("restarted without the session; opening it again and feeding " + std::to_string(want) +
                   " positions again");
            if (!exchange(open_frame(session_id_, has_sampling_ ? &sampling_ : nullptr), &reply)) {
                return Recovery::retry;
            }
            if (reply.type != FRAME_OPEN_ACK) {
                fatal(error, "re-OPEN refused: " + describe_reply(reply));
                return Recovery::fatal;
            }
            // All positions are fed again to rebuild the stage's state, but only the OUTs from
            // have on are kept.
            return feed_from(0, want, have, outs, error);
        }
        // Goes round again only if the first point was a real position. With nothing held both
        // points are -1, and repeating the request would not help.
        if (!(rr.code == "BAD_FRAME" && last >= 0)) {
            fatal(error, "RESUME refused: " + describe_reply(reply));
            return Recovery::fatal;
        }
    }
    fatal(error, "RESUME refused from every point");
    return Recovery::fatal;
}

// On an open connection every chunk must have been received before this call; otherwise the next
// frame read is an OUT and the call fails.
bool ChainLink::done(std::string * error) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!conn_.is_open()) {
            // Take the session up only to end it; one the stage lost is ended already.
            chunk_first_ = sent_.size();
            // Results still outstanding are given up. With chunk_first_ at the end of sent_, no
            // OUT counts as missing and recovery keeps none.
            in_flight_.clear();
            ahead_.clear();
            std::vector<std::string> none;
            const Recovery r = recover(sent_.size(), false, &none, error);
            if (r != Recovery::ready) {
                // A lost session counts as ended, which also covers a DONE that arrived but whose
                // answer was cut off. For a fatal result *error is already filled in.
                return r == Recovery::lost;
            }
        }
        Frame reply;
        // A failed exchange has closed the connection, so the next round goes through recovery
        // first.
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
