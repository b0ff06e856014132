// Vector payloads and the JSON reply payloads both ends share: layout,
// refusals of damaged payloads, batches joined from single payloads.
#include "frame.h"
#include "reply_payloads.h"
#include "vector_payload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// Each byte of the position differs, so a swapped or shifted byte shows. The header is big-endian:
// eight bytes of position, then four of count, making 12 + 8 = 20 bytes for two floats.
TEST(VectorPayload, LayoutAndReadBack) {
    const float values[] = {1.5f, -2.0f};
    const std::string p = make_vector_payload(0x0102030405060708ULL, values, 2);
    const unsigned char header[] = {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 2}; // position, count
    ASSERT_EQ(p.size(), sizeof header + sizeof values);
    EXPECT_EQ(0, std::memcmp(p.data(), header, sizeof header));
    EXPECT_EQ(0, std::memcmp(p.data() + sizeof header, values, sizeof values)); // floats as in memory
    EXPECT_EQ(vector_payload_count(p), 2u);

    std::uint64_t position = 0;
    std::vector<float> back;
    ASSERT_TRUE(read_vector_payload(p, &position, &back));
    EXPECT_EQ(position, 0x0102030405060708ULL);
    EXPECT_EQ(back, std::vector<float>(values, values + 2));
}

// The good payload is 12 + 3 * 4 = 24 bytes. The cases are empty, one byte short of a header, one
// byte short of the last float, one byte too long, and a count that would need 28 bytes. The
// length must match the count exactly.
TEST(VectorPayload, DamagedPayloadsAreRefused) {
    const float values[] = {1.0f, 2.0f, 3.0f};
    const std::string good = make_vector_payload(5, values, 3);
    std::string more = good;
    // Byte 11 is the lowest byte of the big-endian count, so this turns 3 into 4 and leaves the
    // length alone.
    more[11] = 4; // a count beyond the floats sent
    const std::string cases[] = {"", good.substr(0, 11), good.substr(0, good.size() - 1), good + "x", more};
    for (const std::string & p : cases) {
        // A value the payload does not hold: a refused read must leave the caller's position as it
        // was.
        std::uint64_t position = 77;
        std::vector<float> back;
        EXPECT_FALSE(read_vector_payload(p, &position, &back)) << p.size() << " bytes";
        EXPECT_EQ(position, 77u);
    }
    // A payload too short to hold a header has a count of 0, so this result alone does not tell
    // damage from an empty vector.
    EXPECT_EQ(vector_payload_count(good.substr(0, 11)), 0u);
}

TEST(VectorPayload, WrittenInPlaceAndViewedInPlace) {
    const float values[] = {1.5f, -2.0f, 3.25f};
    // The count is fixed here, before any value is known. The floats are then written through
    // values(), and take() comes last to hand over the finished payload.
    VectorPayloadWriter writer(0x0102030405060708ULL, 3);
    std::copy(values, values + 3, writer.values());
    const std::string p = writer.take();
    EXPECT_EQ(p, make_vector_payload(0x0102030405060708ULL, values, 3));

    VectorView view;
    // The view can point into p instead of holding a copy, so p must stay alive and unchanged
    // while view.values is in use.
    ASSERT_TRUE(view_vector_payload(p, false, &view));
    EXPECT_EQ(view.position, 0x0102030405060708ULL);
    ASSERT_EQ(view.count, 3u);
    EXPECT_EQ(std::vector<float>(view.values, view.values + 3), std::vector<float>(values, values + 3));
    // on a little-endian host the floats are read where they lie
    const std::uint32_t probe = 1;
    // The lowest byte of the probe comes first in memory only on a little-endian host. Elsewhere
    // the pointer check is skipped, and the values compared above must still agree.
    if (*reinterpret_cast<const unsigned char *>(&probe) == 1) {
        EXPECT_EQ(static_cast<const void *>(view.values), static_cast<const void *>(p.data() + kVectorHeaderSize));
    }
}

TEST(VectorPayload, MarkedCountIsReadWithoutTheMark) {
    const float values[] = {1.0f, 2.0f};
    std::string marked = make_vector_payload(9, values, 2);
    // The mark is set inside the count field and adds no bytes, so the position and the floats
    // stay where they were.
    set_no_token_mark(&marked, true);
    VectorView view;
    EXPECT_FALSE(view_vector_payload(marked, false, &view)); // the mark read as a count disagrees with the length
    ASSERT_TRUE(view_vector_payload(marked, true, &view));
    EXPECT_EQ(view.position, 9u);
    EXPECT_EQ(std::vector<float>(view.values, view.values + view.count), (std::vector<float>{1.0f, 2.0f}));
    const std::string unmarked = make_vector_payload(9, values, 2);
    // Allowing the mark does not require it: a receiver that agreed to marks can read both kinds
    // of payload with the same call.
    ASSERT_TRUE(view_vector_payload(unmarked, true, &view));
    EXPECT_EQ(view.count, 2u);
}

// Negative zero, the largest values and denormals count as finite; infinities and NaNs of either
// sign do not.
TEST(VectorPayload, FiniteValuesAndTheRest) {
    using limits = std::numeric_limits<float>;
    const float finite[] = {0.0f, -0.0f, 1.0f, limits::max(), -limits::max(), limits::min(), limits::denorm_min(),
                            -limits::denorm_min()};
    const float not_finite[] = {limits::infinity(), -limits::infinity(), limits::quiet_NaN(), -limits::quiet_NaN(),
                                limits::signaling_NaN()};
    EXPECT_TRUE(all_finite(finite, sizeof finite / sizeof finite[0]));
    // An empty range is finite, and its null pointer must not be read.
    EXPECT_TRUE(all_finite(nullptr, 0));
    for (const float bad : not_finite) {
        std::vector<float> values(finite, finite + sizeof finite / sizeof finite[0]);
        // The bad value goes in at index 3 of 9, so a check that looked only at the first or last
        // float would miss it.
        values.insert(values.begin() + 3, bad); // one bad value among good ones
        EXPECT_FALSE(all_finite(values.data(), values.size())) << bad;
    }
}

TEST(VectorPayload, JoinKeepsTheFirstPositionAndEveryVector) {
    std::vector<std::string> singles;
    for (int i = 0; i < 4; ++i) {
        const float v[] = {float(i), float(10 + i)};
        singles.push_back(make_vector_payload(100 + i, v, 2));
    }
    std::uint64_t position = 0;
    std::vector<float> joined;
    // Vectors 1, 2 and 3 of the four are joined and vector 0 is left out. The joined header takes
    // position 101 from the first one used, and its count must be the total of 6 floats or this
    // read would refuse it.
    ASSERT_TRUE(read_vector_payload(join_vector_payloads(singles, 1, 3), &position, &joined));
    EXPECT_EQ(position, 101u);
    EXPECT_EQ(joined, (std::vector<float>{1, 11, 2, 12, 3, 13}));
}

// A token must fit a signed 32-bit integer: 2147483647 is taken and 2147483648 refused. Fractions
// and negative positions are refused, both members are required, and their order does not matter.
TEST(ReplyPayloads, TokenPayload) {
    EXPECT_EQ(token_payload(-1, 7), "{\"token\":-1,\"position\":7}");
    EXPECT_EQ(position_payload(9), "{\"position\":9}");
    struct Case {
        const char * text;
        bool ok;
    } cases[] = {
        {"{\"token\":42,\"position\":3}", true},
        {"{\"position\":3,\"token\":2147483647}", true},
        {"{\"token\":2147483648,\"position\":3}", false},
        {"{\"token\":1.5,\"position\":3}", false},
        {"{\"token\":1,\"position\":-1}", false},
        {"{\"position\":3}", false},
        {"{\"token\":1}", false},
        {"not json", false},
    };
    for (const Case & c : cases) {
        std::int32_t token = 0;
        std::uint64_t position = 0;
        EXPECT_EQ(read_token_payload(c.text, &token, &position), c.ok) << c.text;
    }
    std::int32_t token = 0;
    std::uint64_t position = 0;
    // A negative token is an ordinary value to the reader, so success has to be judged by the
    // return value and not by the token's sign.
    ASSERT_TRUE(read_token_payload(token_payload(-5, 12), &token, &position));
    EXPECT_EQ(token, -5);
    EXPECT_EQ(position, 12u);
}

// The message holds a quote, a backslash and a newline, which would each break the JSON text if
// they were written unescaped.
TEST(ReplyPayloads, RefusalReadsBackThroughEscapes) {
    const std::string message = "quote \" backslash \\ line\nend";
    EXPECT_EQ(refusal_payload("BAD_FRAME", "a\"b"), "{\"code\":\"BAD_FRAME\",\"message\":\"a\\\"b\"}");
    RefusalReply r;
    ASSERT_TRUE(read_refusal(make_frame(FRAME_REFUSED, 1, 0, refusal_payload("BUSY", message)), &r));
    EXPECT_EQ(r.code, "BUSY");
    EXPECT_EQ(r.message, message);
    // only a REFUSED frame with both members as strings
    EXPECT_FALSE(read_refusal(make_frame(FRAME_OUT, 1, 0, refusal_payload("BUSY", message)), &r));
    // These payloads are valid JSON objects in a frame of the right type, so they are refused for
    // their members alone: a numeric code here, an absent message next.
    EXPECT_FALSE(read_refusal(make_frame(FRAME_REFUSED, 1, 0, "{\"code\":1,\"message\":\"m\"}"), &r));
    EXPECT_FALSE(read_refusal(make_frame(FRAME_REFUSED, 1, 0, "{\"code\":\"C\"}"), &r));
}

} // namespace
