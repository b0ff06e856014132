// The optional access key of a stage: a secret that the stage and its
// clients read from a file, that HELLO carries as "access_key" and that the
// stage compares in constant time. It keeps out whoever merely reaches the
// port; it does not encrypt (run the link inside SSH or WireGuard for that).
#pragma once

#include <cstddef>
#include <string>

// A short key could be guessed by trying: the file must hold at least this many bytes.
constexpr std::size_t kMinAccessKeyBytes = 16;
constexpr std::size_t kMaxAccessKeyBytes = 4096;

// The key in the file at `path`: its bytes without one trailing line end
// ("\n" or "\r\n"). False with a one-line message when the file cannot be
// read or the key is shorter than kMinAccessKeyBytes or longer than
// kMaxAccessKeyBytes.
bool read_access_key(const std::string & path, std::string * key, std::string * error);

// Whether `given` equals `key`, in a time that does not depend on where or
// whether they differ (both are hashed and the digests compared whole).
bool access_key_matches(const std::string & given, const std::string & key);
