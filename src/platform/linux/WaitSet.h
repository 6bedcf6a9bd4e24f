// Where the message queue of one thread sleeps: a Wake from any thread ends the sleep, and so do
// characters arriving on a device that the thread watches itself (or the device going away), so
// that input wakes the thread that reads it without a worker in between.
#pragma once

#include <cstdint>
#include <vector>

namespace qencom::platform {

class WaitSet {
 public:
  WaitSet() = default;
  ~WaitSet();
  WaitSet(const WaitSet&) = delete;
  WaitSet& operator=(const WaitSet&) = delete;

  // Makes the system's objects on first use; false when the system refused them (the queue then
  // sleeps on a condition variable and watches no device).
  bool Ready();
  // Ends the present or the next Sleep. Callable from any thread.
  void Wake();
  // Sleeps until a Wake, until a watched device has had an arrival since the last look, or for
  // milliseconds (0: only looks; kInfiniteWait of Messages.h: no limit). Appends the handles of
  // the devices that had one to ready; each arrival is reported once.
  void Sleep(uint32_t milliseconds, std::vector<int>& ready);
  // Watches a device for arriving characters and for going away. Callable from any thread.
  bool Watch(int handle);
  // Ends the watch; called before the handle is released, as a reused handle must not be
  // watched for the old device's sake.
  void Unwatch(int handle);

 private:
  int poll_ = -1;
  int wake_ = -1;
};

}  // namespace qencom::platform
