// The port component's transmit path: write requests of at most BufLenTrans bytes, started on
// the calling thread while the transmit worker is idle, else queued for it; the purge of the
// output, and what the line still has to send.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <utility>

#include "comm/CommShared.h"
#include "comm/CommX.h"
#include "comm/Notifications.h"
#include "comm/TransThread.h"
#include "platform/Clock.h"
#include "platform/CriticalSection.h"
#include "platform/Threads.h"

namespace qencom {
namespace {

using namespace comm;
namespace pf = platform;

constexpr int32_t kMaxPendingRequests = 32;
// More than any frame: what TakeCutBytes reports is only ever used up to a frame's length.
constexpr int32_t kMaxCutBytes = 1 << 16;

}  // namespace


CommResult TCustomCommX::TransData(const void* Data, int32_t Count) {
  if (Count <= 0) return CommResult::Done(0);
  const uint8_t* next = static_cast<const uint8_t*>(Data);
  int32_t left = Count;
  while (left > 0) {
    if (!IsOpen() || !FTransThread) return CommResult::Failed(kMsgNotOpen);
    if (FTransState->Count() >= kMaxPendingRequests) {
      pf::ProcessMessages();
      pf::SleepMs(kWaitTurnMs);
      continue;
    }
    // A queue size below one byte would never make progress: such chunks carry one byte.
    const int32_t chunk = std::max(1, std::min(left, FBufLenTrans));
    // A chunk that cannot be queued ends the call with false: the bytes after it would reach
    // the line with a gap before them. What this call queued before stays queued.
    auto* copy = static_cast<uint8_t*>(pf::AllocateBlock(static_cast<size_t>(chunk)));
    if (!copy) return CommResult::Failed(kMsgTransFailed);
    std::memcpy(copy, next, static_cast<size_t>(chunk));
    FTransState->Add(chunk);
    const auto now = std::chrono::steady_clock::now();
    FLineFree = std::max(FLineFree, now) + std::chrono::microseconds(LineTimeUs(chunk));
    const bool handed = MayWriteDirectly() ? WriteDirectly(copy, chunk)
                                           : FTransThread->Post(WM_TRANS_REQUEST, chunk, copy);
    if (!handed) {
      pf::FreeBlock(copy);
      FTransState->Finish(chunk);
      return CommResult::Failed(kMsgTransFailed);
    }
    next += chunk;
    left -= chunk;
  }
  return CommResult::Done(Count);
}

bool TCustomCommX::MayWriteDirectly() const {
  // Turning the line around a write is the worker's; a purge under way, or a request the worker
  // holds, would see this write overtake it.
  if (FFlowCtrl == cfcHalfHigh || FFlowCtrl == cfcHalfLow || FPurging) return false;
  return FTransState->Count() == 1;  // the chunk at hand alone
}

bool TCustomCommX::WriteDirectly(uint8_t* Copy, int32_t Count) {
  uint32_t written = 0;
  pf::IoStatus status;
  {
    std::lock_guard<pf::CriticalSection> lock(FTransState->FWriteLock);
    status = FPort->StartWrite(Copy, static_cast<uint32_t>(Count), written);
  }
  if (status == pf::IoStatus::Pending) {
    if (FTransThread->Post(WM_TRANS_STARTED, Count, Copy)) return true;
    // No worker takes it any more: the write is waited for here, as the port reads the copy.
    FPort->WaitWrite(written);
  } else if (status == pf::IoStatus::Failed) {
    ReportErrorsTo(FPort, FWindow);
  }
  pf::FreeBlock(Copy);
  FTransState->Finish(Count);
  return true;
}

CommResult TCustomCommX::TransChar(uint8_t Value) {
  return TransData(&Value, 1);
}

void TCustomCommX::PurgeTrans() {
  if (!IsOpen()) return;
  if (!FTransThread) {
    FPort->Purge(kPurgeOutput);
    return;
  }
  FTransThread->FDiscard.store(1);
  FPurging = true;
  // A request counts until the line has taken its last byte, so what is counted now may be
  // cut short: the part of the current request that has left already is counted too.
  FCutBytes = std::min(FCutBytes + FTransState->Bytes(), kMaxCutBytes);
  // With nothing queued or being written the purge has nothing to wait for.
  for (;;) {
    {
      std::lock_guard<pf::CriticalSection> lock(FTransState->FWriteLock);
      FPort->Purge(kPurgeOutput);
    }
    if (FTransState->Bytes() == 0) break;
    pf::SleepMs(kWaitTurnMs);
    pf::DispatchWindowMessages(FWindow);
  }
  FPurging = false;
  FTransThread->FDiscard.store(0);
}

int32_t TCustomCommX::TakeCutBytes() {
  return std::exchange(FCutBytes, 0);
}

int32_t TCustomCommX::TransLength() {
  return IsOpen() ? FTransState->Bytes() : 0;
}

int64_t TCustomCommX::TransQueued() {
  return IsOpen() ? int64_t{FTransState->Bytes()} + FPort->OutputQueued() : 0;
}

void TCustomCommX::OutputAnswered() {
  FLineFree = std::min(FLineFree, std::chrono::steady_clock::now());
}

uint32_t TCustomCommX::TransTimeLeft() {
  return TransTimeLeft(TransQueued());
}

uint32_t TCustomCommX::TransTimeLeft(int64_t queued) {
  if (!IsOpen()) return 0;
  using namespace std::chrono;
  const int64_t lineUs = duration_cast<microseconds>(FLineFree - steady_clock::now()).count();
  const int64_t leftUs = std::max(lineUs, LineTimeUs(queued));
  if (queued == 0 && leftUs <= 0) return 0;
  // Rounded up, so that a wait for it never ends with a byte still to go.
  const int64_t leftMs = std::max<int64_t>((leftUs + kUsPerMs - 1) / kUsPerMs, 1);
  return static_cast<uint32_t>(std::min<int64_t>(leftMs, UINT32_MAX));
}

}  // namespace qencom
