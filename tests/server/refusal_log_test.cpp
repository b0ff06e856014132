// The bounded refusal log: the first lines of a window exactly, the rest
// counted and reported once the window has passed.
#include "refusal_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Clock = RefusalLog::Clock;

struct Recorded {
    std::vector<std::string> lines;
    RefusalLog log{[this](const std::string & l) { lines.push_back(l); }};
    Clock::time_point t0 = Clock::now();

    Clock::time_point at(double seconds) const {
        return t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    }
    void write_many(int n, double seconds) {
        for (int i = 0; i < n; ++i) {
            log.write("REFUSED " + std::to_string(i), at(seconds));
        }
    }
};

TEST(RefusalLog, FirstLinesOfAWindowExactlyThenACount) {
    Recorded r;
    r.write_many(RefusalLog::kBurst + 7, 0);
    ASSERT_EQ(r.lines.size(), static_cast<std::size_t>(RefusalLog::kBurst));
    EXPECT_EQ(r.lines.front(), "REFUSED 0");
    EXPECT_EQ(r.lines.back(), "REFUSED " + std::to_string(RefusalLog::kBurst - 1));

    r.log.tick(r.at(9.9)); // the window is still open
    EXPECT_EQ(r.lines.size(), static_cast<std::size_t>(RefusalLog::kBurst));
    r.log.tick(r.at(10));
    ASSERT_EQ(r.lines.size(), static_cast<std::size_t>(RefusalLog::kBurst) + 1);
    EXPECT_EQ(r.lines.back(), "SUPPRESSED refused=7");
    r.log.tick(r.at(30)); // reported once
    r.log.flush();
    EXPECT_EQ(r.lines.size(), static_cast<std::size_t>(RefusalLog::kBurst) + 1);

    // A new window writes its first lines again.
    r.lines.clear();
    r.write_many(3, 31);
    EXPECT_EQ(r.lines, (std::vector<std::string>{"REFUSED 0", "REFUSED 1", "REFUSED 2"}));
}

TEST(RefusalLog, CountPrecedesTheFirstLineOfTheNextWindow) {
    Recorded r;
    r.write_many(RefusalLog::kBurst + 2, 1);
    r.lines.clear();
    r.log.write("REFUSED later", r.at(11)); // no tick came in between
    EXPECT_EQ(r.lines, (std::vector<std::string>{"SUPPRESSED refused=2", "REFUSED later"}));
}

TEST(RefusalLog, FlushReportsAtOnceAndNothingWhenNoneWasSuppressed) {
    Recorded r;
    r.write_many(5, 0);
    r.log.flush();
    EXPECT_EQ(r.lines.size(), 5u);
    r.write_many(RefusalLog::kBurst, 1);
    r.log.flush();
    EXPECT_EQ(r.lines.back(), "SUPPRESSED refused=5");
}

} // namespace
