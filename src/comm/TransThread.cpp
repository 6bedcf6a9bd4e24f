#include "comm/TransThread.h"

#include "comm/Notifications.h"
#include "platform/Clock.h"
#include "platform/Threads.h"

namespace qencom {

using namespace comm;
namespace pf = platform;

namespace {

// The pause before RTS turns for a pass of writes in the half-duplex modes.
constexpr uint32_t kLineTurnLeadMs = 50;

}  // namespace

void TCommTransThread::Execute() {
  FQueue->Attach();
  if (!Terminated()) {
    do {
      bool turned = false;
      FQueue->Wait();
      pf::ThreadMessage message;
      while (FQueue->Take(message)) {
        if (message.msg == WM_TRANS_STARTED) {
          FinishStarted(CopyOf(message), static_cast<uint32_t>(CountOf(message)));
        } else if (message.msg != WM_TRANS_REQUEST) {
          continue;
        } else if (!FDiscard.load() && !Terminated()) {
          if (!turned) {
            turned = true;
            BeginTrans();
          }
          WriteRequest(CopyOf(message), static_cast<uint32_t>(CountOf(message)));
        }
        pf::FreeBlock(CopyOf(message));
        FOwnerComm->Finish(CountOf(message));
      }
      if (turned) EndTrans();
    } while (!Terminated());
  }
  ReleaseLeftRequests();
  pf::SleepMs(kWorkerEndMs);
}

void TCommTransThread::ReleaseLeftRequests() {
  pf::ThreadMessage message;
  while (FQueue->Take(message)) {
    if (message.msg == WM_TRANS_STARTED) {
      uint32_t written = 0;
      FCommHandle->WaitWrite(written);
    }
    if (message.msg == WM_TRANS_REQUEST || message.msg == WM_TRANS_STARTED)
      pf::FreeBlock(CopyOf(message));
  }
}

void TCommTransThread::FinishStarted(const uint8_t* p, uint32_t r) {
  uint32_t written = 0;
  if (FCommHandle->WaitWrite(written) == pf::IoStatus::Done) return;
  ReportErrorsTo(FCommHandle, FWindow);
  if (written >= r) return;
  WriteRequest(p + written, r - written);
}

void TCommTransThread::WriteRequest(const uint8_t* p, uint32_t r) {
  while (!FDiscard.load() && !Terminated()) {
    uint32_t written = 0;
    pf::IoStatus status;
    {
      std::lock_guard<pf::CriticalSection> lock(FOwnerComm->FWriteLock);
      status = FCommHandle->StartWrite(p, r, written);
    }
    if (status == pf::IoStatus::Done) return;
    if (status == pf::IoStatus::Failed) {
      ReportErrorsTo(FCommHandle, FWindow);
      return;
    }
    status = FCommHandle->WaitWrite(written);
    if (status == pf::IoStatus::Done) return;
    ReportErrorsTo(FCommHandle, FWindow);
    if (written >= r) return;
    p += written;
    r -= written;
  }
}

void TCommTransThread::BeginTrans() {
  switch (FOwnerComm->FFlowCtrl.load()) {
    case cfcHalfHigh:
      TurnLine(kLineTurnLeadMs, pf::kSetRts, FCharTime.load());
      break;
    case cfcHalfLow:
      TurnLine(kLineTurnLeadMs, pf::kClrRts, FCharTime.load());
      break;
    default:
      break;
  }
}

void TCommTransThread::EndTrans() {
  switch (FOwnerComm->FFlowCtrl.load()) {
    case cfcHalfHigh:
      TurnLine(FCharTime.load(), pf::kClrRts, 0);
      break;
    case cfcHalfLow:
      TurnLine(FCharTime.load(), pf::kSetRts, 0);
      break;
    default:
      break;
  }
}

void TCommTransThread::TurnLine(int32_t before, uint32_t function, int32_t after) {
  if (before > 0) pf::SleepMs(static_cast<uint32_t>(before));
  FCommHandle->EscapeFunction(function);
  if (after > 0) pf::SleepMs(static_cast<uint32_t>(after));
}

}  // namespace qencom
