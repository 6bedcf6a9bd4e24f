#include "qencom/Report.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "qencom/Interrupt.h"
#include "qencom/ProgressLine.h"

namespace qencom::host {
namespace {

constexpr int kBitsPerCharacter = 10;
constexpr auto kRedrawInterval = std::chrono::milliseconds(200);
constexpr size_t kDefaultColumns = 80;
constexpr double kFullShare = 100.0;
constexpr int kSecondsDecimals = 3;
constexpr int kRateDecimals = 1;
constexpr int kEfficiencyDecimals = 4;
inline constexpr char kProgram[] = "qencom";
inline constexpr char kColumnsVariable[] = "COLUMNS";

double Seconds(std::chrono::steady_clock::duration span) {
  return std::chrono::duration<double>(span).count();
}

std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// A figure as the JSON gives it: rounded as printed, so that figures computed from one another
// agree in what a reader sees.
double Rounded(double value, int decimals) {
  return std::strtod(Fixed(value, decimals).c_str(), nullptr);
}

// The columns of the terminal on standard error: its own size, else $COLUMNS, else 80. One
// column is kept free: a line that fills the last one makes some terminals wrap.
size_t TerminalColumns() {
  winsize size{};
  size_t columns = 0;
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    columns = size.ws_col;
  } else if (const char* variable = std::getenv(kColumnsVariable)) {
    columns = static_cast<size_t>(std::strtoul(variable, nullptr, 10));
  }
  if (columns == 0) columns = kDefaultColumns;
  return columns > 1 ? columns - 1 : columns;
}

std::string Plural(size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

std::string JsonString(const std::string& text) {
  return JsonText(Json(text));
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

double Reporter::SharedLineRate() const {
  return lineHasRate_ ? LineBytesPerSecond(bitRate_) : 0;
}

void Reporter::StartFile(const std::string& name, uint64_t totalBytes, int32_t blockSize) {
  name_ = Printable(name);
  total_ = totalBytes;
  blockSize_ = blockSize;
  bytes_ = blocks_ = 0;
  retries_ = 0;
  fileStarted_ = moved_ = Clock::now();
  drawn_ = {};
  inFile_ = true;
  DrawProgress(true);
}

void Reporter::Progress(uint64_t bytes, uint64_t blocks) {
  bytes_ = bytes;
  blocks_ = blocks;
  retries_ = 0;
  moved_ = Clock::now();
  DrawProgress(false);
}

void Reporter::Tick(int32_t retries) {
  if (!inFile_) return;
  retries_ = retries;
  const bool resized = resizes_ != TerminalResizes();
  DrawProgress(resized);
}

void Reporter::DrawProgress(bool force) {
  if (!progress_) return;
  const auto now = Clock::now();
  if (!force && now - drawn_ < kRedrawInterval) return;
  drawn_ = now;
  if (columns_ == 0 || resizes_ != TerminalResizes()) {
    resizes_ = TerminalResizes();
    columns_ = TerminalColumns();
  }
  ProgressView view;
  view.name = name_;
  view.bytes = bytes_;
  view.total = total_;
  view.blocks = blocks_;
  view.seconds = Seconds(now - fileStarted_);
  view.lineBytesPerSecond = SharedLineRate();
  view.retries = retries_;
  if (const double lineRate = LineBytesPerSecond(bitRate_); lineRate > 0)
    view.blockSeconds = static_cast<double>(blockSize_) / lineRate;
  view.silentSeconds = Seconds(now - moved_);
  std::fprintf(stderr, "\r\033[K%s", ProgressLine(view, columns_).c_str());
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
  inFile_ = false;
  ClearProgress();
  files_.push_back(file);
  // Now, when the file is in place: the link's close still takes about two seconds of end
  // sequences and pauses before the command ends.
  if (!held_ && !json_ && !quiet_) {
    PrintFile(file);
    printed_ = files_.size();
    std::fflush(stdout);
  }
}

void Reporter::SummariseEachFile() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
}

void Reporter::PrintFile(const FileSummary& file) const {
  const double lineRate = SharedLineRate();
  const double fileRate = file.seconds > 0 ? static_cast<double>(file.bytes) / file.seconds : 0;
  std::string line = (file.verb.empty() ? verb_ : file.verb) + " " + Printable(file.path) + ": " +
                     std::to_string(file.bytes) + " bytes in " + std::to_string(file.blocks) +
                     " blocks of " + std::to_string(file.blockSize) + ", " +
                     Fixed(file.seconds, 1) + " s, " + Fixed(fileRate, 0) + " bytes/s";
  if (const double share = LineShare(fileRate, lineRate); share >= 0)
    line += ", " + Fixed(share, 1) + "% of the line's " + Fixed(lineRate, 0) + " bytes/s";
  std::printf("%s\n", line.c_str());
  if (!file.sha256.empty()) std::printf("  sha256 %s\n", file.sha256.c_str());
}

Json Reporter::SummaryJson(const std::optional<Failure>& failure, double runSeconds) const {
  uint64_t bytes = 0, blocks = 0;
  double carrying = 0;
  Json files = Json::array();
  for (const auto& file : files_) {
    const double seconds = Rounded(file.seconds, kSecondsDecimals);
    bytes += file.bytes;
    blocks += file.blocks;
    carrying += seconds;
    files.push_back({{"name", file.name},
                     {"path", file.path},
                     {"bytes", file.bytes},
                     {"blocks", file.blocks},
                     {"block_size", file.blockSize},
                     {"seconds", seconds},
                     {"sha256", file.sha256},
                     {"done", file.verb.empty() ? verb_ : file.verb}});
  }
  // Every rate is of the seconds the files took (transfer_seconds); seconds is the whole run,
  // the bid, the waits and the close included.
  carrying = Rounded(carrying, kSecondsDecimals);
  const double rate = carrying > 0 ? Rounded(static_cast<double>(bytes) / carrying, kRateDecimals) : 0;
  const double lineRate = SharedLineRate();
  const double share = LineShare(rate, lineRate);
  Json out = {{"command", command_},
              {"ok", !failure},
              {"exit_code", failure ? failure->exitCode : kExitOk},
              {"files", files},
              {"bytes", bytes},
              {"blocks", blocks},
              {"seconds", Rounded(std::max(runSeconds, carrying), kSecondsDecimals)},
              {"transfer_seconds", carrying},
              {"bytes_per_second", rate},
              {"bit_rate", bitRate_},
              {"line_bytes_per_second", lineRate > 0 ? Json(Rounded(lineRate, kRateDecimals)) : Json(nullptr)},
              {"efficiency", share >= 0 ? Json(Rounded(share / kFullShare, kEfficiencyDecimals)) : Json(nullptr)},
              {"error", failure ? Json(failure->message) : Json(nullptr)}};
  return out;
}

int Reporter::Finish(const std::optional<Failure>& failure) {
  ClearProgress();
  inFile_ = false;
  const int exitCode = failure ? failure->exitCode : kExitOk;
  if (held_) return exitCode;
  const double runSeconds = Seconds(Clock::now() - started_);
  if (json_) {
    std::printf("%s\n", JsonText(SummaryJson(failure, runSeconds)).c_str());
  } else if (!quiet_) {
    for (size_t i = printed_; i < files_.size(); ++i) PrintFile(files_[i]);
    uint64_t bytes = 0;
    double carrying = 0;
    for (const auto& file : files_) {
      bytes += file.bytes;
      carrying += file.seconds;
    }
    if (!files_.empty())
      std::printf("%s, %s: %.1f s carrying %s, %.1f s in all with the bid and the close\n",
                  Plural(files_.size(), "file", "files").c_str(),
                  Plural(static_cast<size_t>(bytes), "byte", "bytes").c_str(), carrying,
                  files_.size() == 1 ? "it" : "them", std::max(runSeconds, carrying));
  }
  std::fflush(stdout);
  return exitCode;
}

}  // namespace qencom::host
