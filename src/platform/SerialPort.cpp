#include "platform/SerialPort.h"

#include <mutex>

namespace qencom::platform {
namespace {

std::mutex g_openerMutex;
SerialPortOpener g_opener;

constexpr uint64_t kRateTolerancePercent = 3;
constexpr uint8_t kMinByteSize = 5;
constexpr uint8_t kMaxByteSize = 8;

}  // namespace

bool Expressible(const LineSettings& s) {
  if (s.baudRate == 0) return false;  // a terminal's B0 would hang the line up
  if (s.byteSize < kMinByteSize || s.byteSize > kMaxByteSize) return false;
  if (s.parity > kSpaceParity) return false;
  switch (s.stopBits) {
    case kOneStopBit:
      break;
    case kOne5StopBits:
      if (s.byteSize != kMinByteSize) return false;
      break;
    case kTwoStopBits:
      if (s.byteSize == kMinByteSize) return false;
      break;
    default:
      return false;
  }
  const bool softwareFlow = (s.flags & (kFlagOutX | kFlagInX)) != 0;
  return !softwareFlow || s.xonChar != s.xoffChar;
}

bool RateCloseEnough(uint32_t actual, uint32_t wanted) {
  const uint64_t difference = actual > wanted ? actual - wanted : wanted - actual;
  return difference * 100 <= uint64_t{wanted} * kRateTolerancePercent;
}

SerialPortRef OpenSerialPort(int32_t portNo, OpenFailure* failure, const OpenStopFlag* stop) {
  SerialPortOpener opener;
  {
    std::lock_guard<std::mutex> lock(g_openerMutex);
    opener = g_opener;
  }
  return opener ? opener(portNo) : OpenDeviceSerialPort(portNo, failure, stop);
}

void SetSerialPortOpenerForTesting(SerialPortOpener opener) {
  std::lock_guard<std::mutex> lock(g_openerMutex);
  g_opener = std::move(opener);
}

}  // namespace qencom::platform
