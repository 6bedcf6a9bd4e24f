#include "platform/Files.h"

#include <windows.h>

#include <cstring>

namespace qencom::platform {

FileLookup LookUpFile(const char* path, uint64_t& size) {
  if (path == nullptr || *path == '\0') return FileLookup::Missing;
  const DWORD attributes = GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY))
    return FileLookup::Missing;
  HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return FileLookup::Unreadable;
  LARGE_INTEGER length{};
  const bool ok = GetFileSizeEx(file, &length) != 0;
  CloseHandle(file);
  if (!ok) return FileLookup::Unreadable;
  size = static_cast<uint64_t>(length.QuadPart);
  return FileLookup::Found;
}

std::string SerialDeviceName(int32_t portNo) {
  if (auto set = SerialDeviceSet(portNo)) return *set;
  return "\\\\.\\COM" + std::to_string(portNo);
}

// The key is read with a buffer of 260 bytes of which 255 are offered; a value that does not fit
// counts as not found.
std::optional<std::string> SerialPortNameOf(const char* valueName) {
  constexpr char kSerialCommKey[] = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
  constexpr DWORD kLocalBuffer = 260;
  constexpr DWORD kOffered = 255;
  if (valueName == nullptr) return std::nullopt;  // not the key's unnamed value
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSerialCommKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return std::nullopt;
  char value[kLocalBuffer] = {};
  DWORD length = kOffered;
  const LONG queried =
      RegQueryValueExA(key, valueName, nullptr, nullptr, reinterpret_cast<BYTE*>(value), &length);
  RegCloseKey(key);
  if (queried != ERROR_SUCCESS) return std::nullopt;
  return std::string(value, strnlen(value, kLocalBuffer));
}

}  // namespace qencom::platform
