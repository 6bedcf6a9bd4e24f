#include "link/QENCOM.h"

namespace qencom {

// Placeholder until the frame layer lands.
uint8_t TfrmSetSeqNo::MakeAck(uint8_t Kind) { return Kind; }
int32_t TfrmSetSeqNo::CheckAck(uint8_t) { return 0; }
void TfrmSetSeqNo::ResetSeq() {}
uint16_t TMdQencom::CalcCrc(const void*, int32_t, uint16_t Seed) { return Seed; }
int32_t TMdQencom::SendFrame(const void*, int32_t, uint8_t) { return kPortError; }
int32_t TMdQencom::SendFramePaced(const void*, int32_t, uint8_t) { return kPortError; }
int32_t TMdQencom::ReceiveFrame(void*, int32_t) { return kPortError; }

}  // namespace qencom
