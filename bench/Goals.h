// The line benchmark's goals and their judging, apart from the runs that measure: what a run
// measured goes in, one row per goal comes out, each saying whether it was met, missed or not
// measured and how many runs it rests on. A figure whose transfer failed, or that is missing,
// is not measured, never met.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qencom::bench {

// The goals, as the benchmark states them.
constexpr double kCellOfFloorGoal = 0.995;   // library / floor, each cell's median
constexpr double kRunOfFloorGoal = 0.99;     // library / floor, every single run
constexpr double kUnpacedBeyondGoalMs = 0.03;  // unpaced, library beyond the floor
constexpr double kOfXmodem1kGoal = 1.00;     // 4096-byte plain blocks / XMODEM-1K
constexpr double kPairShareGoal = 0.99;      // each of the pairs against one alone
constexpr double kPairCoresGoal = 1.0;       // the pairs' processor time, cores
constexpr double kSyscallsBeyondGoal = 2.0;  // per block and station, beyond the floor's

// One grid cell: the library / floor ratio and the library's efficiency of each run.
struct CellFigures {
  int rate = 0;
  int block = 0;
  bool numbered = false;
  std::vector<double> ratios;
  std::vector<double> library;
  bool failed = false;
};

struct UnpacedFigures {
  int block = 0;
  int runs = 0;
  double beyondMs = 0;  // median library block minus the median floor block
  bool failed = false;
};

struct PeerFigures {  // XMODEM-1K at one rate
  int rate = 0;
  double efficiency = 0;
  bool failed = false;
};

struct PairsFigures {
  double lowestShare = 0;
  double cores = 0;
  bool failed = false;
};

// System calls a block costs each station, the library's and the floor's.
struct SyscallFigures {
  int block = 0;
  std::string station;  // "sender" or "receiver"
  double library = 0, floor = 0;
  bool failed = false;
};

// What a run measured. A section that did not run is empty, and its goals are not judged.
struct Measured {
  int runs = 0;  // of each grid cell and unpaced figure
  std::vector<int> rates;   // the grid's, which every cell and XMODEM row is expected at
  std::vector<int> blocks;  // the grid's block sizes
  std::optional<std::vector<CellFigures>> grid;
  std::optional<std::vector<UnpacedFigures>> unpaced;
  std::optional<std::vector<PeerFigures>> xmodem1k;
  std::optional<PairsFigures> pairs;
  std::optional<std::vector<SyscallFigures>> syscalls;
};

enum class Standing { kMet, kMissed, kNotMeasured };

struct GoalRow {
  std::string figure;
  std::string goal;
  std::string measured;  // the figure this run gave, and what was not measured
  std::string restsOn;   // the runs behind it
  Standing standing = Standing::kNotMeasured;
};

std::vector<GoalRow> Judge(const Measured& measured);

const char* StandingName(Standing standing);

// value with digits after the point.
std::string Fixed(double value, int digits);
// The middle value (the lower of the two middle ones); 0 for none.
double Median(std::vector<double> values);

// Every goal judged was met.
bool AllMet(const std::vector<GoalRow>& rows);

}  // namespace qencom::bench
