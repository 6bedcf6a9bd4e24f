// The daemon's configuration: one TOML file, a [[line]] table per line and a [status] table for
// the listener. Every problem is reported with its place in the file and its key, and a file
// with any problem is refused whole, so that a reload never runs half of a configuration.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qencom00.h"
#include "qencomd/Schedule.h"

namespace qencom::daemon {

enum class Role { kServe, kReceive, kSend, kPoll };

const char* RoleName(Role role);

struct LineConfig {
  std::string name;
  std::string device;       // a path, rfc2217://HOST:PORT or socket://HOST:PORT; empty: a number
  int32_t portNumber = 0;   // the device given as a port number 1..256
  Role role = Role::kServe;
  std::string directory;    // serve: what is served; uploads go to its incoming/
  std::string inbox;        // receive, poll
  std::string outbox;       // send, poll
  int32_t rate = 9600;
  int32_t block = 0;        // 0: 128 when sending, the sender's when receiving
  bool noFlow = false;
  bool plain = false;
  std::string modemInit;
  std::string dial;
  bool answer = false;
  int32_t modemSeconds = 0;
  bool overwrite = false;
  bool followSymlinks = false;
  int32_t retries = 3;      // send, poll: tries of a file before it goes to failed/
  std::chrono::seconds backoffMax{60};
  std::optional<std::chrono::seconds> timeout;  // for the remote station to answer
  std::vector<std::string> requests;            // poll: FILE1..FILE5, UPDATE
  Schedule schedule;                            // poll

  bool operator==(const LineConfig&) const = default;
};

struct StatusConfig {
  bool enabled = true;
  std::string address = "127.0.0.1";
  uint16_t port = 8470;

  bool operator==(const StatusConfig&) const = default;
};

struct Config {
  std::vector<LineConfig> lines;
  StatusConfig status;
};

// The most lines one daemon drives: the library's slots.
inline constexpr int kMaxLines = QENCOM_LAST_SLOT;

// One problem: "FILE:LINE:COLUMN: KEY: what is wrong".
struct ConfigError {
  std::string text;
};

struct Loaded {
  std::optional<Config> config;
  std::vector<ConfigError> errors;
};

// Reads and checks the file; source names it in the messages.
Loaded LoadConfig(const std::string& path);
Loaded ParseConfig(const std::string& text, const std::string& source);

}  // namespace qencom::daemon
