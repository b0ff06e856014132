// The model digest's speed: seconds per GiB of sha256_file_hex against
// `openssl dgst -sha256` and `sha256sum` on the same (cached) file.
//
//   bench_sha256 [--mib 1024] [--file PATH]
#include "bench_support.h"
#include "sha256.h"

#include <fstream>
#include <random>

// Hashes one file in process and with two command-line tools, then compares both speed and
// digests. time_command runs a shell command to its end and returns the wall time, so the tools'
// figures include process start-up. main first calls it with cat, so that the timed runs read from
// memory rather than disk. The exit status depends on the digests agreeing, not on the speed.
static double time_command(const std::string & cmd, std::string * out) {
    const double t0 = now_seconds();
    FILE * p = popen(cmd.c_str(), "r");
    char buf[256] = {0};
    // Keeps at most 255 bytes, ample for a 64-digit digest. If popen fails, n stays 0 and the
    // empty output later counts as a differing digest.
    const std::size_t n = p ? std::fread(buf, 1, sizeof buf - 1, p) : 0;
    if (p) {
        pclose(p);
    }
    *out = std::string(buf, n);
    return now_seconds() - t0;
}

int main(int argc, char ** argv) {
    const long mib = std::stol(arg_value(argc, argv, "--mib", "1024"));
    std::string path = arg_value(argc, argv, "--file", "");
    if (path.empty()) {
        path = "/tmp/qor-bench/random-" + std::to_string(mib) + "m.bin";
        struct stat sb;
        // An existing file is reused; the size in its name keeps runs with different --mib apart.
        if (stat(path.c_str(), &sb) != 0) {
            std::system("mkdir -p /tmp/qor-bench");
            std::ofstream f(path, std::ios::binary);
            std::mt19937_64 rng(1);
            // 2^17 words of 8 bytes make 1 MiB, so each pass of the loop below writes one of the
            // mib blocks.
            std::vector<std::uint64_t> block(1 << 17);
            for (long i = 0; i < mib; ++i) {
                for (auto & w : block) {
                    w = rng();
                }
                f.write(reinterpret_cast<const char *>(block.data()), 1 << 20);
            }
        }
    }
    struct stat sb;
    stat(path.c_str(), &sb);
    const double gib = static_cast<double>(sb.st_size) / (1 << 30);
    std::string ignored;
    time_command("cat '" + path + "' > /dev/null", &ignored); // into the page cache

    std::printf("file %s, %.2f GiB (cached); the SHA extensions are %s\n", path.c_str(), gib,
                sha256_cpu_has_sha_ext() ? "used" : "not available");
    double t0 = now_seconds();
    const std::string ours = sha256_file_hex(path);
    const double t_ours = now_seconds() - t0;
    std::string openssl, coreutils;
    // With -r the digest comes first on the line, as in sha256sum's output, so the first 64
    // characters of both can be compared with ours.
    const double t_openssl = time_command("openssl dgst -sha256 -r '" + path + "'", &openssl);
    const double t_sum = time_command("sha256sum '" + path + "'", &coreutils);

    std::printf("  sha256_file_hex       %6.3f s/GiB\n", t_ours / gib);
    std::printf("  openssl dgst -sha256  %6.3f s/GiB   ours / openssl   = %.2f (goal <= 1.0)\n", t_openssl / gib,
                t_ours / t_openssl);
    std::printf("  sha256sum             %6.3f s/GiB   ours / sha256sum = %.2f\n", t_sum / gib, t_ours / t_sum);
    const bool agree = openssl.compare(0, 64, ours) == 0 && coreutils.compare(0, 64, ours) == 0;
    std::printf("  digests %s\n", agree ? "agree" : "DIFFER");
    return agree ? 0 : 1;
}
