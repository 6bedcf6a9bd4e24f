// The transmit worker of the port component and the state it shares with the component: the
// write lock, the pending requests' counters and the flow-control mode.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "comm/CommX.h"
#include "platform/CriticalSection.h"
#include "platform/Messages.h"
#include "platform/SerialPort.h"
#include "platform/Threads.h"
#include "platform/WorkerQueue.h"

namespace qencom {

// FWriteLock, FCountLock, FTransBytes and FTransCount, shared with the transmit worker so that
// a worker still draining after Close never reaches into a released component.
struct TCommTransState {
  platform::CriticalSection FWriteLock;
  platform::CriticalSection FCountLock;
  int32_t FTransBytes = 0;  // under FCountLock
  int32_t FTransCount = 0;  // under FCountLock
  std::atomic<uint8_t> FFlowCtrl{cfcRtsCts};

  int32_t Bytes() {
    std::lock_guard<platform::CriticalSection> lock(FCountLock);
    return FTransBytes;
  }
  int32_t Count() {
    std::lock_guard<platform::CriticalSection> lock(FCountLock);
    return FTransCount;
  }
  void Add(int32_t size) {
    std::lock_guard<platform::CriticalSection> lock(FCountLock);
    FTransBytes += size;
    ++FTransCount;
  }
  void Finish(int32_t size) {
    std::lock_guard<platform::CriticalSection> lock(FCountLock);
    FTransBytes = FTransBytes - size <= 0 ? 0 : FTransBytes - size;
    if (FTransCount > 0) --FTransCount;
  }
  void Reset() {
    std::lock_guard<platform::CriticalSection> lock(FCountLock);
    FTransBytes = 0;
    FTransCount = 0;
  }
};

// The transmit worker: writes the queued requests in posting order, one at a time. A request
// carries its byte count and the address of its own copy of the bytes, which the worker releases
// once the request is finished or dropped. A write that the owner started (WM_TRANS_STARTED) is
// waited for even when a purge or the stop came first: the port may still be reading its copy.
class TCommTransThread : public std::enable_shared_from_this<TCommTransThread> {
 public:
  TCommTransThread(std::shared_ptr<TCommTransState> Owner, platform::SerialPortRef CommHandle,
                   platform::WindowHandle Window)
      : FOwnerComm(std::move(Owner)),
        FCommHandle(std::move(CommHandle)),
        FWindow(std::move(Window)),
        FQueue(platform::CreateWorkerQueue()) {}

  // The thread keeps the worker alive until its body ends: the worker frees itself.
  bool Start() {
    auto self = shared_from_this();
    return platform::StartWorkerThread([self] { self->Execute(); });
  }
  void Terminate() { FTerminated.store(true); }
  // False when the request could not be queued: its copy is then still the caller's.
  bool Post(uint32_t msg, int32_t count, uint8_t* copy) {
    return FQueue->Post({msg, static_cast<uintptr_t>(count), reinterpret_cast<intptr_t>(copy)});
  }

  std::atomic<uint8_t> FDiscard{0};
  std::atomic<int32_t> FCharTime{0};

 private:
  bool Terminated() const { return FTerminated.load(); }

  static int32_t CountOf(const platform::ThreadMessage& message) {
    return static_cast<int32_t>(message.wParam);
  }
  static uint8_t* CopyOf(const platform::ThreadMessage& message) {
    return reinterpret_cast<uint8_t*>(message.lParam);
  }

  void Execute();
  // What is still queued when the worker stops is dropped with its copy, once a write started
  // on it has let go of it.
  void ReleaseLeftRequests();
  // The owner's write of r bytes at p is pending: it ends as one of the worker's own would,
  // and what the write time limit cut off is written on, unless a purge or the stop came.
  void FinishStarted(const uint8_t* p, uint32_t r);
  // A write that stops short of the time limit is resumed with the rest; one that the time
  // limit ended drops the rest.
  void WriteRequest(const uint8_t* p, uint32_t r);
  // The half-duplex line turn around a pass of writes.
  void BeginTrans();
  void EndTrans();
  void TurnLine(int32_t before, uint32_t function, int32_t after);

  const std::shared_ptr<TCommTransState> FOwnerComm;
  const platform::SerialPortRef FCommHandle;
  const platform::WindowHandle FWindow;
  std::atomic<bool> FTerminated{false};
  const std::shared_ptr<platform::WorkerQueue> FQueue;
};

}  // namespace qencom
