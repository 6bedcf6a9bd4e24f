// The daemon's log: one line per event on standard error, with the syslog priority in front
// ("<6>") that journald takes from a service's output, or one JSON object a line. Texts from
// the line (names, the remote station's words in an error) are escaped before they are
// written, so that a remote station cannot forge a log line or drive a terminal.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qencom::daemon {

enum class Priority { kError = 3, kWarning = 4, kNotice = 5, kInfo = 6, kDebug = 7 };

enum class LogFormat { kText, kJson };

struct Field {
  Field(std::string_view name, std::string_view text) : key(name), value(std::string(text)) {}
  Field(std::string_view name, const char* text) : key(name), value(std::string(text)) {}
  Field(std::string_view name, const std::string& text) : key(name), value(text) {}
  Field(std::string_view name, int64_t number) : key(name), value(number) {}
  Field(std::string_view name, int32_t number) : key(name), value(int64_t{number}) {}
  Field(std::string_view name, uint64_t number) : key(name), value(static_cast<int64_t>(number)) {}
  Field(std::string_view name, double number) : key(name), value(number) {}

  std::string_view key;
  std::variant<std::string, int64_t, double> value;
};

void SetLogFormat(LogFormat format);

// Writes one event: its name, then its fields in order.
void LogEvent(Priority priority, std::string_view event, std::initializer_list<Field> fields);
void LogEvent(Priority priority, std::string_view event, const std::vector<Field>& fields);

// A text field as the text log writes it: bare when it is a plain word, else quoted, with the
// line's bytes escaped.
std::string LogValue(const std::string& text);

}  // namespace qencom::daemon
