// The receive worker of the port component.
#pragma once

#include <atomic>
#include <memory>

#include "platform/Event.h"
#include "platform/Messages.h"
#include "platform/SerialPort.h"
#include "platform/Threads.h"

namespace qencom {

// The receive worker: waits for line events and reports each to the owner's thread. It never
// touches the component, only the port and the window.
class TCommReceiveThread : public std::enable_shared_from_this<TCommReceiveThread> {
 public:
  TCommReceiveThread(platform::SerialPortRef CommHandle, platform::WindowHandle Window)
      : FCommHandle(std::move(CommHandle)), FWindow(std::move(Window)) {}

  bool Start() {
    auto self = shared_from_this();
    return platform::StartWorkerThread([self] { self->Execute(); });
  }
  void Terminate() { FTerminated.store(true); }
  void Wake() { FWakeEvent.Set(); }

 private:
  bool Terminated() const { return FTerminated.load(); }

  void Execute();

  const platform::SerialPortRef FCommHandle;
  const platform::WindowHandle FWindow;
  platform::AutoResetEvent FWakeEvent;
  std::atomic<bool> FTerminated{false};
};

}  // namespace qencom
