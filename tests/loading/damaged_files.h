#pragma once
// Damaged copies of a good model or adapter file, one named fault each: what
// a bad download, a broken converter or a hostile file can carry. The tests
// and the fuzzing regression cases are made with it, so that no damaged
// binary is committed.

#include <string>
#include <vector>

// The names of the faults write_damaged_copy knows.
const std::vector<std::string> & model_damages();    // for a model file
const std::vector<std::string> & adapter_damages();  // for an adapter file

// Writes `in` to `out` with the named fault; throws std::runtime_error for
// an unknown name or an unreadable input.
void write_damaged_copy(const std::string & in, const std::string & out, const std::string & damage);
