// The log of refusals, bounded: a broken or hostile client can draw one
// refusal per frame, thousands a second. The first kBurst refusal lines of
// every window are written exactly as they are; the rest are only counted,
// and one "SUPPRESSED refused=N" line reports the count once the window has
// passed (or at shutdown).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

class RefusalLog {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kBurst = 200;
    static constexpr std::chrono::seconds kWindow{10};

    // Lines go to log_line unless a sink is given.
    RefusalLog();
    explicit RefusalLog(std::function<void(const std::string &)> sink) : sink_(std::move(sink)) {}

    void write(const std::string & line, Clock::time_point now);
    // Reports the count of a window that has passed.
    void tick(Clock::time_point now);
    // Reports any count at once.
    void flush();

private:
    std::function<void(const std::string &)> sink_;
    bool in_window_ = false;
    Clock::time_point window_start_{};
    int written_ = 0;
    std::uint64_t suppressed_ = 0;
};
