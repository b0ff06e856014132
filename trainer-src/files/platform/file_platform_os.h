#pragma once
// The thin calls each platform gives the shared rules of file_platform.cpp
// (file_platform_posix.cpp, file_platform_windows.cpp).

#include <cstdio>
#include <string>

// This process's id, for the names of temporary files.
unsigned long current_process_id();

// Creates `path`, which must not exist yet (errno EEXIST when it does), with
// permission bits `mode`, opened for binary writing. Null with errno set.
FILE * create_new_file(const std::string & path, unsigned mode);

// Forces the data of a flushed stream to stable storage.
bool sync_file(FILE * file);
