#include "platform/Trace.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace qencom::platform {

void DebugOutput(std::string_view line) {
  const char* target = std::getenv("QENCOM_TRACE");
  if (target == nullptr || *target == '\0') return;
  static std::mutex* mutex = new std::mutex;  // outlives every static destructor
  std::lock_guard<std::mutex> lock(*mutex);
  if (std::strcmp(target, "-") == 0) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    std::fflush(stderr);
    return;
  }
  if (FILE* file = std::fopen(target, "a")) {
    std::fprintf(file, "%.*s\n", static_cast<int>(line.size()), line.data());
    std::fclose(file);
  }
}

}  // namespace qencom::platform
