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

// Device name of serial port portNo (1..256).
std::string SerialDeviceName(int32_t portNo);

// "COM<n>" for the existing device at devicePath that the port map names, if any.
std::optional<std::string> SerialPortNameOf(const char* devicePath);

}  // namespace qencom::platform
