#include "qencom/Ports.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "qencom/Commands.h"
#include "qencom/Exit.h"
#include "qencom/Report.h"
#include "qencom00.h"

extern char** environ;

namespace qencom::host {
namespace {

namespace fs = std::filesystem;

constexpr size_t kRegistryValueSize = 257;
inline constexpr const char* kPrefixes[] = {"ttyS", "ttyUSB", "ttyACM", "ttyAMA"};
inline constexpr char kMapVariable[] = "QENCOM_COM";

std::string ReadLine(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string LinkName(const fs::path& link) {
  std::error_code error;
  const fs::path target = fs::canonical(link, error);
  return error ? std::string() : target.filename().string();
}

// Kinds of UART the serial core reports in a tty's "type"; 0 is a placeholder with no UART.
constexpr int kUnknownUart = 0;
const char* UartName(int type) {
  switch (type) {
    case 1:
      return "8250 UART";
    case 2:
      return "16450 UART";
    case 3:
      return "16550 UART";
    case 4:
      return "16550A UART";
    case 5:
      return "Cirrus UART";
    case 6:
      return "16650 UART";
    case 7:
      return "16650V2 UART";
    case 8:
      return "16750 UART";
    default:
      return "UART";
  }
}

// The driver of the hardware under a tty. Newer kernels put the serial core's own "port" and
// "ctrl" devices in between; the driver that found the UART sits above them.
std::string HardwareDriverOf(const fs::path& device) {
  std::error_code error;
  fs::path at = fs::canonical(device, error);
  for (int depth = 0; depth < 3 && !error && !at.empty(); ++depth, at = at.parent_path()) {
    if (LinkName(at / "subsystem") == "serial-base") continue;
    return LinkName(at / "driver");
  }
  return LinkName(device / "driver");
}

// The USB device above a tty: the first directory upwards that names a vendor.
fs::path UsbDeviceOf(fs::path at) {
  for (int depth = 0; depth < 4 && !at.empty() && at != at.root_path(); ++depth) {
    if (fs::exists(at / "idVendor")) return at;
    at = at.parent_path();
  }
  return {};
}

// The COM name the library gives a device ("COM3"), or empty.
std::string PortNameOf(const std::string& device) {
  char name[kRegistryValueSize] = {};
  RegistryGetValue(device.c_str(), name);
  return name;
}

}  // namespace

std::vector<SerialPortInfo> ListSerialPorts(const std::string& sysfs, const std::string& devRoot) {
  std::vector<SerialPortInfo> ports;
  std::error_code error;
  const fs::path ttys = fs::path(sysfs) / "class" / "tty";
  for (const auto& entry : fs::directory_iterator(ttys, error)) {
    const std::string name = entry.path().filename().string();
    if (std::none_of(std::begin(kPrefixes), std::end(kPrefixes),
                     [&](const char* prefix) { return name.rfind(prefix, 0) == 0; }))
      continue;
    const fs::path device = entry.path() / "device";
    if (!fs::exists(device)) continue;  // a virtual terminal, no hardware behind it
    const std::string subsystem = LinkName(device / "subsystem");
    // The 8250 driver registers placeholders for UARTs that may not exist: the serial core
    // says so by the type 0, and older kernels by a bare device on the platform bus.
    const std::string type = ReadLine(entry.path() / "type");
    const int uart = type.empty() ? -1 : std::atoi(type.c_str());
    if (uart == kUnknownUart || (uart < 0 && subsystem == "platform")) continue;
    SerialPortInfo port;
    port.name = name;
    port.device = devRoot + "/" + name;
    port.driver = HardwareDriverOf(device);
    if (uart > 0) port.uart = UartName(uart);
    if (subsystem == "usb-serial" || subsystem == "usb") {
      const fs::path usb = UsbDeviceOf(fs::canonical(device, error));
      if (!usb.empty()) {
        port.vendorId = ReadLine(usb / "idVendor");
        port.productId = ReadLine(usb / "idProduct");
        port.serialNumber = ReadLine(usb / "serial");
        port.manufacturer = ReadLine(usb / "manufacturer");
        port.product = ReadLine(usb / "product");
      }
    }
    ports.push_back(port);
  }
  std::sort(ports.begin(), ports.end(),
            [](const SerialPortInfo& a, const SerialPortInfo& b) { return a.name < b.name; });
  return ports;
}

int RunPorts(const PortsCommand& command) {
  struct Row {
    std::string port, device, description;
    SerialPortInfo info;
  };
  std::vector<Row> rows;
  for (const auto& info : ListSerialPorts(command.sysfs, "/dev")) {
    std::string description = !info.product.empty() ? info.product
                              : !info.uart.empty()  ? info.uart + " (" + info.driver + ")"
                                                    : info.driver;
    if (!info.manufacturer.empty()) description = info.manufacturer + " " + description;
    if (!info.vendorId.empty()) description += " (" + info.vendorId + ":" + info.productId;
    if (!info.serialNumber.empty()) description += ", serial " + info.serialNumber;
    if (!info.vendorId.empty()) description += ")";
    rows.push_back({PortNameOf(info.device), info.device, description, info});
  }
  // Devices that the port map names besides them, such as the ends of a pty cable.
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string entry = *variable;
    if (entry.rfind(kMapVariable, 0) != 0) continue;
    const auto equals = entry.find('=');
    const std::string device = entry.substr(equals + 1);
    if (equals == std::string::npos || device.empty()) continue;
    if (std::any_of(rows.begin(), rows.end(), [&](const Row& row) { return row.device == device; }))
      continue;
    const std::string port = PortNameOf(device);
    if (!port.empty()) rows.push_back({port, device, "named by " + entry.substr(0, equals), {}});
  }
  if (command.json) {
    std::string out = "[";
    for (size_t i = 0; i < rows.size(); ++i) {
      const Row& row = rows[i];
      const std::string number = row.port.empty() ? "null" : row.port.substr(3);
      out += (i ? "," : "") + std::string("{\"port\":") + number +
             ",\"device\":" + JsonString(row.device) +
             ",\"description\":" + JsonString(row.description) +
             ",\"driver\":" + JsonString(row.info.driver) +
             ",\"vid\":" + JsonString(row.info.vendorId) +
             ",\"pid\":" + JsonString(row.info.productId) +
             ",\"serial_number\":" + JsonString(row.info.serialNumber) +
             ",\"manufacturer\":" + JsonString(row.info.manufacturer) +
             ",\"product\":" + JsonString(row.info.product) + "}";
    }
    std::printf("%s]\n", out.c_str());
    return kExitOk;
  }
  if (rows.empty()) {
    std::printf("no serial ports found\n");
    return kExitOk;
  }
  std::printf("%-6s %-20s %s\n", "PORT", "DEVICE", "DESCRIPTION");
  for (const Row& row : rows) {
    std::string description = row.description;
    if (row.port.empty()) description += "  (no port number: set QENCOM_COM<n>=" + row.device + ")";
    std::printf("%-6s %-20s %s\n", row.port.empty() ? "-" : row.port.c_str(), row.device.c_str(),
                description.c_str());
  }
  return kExitOk;
}

}  // namespace qencom::host
