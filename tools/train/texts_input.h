#pragma once
// The texts a user gives prepare and eval: --texts FILE in --format
// jsonl|text|paragraphs, every text of at most 64 tokens (longer ones split
// at word boundaries, or left out with --drop-long), written to a temporary
// JSONL file for the library's shard preparation.

#include "args.h"

#include <string>

// A file removed when it goes out of scope.
struct TempFile {
    std::string path;
    explicit TempFile(std::string p) : path(std::move(p)) {}
    ~TempFile();
    TempFile(const TempFile &) = delete;
    TempFile & operator=(const TempFile &) = delete;
};

// A temporary name in the folder of `beside`, unique to this process.
std::string temp_name_beside(const std::string & beside, const char * what);
// The same in $TMPDIR (or /tmp).
std::string temp_name(const char * what);

// Reads the command's --texts in its --format into `out`, printing what
// became of the texts ("texts: read N, ..."). False with the message.
bool prepare_texts(const Args & a, const std::string & model, const std::string & out, std::string & error);

extern const char k_texts_usage[];
