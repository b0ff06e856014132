#include "system_sha256.h"

#include "files/utf8_path.h"

#include <cstdio>
#include <string>

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>

#include <fstream>
#include <vector>

std::string system_sha256(const std::string & path) {
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    std::string hex;
    unsigned char digest[32];
    std::ifstream in(utf8_path(path), std::ios::binary);
    if (in && BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0) == 0 &&
        BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0) == 0) {
        std::vector<char> buf(1 << 16);
        bool ok = true;
        while (ok && in) {
            in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
            const ULONG n = static_cast<ULONG>(in.gcount());
            ok = n == 0 || BCryptHashData(hash, reinterpret_cast<PUCHAR>(buf.data()), n, 0) == 0;
        }
        if (ok && BCryptFinishHash(hash, digest, sizeof digest, 0) == 0) {
            char two[3];
            for (unsigned char b : digest) {
                std::snprintf(two, sizeof two, "%02x", b);
                hex += two;
            }
        }
    }
    if (hash != nullptr) {
        BCryptDestroyHash(hash);
    }
    if (alg != nullptr) {
        BCryptCloseAlgorithmProvider(alg, 0);
    }
    return hex;
}
#else
std::string system_sha256(const std::string & path) {
    FILE * p = popen(("sha256sum '" + path + "'").c_str(), "r");
    char buf[65] = {0};
    const std::size_t n = p ? std::fread(buf, 1, 64, p) : 0;
    if (p) {
        pclose(p);
    }
    return std::string(buf, n);
}
#endif
