/*
 * Turns the figures of a benchmark run into rows that say how each goal stands. Judge calls one
 * judging function for each section that holds figures, and each appends its rows to the same
 * vector, so the row order is the call order. Inside a judging function every expected figure goes
 * into a Tally, either as measured or by name as unmeasured, and the Tally then yields the row's
 * text and its standing. Nothing is kept between calls.
 */
#include "Goals.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace qencom::bench {

// Text beyond 63 characters is cut off by snprintf. The digits are for display: the goals compare
// the unrounded values.
std::string Fixed(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

// Takes a copy because it sorts. Four values give index (4 - 1) / 2 = 1, the second smallest. The
// empty case must return first, since size() - 1 would wrap around.
double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[(values.size() - 1) / 2];
}

namespace {

// The minus sign comes from Fixed itself, so only the plus is added here; zero is shown with a
// plus.
std::string Signed(double value, int digits) {
  std::string text = value < 0 ? "" : "+";
  text += Fixed(value, digits);
  return text;
}

std::string CellName(int rate, int block, bool numbered) {
  return std::to_string(rate) + " bit/s, " + std::to_string(block) +
         (numbered ? " numbered" : " plain");
}

std::string Joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : "; ") + name;
  return text;
}

// A goal over several figures: missed when one measured misses it, not measured when none
// missed but one is missing or failed, met only when every one was measured and met it.
struct Tally {
  // The judging functions append here directly; a single entry is enough to rule out kMet.
  std::vector<std::string> unmeasured;
  bool anyMissed = false;
  // Keeps a tally that was given nothing, as with an empty list of rates, from counting as met.
  bool anyMeasured = false;

  void Measured(bool met) {
    anyMeasured = true;
    anyMissed = anyMissed || !met;
  }
  Standing Verdict() const {
    if (anyMissed) return Standing::kMissed;
    if (!unmeasured.empty() || !anyMeasured) return Standing::kNotMeasured;
    return Standing::kMet;
  }
  // Callers build figure even when nothing was measured, from starting values such as 0 and an
  // empty name; it is dropped here in that case.
  std::string Text(const std::string& figure) const {
    std::string text = anyMeasured ? figure : "";
    if (!unmeasured.empty())
      text += (text.empty() ? "" : "; ") + std::string("not measured: ") + Joined(unmeasured);
    return text;
  }
};

std::string RunsEach(int runs) {
  return runs == 1 ? "1 run of each (a single run, not a median)"
                   : "median of " + std::to_string(runs) + " runs of each";
}

// The pointer leads into cells, so it holds only while that vector is unchanged. The first match
// wins, and null means no such cell.
const CellFigures* FindCell(const std::vector<CellFigures>& cells, int rate, int block,
                            bool numbered) {
  for (const CellFigures& cell : cells)
    if (cell.rate == rate && cell.block == block && cell.numbered == numbered) return &cell;
  return nullptr;
}

// Needs measured.grid to be set. It walks the expected rates, blocks and modes rather than the
// cells present, which is how an absent cell gets noticed.
void JudgeGrid(const Measured& measured, std::vector<GoalRow>& rows) {
  const std::vector<CellFigures>& cells = *measured.grid;
  Tally medians, singles;
  double lowestMedian = 0, lowestRun = 0;
  std::string lowestMedianCell, lowestRunCell;
  for (int rate : measured.rates)
    for (int block : measured.blocks)
      for (bool numbered : {false, true}) {
        const std::string name = CellName(rate, block, numbered);
        const CellFigures* cell = FindCell(cells, rate, block, numbered);
        // Comes before any use of the ratios: the median of none would pass for a measured 0, and
        // min_element would return an end iterator that must not be dereferenced.
        if (!cell || cell->ratios.empty()) {
          medians.unmeasured.push_back(name + " (missing)");
          singles.unmeasured.push_back(name + " (missing)");
          continue;
        }
        // One failed run takes the whole cell out of both goals, even if its other runs gave
        // ratios.
        if (cell->failed) {
          medians.unmeasured.push_back(name + " (a transfer failed)");
          singles.unmeasured.push_back(name + " (a transfer failed)");
          continue;
        }
        // Ratios 0.996, 0.989 and 0.997 have the median 0.996, which meets 0.995, while their
        // lowest, 0.989, misses the single-run goal of 0.99.
        const double median = Median(cell->ratios);
        medians.Measured(median >= kCellOfFloorGoal);
        // An empty name means no cell has been taken yet, so the starting 0 is never compared. On
        // a tie the earlier cell stays.
        if (lowestMedianCell.empty() || median < lowestMedian) {
          lowestMedian = median;
          lowestMedianCell = name;
        }
        const double lowest = *std::min_element(cell->ratios.begin(), cell->ratios.end());
        singles.Measured(lowest >= kRunOfFloorGoal);
        if (lowestRunCell.empty() || lowest < lowestRun) {
          lowestRun = lowest;
          lowestRunCell = name;
        }
      }
  rows.push_back({"library / floor, every cell (median of its runs)",
                  ">= " + Fixed(kCellOfFloorGoal, 3),
                  medians.Text("lowest " + Fixed(lowestMedian, 4) + " (" + lowestMedianCell + ")"),
                  RunsEach(measured.runs), medians.Verdict()});
  rows.push_back({"library / floor, every single run", ">= " + Fixed(kRunOfFloorGoal, 2),
                  singles.Text("lowest " + Fixed(lowestRun, 4) + " (" + lowestRunCell + ")"),
                  std::to_string(measured.runs) + (measured.runs == 1 ? " run" : " runs") +
                      " of each, every one",
                  singles.Verdict()});
}

// Each block size has its own tally and row, so a missing size leaves the standing of the others
// alone.
void JudgeUnpaced(const Measured& measured, std::vector<GoalRow>& rows) {
  for (int block : measured.blocks) {
    const auto& all = *measured.unpaced;
    const auto found = std::find_if(all.begin(), all.end(),
                                    [&](const UnpacedFigures& u) { return u.block == block; });
    Tally tally;
    std::string figure;
    int runs = measured.runs;
    if (found == all.end()) {
      tally.unmeasured.push_back(std::to_string(block) + " (missing)");
    } else if (found->failed) {
      tally.unmeasured.push_back(std::to_string(block) + " (a transfer failed)");
    } else {
      // Only an upper bound: a library faster than the floor gives a negative figure and meets the
      // goal. 0.0304 is printed as +0.030 but misses 0.03.
      tally.Measured(found->beyondMs <= kUnpacedBeyondGoalMs);
      figure = Signed(found->beyondMs, 3) + " ms";
      runs = found->runs;
    }
    rows.push_back({"unpaced, " + std::to_string(block) +
                        "-byte blocks, library beyond the floor (median block)",
                    "<= +" + Fixed(kUnpacedBeyondGoalMs, 2) + " ms", tally.Text(figure),
                    "the blocks of " + std::to_string(runs) + (runs == 1 ? " run" : " runs") +
                        (runs == 1 ? " (a single run)" : ""),
                    tally.Verdict()});
  }
}

void JudgeXmodem(const Measured& measured, std::vector<GoalRow>& rows) {
  Tally tally;
  double lowest = 0;
  int lowestRate = 0;
  for (int rate : measured.rates) {
    const std::string name = std::to_string(rate) + " bit/s";
    const auto& peers = *measured.xmodem1k;
    const auto peer = std::find_if(peers.begin(), peers.end(),
                                   [&](const PeerFigures& p) { return p.rate == rate; });
    // Without a grid this is null, and each rate with a usable XMODEM-1K figure is then listed as
    // lacking its 4096 cell.
    const CellFigures* ours =
        measured.grid ? FindCell(*measured.grid, rate, 4096, false) : nullptr;
    // The order of these tests matters: each guards the reads after it, and an efficiency of 0 or
    // less is sorted out before it can become the divisor.
    if (peer == peers.end()) {
      tally.unmeasured.push_back(name + " (XMODEM-1K missing)");
    } else if (peer->failed || peer->efficiency <= 0) {
      tally.unmeasured.push_back(name + " (XMODEM-1K failed)");
    } else if (!ours || ours->library.empty()) {
      tally.unmeasured.push_back(name + " (4096 plain missing)");
    } else if (ours->failed) {
      tally.unmeasured.push_back(name + " (4096 plain failed)");
    } else {
      // Library runs of 0.93, 0.95 and 0.94 against a peer at 0.92 give 0.94 / 0.92, about 1.022,
      // which meets 1.00.
      const double ratio = Median(ours->library) / peer->efficiency;
      tally.Measured(ratio >= kOfXmodem1kGoal);
      if (lowestRate == 0 || ratio < lowest) {
        lowest = ratio;
        lowestRate = rate;
      }
    }
  }
  rows.push_back({"4096-byte plain blocks / XMODEM-1K, every rate",
                  ">= " + Fixed(kOfXmodem1kGoal, 2),
                  tally.Text("lowest " + Fixed(lowest, 4) + " (" + std::to_string(lowestRate) +
                             " bit/s)"),
                  "one XMODEM-1K measurement a rate, against the 4096 cell's " +
                      (measured.runs == 1 ? std::string("single run")
                                          : "median of " + std::to_string(measured.runs) + " runs"),
                  tally.Verdict()});
}

// Share and processor time count as one figure, so missing either limit misses the goal. The core
// limit is strict: exactly 1.0 misses.
void JudgePairs(const Measured& measured, std::vector<GoalRow>& rows) {
  const PairsFigures& pairs = *measured.pairs;
  Tally tally;
  if (pairs.failed)
    tally.unmeasured.push_back("a transfer failed");
  else
    tally.Measured(pairs.lowestShare >= kPairShareGoal && pairs.cores < kPairCoresGoal);
  rows.push_back({"128 pairs: each against one alone; their CPU",
                  ">= " + Fixed(kPairShareGoal, 2) + " each; < " + Fixed(kPairCoresGoal, 0) +
                      " core",
                  tally.Text("lowest " + Fixed(pairs.lowestShare, 3) + "; " +
                             Fixed(pairs.cores, 2) + " cores"),
                  "one run (a single run)", tally.Verdict()});
}

void JudgeSyscalls(const Measured& measured, std::vector<GoalRow>& rows) {
  // These names must match SyscallFigures::station exactly; otherwise the figures count as
  // missing.
  for (const char* station : {"sender", "receiver"}) {
    Tally tally;
    double worst = 0;
    int worstBlock = 0;
    for (int block : measured.blocks) {
      const auto& all = *measured.syscalls;
      const auto found = std::find_if(all.begin(), all.end(), [&](const SyscallFigures& s) {
        return s.block == block && s.station == station;
      });
      const std::string name = std::to_string(block);
      if (found == all.end()) {
        tally.unmeasured.push_back(name + " (missing)");
      } else if (found->failed) {
        tally.unmeasured.push_back(name + " (a transfer failed)");
      } else {
        // A difference of 2.04 rounds to 2.0 and meets the goal of 2; 2.06 rounds to 2.1 and
        // misses it.
        const double beyond = found->library - found->floor;
        // Judged at the table's tenth of a call: what two counts leave of their processes'
        // starts and ends (threads, memory) is a few calls over hundreds of blocks, either way.
        tally.Measured(std::round(beyond * 10) / 10 <= kSyscallsBeyondGoal);
        // Compares unrounded differences. The test for block 0 lets the first one in even when it
        // is negative.
        if (worstBlock == 0 || beyond > worst) {
          worst = beyond;
          worstBlock = block;
        }
      }
    }
    rows.push_back({std::string("system calls per block, ") + station +
                        ", library beyond the floor, every block size",
                    "<= +" + Fixed(kSyscallsBeyondGoal, 0),
                    tally.Text("highest " + Signed(worst, 1) + " (" + std::to_string(worstBlock) + ")"),
                    "one count a block size (a single run)", tally.Verdict()});
  }
}

}  // namespace

// Each test also guards the judging function behind it, which dereferences that optional
// unchecked. With no section present the result is empty.
std::vector<GoalRow> Judge(const Measured& measured) {
  std::vector<GoalRow> rows;
  if (measured.grid) JudgeGrid(measured, rows);
  if (measured.unpaced) JudgeUnpaced(measured, rows);
  if (measured.xmodem1k) JudgeXmodem(measured, rows);
  if (measured.pairs) JudgePairs(measured, rows);
  if (measured.syscalls) JudgeSyscalls(measured, rows);
  return rows;
}

const char* StandingName(Standing standing) {
  switch (standing) {
    case Standing::kMet:
      return "met";
    case Standing::kMissed:
      return "missed";
    case Standing::kNotMeasured:
      return "not measured";
  }
  // Reached only by a value outside the enumerators.
  return "not measured";
}

// True for no rows at all; a row that was not measured makes it false just as a missed one does.
bool AllMet(const std::vector<GoalRow>& rows) {
  return std::all_of(rows.begin(), rows.end(),
                     [](const GoalRow& row) { return row.standing == Standing::kMet; });
}

}  // namespace qencom::bench
