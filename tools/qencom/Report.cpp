#include "qencom/Report.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>

namespace qencom::host {
namespace {

constexpr int kBitsPerCharacter = 10;
constexpr auto kRedrawInterval = std::chrono::milliseconds(200);
inline constexpr char kProgram[] = "qencom";

double Seconds(std::chrono::steady_clock::duration span) {
  return std::chrono::duration<double>(span).count();
}

std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// A byte count as people read it: 1023 B, 12.3 KiB, 4.0 MiB.
std::string Size(double bytes) {
  if (bytes < 1024) return Fixed(bytes, 0) + " B";
  if (bytes < 1024 * 1024) return Fixed(bytes / 1024, 1) + " KiB";
  return Fixed(bytes / (1024 * 1024), 1) + " MiB";
}

std::string Duration(double seconds) {
  const auto whole = static_cast<long long>(seconds + 0.5);
  char text[32];
  std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
  return text;
}

}  // namespace

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

double LineBytesPerSecond(int32_t bitRate) {
  return bitRate > 0 ? static_cast<double>(bitRate) / kBitsPerCharacter : 0;
}

Reporter::Reporter(std::string command, std::string verb, bool quiet, bool json, int32_t bitRate)
    : command_(std::move(command)),
      verb_(std::move(verb)),
      quiet_(quiet),
      json_(json),
      progress_(!quiet && ::isatty(STDERR_FILENO) == 1),
      bitRate_(bitRate),
      started_(Clock::now()) {}

void Reporter::Note(const std::string& text) {
  if (quiet_) return;
  ClearProgress();
  std::fprintf(stderr, "%s: %s\n", kProgram, text.c_str());
}

void Reporter::Fail(const Failure& failure) {
  ClearProgress();
  std::fprintf(stderr, "%s: %s\n", kProgram, failure.message.c_str());
}

void Reporter::StartFile(const std::string& name, uint64_t totalBytes) {
  name_ = Printable(name);
  total_ = totalBytes;
  bytes_ = blocks_ = 0;
  fileStarted_ = Clock::now();
  drawn_ = {};
  DrawProgress(true);
}

void Reporter::Progress(uint64_t bytes, uint64_t blocks) {
  bytes_ = bytes;
  blocks_ = blocks;
  DrawProgress(false);
}

void Reporter::DrawProgress(bool force) {
  if (!progress_) return;
  const auto now = Clock::now();
  if (!force && now - drawn_ < kRedrawInterval) return;
  drawn_ = now;
  const double seconds = Seconds(now - fileStarted_);
  const double rate = seconds > 0 ? static_cast<double>(bytes_) / seconds : 0;
  std::string line =
      name_ + "  " + Size(static_cast<double>(bytes_)) + " / " + Size(static_cast<double>(total_));
  if (total_ > 0) line += "  " + Fixed(100.0 * static_cast<double>(bytes_) / total_, 0) + "%";
  line += "  " + std::to_string(blocks_) + " blocks  " + Size(rate) + "/s";
  if (const double line_rate = LineBytesPerSecond(bitRate_); line_rate > 0 && rate > 0)
    line += "  " + Fixed(100.0 * rate / line_rate, 0) + "% of line";
  if (rate > 0 && total_ > bytes_)
    line += "  ETA " + Duration(static_cast<double>(total_ - bytes_) / rate);
  std::fprintf(stderr, "\r\033[K%s", line.c_str());
  std::fflush(stderr);
  onScreen_ = true;
}

void Reporter::ClearProgress() {
  if (!onScreen_) return;
  std::fprintf(stderr, "\r\033[K");
  std::fflush(stderr);
  onScreen_ = false;
}

void Reporter::EndFile(const FileSummary& file) {
  ClearProgress();
  files_.push_back(file);
  if (eachFile_ && !json_ && !quiet_) {
    PrintFile(file);
    printed_ = files_.size();
    std::fflush(stdout);
  }
}

void Reporter::SummariseEachFile() {
  eachFile_ = true;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
}

void Reporter::PrintFile(const FileSummary& file) const {
  const double lineRate = LineBytesPerSecond(bitRate_);
  const double fileRate = file.seconds > 0 ? static_cast<double>(file.bytes) / file.seconds : 0;
  std::string line = (file.verb.empty() ? verb_ : file.verb) + " " + Printable(file.path) + ": " +
                     std::to_string(file.bytes) + " bytes in " + std::to_string(file.blocks) +
                     " blocks of " + std::to_string(file.blockSize) + ", " +
                     Fixed(file.seconds, 1) + " s, " + Fixed(fileRate, 0) + " bytes/s";
  if (lineRate > 0)
    line += ", " + Fixed(100.0 * fileRate / lineRate, 1) + "% of the line's " +
            Fixed(lineRate, 0) + " bytes/s";
  std::printf("%s\n", line.c_str());
  if (!file.sha256.empty()) std::printf("  sha256 %s\n", file.sha256.c_str());
}

int Reporter::Finish(const std::optional<Failure>& failure) {
  ClearProgress();
  const int exitCode = failure ? failure->exitCode : kExitOk;
  if (held_) return exitCode;
  const double seconds = Seconds(Clock::now() - started_);
  uint64_t bytes = 0, blocks = 0;
  double carrying = 0;  // the seconds the files themselves took
  for (const auto& file : files_) {
    bytes += file.bytes;
    blocks += file.blocks;
    carrying += file.seconds;
  }
  const double rate = carrying > 0 ? static_cast<double>(bytes) / carrying : 0;
  const double lineRate = LineBytesPerSecond(bitRate_);
  if (json_) {
    std::string out = "{\"command\":" + JsonString(command_) +
                      ",\"ok\":" + (failure ? "false" : "true") +
                      ",\"exit_code\":" + std::to_string(exitCode) + ",\"files\":[";
    for (size_t i = 0; i < files_.size(); ++i) {
      const auto& file = files_[i];
      out += (i ? "," : "") + std::string("{\"name\":") + JsonString(file.name) +
             ",\"path\":" + JsonString(file.path) + ",\"bytes\":" + std::to_string(file.bytes) +
             ",\"blocks\":" + std::to_string(file.blocks) +
             ",\"block_size\":" + std::to_string(file.blockSize) +
             ",\"seconds\":" + Fixed(file.seconds, 3) + ",\"sha256\":" + JsonString(file.sha256) +
             ",\"done\":" + JsonString(file.verb.empty() ? verb_ : file.verb) + "}";
    }
    out += "],\"bytes\":" + std::to_string(bytes) + ",\"blocks\":" + std::to_string(blocks) +
           ",\"seconds\":" + Fixed(seconds, 3) + ",\"bytes_per_second\":" + Fixed(rate, 1) +
           ",\"bit_rate\":" + std::to_string(bitRate_) +
           ",\"line_bytes_per_second\":" + Fixed(lineRate, 1) +
           ",\"efficiency\":" + (lineRate > 0 ? Fixed(rate / lineRate, 4) : std::string("null")) +
           ",\"error\":" + (failure ? JsonString(failure->message) : std::string("null")) + "}";
    std::printf("%s\n", out.c_str());
  } else if (!quiet_) {
    for (size_t i = printed_; i < files_.size(); ++i) PrintFile(files_[i]);
    if (files_.size() > 1)
      std::printf("%zu files, %llu bytes in %.1f s\n", files_.size(),
                  static_cast<unsigned long long>(bytes), seconds);
  }
  std::fflush(stdout);
  return exitCode;
}

}  // namespace qencom::host
