// The serial ports as sysfs describes them, found the way pyserial's list_ports finds them:
// UARTs that a driver really found (ttyS* that are no placeholder of the 8250 driver), USB
// adapters (ttyUSB*, ttyACM*) with their vendor, product and serial number.
#include "platform/PortList.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/Files.h"

extern char** environ;

namespace qencom::platform {
namespace {

namespace fs = std::filesystem;

constexpr int32_t kLastPort = 256;
inline constexpr const char* kPrefixes[] = {"ttyS", "ttyUSB", "ttyACM", "ttyAMA"};
inline constexpr char kMapVariable[] = "QENCOM_COM";
inline constexpr char kDevices[] = "/dev";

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

// The port whose device this is, as the library's port list names it; 0 when none.
int32_t PortOf(const std::string& device) {
  const auto name = SerialPortNameOf(device.c_str());
  return name ? std::atoi(name->c_str() + 3) : 0;
}

std::string DescriptionOf(const SerialPortEntry& port) {
  std::string description = !port.product.empty() ? port.product
                            : !port.uart.empty()  ? port.uart + " (" + port.driver + ")"
                                                  : port.driver;
  if (!port.manufacturer.empty()) description = port.manufacturer + " " + description;
  if (!port.vendorId.empty()) description += " (" + port.vendorId + ":" + port.productId;
  if (!port.serialNumber.empty()) description += ", serial " + port.serialNumber;
  if (!port.vendorId.empty()) description += ")";
  return description;
}

std::vector<SerialPortEntry> SysfsPorts(const std::string& root) {
  std::vector<SerialPortEntry> ports;
  std::error_code error;
  const fs::path ttys = fs::path(root) / "class" / "tty";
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
    SerialPortEntry port;
    port.name = name;
    port.device = std::string(kDevices) + "/" + name;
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
    port.port = PortOf(port.device);
    port.description = DescriptionOf(port);
    ports.push_back(port);
  }
  std::sort(ports.begin(), ports.end(),
            [](const SerialPortEntry& a, const SerialPortEntry& b) { return a.name < b.name; });
  return ports;
}

// A device the port map names that the list does not hold yet, such as an end of a pty cable.
void AddMapped(std::vector<SerialPortEntry>& ports, const std::string& device,
               const std::string& namedBy) {
  if (device.empty()) return;
  if (std::any_of(ports.begin(), ports.end(),
                  [&](const SerialPortEntry& port) { return port.device == device; }))
    return;
  const int32_t number = PortOf(device);
  if (number == 0) return;
  SerialPortEntry port;
  port.port = number;
  port.name = fs::path(device).filename().string();
  port.device = device;
  port.description = "named by " + namedBy;
  ports.push_back(port);
}

}  // namespace

std::vector<SerialPortEntry> ListSerialPorts(const std::string& root) {
  std::vector<SerialPortEntry> ports = SysfsPorts(root);
  for (int32_t number = 1; number <= kLastPort; ++number)
    if (auto device = SerialDeviceSet(number)) AddMapped(ports, *device, "qencom_set_device");
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string entry = *variable;
    if (entry.rfind(kMapVariable, 0) != 0) continue;
    const auto equals = entry.find('=');
    if (equals == std::string::npos) continue;
    AddMapped(ports, entry.substr(equals + 1), entry.substr(0, equals));
  }
  return ports;
}

}  // namespace qencom::platform
