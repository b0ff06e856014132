/*
 * Limits log lines per time window, which opens with a line and not on a fixed clock grid. Both
 * write and tick close a window that has passed, and flush reports what was held back.
 */
#include "refusal_log.h"

#include "log_line.h"

constexpr int RefusalLog::kBurst;
constexpr std::chrono::seconds RefusalLog::kWindow;

RefusalLog::RefusalLog() : sink_(log_line) {}

void RefusalLog::write(const std::string & line, Clock::time_point now) {
    if (!in_window_ || now - window_start_ >= kWindow) {
        // Comes first, so the old window's count is logged ahead of the new window's first line.
        flush();
        in_window_ = true;
        window_start_ = now;
        written_ = 0;
    }
    // With 250 refusals in one window, 200 are written and the other 50 become "SUPPRESSED
    // refused=50".
    if (written_ < kBurst) {
        ++written_;
        sink_(line);
    } else {
        ++suppressed_;
    }
}

void RefusalLog::tick(Clock::time_point now) {
    if (in_window_ && now - window_start_ >= kWindow) {
        flush();
        in_window_ = false;
    }
}

void RefusalLog::flush() {
    if (suppressed_ > 0) {
        sink_("SUPPRESSED refused=" + std::to_string(suppressed_));
        suppressed_ = 0;
    }
}
