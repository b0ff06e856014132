// SHA-256: FIPS 180-4 vectors and padding edges on both compression paths,
// split updates, and files compared with the system's sha256sum.
#include "sha256.h"
#include "scratch_dir.h"
#include "system_sha256.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <filesystem>

namespace {

using std::string;

// One known answer: the input bytes and their digest in lowercase hex. The digest is compared with
// a std::string, so the text is matched, not the pointer.
struct Vector {
    string message;
    const char * digest;
};

// The 0x80 byte and the 8-byte length take 9 bytes of padding: 55 + 9 = 64 fills one block, 119 +
// 9 = 128 fills two, and 120 needs a third. SmallFiles uses entries 0 and 1 by index, so the empty
// message and "abc" must stay first.
const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    // Padding edges: from 56 bytes on the length no longer fits the first block.
    {string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
    {string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
    {string(57, 'a'), "f13b2d724659eb3bf47f2dd6af1accc87b81f09f59f2b75e5c0bed6589dfe8c6"},
    {string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
    {string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
    {string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
    {string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
    {string(120, 'a'), "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
    {string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

// Hashes the whole message in a single update, even when it is empty.
string digest_of(Sha256Compress impl, const string & m) {
    Sha256 h(impl);
    h.update(m.data(), m.size());
    return h.finish_hex();
}

// Feeds the message in pieces of varying size, crossing block edges.
string digest_in_pieces(Sha256Compress impl, const string & m) {
    Sha256 h(impl);
    std::size_t pos = 0, step = 1;
    while (pos < m.size()) {
        const std::size_t n = std::min(step, m.size() - pos);
        h.update(m.data() + pos, n);
        pos += n;
        // The steps run 1, 8, 57, 7, 50 and so on. The remainder is at most 130 and the + 1 keeps
        // the step from 1 to 131, so the loop always advances. A 65-byte message is split 1, 8,
        // 56, and the last piece crosses the block edge at 64. An empty message gets no update at
        // all.
        step = step * 7 % 131 + 1;
    }
    return h.finish_hex();
}

class Sha256Paths : public ::testing::TestWithParam<bool> {
protected:
    // Null means this CPU can't run the requested path; each test must check for it and skip
    // before hashing.
    Sha256Compress impl() {
        if (!GetParam()) {
            return sha256_compress_portable;
        }
        if (!sha256_cpu_has_sha_ext()) {
            return nullptr;
        }
        return sha256_compress_sha_ext;
    }
};

TEST_P(Sha256Paths, FipsVectorsAndPaddingEdges) {
    Sha256Compress f = impl();
    if (f == nullptr) {
        GTEST_SKIP() << "this CPU has no SHA extensions";
    }
    for (const Vector & v : kVectors) {
        EXPECT_EQ(digest_of(f, v.message), v.digest) << "length " << v.message.size();
        EXPECT_EQ(digest_in_pieces(f, v.message), v.digest) << "length " << v.message.size();
    }
}

TEST_P(Sha256Paths, AgreesWithPortableOnRandomData) {
    Sha256Compress f = impl();
    if (f == nullptr) {
        GTEST_SKIP() << "this CPU has no SHA extensions";
    }
    // A fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 rng(42);
    // 4096 is exactly 64 blocks; 65599 is 1024 blocks and 63 bytes, so its padding spills into one
    // more block.
    for (std::size_t len : {1u, 100u, 4096u, 65599u}) {
        string m(len, '\0');
        for (char & c : m) {
            c = static_cast<char>(rng());
        }
        EXPECT_EQ(digest_of(f, m), digest_of(sha256_compress_portable, m)) << len;
    }
}

INSTANTIATE_TEST_SUITE_P(Both, Sha256Paths, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> & p) { return p.param ? "sha_ext" : "portable"; });

class Sha256File : public ::testing::Test {
protected:
    string write(const string & name, const string & bytes) {
        const string path = scratch.file(name);
        // The temporary stream is closed at the end of this statement, so the bytes are in the
        // file before the caller hashes it.
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    // Must be declared before dir, which is initialised from it.
    ScratchDir scratch;
    const string dir = scratch.path;
};

TEST_F(Sha256File, SmallFiles) {
    EXPECT_EQ(sha256_file_hex(write("empty", "")), kVectors[0].digest);
    EXPECT_EQ(sha256_file_hex(write("abc", "abc")), kVectors[1].digest);
    EXPECT_EQ(sha256_file_hex(dir + "/missing"), "");
    EXPECT_EQ(sha256_file_hex(dir), ""); // opens, but every read fails
}

TEST_F(Sha256File, LargeRandomFileMatchesSha256sum) {
    std::mt19937_64 rng(7);
    string bytes((24u << 20) + 13, '\0'); // crosses many 64 KiB reads, ends mid-block
    // Whole 8-byte words only, so the copy never runs past the end; the last 5 bytes stay zero.
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        const std::uint64_t r = rng();
        std::memcpy(&bytes[i], &r, 8);
    }
    const string path = write("big", bytes);
    const string expected = system_sha256(path);
    // Stops here if the system tool gave no full digest; otherwise two empty results would compare
    // as equal.
    ASSERT_EQ(expected.size(), 64u);
    EXPECT_EQ(sha256_file_hex(path), expected);
}

} // namespace
