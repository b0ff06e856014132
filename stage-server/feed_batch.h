// Batched FEEDs: several consecutive positions in one FEED, for a client
// that asked for them in HELLO. Handler::on_feed_batch is in feed_batch.cpp.
#pragma once

#include "frame.h"
#include "json.h"

#include <cstdint>
#include <string>

// HELLO's "feed_batch" member (an integer >= 1: the most positions the client
// will put in one FEED) and the stage's answer: *batch is what this
// connection may send (also kept to frames of kMaxBatchedFeedFrame bytes),
// and the text goes into HELLO_ACK after "accepted".
// Without the member (or with an unusable one) *batch is 0, the answer is
// empty and HELLO_ACK is today's.
// With batches agreed, "batch_no_token":true in HELLO asks for the no-token
// mark (kNoTokenMark, vector_payload.h) as well: *no_token is then true and
// the answer ends with the same member.
std::string negotiate_feed_batch(const Json & hello, std::int32_t hidden_size, std::uint32_t * batch,
                                 bool * no_token);

// A FEED payload whose count is a whole multiple (two or more) of the hidden size.
bool is_batched_feed(const Frame & f, std::int32_t hidden_size);
