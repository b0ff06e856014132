#pragma once
// Keeps byte ranges of a model file resident in RAM. The file is mapped
// read-only a second time and the ranges locked through that mapping: the
// page cache is shared by every mapping of a file, so the pages llama.cpp's
// own mapping reads stay in memory too, however long they lie idle.
// (llama.cpp's mlock load mode locks its mapping from the file's start up to the
// last tensor used, every layer before a stage's window included.)

#include "stage/weight_ranges.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class weight_lock {
  public:
    // Locks the ranges of the file; null with the reason when any of them
    // cannot be locked (nothing stays locked then).
    static std::unique_ptr<weight_lock> acquire(const std::string & path, const std::vector<byte_range> & ranges,
                                                std::string & error);
    ~weight_lock(); // unlocks and unmaps

    weight_lock(const weight_lock &) = delete;
    weight_lock & operator=(const weight_lock &) = delete;

    uint64_t bytes() const { return bytes_; }

    // The granularity of a lock.
    static uint64_t page_size();

  private:
    weight_lock() = default;

    void *   view_        = nullptr; // the file's read-only mapping
    uint64_t view_size_   = 0;
#ifdef _WIN32
    void *   file_        = nullptr; // the file and its mapping object
    void *   mapping_     = nullptr;
#endif
    std::vector<byte_range> locked_;
    uint64_t bytes_       = 0;
};
