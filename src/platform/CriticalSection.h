// The port component's locks: critical sections on Windows, a mutex elsewhere. Usable with
// std::lock_guard.
#pragma once

#include <memory>

namespace qencom::platform {

class CriticalSection {
 public:
  CriticalSection();
  ~CriticalSection();
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  void lock();
  void unlock();

 private:
  struct Native;
  std::unique_ptr<Native> native_;
};

}  // namespace qencom::platform
