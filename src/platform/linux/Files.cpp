#include "platform/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/DeviceUrl.h"

namespace qencom::platform {

FileLookup LookUpFile(const char* path, uint64_t& size) {
  struct stat info {};
  if (path == nullptr || *path == '\0' || ::stat(path, &info) != 0 || !S_ISREG(info.st_mode))
    return FileLookup::Missing;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FileLookup::Unreadable;
  bool ok = ::fstat(fd, &info) == 0;
  ::close(fd);
  if (!ok) return FileLookup::Unreadable;
  size = static_cast<uint64_t>(info.st_size);
  return FileLookup::Found;
}

std::string SerialDeviceName(int32_t portNo) {
  if (auto set = SerialDeviceSet(portNo)) return *set;
  std::string variable = "QENCOM_COM" + std::to_string(portNo);
  if (const char* mapped = std::getenv(variable.c_str()); mapped && *mapped) return mapped;
  return "/dev/ttyS" + std::to_string(portNo - 1);
}

std::optional<std::string> SerialPortNameOf(const char* devicePath) {
  constexpr int32_t kLastPort = 256;
  if (devicePath == nullptr || *devicePath == '\0') return std::nullopt;
  // A network device exists as an address, not in the file system: a valid one is looked up.
  std::string malformed;
  struct stat info {};
  if (IsNetworkDevice(devicePath) ? !ParseDeviceUrl(devicePath, malformed)
                                  : ::stat(devicePath, &info) != 0)
    return std::nullopt;
  for (int32_t port = 1; port <= kLastPort; ++port)
    if (SerialDeviceName(port) == devicePath) return "COM" + std::to_string(port);
  return std::nullopt;
}

}  // namespace qencom::platform
