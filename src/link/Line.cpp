#include "link/Line.h"

#include <algorithm>

#include "link/CaughtError.h"

namespace qencom {

LinePart::LinePart(Line& line) : line_(line) {
  line_.FParts.push_back(this);
}

LinePart::~LinePart() {
  auto& parts = line_.FParts;
  parts.erase(std::remove(parts.begin(), parts.end(), this), parts.end());
}

Line::Line() : FQueue(platform::CurrentQueue()) {
  TmRxOver.SetEnabled(false);
  TmRxOver.OnTimer = [this] { TmRxOverTimer(); };
  TmWait.SetEnabled(false);
  TmWait.OnTimer = [this] { TmWaitTimer(); };
  DataModuleCreate();
}

void Line::DataModuleCreate() {
  FLinkState = kLinkClosed;
  SetPortExist(1);
  FSeqNo = std::make_unique<TfrmSetSeqNo>();
  FModemUseFLG = 0;
  FOpenState = kOpenNone;
}

void Line::DataModuleDestroy() {
  if (FLinkState == kLinkClosed) return;
  ReleasePort(true, LineOrder::RtsFirst);
}

void Line::ReleasePort(bool HangUp, LineOrder Lower) {
  try {
    for (LinePart* part : FParts) part->Releasing(HangUp);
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

void Line::PurgeBoth() {
  if (!FComm) return;
  FComm->PurgeTrans();
  FComm->PurgeReceive();
}

void Line::LeaveReceiving() {
  FLinkState = kLinkOpen;
  FAckIndex = 1;
}

void Line::SetModemUseFLG(bool Value) {
  FModemUseFLG = Value ? 1 : 0;
}

uint8_t Line::SetPortExist(uint8_t Flag) {
  FPortExist = Flag;
  return FPortExist;
}

void Line::SetBlockSize(int32_t Size) {
  // A size outside the frame buffer's range would let a receive overrun it.
  if (Size < kMinBlockSize || Size > kMaxBlockSize) return;
  FBlockSize = Size;
}

int32_t Line::GetPutAbort(int32_t Value) {
  if (Value >= 0) {
    FAbort.store(static_cast<uint8_t>(Value & 0xFF));
    // A wait of the link's thread looks at the flag only when something wakes it.
    platform::Wake(FQueue);
  }
  return FAbort.load();
}

void Line::TmWaitTimer() {
  TmWait.SetEnabled(false);
}

void Line::TmRxOverTimer() {
  TmRxOver.SetEnabled(false);
}

}  // namespace qencom
