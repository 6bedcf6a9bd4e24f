// The sending side of the file layer: the checks of a file before the line is touched, its
// prefix record, and its blocks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "files/Record.h"
#include "files/Station.h"

namespace qencom::files {

struct Source {
  std::string path;
  std::string name;
  uint64_t size = 0;
};

// The files that paths stand for: each path itself, a directory its regular files (links
// followed, not its subdirectories) in the byte order of their names; at most most in all.
Outcome ExpandDirectories(const std::vector<std::string>& paths, size_t most,
                          std::vector<std::string>& files);

// A regular file that can be read and whose size and block count fit the record.
Outcome CheckSource(const std::string& path, int32_t block, Source& source);

// Sends one 64-byte record; the first one also bids for the line. On failure the link has
// been ended.
Outcome SendRecord(const Settings& settings, const RecordBytes& record, bool first,
                   Deadline& deadline);

// Sends the blocks of one file at blockSize, padding the last one with zeros. On failure the
// link has been ended.
Outcome SendBlocks(const Settings& settings, const Source& source, int32_t blockSize,
                   int32_t index, Deadline& deadline);

}  // namespace qencom::files
