// One stage server of a pipeline, as the client sees it: its window, its
// session, every FEED sent to it (kept so that a restarted server can be fed
// again), and the recovery from dropped connections.
#pragma once

#include "qor_trainer.h"
#include "stage_connection.h"

#include <cstdint>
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
    int io_timeout_ms = 60000; // a reply that takes longer counts as a dropped connection
    int retry_seconds = 30;    // how long a server may stay unreachable
    std::string access_key;    // sent in every HELLO when not empty
    // told one line when a link reconnects and when it feeds a restarted server again
    std::function<void(const std::string & line)> notice;
};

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
    // Ends the session.
    bool done(std::string * error);

    const Endpoint & endpoint() const { return endpoint_; }
    std::int32_t layer_from() const { return layer_from_; }
    std::int32_t layer_to() const { return layer_to_; }
    std::uint64_t session_id() const { return session_id_; }
    std::uint64_t fed() const { return sent_.size(); }
    int reconnects() const { return reconnects_; }

private:
    // ready: FEED `seq` next; answered: its OUT came by replay; retry: the
    // connection broke again.
    enum class Recovery { ready, answered, fatal, retry };

    bool open_connection(); // counts every connection after the first
    bool connect_with_retry(std::string * error);
    bool exchange(const Frame & request, Frame * reply);
    // HELLO with the current window on a (re)opened connection.
    bool hello(Frame * reply, std::string * error);
    // `seq` is the FEED in flight; a session the stage lost is opened and fed
    // again when reopen_if_lost, else reported as answered.
    Recovery recover(std::uint64_t seq, bool reopen_if_lost, std::string * out, std::string * error);
    Recovery take_up(std::uint64_t seq, bool reopen_if_lost, std::string * out, std::string * error);
    Recovery catch_up(std::uint64_t seq, std::uint64_t next, std::string * out, std::string * error);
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
    std::vector<std::string> sent_; // FEED payloads by sequence
    std::string pending_out_;       // an OUT for the FEED in flight that arrived by replay
    bool connected_before_ = false;
    int reconnects_ = 0;
};
