/*
 * Turns an event and its fields into one line, as text or as JSON, and writes it to standard
 * error. Both LogEvent overloads end in the one that takes a vector, which picks the format,
 * builds the complete line and hands it to WriteWhole. The format and the write lock are shared by
 * the whole process.
 */
#include "qencomd/Log.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>

#include "files/Printable.h"

namespace qencom::daemon {
namespace {

std::atomic<LogFormat> g_format{LogFormat::kText};
std::mutex g_write;

// An empty text does not count as bare, so LogValue shows it as "" and not as nothing after the
// equals sign.
bool Bare(const std::string& text) {
  if (text.empty()) return false;
  for (unsigned char c : text)
    if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c >= 0x7f) return false;
  return true;
}

std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

void WriteWhole(const std::string& text) {
  // Held over the whole loop: after a short write the rest follows at once, with no other thread's
  // line in between.
  std::lock_guard<std::mutex> lock(g_write);
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + written, text.size() - written);
    if (n <= 0) return;
    written += static_cast<size_t>(n);
  }
}

}  // namespace

void SetLogFormat(LogFormat format) {
  g_format.store(format);
}

std::string LogValue(const std::string& text) {
  const std::string shown = files::Printable(text);
  if (Bare(shown)) return shown;
  std::string quoted = "\"";
  for (char c : shown) {
    if (c == '"') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

void LogEvent(Priority priority, std::string_view event, std::initializer_list<Field> fields) {
  LogEvent(priority, event, std::vector<Field>(fields));
}

void LogEvent(Priority priority, std::string_view event, const std::vector<Field>& fields) {
  std::string line;
  if (g_format.load() == LogFormat::kJson) {
    nlohmann::ordered_json object;
    object["priority"] = static_cast<int>(priority);
    object["event"] = std::string(event);
    for (const Field& field : fields) {
      // In JSON a repeated key, or one called event or priority, overwrites the earlier value; the
      // text format prints both.
      const std::string key(field.key);
      // The last branch takes double for granted: with a fourth type in Field::value, std::get
      // would throw there.
      if (const auto* text = std::get_if<std::string>(&field.value))
        object[key] = files::Printable(*text);
      else if (const auto* whole = std::get_if<int64_t>(&field.value))
        object[key] = *whole;
      else
        object[key] = std::get<double>(field.value);
    }
    // Bytes that are not UTF-8 are replaced; the default handler would throw out of LogEvent.
    line = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else {
    line = "<" + std::to_string(static_cast<int>(priority)) + ">" + std::string(event);
    for (const Field& field : fields) {
      line += ' ';
      line += field.key;
      line += '=';
      if (const auto* text = std::get_if<std::string>(&field.value))
        line += LogValue(*text);
      else if (const auto* whole = std::get_if<int64_t>(&field.value))
        line += std::to_string(*whole);
      else
        line += Number(std::get<double>(field.value));
    }
  }
  WriteWhole(line + "\n");
}

}  // namespace qencom::daemon
