#include "qencom/ProgressLine.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "qencom/TextWidth.h"

namespace qencom::host {
namespace {

inline constexpr char kSeparator[] = "  ";
constexpr size_t kSeparatorColumns = sizeof kSeparator - 1;
constexpr size_t kMinNameColumns = 8;
constexpr double kFullShare = 100.0;
constexpr double kBytesPerKiB = 1024.0;
constexpr double kBytesPerMiB = kBytesPerKiB * 1024.0;
constexpr int kSecondsPerMinute = 60;
// A wait shorter than this, beyond what a block and its answer take on the line, is the line's
// usual pace; longer, the user is told why nothing moves.
constexpr double kSilenceShown = 1.5;
constexpr double kBlockAndAnswer = 2;  // the block's time on the line, and as much again

// The parts of the line in the order they are given up when it does not fit.
enum class Part { kShare, kBlocks, kEta, kRate, kSizes, kStatus, kPercent };

struct Field {
  Part part;
  std::string text;
};

std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string Size(double bytes) {
  if (bytes < kBytesPerKiB) return Fixed(bytes, 0) + " B";
  if (bytes < kBytesPerMiB) return Fixed(bytes / kBytesPerKiB, 1) + " KiB";
  return Fixed(bytes / kBytesPerMiB, 1) + " MiB";
}

std::string Duration(double seconds) {
  const auto whole = static_cast<long long>(seconds + 0.5);
  char text[32];
  std::snprintf(text, sizeof text, "%lld:%02lld", whole / kSecondsPerMinute,
                whole % kSecondsPerMinute);
  return text;
}

// What the station waits for while a block does not go through.
std::string Status(const ProgressView& view) {
  std::string text = "no answer for " + Fixed(view.silentSeconds, 0) + " s";
  if (view.retries > 0) text += ", retry " + std::to_string(view.retries);
  return text;
}

std::vector<Field> Fields(const ProgressView& view) {
  const double rate = view.seconds > 0 ? static_cast<double>(view.bytes) / view.seconds : 0;
  std::vector<Field> fields;
  fields.push_back({Part::kSizes, Size(static_cast<double>(view.bytes)) + " / " +
                                      Size(static_cast<double>(view.total))});
  fields.push_back(
      {Part::kPercent, std::to_string(PercentDone(view.bytes, view.total, view.complete)) + "%"});
  fields.push_back({Part::kBlocks, std::to_string(view.blocks) + " blocks"});
  const bool stalled =
      !view.complete && (view.retries > 0 || view.silentSeconds >= kSilenceShown +
                                                                   kBlockAndAnswer * view.blockSeconds);
  if (stalled) {
    fields.push_back({Part::kStatus, Status(view)});
    return fields;
  }
  if (rate > 0) fields.push_back({Part::kRate, Size(rate) + "/s"});
  if (const double share = LineShare(rate, view.lineBytesPerSecond); share >= 0)
    fields.push_back({Part::kShare, Fixed(share, 0) + "% of line"});
  if (rate > 0 && view.total > view.bytes)
    fields.push_back({Part::kEta, "ETA " + Duration(static_cast<double>(view.total - view.bytes) / rate)});
  return fields;
}

size_t Columns(const std::vector<Field>& fields) {
  size_t columns = 0;
  for (const Field& field : fields) columns += kSeparatorColumns + DisplayWidth(field.text);
  return columns;
}

}  // namespace

int PercentDone(uint64_t bytes, uint64_t total, bool complete) {
  constexpr int kComplete = 100;
  if (complete) return kComplete;
  if (total == 0) return 0;
  const auto share = static_cast<int>(static_cast<double>(bytes) * kComplete / static_cast<double>(total));
  return std::min(share, kComplete - 1);
}

double LineShare(double rate, double lineBytesPerSecond) {
  if (lineBytesPerSecond <= 0 || rate <= 0) return -1;
  const double share = kFullShare * rate / lineBytesPerSecond;
  return share > kFullShare ? -1 : share;
}

std::string ProgressLine(const ProgressView& view, size_t columns) {
  std::vector<Field> fields = Fields(view);
  const size_t nameColumns = std::min(DisplayWidth(view.name), kMinNameColumns);
  for (Part part : {Part::kShare, Part::kBlocks, Part::kEta, Part::kRate, Part::kSizes,
                    Part::kStatus}) {
    if (columns == 0 || nameColumns + Columns(fields) <= columns) break;
    fields.erase(std::remove_if(fields.begin(), fields.end(),
                                [part](const Field& field) { return field.part == part; }),
                 fields.end());
  }
  const size_t rest = Columns(fields);
  std::string line =
      columns == 0 ? view.name : FitToColumns(view.name, columns > rest ? columns - rest : 0);
  for (const Field& field : fields) line += kSeparator + field.text;
  // Narrower than even the name's start and the percentage: the percentage alone.
  if (columns > 0 && DisplayWidth(line) > columns) line = fields.back().text.substr(0, columns);
  return line;
}

}  // namespace qencom::host
