#include "platform/Trace.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/System.h"

namespace qencom::platform {

namespace {
std::mutex g_traceMutex;  // constant-initialised: usable during static destruction too
}

void DebugOutput(std::string_view line) {
  SystemDebugOutput(line);
  const char* target = std::getenv("QENCOM_TRACE");
  if (target == nullptr || *target == '\0') return;
  std::lock_guard<std::mutex> lock(g_traceMutex);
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
