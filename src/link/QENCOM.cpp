#include "link/QENCOM.h"

#include "link/CaughtError.h"

namespace qencom {

TMdQencom::TMdQencom() : FQueue(platform::CurrentQueue()) {
  TmRxOver.SetEnabled(false);
  TmRxOver.OnTimer = [this] { TmRxOverTimer(); };
  TmWait.SetEnabled(false);
  TmWait.OnTimer = [this] { TmWaitTimer(); };
  DataModuleCreate();
}

TMdQencom::~TMdQencom() {
  DataModuleDestroy();
}

void TMdQencom::DataModuleCreate() {
  FLinkState = kLinkClosed;
  SetPortExist(1);
  FSeqNo = std::make_unique<TfrmSetSeqNo>();
  for (auto& area : FPrefix) area.fill(0);
  FModemUseFLG = 0;
  FOffHook = 0;
  FOpenState = kOpenNone;
}

void TMdQencom::DataModuleDestroy() {
  if (FLinkState == kLinkClosed) return;
  ReleasePort(true, LineOrder::RtsFirst);
}

void TMdQencom::ReleasePort(bool HangUp, LineOrder Lower) {
  try {
    if (HangUp && FModemUseFLG && FOffHook) OnHook();
    if (FComm) {
      if (Lower != LineOrder::None && FResult != kPortError) {
        if (Lower == LineOrder::DtrFirst) FComm->SetDtr(0);
        FComm->SetRts(0);
        if (Lower == LineOrder::RtsFirst) FComm->SetDtr(0);
      }
      FComm->Close();
      FComm.reset();
    }
    FOpenState = kOpenNone;
  } catch (...) {
    // Nothing escapes a release: it also runs when the link object is destroyed, where nothing
    // may be thrown. The component is released with the link object.
    TraceCaught("release of the port");
  }
}

void TMdQencom::PurgeBoth() {
  if (!FComm) return;
  FComm->PurgeTrans();
  FComm->PurgeReceive();
}

void TMdQencom::SetModemUseFLG(bool Value) {
  FModemUseFLG = Value ? 1 : 0;
}

uint8_t TMdQencom::SetPortExist(uint8_t Flag) {
  FPortExist = Flag;
  return FPortExist;
}

void TMdQencom::SetBlockSize(int32_t Size) {
  // A size outside the frame buffer's range would let a receive overrun it.
  if (Size < kMinBlockSize || Size > kMaxBlockSize) return;
  FBlockSize = Size;
}

int32_t TMdQencom::GetPutAbort(int32_t Value) {
  if (Value >= 0) {
    FAbort.store(static_cast<uint8_t>(Value & 0xFF));
    // A wait of the link's thread looks at the flag only when something wakes it.
    platform::Wake(FQueue);
  }
  return FAbort.load();
}

void TMdQencom::TmWaitTimer() {
  TmWait.SetEnabled(false);
}

void TMdQencom::TmRxOverTimer() {
  TmRxOver.SetEnabled(false);
}

}  // namespace qencom
