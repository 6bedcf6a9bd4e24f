// The port list, read from a sysfs tree made for the test the way the kernel lays one out.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "qencom/Ports.h"
#include "tools/HostRun.h"

namespace {

namespace fs = std::filesystem;
using namespace qencom::testing;
using qencom::host::ListSerialPorts;

void Write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text << "\n";
}

void Link(const fs::path& link, const fs::path& target) {
  fs::create_directories(link.parent_path());
  fs::create_directory_symlink(target, link);
}

// A sysfs with a real UART, a placeholder UART, an FTDI adapter, a CDC-ACM device and a
// virtual console.
void MakeSysfs(const fs::path& sys) {
  const fs::path devices = sys / "devices";
  fs::create_directories(sys / "bus/pnp");
  fs::create_directories(sys / "bus/platform");
  fs::create_directories(sys / "bus/usb-serial/drivers/ftdi_sio");
  fs::create_directories(sys / "bus/usb");
  fs::create_directories(sys / "bus/pnp/drivers/serial");
  // ttyS0: a UART the pnp bus found.
  const fs::path uart = devices / "pnp0/00:04";
  Link(uart / "subsystem", sys / "bus/pnp");
  Link(uart / "driver", sys / "bus/pnp/drivers/serial");
  Link(sys / "class/tty/ttyS0/device", uart);
  // ttyS1: a placeholder of the 8250 driver on the platform bus.
  const fs::path placeholder = devices / "platform/serial8250";
  Link(placeholder / "subsystem", sys / "bus/platform");
  Link(sys / "class/tty/ttyS1/device", placeholder);
  // ttyUSB0: an FTDI adapter; the tty's device is the usb-serial port, under the interface.
  const fs::path usbDevice = devices / "pci0000:00/usb1/1-1";
  Write(usbDevice / "idVendor", "0403");
  Write(usbDevice / "idProduct", "6001");
  Write(usbDevice / "serial", "A50285BI");
  Write(usbDevice / "manufacturer", "FTDI");
  Write(usbDevice / "product", "FT232R USB UART");
  const fs::path serialPort = usbDevice / "1-1:1.0/ttyUSB0";
  Link(serialPort / "subsystem", sys / "bus/usb-serial");
  Link(serialPort / "driver", sys / "bus/usb-serial/drivers/ftdi_sio");
  Link(sys / "class/tty/ttyUSB0/device", serialPort);
  // ttyACM0: the tty's device is the USB interface itself.
  const fs::path acmDevice = devices / "pci0000:00/usb1/1-2";
  Write(acmDevice / "idVendor", "2341");
  Write(acmDevice / "idProduct", "0043");
  const fs::path acmInterface = acmDevice / "1-2:1.0";
  Link(acmInterface / "subsystem", sys / "bus/usb");
  Link(sys / "class/tty/ttyACM0/device", acmInterface);
  // ttyS2 and ttyS3 on a newer kernel, under the serial core's own devices: a 16550A the pnp
  // bus found, and a placeholder whose type is 0.
  const fs::path pnp = devices / "pnp0/00:05";
  Link(pnp / "subsystem", sys / "bus/pnp");
  Link(pnp / "driver", sys / "bus/pnp/drivers/serial");
  fs::create_directories(sys / "bus/serial-base/drivers/port");
  const fs::path corePort = pnp / "00:05:0/00:05:0.0";
  Link(corePort / "subsystem", sys / "bus/serial-base");
  Link(corePort / "driver", sys / "bus/serial-base/drivers/port");
  Link(corePort.parent_path() / "subsystem", sys / "bus/serial-base");
  Link(sys / "class/tty/ttyS2/device", corePort);
  Write(sys / "class/tty/ttyS2/type", "4");
  const fs::path idle = devices / "platform/serial8250/serial8250:0/serial8250:0.3";
  Link(idle / "subsystem", sys / "bus/serial-base");
  Link(sys / "class/tty/ttyS3/device", idle);
  Write(sys / "class/tty/ttyS3/type", "0");
  // tty1: a virtual console, no device.
  fs::create_directories(sys / "class/tty/tty1");
}

TEST(HostPorts, ListsRealUartsAndUsbAdaptersWithTheirIdentities) {
  TempDir dir;
  const fs::path sys = fs::path(dir.Path()) / "sys";
  MakeSysfs(sys);
  const auto ports = ListSerialPorts(sys.string(), "/dev");
  ASSERT_EQ(ports.size(), 4u);
  EXPECT_EQ(ports[0].name, "ttyACM0");
  EXPECT_EQ(ports[0].vendorId, "2341");
  EXPECT_EQ(ports[0].productId, "0043");
  EXPECT_EQ(ports[1].name, "ttyS0");
  EXPECT_EQ(ports[1].device, "/dev/ttyS0");
  EXPECT_EQ(ports[1].driver, "serial");
  EXPECT_EQ(ports[1].vendorId, "");
  EXPECT_EQ(ports[2].name, "ttyS2");
  EXPECT_EQ(ports[2].driver, "serial");
  EXPECT_EQ(ports[2].uart, "16550A UART");
  EXPECT_EQ(ports[3].name, "ttyUSB0");
  EXPECT_EQ(ports[3].driver, "ftdi_sio");
  EXPECT_EQ(ports[3].vendorId, "0403");
  EXPECT_EQ(ports[3].productId, "6001");
  EXPECT_EQ(ports[3].serialNumber, "A50285BI");
  EXPECT_EQ(ports[3].manufacturer, "FTDI");
  EXPECT_EQ(ports[3].product, "FT232R USB UART");
}

TEST(HostPorts, TheCommandShowsThePortNumberEachDeviceMapsTo) {
  TempDir dir;
  const fs::path sys = fs::path(dir.Path()) / "sys";
  MakeSysfs(sys);
  Pty mapped(9);  // QENCOM_COM9 names it, for the child too
  HostResult run = RunHostToEnd({"ports", "--sysfs", sys.string()});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("FTDI FT232R USB UART (0403:6001, serial A50285BI)"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("COM9   " + mapped.SlavePath()), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("named by QENCOM_COM9"), std::string::npos) << run.out;
  HostResult json = RunHostToEnd({"ports", "--sysfs", sys.string(), "--json"});
  EXPECT_EQ(json.exitCode, 0) << json.err;
  EXPECT_NE(json.out.find("{\"port\":9,\"device\":\"" + mapped.SlavePath() + "\""),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("\"vid\":\"0403\",\"pid\":\"6001\",\"serial_number\":\"A50285BI\""),
            std::string::npos)
      << json.out;
}

}  // namespace
