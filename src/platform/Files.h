// What the library reads of the file system, and the machine's serial-port list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qencom::platform {

enum class FileLookup { Missing, Unreadable, Found };

// Whether path names an existing regular file and, when it can be opened for reading (sharing
// allowed), its size in bytes.
FileLookup LookUpFile(const char* path, uint64_t& size);

// Device name of serial port portNo (1..256): the device the host set for it, else the
// system's own choice.
std::string SerialDeviceName(int32_t portNo);

// The device the host set for port portNo; empty clears it. Safe from any thread.
void SetSerialDevice(int32_t portNo, const std::string& device);
// The device the host set for port portNo, or nothing.
std::optional<std::string> SerialDeviceSet(int32_t portNo);

// The machine's list of serial ports: the value named valueName, "COM<n>". On Windows it is the
// registry key HARDWARE\DEVICEMAP\SERIALCOMM (value names are device names); on Linux the port
// map stands in for it (value names are device paths, named by the map, that exist).
std::optional<std::string> SerialPortNameOf(const char* valueName);

}  // namespace qencom::platform
