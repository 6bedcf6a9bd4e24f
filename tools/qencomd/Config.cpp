/*
 * Turns TOML text into a Config, or into a list of errors that each carry their place in the file.
 * LoadConfig reads the file and hands its text to ParseConfig, which parses it and runs one
 * Checker over the resulting table. The Checker does not stop at the first problem: its readers
 * record an error, leave the default in place and go on, so one run can report many mistakes.
 * Lines that pass on their own are then compared with each other. The Config is handed out only
 * when the error list is empty.
 */
#include "qencomd/Config.h"

#include <arpa/inet.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <toml++/toml.h>

#include "qencom00.h"

namespace qencom::daemon {
namespace {

namespace fs = std::filesystem;

// The bounds are inclusive and 64 bits wide like TOML's integers, so a value is compared before it
// is narrowed to its field.
constexpr int64_t kMinRate = 50;
constexpr int64_t kMaxRate = 4000000;
constexpr int64_t kMaxModemSeconds = 3600;
constexpr int64_t kMaxRetries = 100;
constexpr int64_t kMaxSeconds = 86400;
constexpr int64_t kMaxTcpPort = 65535;
// Names go into metric labels, log fields and file names: letters, digits and a few marks.
constexpr size_t kMaxNameLength = 32;
// The library's room for a device, terminator included.
constexpr size_t kMaxDeviceLength = QENCOM_TEXT_MAX - 1;  // the library takes no longer

inline constexpr char kRfc2217[] = "rfc2217://";
inline constexpr char kSocket[] = "socket://";

// The error text in ReadList spells these names out by hand, so a new id has to be added there
// too.
const std::set<std::string> kRequestIds = {QENCOM_FILE_ID_1, QENCOM_FILE_ID_2, QENCOM_FILE_ID_3,
                                           QENCOM_FILE_ID_4, QENCOM_FILE_ID_5,
                                           QENCOM_FILE_ID_UPDATE};

// The keys every line takes, then those of each role besides.
const std::set<std::string> kCommonKeys = {
    "name", "device", "role", "rate", "block", "flow", "mode", "init", "dial", "answer",
    "modem_seconds", "backoff_max", "timeout"};
// CheckLine looks the role up with at(), which throws for a role without an entry. A key added
// here or to kCommonKeys also needs a branch in ReadLineKey; without one it is accepted and has no
// effect.
const std::map<Role, std::set<std::string>> kRoleKeys = {
    {Role::kServe, {"directory", "follow_symlinks"}},
    {Role::kReceive, {"inbox", "overwrite"}},
    {Role::kSend, {"outbox", "retries"}},
    {Role::kPoll, {"inbox", "outbox", "overwrite", "retries", "request", "at", "every"}},
};

// Serves one configuration: errors and line places pile up in the members and are not cleared, so
// each text needs a Checker of its own, with Check called before Errors.
class Checker {
 public:
  Checker(std::string source, fs::path base) : source_(std::move(source)), base_(std::move(base)) {}

  void Error(const toml::source_region& where, const std::string& key, const std::string& what) {
    std::ostringstream text;
    text << source_ << ':' << where.begin.line << ':' << where.begin.column << ": ";
    if (!key.empty()) text << key << ": ";
    text << what;
    errors_.push_back({text.str()});
    places_.push_back({where.begin.line, where.begin.column});
  }

  // In the order of the file: the tables' keys are read in the order of their names.
  std::vector<ConfigError> Errors() const {
    // Sorts indexes instead of the messages, because the places are in a second vector. With
    // places (9,1) and (2,5) the order becomes 1, 0. The stable sort keeps messages about the same
    // place in the order they were found.
    std::vector<size_t> order(errors_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [this](size_t a, size_t b) { return places_[a] < places_[b]; });
    std::vector<ConfigError> sorted;
    for (size_t i : order) sorted.push_back(errors_[i]);
    return sorted;
  }

  // Absent tables are no error: without [status] its defaults stand, and without [[line]] the
  // result has no lines.
  std::optional<Config> Check(const toml::table& root) {
    Config config;
    for (auto&& [key, node] : root) {
      const std::string name(key.str());
      if (name == "status") {
        if (const auto* table = node.as_table())
          CheckStatus(*table, config.status);
        else
          Error(node.source(), name, "must be a table: [status]");
      } else if (name == "line") {
        const auto* array = node.as_array();
        // This test is what guarantees that as_table() in the loop below does not return null.
        if (array == nullptr || !array->is_array_of_tables()) {
          Error(node.source(), name, "must be tables: [[line]]");
          continue;
        }
        // Too many lines give one error, and the lines are still checked so that their own
        // mistakes show as well.
        if (array->size() > static_cast<size_t>(kMaxLines))
          Error(node.source(), name,
                std::to_string(array->size()) + " lines; at most " + std::to_string(kMaxLines));
        // Counts from 1 and includes refused lines, so line[2] in a message is the second [[line]]
        // table of the file.
        size_t index = 0;
        for (auto&& element : *array) {
          ++index;
          LineConfig line;
          if (CheckLine(*element.as_table(), "line[" + std::to_string(index) + "]", line)) {
            // Both vectors grow together, so CheckAcrossLines can use one index for a line and its
            // place. A refused line enters neither and is not compared with the others.
            config.lines.push_back(std::move(line));
            lineSources_.push_back(element.source());
          }
        }
      } else {
        Error(key.source(), name, "unknown key (the file has [status] and [[line]] tables)");
      }
    }
    CheckAcrossLines(config);
    if (!errors_.empty()) return std::nullopt;
    return config;
  }

 private:
  // Typed reads: each reports a value of the wrong type or out of its range, and leaves the
  // default then.
  template <class T>
  const toml::value<T>* Typed(const toml::node& node, const std::string& key, const char* kind) {
    // The type must match exactly, without conversion: 9600.0 is a float and is refused where a
    // whole number is wanted.
    const auto* value = node.as<T>();
    if (value == nullptr) Error(node.source(), key, std::string("must be ") + kind);
    return value;
  }

  bool ReadInteger(const toml::node& node, const std::string& key, int64_t low, int64_t high,
                   int64_t& out) {
    const auto* value = Typed<int64_t>(node, key, "a whole number");
    if (value == nullptr) return false;
    if (value->get() < low || value->get() > high) {
      Error(node.source(), key,
            std::to_string(value->get()) + " is not in " + std::to_string(low) + ".." +
                std::to_string(high));
      return false;
    }
    out = value->get();
    return true;
  }

  // The range is checked before the cast, so the caller's bounds must fit in T. For the 16-bit
  // status port, 70000 is refused here; the cast alone would turn it into 4464.
  template <class T>
  void ReadNumber(const toml::node& node, const std::string& key, int64_t low, int64_t high,
                  T& out) {
    int64_t value = 0;
    if (ReadInteger(node, key, low, high, value)) out = static_cast<T>(value);
  }

  void ReadBool(const toml::node& node, const std::string& key, bool& out) {
    if (const auto* value = Typed<bool>(node, key, "true or false")) out = value->get();
  }

  bool ReadString(const toml::node& node, const std::string& key, std::string& out) {
    const auto* value = Typed<std::string>(node, key, "a string");
    if (value == nullptr) return false;
    out = value->get();
    return true;
  }

  // The comparison is exact, case included, and out is written only for a listed choice, so
  // callers can map the text without handling other values.
  bool ReadChoice(const toml::node& node, const std::string& key,
                  const std::vector<std::string>& choices, std::string& out) {
    std::string text;
    if (!ReadString(node, key, text)) return false;
    if (std::find(choices.begin(), choices.end(), text) == choices.end()) {
      std::string list;
      for (const auto& choice : choices) list += (list.empty() ? "" : ", ") + choice;
      Error(node.source(), key, "\"" + text + "\" is not one of " + list);
      return false;
    }
    out = text;
    return true;
  }

  // A directory that exists; a relative path is taken from the configuration's folder.
  void ReadDirectory(const toml::node& node, const std::string& key, std::string& out) {
    std::string text;
    if (!ReadString(node, key, text)) return;
    if (text.empty()) {
      Error(node.source(), key, "must name a directory");
      return;
    }
    fs::path path(text);
    // With the file in /etc/q, "in" becomes /etc/q/in; an absolute path is left alone.
    if (path.is_relative()) path = base_ / path;
    std::error_code error;
    // The error_code overload does not throw, so a path that is missing or cannot be looked at
    // ends up as an ordinary message too.
    if (!fs::is_directory(path, error)) {
      Error(node.source(), key, path.string() + " is not a directory");
      return;
    }
    // Works on the text alone and follows no links: /srv/a/../b is stored as /srv/b.
    out = path.lexically_normal().string();
  }

  void CheckStatus(const toml::table& table, StatusConfig& status) {
    for (auto&& [key, node] : table) {
      const std::string name(key.str());
      const std::string path = "status." + name;
      if (name == "enabled") {
        ReadBool(node, path, status.enabled);
      } else if (name == "address") {
        std::string address;
        if (!ReadString(node, path, address)) continue;
        // Sized for IPv6, the larger of the two forms. The converted bytes are dropped, as only
        // the text is kept; a host name such as "localhost" is refused.
        unsigned char buffer[sizeof(in6_addr)];
        if (::inet_pton(AF_INET, address.c_str(), buffer) != 1 &&
            ::inet_pton(AF_INET6, address.c_str(), buffer) != 1)
          Error(node.source(), path, "\"" + address + "\" is not an IPv4 or IPv6 address");
        else
          status.address = address;
      } else if (name == "port") {
        ReadNumber(node, path, 0, kMaxTcpPort, status.port);
      } else {
        Error(key.source(), path, "unknown key (address, port, enabled)");
      }
    }
  }

  // Success is judged by whether the error count grew, so an error added by any helper refuses the
  // line without passing a result back. The role is read first because it decides which other keys
  // are allowed.
  bool CheckLine(const toml::table& table, const std::string& prefix, LineConfig& line) {
    const size_t before = errors_.size();
    const auto required = [&](const char* key) {
      const toml::node* node = table.get(key);
      if (node == nullptr) Error(table.source(), prefix, std::string("has no ") + key);
      return node;
    };
    // Stays empty when the role is missing or wrong. The checks that depend on it are then
    // skipped, so one bad role does not bring a row of follow-up errors.
    std::optional<Role> role;
    if (const toml::node* node = required("role")) {
      std::string text;
      if (ReadChoice(*node, prefix + ".role", {"serve", "receive", "send", "poll"}, text))
        role = text == "serve"     ? Role::kServe
               : text == "receive" ? Role::kReceive
               : text == "send"    ? Role::kSend
                                   : Role::kPoll;
    }
    if (const toml::node* node = required("name")) {
      if (ReadString(*node, prefix + ".name", line.name) && !ValidName(line.name))
        Error(node->source(), prefix + ".name",
              "\"" + line.name + "\" must be 1 to 32 letters, digits, '.', '_' or '-'");
    }
    if (const toml::node* node = required("device")) ReadDevice(*node, prefix + ".device", line);
    if (role) line.role = *role;

    for (auto&& [key, node] : table) {
      const std::string name(key.str());
      const std::string path = prefix + "." + name;
      const bool common = kCommonKeys.count(name) != 0;
      bool known = common;
      // Looking through all roles separates a misspelt key from a misplaced one: on a serve line
      // "outbux" is an unknown key, while "outbox" is reported as not being a key of a serve line.
      for (const auto& [each, keys] : kRoleKeys) known = known || keys.count(name) != 0;
      if (!known) {
        Error(key.source(), path, "unknown key");
        continue;
      }
      if (!common && role && kRoleKeys.at(*role).count(name) == 0) {
        Error(key.source(), path,
              std::string("is not a key of a ") + RoleName(*role) + " line");
        continue;
      }
      ReadLineKey(name, node, path, line);
    }
    if (role) CheckRole(table, prefix, line);
    return errors_.size() == before;
  }

  // Spelled-out ranges keep the answer independent of the locale. The length is in bytes, and a
  // letter outside ASCII is refused.
  static bool ValidName(const std::string& name) {
    if (name.empty() || name.size() > kMaxNameLength) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '.' || c == '_' || c == '-';
    });
  }

  // An integer sets portNumber and leaves device empty; a string sets device and leaves portNumber
  // at 0. An accepted line therefore has exactly one of them, and Daemon::StartLine reads 0 as
  // "pick a slot".
  void ReadDevice(const toml::node& node, const std::string& key, LineConfig& line) {
    if (node.is_integer()) {
      ReadNumber(node, key, QENCOM_FIRST_SLOT, QENCOM_LAST_SLOT, line.portNumber);
      return;
    }
    std::string device;
    if (!node.is_string()) {
      Error(node.source(), key,
            "must be a path, a URL or a port number " + std::to_string(QENCOM_FIRST_SLOT) + ".." +
                std::to_string(QENCOM_LAST_SLOT));
      return;
    }
    ReadString(node, key, device);
    const bool network = device.rfind(kRfc2217, 0) == 0 || device.rfind(kSocket, 0) == 0;
    if (device.empty() || device.size() > kMaxDeviceLength)
      Error(node.source(), key, "must be a path or URL of 1 to " + std::to_string(kMaxDeviceLength) + " bytes");
    else if (!network && device.find("://") != std::string::npos)
      Error(node.source(), key, "\"" + device + "\": a network port is rfc2217:// or socket://");
    else if (!network && device[0] != '/')
      Error(node.source(), key, "\"" + device + "\" is not an absolute path");
    else
      line.device = device;
  }

  void ReadLineKey(const std::string& name, const toml::node& node, const std::string& path,
                   LineConfig& line) {
    std::string text;
    // CheckLine has already read these three; reading them again would report their errors twice.
    if (name == "name" || name == "device" || name == "role") return;
    if (name == "directory") {
      ReadDirectory(node, path, line.directory);
    } else if (name == "inbox") {
      ReadDirectory(node, path, line.inbox);
    } else if (name == "outbox") {
      ReadDirectory(node, path, line.outbox);
    } else if (name == "rate") {
      ReadNumber(node, path, kMinRate, kMaxRate, line.rate);
    } else if (name == "block") {
      ReadNumber(node, path, QENCOM_MIN_BLOCK, QENCOM_MAX_BLOCK, line.block);
    } else if (name == "flow") {
      if (ReadChoice(node, path, {"rtscts", "none"}, text)) line.noFlow = text == "none";
    } else if (name == "mode") {
      if (ReadChoice(node, path, {"numbered", "plain"}, text)) line.plain = text == "plain";
    } else if (name == "init") {
      ReadString(node, path, line.modemInit);
    } else if (name == "dial") {
      ReadString(node, path, line.dial);
    } else if (name == "answer") {
      ReadBool(node, path, line.answer);
    } else if (name == "modem_seconds") {
      // Written values start at 1, so a 0 in modemSeconds of an accepted line means that the key
      // was left out.
      ReadNumber(node, path, 1, kMaxModemSeconds, line.modemSeconds);
    } else if (name == "overwrite") {
      ReadBool(node, path, line.overwrite);
    } else if (name == "follow_symlinks") {
      ReadBool(node, path, line.followSymlinks);
    } else if (name == "retries") {
      ReadNumber(node, path, 1, kMaxRetries, line.retries);
    } else if (name == "backoff_max") {
      int64_t seconds = 0;
      if (ReadInteger(node, path, 1, kMaxSeconds, seconds)) line.backoffMax = std::chrono::seconds(seconds);
    } else if (name == "timeout") {
      int64_t seconds = 0;
      // Limited to 3600 seconds like modem_seconds, while backoff_max and every may reach 86400.
      if (ReadInteger(node, path, 1, kMaxModemSeconds, seconds))
        line.timeout = std::chrono::seconds(seconds);
    } else if (name == "every") {
      int64_t seconds = 0;
      if (ReadInteger(node, path, 1, kMaxSeconds, seconds))
        line.schedule.every = std::chrono::seconds(seconds);
    } else if (name == "request" || name == "at") {
      ReadList(name, node, path, line);
    }
  }

  void ReadList(const std::string& name, const toml::node& node, const std::string& path,
                LineConfig& line) {
    const auto* array = node.as_array();
    if (array == nullptr) {
      Error(node.source(), path, "must be a list of strings");
      return;
    }
    // A bad element is reported at its own place and the rest are still read. Requests keep their
    // order and their repeats; times do not.
    for (auto&& element : *array) {
      std::string text;
      if (!ReadString(element, path, text)) continue;
      if (name == "request") {
        if (kRequestIds.count(text) == 0)
          Error(element.source(), path, "\"" + text + "\" is not FILE1..FILE5 or UPDATE");
        else
          line.requests.push_back(text);
      } else if (const auto second = ParseTimeOfDay(text)) {
        line.schedule.secondsOfDay.push_back(*second);
      } else {
        Error(element.source(), path, "\"" + text + "\" is not a time of day HH:MM or HH:MM:SS");
      }
    }
    // unique drops only neighbours that are equal, so the sort has to come first: 64800, 21600,
    // 64800 becomes 21600, 64800. For a request list this leaves the times as they were.
    std::sort(line.schedule.secondsOfDay.begin(), line.schedule.secondsOfDay.end());
    line.schedule.secondsOfDay.erase(
        std::unique(line.schedule.secondsOfDay.begin(), line.schedule.secondsOfDay.end()),
        line.schedule.secondsOfDay.end());
  }

  // Asks the table whether a key is present, not the line for its value. A key with a bad value
  // has been reported already and is not called missing on top of that.
  void CheckRole(const toml::table& table, const std::string& prefix, LineConfig& line) {
    const auto missing = [&](const char* key) {
      Error(table.source(), prefix,
            std::string("a ") + RoleName(line.role) + " line needs " + key);
    };
    switch (line.role) {
      case Role::kServe:
        if (!table.contains("directory")) missing("directory");
        break;
      case Role::kReceive:
        if (!table.contains("inbox")) missing("inbox");
        break;
      case Role::kSend:
        if (!table.contains("outbox")) missing("outbox");
        break;
      case Role::kPoll:
        if (!table.contains("outbox") && !table.contains("inbox")) missing("an outbox or an inbox");
        if (table.contains("request") && !table.contains("inbox"))
          missing("an inbox for what it requests");
        if (!table.contains("at") && !table.contains("every")) missing("at or every");
        break;
    }
    // Holds for every role; an empty dial string counts as no dialling.
    if (line.answer && !line.dial.empty())
      Error(table.source(), prefix, "answer and dial exclude each other");
  }

  // emplace keeps the first entry and fails for a repeat, so the error stands at the later line
  // and names the earlier one. Unique names matter beyond the messages: the Daemon keys its
  // running lines by name.
  void CheckAcrossLines(const Config& config) {
    std::map<std::string, size_t> names, devices;
    std::map<int32_t, size_t> ports;
    for (size_t i = 0; i < config.lines.size(); ++i) {
      // Devices are compared as the text given; the empty device and port 0 mean "not set" and are
      // passed over.
      const LineConfig& line = config.lines[i];
      const toml::source_region& where = lineSources_[i];
      if (!names.emplace(line.name, i).second)
        Error(where, "line \"" + line.name + "\"", "the name is given to two lines");
      if (!line.device.empty() && !devices.emplace(line.device, i).second)
        Error(where, "line \"" + line.name + "\".device",
              line.device + " is the device of line \"" +
                  config.lines[devices[line.device]].name + "\" too");
      if (line.portNumber != 0 && !ports.emplace(line.portNumber, i).second)
        Error(where, "line \"" + line.name + "\".device",
              "port " + std::to_string(line.portNumber) + " is the device of line \"" +
                  config.lines[ports[line.portNumber]].name + "\" too");
    }
  }

  std::string source_;
  fs::path base_;
  std::vector<ConfigError> errors_;
  std::vector<std::pair<toml::source_index, toml::source_index>> places_;  // line, column
  std::vector<toml::source_region> lineSources_;  // of the lines in the config, in order
};

}  // namespace

// The words must match the choices CheckLine accepts for role, since they appear in messages about
// the same file. The "?" is reached only by a value outside the enum.
const char* RoleName(Role role) {
  switch (role) {
    case Role::kServe:
      return "serve";
    case Role::kReceive:
      return "receive";
    case Role::kSend:
      return "send";
    case Role::kPoll:
      return "poll";
  }
  return "?";
}

// The source does more than label messages: its folder is the base for relative directories, so it
// should be a path even when the text comes from elsewhere. A syntax error ends the work with that
// single message, as there is no table to check.
Loaded ParseConfig(const std::string& text, const std::string& source) {
  Loaded loaded;
  toml::table root;
  try {
    root = toml::parse(text, source);
  } catch (const toml::parse_error& error) {
    std::ostringstream message;
    message << source << ':' << error.source().begin.line << ':' << error.source().begin.column
            << ": " << error.description();
    loaded.errors.push_back({message.str()});
    return loaded;
  }
  // Made absolute against the working directory at the time of the call: conf/q.toml read from
  // /home gives /home/conf.
  const fs::path base = fs::absolute(fs::path(source)).parent_path();
  Checker checker(source, base);
  loaded.config = checker.Check(root);
  loaded.errors = checker.Errors();
  return loaded;
}

Loaded LoadConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    Loaded loaded;
    loaded.errors.push_back({path + ": cannot read the configuration: " +
                             std::error_code(errno, std::generic_category()).message()});
    return loaded;
  }
  std::ostringstream text;
  // An empty file gives an empty string, which parses as a configuration without lines.
  text << in.rdbuf();
  return ParseConfig(text.str(), path);
}

}  // namespace qencom::daemon
