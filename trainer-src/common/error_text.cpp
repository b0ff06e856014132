#include "common/error_text.h"

#include <cstdio>

int fail(char * err, size_t err_size, const char * msg) {
    if (err != nullptr && err_size > 0) {
        snprintf(err, err_size, "%s", msg);
    }
    return -1;
}

int fail2(char * err, size_t err_size, const char * prefix, const char * detail) {
    if (err != nullptr && err_size > 0) {
        snprintf(err, err_size, "%s%s", prefix, detail ? detail : "");
    }
    return -1;
}
