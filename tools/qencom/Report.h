// What the host tells its user: notes and failures on standard error, progress on standard
// error while it is a terminal, and the summary on standard output, as text or as JSON.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "files/Printable.h"
#include "qencom/Exit.h"
#include "qencom/Json.h"

namespace qencom::host {

struct FileSummary {
  std::string name;  // as announced in the record
  std::string path;  // where it was read or written
  uint64_t bytes = 0;
  uint64_t blocks = 0;
  int32_t blockSize = 0;
  double seconds = 0;
  std::string sha256;
  std::string verb;  // what was done with it, when not the reporter's verb
};

// Text of a JSON string, quotes included.
std::string JsonString(const std::string& text);

// Names from the line as messages show them (src/files/Printable.h).
using files::HexDigits;
using files::Printable;

// Bytes per second a line of bitRate carries: ten bits a character.
double LineBytesPerSecond(int32_t bitRate);

class Reporter {
 public:
  // verb: what the summary says was done ("sent", "received").
  Reporter(std::string command, std::string verb, bool quiet, bool json, int32_t bitRate);

  // A note on standard error, unless quiet.
  void Note(const std::string& text);
  // A failure on standard error, always.
  void Fail(const Failure& failure);

  // Whether the line's bit rate is what it carries: not on a pty, whose bytes pass at the
  // speed of memory whatever rate is set. Without one, no share of the line is shown.
  void SetLineHasRate(bool hasRate) { lineHasRate_ = hasRate; }
  // The run began when other's did (a summary of another reporter's files).
  void SameRunAs(const Reporter& other) { started_ = other.started_; }

  // Progress of one file, shown only while standard error is a terminal and not quiet.
  void StartFile(const std::string& name, uint64_t totalBytes, int32_t blockSize);
  void Progress(uint64_t bytes, uint64_t blocks);
  // Between blocks, every few hundred milliseconds: retries are those of the block under way.
  // A changed terminal width is taken here.
  void Tick(int32_t retries);
  void EndFile(const FileSummary& file);

  // Prints the summary (JSON with the failure, if any) and returns the exit code.
  int Finish(const std::optional<Failure>& failure);

  // Held, Finish only returns the exit code: the caller finishes again when it has more to say.
  void HoldSummary(bool hold) { held_ = hold; }

  // The text summary of each file is printed as soon as the file ends; for a station that runs
  // until stopped, a line at a time, so that its log is current also when redirected.
  void SummariseEachFile();

  const std::vector<FileSummary>& Files() const { return files_; }
  bool ShowsProgress() const { return progress_; }

 private:
  using Clock = std::chrono::steady_clock;
  void DrawProgress(bool force);
  void ClearProgress();
  void PrintFile(const FileSummary& file) const;
  double SharedLineRate() const;
  Json SummaryJson(const std::optional<Failure>& failure, double runSeconds) const;

  std::string command_;
  std::string verb_;
  bool quiet_;
  bool json_;
  bool progress_;
  bool lineHasRate_ = true;
  bool held_ = false;
  size_t printed_ = 0;  // files whose summary is out already
  int32_t bitRate_;
  Clock::time_point started_;
  std::vector<FileSummary> files_;

  // The file in progress.
  std::string name_;
  uint64_t total_ = 0;
  uint64_t bytes_ = 0;
  uint64_t blocks_ = 0;
  int32_t blockSize_ = 0;
  int32_t retries_ = 0;        // of the block under way
  Clock::time_point fileStarted_;
  Clock::time_point moved_;  // the last block through
  Clock::time_point drawn_;
  bool inFile_ = false;
  bool onScreen_ = false;
  size_t columns_ = 0;
  unsigned resizes_ = 0;  // the terminal's resizes already taken
};

}  // namespace qencom::host
