// The bounded spin on a socket before a blocking wait (net_spin_readable).
#include "net_platform.h"

#include <chrono>

namespace sys = net_platform;

namespace {

using Clock = std::chrono::steady_clock;

// A yield that returns this much later, after the scheduler let another
// thread run on the core, ends the spin: that thread wants the core (a stage
// of the pipeline computing on the same cores, say), and spinning on would
// take turns with it until the bound. A late return without a switch (the
// host took the virtual processor away) goes on spinning. The CPU thread
// pool's idle workers leave a wanted core by the same rule.
constexpr auto kAwayAfter = std::chrono::microseconds(50);

} // namespace

SpinResult net_spin_readable(Socket s, int spin_us, bool leave_wanted_core) {
    if (spin_us <= 0) {
        return SpinResult::spent;
    }
    const auto end = Clock::now() + std::chrono::microseconds(spin_us);
    const long switched = leave_wanted_core ? sys::times_switched_out() : -1;
    while (true) {
        const int ready = sys::wait(s, false, 0);
        if (ready > 0) {
            return SpinResult::ready;
        }
        if (ready < 0 && !sys::interrupted(sys::last_error())) {
            return SpinResult::failed;
        }
        const auto before = Clock::now();
        if (before >= end) {
            return SpinResult::spent;
        }
        sys::yield_core();
        if (switched >= 0 && Clock::now() - before > kAwayAfter && sys::times_switched_out() != switched) {
            return SpinResult::gave_way;
        }
    }
}
