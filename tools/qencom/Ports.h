// The machine's serial ports as the library lists them (qencom_list_ports): UARTs that a driver
// really found, USB adapters with their vendor, product and serial number.
#pragma once

#include <string>
#include <vector>

namespace qencom::host {

struct SerialPortInfo {
  std::string name;    // ttyUSB0
  std::string device;  // /dev/ttyUSB0
  std::string driver;  // ftdi_sio, serial8250
  std::string uart;    // "16550A UART" for a UART the serial core found
  std::string vendorId, productId, serialNumber, manufacturer, product;  // USB only
};

// The ports sysfs describes under sysfs (normally /sys), without the devices that only the port
// map names; devices are named under devRoot (normally /dev). Sorted by name.
std::vector<SerialPortInfo> ListSerialPorts(const std::string& sysfs, const std::string& devRoot);

}  // namespace qencom::host
