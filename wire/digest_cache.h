// The model file's digest without reading the file again on every start:
// a cache of digests keyed by the file's identity (device, inode, size,
// modification and change times; on Windows the volume, file index, size,
// last-write and change times), kept in a file of the user's own.
#pragma once

#include "file_identity.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The cache's folder from the environment: QOR_CACHE_DIR ("off" turns the
// cache off), else $XDG_CACHE_HOME/qor, else $HOME/.cache/qor (Windows:
// %LOCALAPPDATA%\qor); "" when the cache is off or there is no such folder.
std::string digest_cache_dir(const std::function<bool(const std::string & name, std::string * value)> & getenv);
std::string digest_cache_dir();

// The model file's SHA-256 (64 lowercase hex digits) as sha256_file_hex
// gives it, "" when it cannot be read; from the cache when the file's
// identity is the one stored, else computed and stored.
std::string model_file_digest(const std::string & path);

// The cache file in the folder and its bounds: a larger file is ignored
// whole (and rewritten at the next store), the oldest entries beyond the
// count are dropped.
constexpr const char * kDigestCacheFile = "model-digests";
constexpr std::size_t kDigestCacheMaxBytes = 64 * 1024;
constexpr std::size_t kDigestCacheMaxEntries = 64;

struct DigestCacheEntry {
    FileIdentity id;
    std::string digest;
};

// One entry a line, "<identity> <digest>"; a line that does not parse is skipped.
std::vector<DigestCacheEntry> parse_digest_cache(const std::string & text, std::size_t * skipped = nullptr);
std::string format_digest_cache(const std::vector<DigestCacheEntry> & entries);

// A digest may be stored only when the file's identity read before hashing
// and the one read after agree (a file changed while it was hashed is not
// cached), and its last change is at least settle_ns older than now: a
// rewrite within the same tick of the file system's clock would keep the
// same times.
bool digest_may_be_stored(bool have_before, const FileIdentity & before, bool have_after, const FileIdentity & after,
                          std::int64_t now_ns, std::int64_t settle_ns);

// Adds the entry to the cache in the folder (creating the folder), in place
// of any for the same file, the oldest beyond the bound dropped; false when
// the folder or its file is not trusted or the write fails.
bool store_model_digest(const std::string & dir, const DigestCacheEntry & entry);

struct DigestCacheSettings {
    std::string dir;                                                // "" = no cache
    std::function<std::string(const std::string & path)> hash;       // sha256_file_hex unless a test sets another
    std::int64_t settle_ns = 2000000000LL;                          // see digest_may_be_stored
};

// model_file_digest with the folder, the hash and the settle time given.
std::string model_file_digest(const std::string & path, const DigestCacheSettings & settings);
