#include "qencom/Ports.h"

#include <cstdio>

#include "qencom/Commands.h"
#include "qencom/Exit.h"
#include "qencom/Json.h"
#include "qencom/Report.h"
#include "qencom00.h"

namespace qencom::host {
namespace {

inline constexpr char kNamedBy[] = "named by ";
inline constexpr char kComPrefix[] = "COM";

std::vector<qencom_port_info_t> LibraryPorts(const std::string& sysfs) {
  int32_t count = 0;
  if (qencom_list_ports(sysfs.c_str(), nullptr, 0, &count) != QEN_OK) return {};
  std::vector<qencom_port_info_t> ports(static_cast<size_t>(count));
  // A port may come or go between the two calls: the second count is the one that holds.
  if (qencom_list_ports(sysfs.c_str(), ports.data(), count, &count) != QEN_OK) return {};
  ports.resize(std::min(ports.size(), static_cast<size_t>(count)));
  return ports;
}

// A device that only the port map names, not the system's description.
bool OnlyMapped(const qencom_port_info_t& port) {
  return port.driver[0] == '\0' && std::string(port.description).rfind(kNamedBy, 0) == 0;
}

}  // namespace

std::vector<SerialPortInfo> ListSerialPorts(const std::string& sysfs, const std::string& devRoot) {
  std::vector<SerialPortInfo> ports;
  for (const qencom_port_info_t& port : LibraryPorts(sysfs)) {
    if (OnlyMapped(port)) continue;
    ports.push_back({port.name, devRoot + "/" + port.name, port.driver, port.uart, port.vendor_id,
                     port.product_id, port.serial_number, port.manufacturer, port.product});
  }
  return ports;
}

int RunPorts(const PortsCommand& command) {
  const std::vector<qencom_port_info_t> ports = LibraryPorts(command.sysfs);
  if (command.json) {
    Json out = Json::array();
    for (const qencom_port_info_t& port : ports)
      out.push_back({{"port", port.port == 0 ? Json(nullptr) : Json(port.port)},
                     {"device", port.device},
                     {"description", port.description},
                     {"driver", OnlyMapped(port) ? "" : port.driver},
                     {"vid", port.vendor_id},
                     {"pid", port.product_id},
                     {"serial_number", port.serial_number},
                     {"manufacturer", port.manufacturer},
                     {"product", port.product}});
    std::printf("%s\n", JsonText(out).c_str());
    return kExitOk;
  }
  if (ports.empty()) {
    std::printf("no serial ports found\n");
    return kExitOk;
  }
  std::printf("%-6s %-20s %s\n", "PORT", "DEVICE", "DESCRIPTION");
  for (const qencom_port_info_t& port : ports) {
    std::string description = port.description;
    const std::string number = port.port == 0 ? "-" : kComPrefix + std::to_string(port.port);
    if (port.port == 0)
      description += "  (no port number: set QENCOM_COM<n>=" + std::string(port.device) + ")";
    std::printf("%-6s %-20s %s\n", number.c_str(), port.device, description.c_str());
  }
  return kExitOk;
}

}  // namespace qencom::host
