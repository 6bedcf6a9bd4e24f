// `qencom status [URL]`: the lines of a running qencomd, one row each, from its /status.
#include <httplib.h>

#include <cstdio>
#include <string>

#include "qencom/Commands.h"
#include "qencom/Exit.h"
#include "qencom/Json.h"
#include "qencom/ProgressLine.h"

namespace qencom::host {
namespace {

inline constexpr char kStatusPath[] = "status";
constexpr int kSecondsToAnswer = 5;

// The daemon escapes the line's texts; a daemon of another make might not, so whatever would
// act on a terminal is shown as '?' here.
std::string Shown(const Json& value) {
  std::string text = value.is_string() ? value.get<std::string>() : value.is_null() ? "" : value.dump();
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return text;
}

std::string Progress(const Json& file) {
  if (!file.is_object()) return "";
  const auto done = file.value("bytes_done", uint64_t{0});
  const auto expected = file.value("bytes_expected", uint64_t{0});
  char text[64];
  std::snprintf(text, sizeof text, "%3d%% %llu/%llu", PercentDone(done, expected, expected > 0 && done >= expected),
                static_cast<unsigned long long>(done), static_cast<unsigned long long>(expected));
  return text;
}

}  // namespace

int RunStatus(const StatusCommand& command) {
  std::string url = command.url;
  const size_t scheme = url.find("://");
  const size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  std::string base = slash == std::string::npos ? url : url.substr(0, slash);
  std::string path = slash == std::string::npos ? "/" : url.substr(slash);
  if (path.back() == '/') path += kStatusPath;
  httplib::Client client(base);
  client.set_connection_timeout(kSecondsToAnswer);
  client.set_read_timeout(kSecondsToAnswer);
  const auto answer = client.Get(path);
  if (!answer) {
    std::fprintf(stderr, "qencom: no answer from %s: %s\n", url.c_str(),
                 httplib::to_string(answer.error()).c_str());
    return kExitFailure;
  }
  if (answer->status != 200) {
    std::fprintf(stderr, "qencom: %s answered %d\n", url.c_str(), answer->status);
    return kExitFailure;
  }
  const Json status = Json::parse(answer->body, nullptr, false);
  if (status.is_discarded() || !status.contains("lines") || !status["lines"].is_array()) {
    std::fprintf(stderr, "qencom: %s did not answer with a daemon's status\n", url.c_str());
    return kExitFailure;
  }
  std::printf("%-12s %-8s %-13s %-28s %-16s %-20s %s\n", "LINE", "ROLE", "STATE", "DEVICE",
              "FILE", "PROGRESS", "LAST ERROR");
  for (const Json& line : status["lines"]) {
    const Json file = line.value("file", Json());
    std::printf("%-12s %-8s %-13s %-28s %-16s %-20s %s\n", Shown(line.value("name", Json())).c_str(),
                Shown(line.value("role", Json())).c_str(), Shown(line.value("state", Json())).c_str(),
                Shown(line.value("device", Json())).c_str(),
                file.is_object() ? Shown(file.value("name", Json())).c_str() : "",
                Progress(file).c_str(), Shown(line.value("last_error", Json())).c_str());
  }
  return kExitOk;
}

}  // namespace qencom::host
