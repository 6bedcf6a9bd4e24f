#include "comm/CommX.h"

namespace qencom {

// Placeholder until the serial port component lands: every port is missing.
struct CommXState {};

TCustomCommX::TCustomCommX() : FState(std::make_unique<CommXState>()) {}
TCustomCommX::~TCustomCommX() = default;
void TCustomCommX::Open() { throw ECommError("ポートをオープンできませんでした"); }
void TCustomCommX::Close() {}
bool TCustomCommX::IsOpen() const { return false; }
bool TCustomCommX::TransData(const void*, int32_t Count) { return Count == 0; }
bool TCustomCommX::TransChar(uint8_t Value) { return TransData(&Value, 1); }
void TCustomCommX::PurgeTrans() {}
int32_t TCustomCommX::TransLength() { return 0; }
int32_t TCustomCommX::ReceiveData(void*, int32_t) { return -1; }
int32_t TCustomCommX::ReceiveLength() { return 0; }
void TCustomCommX::PurgeReceive() {}
void TCustomCommX::SetRts(uint8_t) {}
void TCustomCommX::SetDtr(uint8_t) {}
bool TCustomCommX::IsCts() { return false; }
bool TCustomCommX::IsDsr() { return false; }
bool TCustomCommX::IsRlsd() { return false; }
bool TCustomCommX::TestModemStatus(uint32_t) { return false; }
uint32_t TCustomCommX::Handle() const { return kInvalidHandle; }
int32_t TCustomCommX::PortNo() const { return 1; }
void TCustomCommX::SetPortNo(int32_t) {}
int32_t TCustomCommX::BitRate() const { return 9600; }
void TCustomCommX::SetBitRate(int32_t) {}
int32_t TCustomCommX::CharSize() const { return 8; }
void TCustomCommX::SetCharSize(int32_t) {}
TCommParityBits TCustomCommX::ParityBit() const { return cpbNone; }
void TCustomCommX::SetParityBit(TCommParityBits) {}
TCommStopBits TCustomCommX::StopBit() const { return csb1; }
void TCustomCommX::SetStopBit(TCommStopBits) {}
TCommFlowCtrls TCustomCommX::FlowCtrl() const { return cfcRtsCts; }
void TCustomCommX::SetFlowCtrl(TCommFlowCtrls) {}
int32_t TCustomCommX::TimeOutTrans() const { return 3000; }
void TCustomCommX::SetTimeOutTrans(int32_t) {}
int32_t TCustomCommX::TimeOutReceive() const { return 3000; }
void TCustomCommX::SetTimeOutReceive(int32_t) {}
uint8_t TCustomCommX::XonChar() const { return 17; }
void TCustomCommX::SetXonChar(uint8_t) {}
uint8_t TCustomCommX::XoffChar() const { return 19; }
void TCustomCommX::SetXoffChar(uint8_t) {}
int32_t TCustomCommX::BufLenTrans() const { return 2048; }
void TCustomCommX::SetBufLenTrans(int32_t) {}
int32_t TCustomCommX::BufLenReceive() const { return 2048; }
void TCustomCommX::SetBufLenReceive(int32_t) {}

}  // namespace qencom
