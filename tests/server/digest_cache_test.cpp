// The model digest cache: a hit returns the stored digest without reading
// the file, any change of the file's identity (a rewrite with its old
// modification time given back included) misses, a file changed while it
// was hashed is not stored, damaged or foreign cache files are ignored, the
// folder comes from the environment, and processes storing at once leave a
// whole file. The file identity is tested on every platform (Windows under
// wine too).
#include "digest_cache.h"
#include "file_identity.h"
#include "files/platform/private_file.h"
#include "sha256.h"
#include "env_var.h"
#include "file_text.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#ifdef _WIN32
#    include "files/utf8_path.h"
#    include <windows.h>
#else
#    include <fcntl.h>
#    include <sys/stat.h>
#    include <sys/wait.h>
#    include <unistd.h>
#endif

namespace {

const std::string kWrong(64, 'f'); // a digest no test file has: returned only from the cache

// Uses EXPECT because gtest's fatal assertions work only in functions returning void; after a
// failure the caller still gets an id, with the failure recorded.
FileIdentity identity_of(const std::string & path) {
    FileIdentity id;
    EXPECT_TRUE(read_file_identity(path, &id)) << path;
    return id;
}

// Gives the file this modification time (ns since 1970), to the nanosecond
// (POSIX) or the 100 ns tick (Windows).
bool set_modified_time(const std::string & path, std::int64_t ns) {
#ifdef _WIN32
    HANDLE h = CreateFileW(utf8_to_wide(path).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return false;
    }
    // FILETIME counts 100 ns ticks from 1601, so the time is divided by 100 and moved by the ticks
    // between 1601 and 1970. One second after 1970 is 10000000 ticks past that constant, and
    // anything below 100 ns is dropped.
    const std::uint64_t ticks = static_cast<std::uint64_t>(ns / 100 + 116444736000000000LL);
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(ticks);
    ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    const bool ok = SetFileTime(h, nullptr, nullptr, &ft) != 0;
    CloseHandle(h);
    return ok;
#else
    struct timespec times[2];
    times[0].tv_sec = 0;
    // Leaves the access time alone; the entry at index 1 is the modification time.
    times[0].tv_nsec = UTIME_OMIT;
    // Splits 1500000000 ns into 1 s and 500000000 ns. The time must not lie before 1970, as the
    // nanosecond part may not be negative.
    times[1].tv_sec = static_cast<time_t>(ns / 1000000000LL);
    times[1].tv_nsec = static_cast<long>(ns % 1000000000LL);
    return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
#endif
}

// Gives each test its own scratch folder, model file and counter. A call to digest() that leaves
// hashed unchanged was answered from the cache; one that raises it was a miss. Tests plant entries
// with the false digest kWrong to make a hit visible in the result too.
class DigestCache : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(write_file(model, "model bytes 0123456789")); }

    // The cache in the scratch folder, hashing counted, no settle time (the
    // test's files are fresh).
    std::string digest() {
        DigestCacheSettings s;
        s.dir = cache;
        s.settle_ns = 0;
        s.hash = [this](const std::string & path) {
            ++hashed;
            return sha256_file_hex(path);
        };
        return model_file_digest(model, s);
    }
    // Tests compare this with "" to show that nothing was stored.
    std::string cache_text() const { return read_file(cache + "/" + kDigestCacheFile); }
    // Replaces the cache file with the given text, as if an earlier run had left it.
    void plant(const std::string & text) {
        ASSERT_TRUE(make_private_dir(cache));
        ASSERT_TRUE(write_file(cache + "/" + kDigestCacheFile, text));
#ifndef _WIN32
        // A umask such as 002 would leave the file writable by its group, and the cache would then
        // refuse it for a reason the test did not intend.
        chmod((cache + "/" + kDigestCacheFile).c_str(), 0600);
#endif
    }
    // Builds a line as the cache writes it: the five identity fields joined by colons, a space,
    // the digest and a newline.
    std::string entry_line(const FileIdentity & id, const std::string & digest) const {
        return file_identity_text(id) + " " + digest + "\n";
    }

    // Must stay declared before model and cache, whose initializers use it.
    ScratchDir scratch{"qor-digest-cache"};
    const std::string model = scratch.file("model.bin");
    const std::string cache = scratch.file("cache");
    int hashed = 0;
};

TEST_F(DigestCache, MissStoresHitSkipsTheFileAndARewriteMissesDespiteItsOldTime) {
    const std::string truth = sha256_file_hex(model);
    EXPECT_EQ(digest(), truth);
    EXPECT_EQ(hashed, 1);
    // The whole file is compared, so this also pins the stored format and that there is just one
    // entry.
    EXPECT_EQ(cache_text(), entry_line(identity_of(model), truth));
    EXPECT_EQ(digest(), truth);
    EXPECT_EQ(hashed, 1);

    // What is stored for the file's identity is what is returned, unread.
    plant(entry_line(identity_of(model), kWrong));
    EXPECT_EQ(digest(), kWrong);
    EXPECT_EQ(hashed, 1);

    // Same size, other bytes, the modification time put back: the change
    // time still tells (past one tick of the file system's clock).
    const FileIdentity before = identity_of(model);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(write_file(model, "model bytes 9876543210"));
    ASSERT_TRUE(set_modified_time(model, before.modified_ns));
    const FileIdentity after = identity_of(model);
    // With time and size proven equal, the change time is what is left to explain the miss.
    ASSERT_EQ(after.modified_ns, before.modified_ns);
    ASSERT_EQ(after.size, before.size);
    EXPECT_NE(after.changed_ns, before.changed_ns);
    EXPECT_EQ(digest(), sha256_file_hex(model));
    EXPECT_NE(digest(), truth);
    // Two calls but one more hash: the first missed and stored the new digest, the second found
    // it. Direct calls to sha256_file_hex are not counted.
    EXPECT_EQ(hashed, 2);
}

// A matching entry alone is not enough for a digest: the file must also open. The failed calls
// must leave the planted entry in place.
TEST_F(DigestCache, AFileThatCannotBeOpenedGetsNoDigestFromTheCache) {
    const std::string planted = entry_line(identity_of(model), kWrong);
    plant(planted);
#ifndef _WIN32
    // Permission bits do not stop root, so the check would fail there.
    if (geteuid() != 0) { // root reads it anyway
        chmod(model.c_str(), 0);
        EXPECT_EQ(digest(), "");
        chmod(model.c_str(), 0600);
    }
#endif
    std::filesystem::remove(model);
    EXPECT_EQ(digest(), "");
    EXPECT_EQ(cache_text(), planted);
}

TEST_F(DigestCache, AFileChangedWhileHashedIsNotStored) {
    DigestCacheSettings s;
    s.dir = cache;
    s.settle_ns = 0;
    // Rewrites the file after hashing but before the identity is read again, so the two identities
    // differ. The caller still gets the digest, but it must not be kept.
    s.hash = [](const std::string & path) {
        const std::string digest = sha256_file_hex(path);
        write_file(path, "grown while it was read, so the digest is of no one version");
        return digest;
    };
    EXPECT_EQ(model_file_digest(model, s).size(), 64u);
    EXPECT_EQ(cache_text(), "");
    EXPECT_EQ(digest(), sha256_file_hex(model));
    // The first call used its own hash function, so this one hash shows that the second call found
    // nothing stored.
    EXPECT_EQ(hashed, 1);
}

TEST(DigestMayBeStored, OnlyTheSameIdentityBeforeAndAfterAndSettled) {
    // The fields are volume, index, size, modification time and change time. With a change at 5000
    // and a settle time of 1000, storing is allowed from 6000 on, that moment included.
    const FileIdentity id{1, 2, 3, 4000, 5000};
    const std::int64_t settle = 1000;
    struct Case {
        const char * name;
        bool have_before;
        bool have_after;
        FileIdentity after;
        std::int64_t now;
        bool stored;
    };
    const Case cases[] = {
        {"same, settled", true, true, id, 6000, true},
        {"same, changed exactly the settle time ago", true, true, id, 5000 + settle, true},
        {"same, changed within the settle time", true, true, id, 5999, false},
        {"other volume", true, true, {9, 2, 3, 4000, 5000}, 6000, false},
        {"other file index", true, true, {1, 9, 3, 4000, 5000}, 6000, false},
        {"other size", true, true, {1, 2, 9, 4000, 5000}, 6000, false},
        {"other modification time", true, true, {1, 2, 3, 4001, 5000}, 9000, false},
        {"other change time", true, true, {1, 2, 3, 4000, 5001}, 9000, false},
        {"no identity before", false, true, id, 9000, false},
        {"no identity after", true, false, id, 9000, false},
    };
    for (const Case & c : cases) {
        EXPECT_EQ(digest_may_be_stored(c.have_before, id, c.have_after, c.after, c.now, settle), c.stored) << c.name;
    }
    // the later of the two times counts (Windows may report a last write after the change time)
    const FileIdentity written_later{1, 2, 3, 5500, 5000};
    // The write at 5500 puts the limit at 6500. Judged by the change time of 5000 alone, 6000
    // would already pass.
    EXPECT_FALSE(digest_may_be_stored(true, written_later, true, written_later, 6000, settle));
    EXPECT_TRUE(digest_may_be_stored(true, written_later, true, written_later, 6500, settle));
}

TEST_F(DigestCache, DamagedCacheFilesAreIgnoredAndRepaired) {
    const FileIdentity id = identity_of(model);
    const std::string wrong = entry_line(id, kWrong);
    const std::string truth = sha256_file_hex(model);
    struct Case {
        const char * name;
        std::string text;
        bool hit; // the planted wrong digest is found
    };
    const Case cases[] = {
        {"garbage", std::string(1, '\0') + "\xff\x01 qor\n\n::::: " + kWrong + "\n" + std::string(300, 'x') + "\n", false},
        {"an entry cut short", wrong.substr(0, wrong.size() - 10), false},
        {"an entry without its newline", wrong.substr(0, wrong.size() - 1), false},
        {"a digest in capitals", entry_line(id, std::string(64, 'F')), false},
        {"a digest too long", file_identity_text(id) + " " + kWrong + "0\n", false},
        {"an identity with a field past 64 bits",
         "99999999999999999999" + file_identity_text(id).substr(file_identity_text(id).find(':')) + " " + kWrong + "\n",
         false},
        {"larger than the bound", wrong + std::string(kDigestCacheMaxBytes, '\n'), false},
        {"a good entry among garbage", "junk\n" + wrong + "\x01\x02\n", true},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        plant(c.text);
        // Counts each case on its own, since the fixture lives through the whole loop.
        hashed = 0;
        EXPECT_EQ(digest(), c.hit ? kWrong : truth);
        EXPECT_EQ(hashed, c.hit ? 0 : 1);
        // A hit writes nothing, so even the garbage stays. A miss rewrites the file from the
        // entries that parsed, here none, plus the new one.
        EXPECT_EQ(cache_text(), c.hit ? c.text : entry_line(id, truth));
    }
}

TEST_F(DigestCache, StoringKeepsTheNewestEntriesAndOneAFile) {
    const FileIdentity id = identity_of(model);
    std::string text;
    FileIdentity older_version = id;
    older_version.changed_ns -= 1;
    text += entry_line(older_version, kWrong);
    // Together with the older version before it and the entry after it, the loop fills the cache
    // exactly: a bound of 4 would give 1 + 2 + 1. The other volume number keeps these entries
    // apart from the model's.
    for (std::uint64_t i = 1; i + 1 < kDigestCacheMaxEntries; ++i) {
        text += entry_line({id.volume + 1, i, i, 0, 0}, std::string(64, 'a'));
    }
    text += entry_line({id.volume + 1, 1000, 1, 0, 0}, std::string(64, 'b'));
    plant(text);
    ASSERT_EQ(parse_digest_cache(text).size(), kDigestCacheMaxEntries) << "full";

    EXPECT_EQ(digest(), sha256_file_hex(model));
    const std::vector<DigestCacheEntry> entries = parse_digest_cache(cache_text());
    ASSERT_EQ(entries.size(), kDigestCacheMaxEntries);
    // Entries run from oldest to newest, and a new one goes to the end. It replaces the older
    // version with the same volume and index, so the count stays at the bound.
    EXPECT_EQ(entries.back().id, id);
    EXPECT_EQ(entries.back().digest, sha256_file_hex(model));
    // the older version of this file went, and with it room for all the others
    EXPECT_EQ(entries.front().id, (FileIdentity{id.volume + 1, 1, 1, 0, 0}));
    EXPECT_EQ(entries[entries.size() - 2].digest, std::string(64, 'b'));

    // one past the bound: the oldest goes
    store_model_digest(cache, {{id.volume + 2, 7, 7, 0, 0}, kWrong});
    // The entry with index 1 was at the front and made room, so index 2 is now the oldest.
    const std::vector<DigestCacheEntry> after = parse_digest_cache(cache_text());
    ASSERT_EQ(after.size(), kDigestCacheMaxEntries);
    EXPECT_EQ(after.front().id, (FileIdentity{id.volume + 1, 2, 2, 0, 0}));
    EXPECT_EQ(after.back().id, (FileIdentity{id.volume + 2, 7, 7, 0, 0}));
}

#ifndef _WIN32
// Each case plants a matching entry with the false digest and then loosens one permission. If the
// cache trusted it, digest() would return kWrong without hashing.
TEST_F(DigestCache, AFolderOrFileOthersCouldWriteIsNotTrusted) {
    const std::string planted = entry_line(identity_of(model), kWrong);
    const std::string file = cache + "/" + kDigestCacheFile;
    struct Case {
        const char * name;
        mode_t dir_mode;
        mode_t file_mode;
        uid_t file_owner; // 0: ours
    };
    std::vector<Case> cases = {
        {"folder writable by others", 0777, 0600, 0},
        {"folder writable by its group", 0770, 0600, 0},
        {"file writable by others", 0700, 0602, 0},
        {"file writable by its group", 0700, 0620, 0},
    };
    // Giving a file to another user takes root, so the case is added only then.
    if (geteuid() == 0) {
        cases.push_back({"file of another user", 0700, 0600, 65534});
    }
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        plant(planted);
        // Set with chmod after creation, because a mode passed at creation would lose the bits in
        // the umask.
        ASSERT_EQ(chmod(cache.c_str(), c.dir_mode), 0);
        ASSERT_EQ(chmod(file.c_str(), c.file_mode), 0);
        if (c.file_owner != 0) {
            // A group of -1 leaves the group unchanged.
            ASSERT_EQ(chown(file.c_str(), c.file_owner, static_cast<gid_t>(-1)), 0);
        }
        hashed = 0;
        EXPECT_EQ(digest(), sha256_file_hex(model));
        EXPECT_EQ(hashed, 1);
        // Distrust covers writing too: the true digest is returned but not stored there.
        EXPECT_EQ(cache_text(), planted) << "left alone";
        // Removes the loosened folder so that the next case starts from a newly made one.
        std::filesystem::remove_all(cache);
    }

    // A link in place of the file is not followed.
    plant(planted);
    // The moved file keeps its contents and its 0600 mode, so the link itself is the one thing
    // left to object to.
    std::filesystem::rename(file, scratch.file("elsewhere"));
    std::filesystem::create_symlink(scratch.file("elsewhere"), file);
    EXPECT_EQ(digest(), sha256_file_hex(model));
    // Storing must not put a regular file in place of the link either.
    EXPECT_TRUE(std::filesystem::is_symlink(file));
}

TEST_F(DigestCache, TheStoredFolderAndFileAreTheUsersAloneWhateverTheUmask) {
    // the modes come from the cache's own calls, not from a strict umask
    const mode_t old_umask = umask(0);
    const std::string stored = digest();
    // The umask belongs to the whole process, so it is restored before an assertion can leave the
    // test.
    umask(old_umask);
    ASSERT_EQ(stored, sha256_file_hex(model));
    struct stat folder, file;
    ASSERT_EQ(stat(cache.c_str(), &folder), 0);
    ASSERT_EQ(stat((cache + "/" + kDigestCacheFile).c_str(), &file), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so those must be
    // clear as well.
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    EXPECT_EQ(file.st_mode & 07777, 0600u);
}

TEST_F(DigestCache, ProcessesStoringAtOnceLeaveAWholeFile) {
    // Two processes store their own entries over and over while this one
    // reads: every read is a whole file, each of its lines an entry.
    pid_t writers[2];
    for (int w = 0; w < 2; ++w) {
        writers[w] = fork();
        ASSERT_GE(writers[w], 0);
        if (writers[w] == 0) {
            bool ok = true;
            for (std::uint64_t i = 0; i < 300; ++i) {
                // The store stands before && so that it runs even after an earlier failure; with
                // ok first, one failure would skip the rest.
                ok = store_model_digest(cache, {{static_cast<std::uint64_t>(w), i, i, 0, 0}, kWrong}) && ok;
            }
            // _exit skips destructors and gtest's shutdown; otherwise the child would remove the
            // scratch folder the other processes still use.
            _exit(ok ? 0 : 1);
        }
    }
    int reads = 0;
    int status[2] = {-1, -1};
    for (;;) {
        for (int w = 0; w < 2; ++w) {
            // waitpid gives 0 while the child runs, so -1 is put back as the mark for a writer not
            // yet collected.
            if (status[w] == -1 && waitpid(writers[w], &status[w], WNOHANG) == 0) {
                status[w] = -1;
            }
        }
        // Decided before the read, so one more read follows the end of both writers and sees their
        // final file.
        const bool done = status[0] != -1 && status[1] != -1;
        std::string text;
        // Any other outcome, such as no file yet, is passed over and not counted.
        if (read_private_file(cache, kDigestCacheFile, kDigestCacheMaxBytes, &text) == PrivateRead::read) {
            std::size_t skipped = 0;
            const std::vector<DigestCacheEntry> entries = parse_digest_cache(text, &skipped);
            // A half-written file would end in a partial line, which the parser counts as skipped.
            ASSERT_EQ(skipped, 0u) << text;
            ASSERT_FALSE(entries.empty());
            ++reads;
        }
        if (done) {
            break;
        }
    }
    EXPECT_GT(reads, 0);
    for (int w = 0; w < 2; ++w) {
        EXPECT_TRUE(WIFEXITED(status[w]) && WEXITSTATUS(status[w]) == 0) << "a writer's store failed";
    }
    std::size_t skipped = 0;
    EXPECT_FALSE(parse_digest_cache(cache_text(), &skipped).empty());
    EXPECT_EQ(skipped, 0u);
    // no temporary file left behind
    int files = 0;
    for (const auto & e : std::filesystem::directory_iterator(cache)) {
        EXPECT_EQ(e.path().filename().string(), kDigestCacheFile);
        ++files;
    }
    EXPECT_EQ(files, 1);
}
#endif

// QOR_CACHE_DIR wins and is used as it stands, with "off" giving no folder. The other bases get a
// qor folder added. An empty variable counts as unset, so the search goes on to the next one.
TEST(DigestCacheDir, ComesFromTheEnvironment) {
    using Env = std::map<std::string, std::string>;
    struct Case {
        Env env;
        std::string dir;
    };
    const Case cases[] = {
        {{{"QOR_CACHE_DIR", "/c"}, {"XDG_CACHE_HOME", "/x"}, {"HOME", "/h"}, {"LOCALAPPDATA", "C:\\l"}}, "/c"},
        {{{"QOR_CACHE_DIR", "off"}, {"XDG_CACHE_HOME", "/x"}, {"HOME", "/h"}, {"LOCALAPPDATA", "C:\\l"}}, ""},
#ifdef _WIN32
        {{{"QOR_CACHE_DIR", ""}, {"LOCALAPPDATA", "C:\\l"}}, "C:\\l\\qor"},
        {{{"HOME", "/h"}}, ""},
#else
        {{{"QOR_CACHE_DIR", ""}, {"XDG_CACHE_HOME", "/x"}, {"HOME", "/h"}}, "/x/qor"},
        {{{"XDG_CACHE_HOME", ""}, {"HOME", "/h"}}, "/h/.cache/qor"},
        {{{"HOME", ""}}, ""},
        {{}, ""},
#endif
    };
    for (const Case & c : cases) {
        // Stands in for the process environment. The result tells an unset variable from an empty
        // one, and value is left alone when the name is missing.
        const auto getenv = [&](const std::string & name, std::string * value) {
            const auto it = c.env.find(name);
            if (it == c.env.end()) {
                return false;
            }
            *value = it->second;
            return true;
        };
        // The empty case needs its own label, as begin() of an empty map must not be dereferenced.
        EXPECT_EQ(digest_cache_dir(getenv), c.dir) << (c.env.empty() ? "(nothing set)" : c.env.begin()->first);
    }
}

TEST_F(DigestCache, OffWritesNothing) {
    const std::string home = scratch.file("home");
    std::filesystem::create_directory(home);
    // Each of the other variables that could supply a folder points into home, so a stray write
    // would show up there.
    EnvVar off("QOR_CACHE_DIR", "off");
    EnvVar xdg("XDG_CACHE_HOME", home.c_str());
    EnvVar user("HOME", home.c_str());
    EnvVar local("LOCALAPPDATA", home.c_str());
    // Without settings the call takes its folder from the environment, which the tests above
    // avoid.
    EXPECT_EQ(model_file_digest(model), sha256_file_hex(model));
    EXPECT_TRUE(std::filesystem::is_empty(home));

    // With the folder named the same call uses it, but stores a file's
    // digest only once the file has settled.
    EnvVar named("QOR_CACHE_DIR", cache.c_str());
    EXPECT_EQ(model_file_digest(model), sha256_file_hex(model));
    // The model was written moments ago in SetUp, so its digest is returned but not yet kept.
    EXPECT_EQ(cache_text(), "");
    // Has to be longer than the default settle time; if that grows, so must this wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    EXPECT_EQ(model_file_digest(model), sha256_file_hex(model));
    EXPECT_EQ(cache_text(), entry_line(identity_of(model), sha256_file_hex(model)));
    EXPECT_TRUE(std::filesystem::is_empty(home));
}

TEST(FileIdentity, NamesTheFileAndItsVersion) {
    ScratchDir scratch("qor-file-identity");
    ASSERT_TRUE(write_file(scratch.file("a"), "12345"));
    ASSERT_TRUE(write_file(scratch.file("b"), "12345"));
    FileIdentity a, again, b, none;
    ASSERT_TRUE(read_file_identity(scratch.file("a"), &a));
    ASSERT_TRUE(read_file_identity(scratch.file("a"), &again));
    ASSERT_TRUE(read_file_identity(scratch.file("b"), &b));
    EXPECT_EQ(a, again);
    EXPECT_EQ(a.size, 5u);
    EXPECT_EQ(a.volume, b.volume);
    // The two files have the same contents, so the index must come from the file and not from its
    // bytes.
    EXPECT_NE(a.index, b.index);
    EXPECT_NE(a.changed_ns, 0);
    // the file times are on the clock the settle time is measured on
    EXPECT_LT(std::llabs(file_clock_now_ns() - a.changed_ns), 60LL * 1000000000LL);
    EXPECT_FALSE(read_file_identity(scratch.file("missing"), &none));
    EXPECT_FALSE(read_file_identity(scratch.path, &none)) << "a folder";

    // Lets the file system's clock move on, so that the times after the rewrite are strictly
    // later.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(write_file(scratch.file("a"), "123456"));
    ASSERT_TRUE(read_file_identity(scratch.file("a"), &again));
    // write_file rewrites the file in place, so the version changes while the index stays.
    EXPECT_EQ(again.index, a.index);
    EXPECT_EQ(again.size, 6u);
    EXPECT_GT(again.modified_ns, a.modified_ns);
    EXPECT_GT(again.changed_ns, a.changed_ns);
}

TEST(FileIdentity, TextRoundTripsAndRefusesAnythingElse) {
    // The second value puts every field at a limit of its type, the change time at the negative
    // one.
    for (const FileIdentity & id : {FileIdentity{1, 2, 3, 4, 5},
                                    FileIdentity{UINT64_MAX, UINT64_MAX, UINT64_MAX, INT64_MAX, INT64_MIN}}) {
        FileIdentity back;
        ASSERT_TRUE(parse_file_identity(file_identity_text(id), &back)) << file_identity_text(id);
        EXPECT_EQ(back, id);
    }
    // The first three fields are unsigned and the last two signed. 18446744073709551616 is one
    // past the unsigned limit, and 9223372036854775808 and -9223372036854775809 are one past each
    // signed limit. Blanks, a plus sign, empty fields and a wrong number of fields are refused
    // too.
    for (const char * bad : {"", "1:2:3:4", "1:2:3:4:5:6", "1:2:3:4:", "a:2:3:4:5", "-1:2:3:4:5", "1:2:3: 4:5",
                             "1:2:3:4:+5", "1:2:18446744073709551616:4:5", "1:2:3:9223372036854775808:5",
                             "1:2:3:4:-9223372036854775809", "1:2:3:-:5"}) {
        FileIdentity out;
        EXPECT_FALSE(parse_file_identity(bad, &out)) << bad;
    }
}

} // namespace
