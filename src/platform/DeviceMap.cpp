// The devices a host set for its ports: one table for the process, read by every open.
#include <array>
#include <mutex>

#include "platform/Files.h"

namespace qencom::platform {
namespace {

constexpr int32_t kLastPort = 256;

struct DeviceMap {
  std::mutex mutex;
  std::array<std::string, kLastPort + 1> devices;
};

DeviceMap& Map() {
  static DeviceMap map;
  return map;
}

}  // namespace

void SetSerialDevice(int32_t portNo, const std::string& device) {
  if (portNo < 1 || portNo > kLastPort) return;
  std::lock_guard<std::mutex> lock(Map().mutex);
  Map().devices[portNo] = device;
}

std::optional<std::string> SerialDeviceSet(int32_t portNo) {
  if (portNo < 1 || portNo > kLastPort) return std::nullopt;
  std::lock_guard<std::mutex> lock(Map().mutex);
  const std::string& device = Map().devices[portNo];
  if (device.empty()) return std::nullopt;
  return device;
}

}  // namespace qencom::platform
