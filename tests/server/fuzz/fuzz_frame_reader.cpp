// libFuzzer target: the frame reader on arbitrary bytes delivered in
// arbitrary pieces. Every frame it accepts must encode back to the bytes it
// was read from.
#include "frame.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Borrows the bytes without copying them, so the fuzzer's buffer must outlive it.
class PieceSource : public ByteSource {
public:
    PieceSource(const unsigned char * data, std::size_t size, std::size_t piece)
        : data_(data), size_(size), piece_(piece) {}
    std::ptrdiff_t receive(void * buf, std::size_t len) override {
        if (pos_ >= size_) {
            return kNetClosed;
        }
        // The piece cap makes one frame arrive over several calls. The result is at least 1 as
        // long as len is, since piece_ is at least 1 and bytes remain.
        const std::size_t n = std::min({len, piece_, size_ - pos_});
        std::memcpy(buf, data_ + pos_, n);
        pos_ += n;
        return static_cast<std::ptrdiff_t>(n);
    }
    std::size_t pos() const { return pos_; }

private:
    const unsigned char * data_;
    std::size_t size_, piece_, pos_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char * data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first input byte picks the piece size and is not part of the stream: 0 gives 1, 39 gives
    // 40, 40 gives 1 again.
    PieceSource src(data + 1, size - 1, 1 + data[0] % 40);
    while (true) {
        const std::size_t start = src.pos();
        Frame f;
        const char * error = nullptr;
        const ReadStatus st = read_frame(src, &f, &error);
        if (st != ReadStatus::frame) {
            if (st == ReadStatus::failed && error != kMalformedHeader && error != kTruncatedFrame) {
                std::abort();
            }
            return 0;
        }
        const std::string wire = encode_frame(f);
        // The size is compared first, so memcmp stays within the bytes consumed. A reader that
        // took bytes past its frame fails here too.
        if (wire.size() != src.pos() - start || std::memcmp(wire.data(), data + 1 + start, wire.size()) != 0) {
            std::abort();
        }
    }
}
