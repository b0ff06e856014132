// The time bounds that keep one broken or hostile client from holding the
// stage: the server serves one connection at a time, so every wait on a
// client has an end. Milliseconds; 0 means no bound.
#pragma once

struct ServerLimits {
    int greet_ms = 10000;          // accept to an accepted HELLO
    int frame_ms = 10000;          // first byte of a frame to its last
    int idle_ms = 600000;          // a greeted connection with no frame
    int send_ms = 30000;           // one reply frame to a client that does not read
    int session_expiry_ms = 600000; // a detached session nobody takes up
};
