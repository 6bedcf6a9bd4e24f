// Debian's ser2net serving devices on the loopback, for the suite of network ports: a
// configuration written with free ports (an RFC 2217 accepter and a raw one per device), the
// server started in the foreground and waited for until it listens, and stopped at the end.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cable/Ser2net.h"
#include "fixtures/Process.h"

namespace qencom::testing {

using cable::FreeLoopbackPort;
using cable::Listening;
using cable::kSer2netProgram;
using cable::Ser2netInstalled;

class Ser2net {
 public:
  struct Served {
    std::string device;
    uint16_t telnetPort = 0;
    uint16_t rawPort = 0;
  };

  // Each device served at two free ports; line is ser2net's initial setting of the device.
  explicit Ser2net(const std::vector<std::string>& devices, std::string line = "9600n81") {
    char dir[] = "/tmp/qencom-ser2net-XXXXXX";
    dir_ = ::mkdtemp(dir) ? dir : "/tmp";
    std::ofstream config(ConfigPath());
    int n = 0;
    for (const std::string& device : devices) {
      Served served{device, FreeLoopbackPort(), FreeLoopbackPort()};
      config << "connection: &t" << n << "\n    accepter: telnet(rfc2217),tcp,127.0.0.1,"
             << served.telnetPort << "\n    connector: serialdev," << device << "," << line
             << ",local\n";
      config << "connection: &r" << n << "\n    accepter: tcp,127.0.0.1," << served.rawPort
             << "\n    connector: serialdev," << device << "," << line << ",local\n";
      served_.push_back(served);
      ++n;
    }
  }
  ~Ser2net() {
    Stop();
    std::remove(ConfigPath().c_str());
    std::remove(PidPath().c_str());
    ::rmdir(dir_.c_str());
  }
  Ser2net(const Ser2net&) = delete;
  Ser2net& operator=(const Ser2net&) = delete;

  // Starts the server and waits until every accepter listens; false with the reason otherwise.
  bool Start(std::string& why) {
    Stop();
    process_ = std::make_unique<Process>(
        kSer2netProgram,
        std::vector<std::string>{"-n", "-d", "-c", ConfigPath(), "-P", PidPath()});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!process_->Running()) {
        why = "ser2net ended at once: " + process_->Both();
        return false;
      }
      bool all = true;
      for (const Served& served : served_)
        all = all && Listening(served.telnetPort) && Listening(served.rawPort);
      if (all) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    why = "ser2net did not listen within 10 s: " + process_->Both();
    return false;
  }

  void Stop() {
    if (!process_) return;
    process_->Signal(SIGTERM);
    if (!process_->Wait(std::chrono::seconds(5))) ADD_FAILURE() << "ser2net did not stop";
    process_.reset();
    // The accepters are gone once the kernel's table says so.
    for (const Served& served : served_)
      for (int i = 0; i < 250 && (Listening(served.telnetPort) || Listening(served.rawPort)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // What the server printed so far, for a failure's message.
  std::string Log() const { return process_ ? process_->Both() : std::string(); }

  std::string Rfc2217Url(size_t index = 0) const {
    return "rfc2217://127.0.0.1:" + std::to_string(served_[index].telnetPort);
  }
  std::string RawUrl(size_t index = 0) const {
    return "socket://127.0.0.1:" + std::to_string(served_[index].rawPort);
  }
  const std::vector<Served>& Entries() const { return served_; }

 private:
  std::string ConfigPath() const { return dir_ + "/ser2net.yaml"; }
  std::string PidPath() const { return dir_ + "/ser2net.pid"; }

  std::string dir_;
  std::vector<struct Served> served_;
  std::unique_ptr<Process> process_;
};

// Starts the server for a test: skipped with the reason where ser2net is not installed (the
// machine's packages lack it), failed where it is installed but does not start.
#define QENCOM_START_SER2NET(server)                                                    \
  do {                                                                                  \
    if (!::qencom::testing::Ser2netInstalled())                                         \
      GTEST_SKIP() << "ser2net is not installed (scripts/install-deps.sh installs it)"; \
    std::string why_;                                                                   \
    ASSERT_TRUE((server).Start(why_)) << why_;                                          \
  } while (0)

}  // namespace qencom::testing
