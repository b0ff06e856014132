#pragma once
// The texts a user gives prepare and eval: --texts FILE in --format
// jsonl|text|paragraphs, every text of at most 64 tokens (longer ones split
// at word boundaries, or left out with --drop-long), written to a temporary
// JSONL file for the library's shard preparation.

#include "args.h"
#include "temp_file.h"

#include <string>

// Reads the command's --texts in its --format into `out`, printing what
// became of the texts ("texts: read N, ..."). False with the message.
bool prepare_texts(const Args & a, const std::string & model, const std::string & out, std::string & error);

extern const char k_texts_usage[];
