// An auto-reset event that one thread waits on and another sets: a kernel event on Windows.
#pragma once

#include <memory>

namespace qencom::platform {

class AutoResetEvent {
 public:
  AutoResetEvent();  // not signalled
  ~AutoResetEvent();
  AutoResetEvent(const AutoResetEvent&) = delete;
  AutoResetEvent& operator=(const AutoResetEvent&) = delete;

  void Set();
  // Returns once the event is signalled, and leaves it unsignalled.
  void Wait();

 private:
  struct Native;
  std::unique_ptr<Native> native_;
};

}  // namespace qencom::platform
