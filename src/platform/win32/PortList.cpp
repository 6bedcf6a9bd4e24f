#include "platform/PortList.h"

#include <windows.h>

#include <algorithm>
#include <cstdlib>


namespace qencom::platform {
namespace {

constexpr char kSerialCommKey[] = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
constexpr DWORD kNameRoom = 256;
constexpr DWORD kValueRoom = 256;
constexpr char kComPrefix[] = "COM";
constexpr char kDevicePrefix[] = "\\\\.\\";

}  // namespace

std::vector<SerialPortEntry> ListSerialPorts(const std::string&) {
  std::vector<SerialPortEntry> ports;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSerialCommKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return ports;
  for (DWORD index = 0;; ++index) {
    char name[kNameRoom] = {};
    BYTE value[kValueRoom] = {};
    DWORD nameLength = kNameRoom - 1, valueLength = kValueRoom - 1, type = 0;
    const LONG read =
        RegEnumValueA(key, index, name, &nameLength, nullptr, &type, value, &valueLength);
    if (read == ERROR_NO_MORE_ITEMS) break;
    if (read != ERROR_SUCCESS || type != REG_SZ) continue;
    SerialPortEntry port;
    port.name = reinterpret_cast<const char*>(value);
    port.driver = name;
    if (port.name.rfind(kComPrefix, 0) == 0) {
      const int number = std::atoi(port.name.c_str() + sizeof kComPrefix - 1);
      if (number >= 1 && number <= 256) {
        port.port = number;
        port.device = kDevicePrefix + port.name;
      }
    }
    port.description = port.driver;
    ports.push_back(port);
  }
  RegCloseKey(key);
  std::sort(ports.begin(), ports.end(), [](const SerialPortEntry& a, const SerialPortEntry& b) {
    return a.port != b.port ? a.port < b.port : a.name < b.name;
  });
  return ports;
}

}  // namespace qencom::platform
