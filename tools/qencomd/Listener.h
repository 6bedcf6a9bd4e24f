// The status listener: /status, /metrics and the page, over HTTP on one address.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qencomd/Line.h"

namespace httplib {
class Server;
}

namespace qencom::daemon {

class Listener {
 public:
  using Snapshots = std::function<std::vector<LineSnapshot>()>;

  explicit Listener(Snapshots snapshots);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds (port 0: one the kernel picks) and serves on a thread of its own; false with the
  // reason when the address cannot be bound.
  bool Start(const std::string& address, uint16_t port, std::string& error);
  void Stop();
  uint16_t Port() const { return port_; }

 private:
  Snapshots snapshots_;
  Clock::time_point started_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  uint16_t port_ = 0;
};

}  // namespace qencom::daemon
