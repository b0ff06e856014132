#include "progress.h"

#include <unistd.h>

#include <cstdio>
#include <string>

Progress::Progress(uint64_t tokens_per_step)
    : tokens_per_step_(tokens_per_step), terminal_(isatty(STDOUT_FILENO) != 0),
      start_(std::chrono::steady_clock::now()) {}

static std::string clock_text(double seconds) {
    const long s = (long) (seconds + 0.5);
    char buf[32];
    snprintf(buf, sizeof(buf), "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    return buf;
}

void Progress::update(int32_t step, int32_t total, float loss) {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const double per_step = elapsed / step;
    const double tok_s = elapsed > 0 ? (double) tokens_per_step_ * step / elapsed : 0.0;
    const std::string left = clock_text(per_step * (total - step));
    if (!terminal_) {
        printf("step %d/%d loss %.4f tok/s %.0f left %s\n", step, total, loss, tok_s, left.c_str());
        fflush(stdout);
        return;
    }
    const int width = 30;
    const int filled = total > 0 ? (int) ((int64_t) width * step / total) : width;
    printf("\r[%s%s] %d/%d loss %.4f %.0f tok/s %s left ", std::string(filled, '#').c_str(),
           std::string(width - filled, '.').c_str(), step, total, loss, tok_s, left.c_str());
    fflush(stdout);
    drawn_ = true;
}

void Progress::finish() {
    if (drawn_) {
        printf("\n");
        drawn_ = false;
    }
}
