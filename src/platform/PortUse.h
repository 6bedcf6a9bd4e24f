// What a serial port's operations and its close share, on every system: the close releases the
// system's handle only once no operation uses it any more, and an operation that starts after
// the close is refused.
#pragma once

#include <condition_variable>
#include <mutex>

namespace qencom::platform {

struct PortUses {
  std::mutex mutex;              // also guards the port's own state
  std::condition_variable idle;  // the last operation has let go
  int busy = 0;                  // operations under way
  bool closed = false;

  // A value of the port's own state, read under the lock.
  template <class Value>
  Value Read(const Value& value) {
    std::lock_guard<std::mutex> lock(mutex);
    return value;
  }
};

// Counts one operation for its scope; false when the port is closed already.
class PortUse {
 public:
  explicit PortUse(PortUses& uses) : uses_(uses) {
    std::lock_guard<std::mutex> lock(uses_.mutex);
    ok_ = !uses_.closed;
    if (ok_) ++uses_.busy;
  }
  ~PortUse() {
    if (!ok_) return;
    std::lock_guard<std::mutex> lock(uses_.mutex);
    if (--uses_.busy == 0) uses_.idle.notify_all();
  }
  PortUse(const PortUse&) = delete;
  PortUse& operator=(const PortUse&) = delete;
  explicit operator bool() const { return ok_; }

 private:
  PortUses& uses_;
  bool ok_;
};

}  // namespace qencom::platform
