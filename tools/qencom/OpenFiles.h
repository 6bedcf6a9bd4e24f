// Each open link holds a few descriptors (its device and its workers' events), and a station
// may keep many open: the programs raise their soft limit of open files to what the system
// allows.
#pragma once

#include <sys/resource.h>

namespace qencom::host {

inline void RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace qencom::host
