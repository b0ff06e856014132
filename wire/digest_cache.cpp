/*
 * Spares a second hashing of an unchanged model file by keeping its digest in a small text file
 * under the file's identity. model_file_digest reads the identity, looks for an equal one among
 * the parsed entries and hashes only on a miss; it then reads the identity again and lets
 * digest_may_be_stored decide whether store_model_digest is called. Storing reads the file, merges
 * the entry and replaces the whole file. Entries run from oldest to newest, and both the lookup
 * and the trimming rely on that order.
 */
#include "digest_cache.h"

#include "files/platform/private_file.h"
#include "sha256.h"

#include <algorithm>
#include <cstdlib>

#ifdef _WIN32
#    include "files/utf8_path.h"
#endif

namespace {

// An environment variable in UTF-8; false when it is not set.
bool read_environment(const std::string & name, std::string * value) {
#ifdef _WIN32
    const wchar_t * v = _wgetenv(utf8_to_wide(name).c_str());
    if (v == nullptr) {
        return false;
    }
    *value = wide_to_utf8(v);
#else
    const char * v = std::getenv(name.c_str());
    if (v == nullptr) {
        return false;
    }
    *value = v;
#endif
    return true;
}

// Uppercase hex is refused, so a line with a digest in that spelling counts as bad.
bool is_digest(const std::string & s) {
    return s.size() == 64 &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// What the cache folder holds now; trusted false: leave it alone.
struct CacheContents {
    bool trusted = false;
    std::vector<DigestCacheEntry> entries;
};

CacheContents read_cache(const std::string & dir) {
    CacheContents c;
    const PrivateDir state = private_dir_state(dir);
    if (state != PrivateDir::trusted) {
        // An absent folder counts as trusted and empty; otherwise model_file_digest would skip the
        // store that creates it.
        c.trusted = state == PrivateDir::absent; // made when a digest is stored
        return c;
    }
    std::string text;
    const PrivateRead r = read_private_file(dir, kDigestCacheFile, kDigestCacheMaxBytes, &text);
    // Any result but untrusted allows a later store, even when there was nothing to parse and the
    // entries stay empty.
    c.trusted = r != PrivateRead::untrusted;
    if (r == PrivateRead::read) {
        c.entries = parse_digest_cache(text);
    }
    return c;
}

// Adds the entry in place of any for the same file, newest last, the oldest
// beyond the bound dropped.
void add_entry(std::vector<DigestCacheEntry> * entries, const DigestCacheEntry & e) {
    // Matches with same_file, whereas the lookup in model_file_digest compares whole identities
    // with ==.
    entries->erase(std::remove_if(entries->begin(), entries->end(),
                                  [&](const DigestCacheEntry & old) { return same_file(old.id, e.id); }),
                   entries->end());
    entries->push_back(e);
    if (entries->size() > kDigestCacheMaxEntries) {
        // With 65 entries, end() - 64 is the second one, so only the first, the oldest, goes.
        entries->erase(entries->begin(), entries->end() - kDigestCacheMaxEntries);
    }
}

} // namespace

// A variable that is set but empty counts as unset, and the search goes on. QOR_CACHE_DIR is used
// as it stands, while the other folders get a qor subfolder.
std::string digest_cache_dir(const std::function<bool(const std::string & name, std::string * value)> & getenv) {
    std::string v;
    if (getenv("QOR_CACHE_DIR", &v) && !v.empty()) {
        return v == "off" ? std::string() : v;
    }
#ifdef _WIN32
    if (getenv("LOCALAPPDATA", &v) && !v.empty()) {
        return v + "\\qor";
    }
#else
    if (getenv("XDG_CACHE_HOME", &v) && !v.empty()) {
        return v + "/qor";
    }
    if (getenv("HOME", &v) && !v.empty()) {
        return v + "/.cache/qor";
    }
#endif
    return std::string();
}

std::string digest_cache_dir() {
    return digest_cache_dir(read_environment);
}

// Splits each line at its first space and checks all the rest as the digest, so a second space or
// a trailing carriage return spoils the line. An empty line has no space and counts as skipped
// too.
std::vector<DigestCacheEntry> parse_digest_cache(const std::string & text, std::size_t * skipped) {
    std::vector<DigestCacheEntry> entries;
    std::size_t bad = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const bool complete = end != std::string::npos;
        if (!complete) {
            end = text.size();
        }
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        const std::size_t space = line.find(' ');
        DigestCacheEntry e;
        // a last line without its newline may have been cut short
        if (complete && space != std::string::npos && parse_file_identity(line.substr(0, space), &e.id) &&
            is_digest(line.substr(space + 1))) {
            e.digest = line.substr(space + 1);
            entries.push_back(e);
        } else {
            ++bad;
        }
    }
    // The file may hold more lines than add_entry would leave, so the bound applies here as well.
    // Entries dropped here are not counted in skipped.
    if (entries.size() > kDigestCacheMaxEntries) {
        entries.erase(entries.begin(), entries.end() - kDigestCacheMaxEntries);
    }
    if (skipped != nullptr) {
        *skipped = bad;
    }
    return entries;
}

// The last entry needs its newline too, because parse_digest_cache refuses a line without one.
std::string format_digest_cache(const std::vector<DigestCacheEntry> & entries) {
    std::string text;
    for (const DigestCacheEntry & e : entries) {
        text += file_identity_text(e.id) + " " + e.digest + "\n";
    }
    return text;
}

bool digest_may_be_stored(bool have_before, const FileIdentity & before, bool have_after, const FileIdentity & after,
                          std::int64_t now_ns, std::int64_t settle_ns) {
    if (!have_before || !have_after || before != after) {
        return false;
    }
    // The later of the two times counts. With a settle time of 2 s, a file modified at 10 s and
    // changed at 11 s is refused at 12.5 s and accepted from 13 s on.
    const std::int64_t last_change = std::max(after.modified_ns, after.changed_ns);
    return now_ns - last_change >= settle_ns;
}

bool store_model_digest(const std::string & dir, const DigestCacheEntry & entry) {
    if (!make_private_dir(dir)) {
        return false;
    }
    // Read again: another process may have stored its entry meanwhile.
    CacheContents now = read_cache(dir);
    // The folder exists by now, so this stops the store when the folder or the file in it is
    // refused as untrusted.
    if (!now.trusted) {
        return false;
    }
    add_entry(&now.entries, entry);
    return replace_private_file(dir, kDigestCacheFile, format_digest_cache(now.entries));
}

std::string model_file_digest(const std::string & path, const DigestCacheSettings & settings) {
    const auto hash = [&] { return settings.hash ? settings.hash(path) : sha256_file_hex(path); };
    FileIdentity before;
    // A file that cannot be opened gets no digest from the cache: hashing
    // fails on it as it always did.
    if (settings.dir.empty() || !read_file_identity(path, &before)) {
        return hash();
    }
    const CacheContents cached = read_cache(settings.dir);
    if (cached.trusted) {
        // Searched from the back, so the newest entry wins if the file lists one identity twice,
        // which parse_digest_cache does not prevent.
        for (auto it = cached.entries.rbegin(); it != cached.entries.rend(); ++it) {
            if (it->id == before) {
                return it->digest;
            }
        }
    }
    const std::string digest = hash();
    // An empty digest means that hashing failed, and it must not be stored as a result.
    if (digest.empty() || !cached.trusted) {
        return digest;
    }
    // This read must come after hash(): comparing it with the first one is what reveals a change
    // made during hashing.
    FileIdentity after;
    const bool have_after = read_file_identity(path, &after);
    // The result of the store is ignored, since the digest is valid for the caller whether or not
    // it could be saved.
    if (digest_may_be_stored(true, before, have_after, after, file_clock_now_ns(), settings.settle_ns)) {
        store_model_digest(settings.dir, {before, digest});
    }
    return digest;
}

std::string model_file_digest(const std::string & path) {
    DigestCacheSettings settings;
    settings.dir = digest_cache_dir();
    return model_file_digest(path, settings);
}
