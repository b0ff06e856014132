#include "chat/chat_utf8.h"

static size_t sequence_length(unsigned char lead) {
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1; // ASCII, or a stray continuation byte passed on alone
}

size_t utf8_whole_prefix(const std::string & bytes) {
    size_t end = 0;
    while (end < bytes.size()) {
        const size_t len = sequence_length((unsigned char) bytes[end]);
        if (end + len > bytes.size()) {
            break;
        }
        end += len;
    }
    return end;
}
