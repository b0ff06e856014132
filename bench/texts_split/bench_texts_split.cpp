// The time qor_prepare_texts takes to split one long line of ~210 KB: CJK
// characters without a blank, against words of the same size in bytes. Prints
// the seconds of each (the best of a few runs) and a hash of the texts
// written, to see that a change keeps them the same.
//   bench_texts_split MODEL.gguf [RUNS]

#include "qor_trainer.h"
#include "scratch_dir.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace {

constexpr size_t kTextBytes = 210000;

std::string utf8(uint32_t c) {
    std::string s;
    s += (char) (0xE0 | (c >> 12));
    s += (char) (0x80 | ((c >> 6) & 0x3F));
    s += (char) (0x80 | (c & 0x3F));
    return s;
}

std::string cjk_line() {
    std::mt19937 rng(1);
    std::string s;
    while (s.size() < kTextBytes) s += utf8(0x4E00 + rng() % 2000);
    return s;
}

std::string spaced_line() {
    const char * words[] = { "the", "cat", "sat", "on", "a", "mat", "one", "little", "girl", "ran", "home", "story" };
    std::mt19937 rng(1);
    std::string s;
    while (s.size() < kTextBytes) s += std::string(s.empty() ? "" : " ") + words[rng() % 12];
    return s;
}

uint64_t fnv1a(const std::string & path) {
    std::ifstream in(path, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : data) h = (h ^ c) * 1099511628211ull;
    return h;
}

bool run(const char * model, const char * name, const std::string & line, int runs) {
    const ScratchDir scratch("bench-texts-split");  // the line and the texts written, removed on every return
    const std::string in = scratch.file(std::string(name) + ".txt");
    const std::string out = scratch.file(std::string(name) + ".jsonl");
    std::ofstream(in, std::ios::binary) << line << "\n";
    double best = 1e30;
    qor_texts_report r = {};
    for (int i = 0; i < runs; ++i) {
        char err[512] = "";
        const auto t0 = std::chrono::steady_clock::now();
        if (qor_prepare_texts(model, in.c_str(), QOR_TEXTS_LINES, 0, out.c_str(), &r, err, sizeof err) != 0) {
            fprintf(stderr, "%s: %s\n", name, err);
            return false;
        }
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = s < best ? s : best;
    }
    printf("%-7s %zu bytes: %.3f s (best of %d), %lld pieces, texts written hash %016llx\n", name, line.size(), best,
           runs, (long long) r.pieces, (unsigned long long) fnv1a(out));
    return true;
}

} // namespace

int main(int argc, char ** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: bench_texts_split MODEL.gguf [RUNS]\n");
        return 2;
    }
    const int runs = argc > 2 ? atoi(argv[2]) : 3;
    qor_set_log_callback([](void *, int32_t, const char *) { return (int32_t) 0; }, nullptr);  // quiet
    return run(argv[1], "spaced", spaced_line(), runs) && run(argv[1], "cjk", cjk_line(), runs) ? 0 : 1;
}
