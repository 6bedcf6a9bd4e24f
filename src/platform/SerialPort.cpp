#include "platform/SerialPort.h"

#include <mutex>

namespace qencom::platform {
namespace {

std::mutex g_openerMutex;
SerialPortOpener g_opener;

}  // namespace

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
