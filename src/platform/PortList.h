// The machine's serial ports as the system describes them, for the host's list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qencom::platform {

struct SerialPortEntry {
  int32_t port = 0;         // the port number that opens it, 0 when none does
  std::string name;         // ttyUSB0; COM3
  std::string device;       // /dev/ttyUSB0; \\.\COM3
  std::string description;  // a line a person reads
  std::string driver;       // ftdi_sio, serial8250; \Device\Serial0
  std::string uart;         // "16550A UART" for a UART the serial core found
  std::string vendorId, productId, serialNumber, manufacturer, product;  // USB only
};

// On Linux: the ports sysfs under root describes (UARTs that a driver really found, USB
// adapters), sorted by name, then the devices the port map names besides them. On Windows the
// values of the SERIALCOMM key; root is not read.
std::vector<SerialPortEntry> ListSerialPorts(const std::string& root);

}  // namespace qencom::platform
