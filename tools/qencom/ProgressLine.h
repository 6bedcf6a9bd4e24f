// The one line of progress of a file, fitted to the terminal's columns: what matters most
// stays (how far, how much), what helps less goes first (the line's share, the blocks, the
// ETA), and the name is cut to what is left.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qencom::host {

struct ProgressView {
  std::string name;  // as Printable shows it
  uint64_t bytes = 0;
  uint64_t total = 0;
  uint64_t blocks = 0;
  double seconds = 0;             // since the file started
  double lineBytesPerSecond = 0;  // 0: a line whose bit rate means nothing (a pty)
  bool complete = false;          // the file is whole and under its final name
  int32_t retries = 0;            // of the block under way
  double silentSeconds = 0;       // since the last block went through
  double blockSeconds = 0;        // what a block takes on the line at its bit rate
};

// The share of the file done, in whole percent: 100 only once the file is complete.
int PercentDone(uint64_t bytes, uint64_t total, bool complete);

// The share of the line that rate used, in percent, or a negative value when there is no
// share to show: a line without a rate, or a figure over 100 (the line is then no real one).
double LineShare(double rate, double lineBytesPerSecond);

// The line within columns (0: no limit).
std::string ProgressLine(const ProgressView& view, size_t columns);

}  // namespace qencom::host
