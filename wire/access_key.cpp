#include "access_key.h"

#include "sha256.h"
#include "files/utf8_path.h"

#include <cstdio>
#include <memory>

bool read_access_key(const std::string & path, std::string * key, std::string * error) {
    std::unique_ptr<FILE, int (*)(FILE *)> f(fopen_utf8(path, "rb"), std::fclose);
    if (!f) {
        *error = "cannot read key file: " + path;
        return false;
    }
    std::string text;
    char buf[1024];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0 && text.size() <= kMaxAccessKeyBytes + 2) {
        text.append(buf, n);
    }
    if (std::ferror(f.get())) {
        *error = "cannot read key file: " + path;
        return false;
    }
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
        if (!text.empty() && text.back() == '\r') {
            text.pop_back();
        }
    }
    if (text.size() < kMinAccessKeyBytes || text.size() > kMaxAccessKeyBytes) {
        *error = "key file must hold " + std::to_string(kMinAccessKeyBytes) + " to " +
                 std::to_string(kMaxAccessKeyBytes) + " bytes: " + path;
        return false;
    }
    *key = text;
    return true;
}

bool access_key_matches(const std::string & given, const std::string & key) {
    Sha256 a, b;
    a.update(given.data(), given.size());
    b.update(key.data(), key.size());
    const std::string da = a.finish_hex(), db = b.finish_hex();
    unsigned char diff = 0;
    for (std::size_t i = 0; i < da.size(); ++i) {
        diff |= static_cast<unsigned char>(da[i] ^ db[i]);
    }
    return diff == 0;
}
