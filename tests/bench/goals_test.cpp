// The benchmark's own judging, on made-up figures: a failed or missing figure is never a goal
// met, a figure short of its goal is missed, and each row says how many runs it rests on.
#include "Goals.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <stdexcept>
#include <string>

namespace qencom::bench {
namespace {

// Every section measured, every goal met: two rates, two block sizes, three runs.
Measured AllGood() {
  // The baseline of every case and test below: a change made here shifts the expected texts as
  // well as the standings.
  Measured m;
  m.runs = 3;
  m.rates = {9600, 115200};
  m.blocks = {128, 4096};
  // The grid is optional and has to be engaged before push_back. The loops then add eight cells,
  // each with its runs out of order: the median of 0.998, 1.000, 0.999 is 0.999, while the middle
  // element as written is 1.000, so the expected "lowest 0.9990" also shows that the runs are
  // ranked.
  m.grid.emplace();
  for (int rate : m.rates)
    for (int block : m.blocks)
      for (bool numbered : {false, true})
        m.grid->push_back({rate, block, numbered, {0.998, 1.000, 0.999}, {0.990, 0.992, 0.991}});
  m.unpaced = std::vector<UnpacedFigures>{{128, 3, 0.012}, {4096, 3, 0.029}};
  // The library's median of 0.991 is divided by these: 0.991 / 0.985 = 1.0061 at 9600 and 0.991 /
  // 0.980 = 1.0112 at 115200, so 9600 is the lowest.
  m.xmodem1k = std::vector<PeerFigures>{{9600, 0.985}, {115200, 0.980}};
  m.pairs = PairsFigures{0.995, 0.45};
  // The library's count comes before the floor's, and the row reports the largest difference: for
  // the sender 5 - 3 = 2 at 128 bytes against 5 - 4 = 1 at 4096.
  m.syscalls = std::vector<SyscallFigures>{{128, "sender", 5, 3},
                                           {4096, "sender", 5, 4},
                                           {128, "receiver", 4, 3},
                                           {4096, "receiver", 4.5, 3}};
  return m;
}

// The reference points into m's own grid, so a case can alter the cell in place. The grid must be
// engaged, and the reference must not be kept across an erase.
CellFigures& Cell(Measured& m, int rate, int block, bool numbered) {
  for (CellFigures& cell : *m.grid)
    if (cell.rate == rate && cell.block == block && cell.numbered == numbered) return cell;
  // Throwing makes a case that names a wrong cell fail, where a silent fallback would leave the
  // figures unchanged.
  throw std::logic_error("no such cell");
}

// Searching backwards from position 0 can match only at the start, so this is a prefix test, and
// the first matching row wins. The pointer refers into rows and lasts only as long as that vector;
// null means that no row matches.
const GoalRow* Row(const std::vector<GoalRow>& rows, const std::string& figureStart) {
  for (const GoalRow& row : rows)
    if (row.figure.rfind(figureStart, 0) == 0) return &row;
  return nullptr;
}

// One change to the all-good figures and what it must do to a single goal row. The other rows are
// checked only through AllMet, so a case that expects kMet must leave them all met.
struct Case {
  const char* name;
  std::function<void(Measured&)> change;
  const char* row;  // the start of the goal row's figure
  Standing expected;
  const char* measuredHas;  // a piece of the row's "this run" text
};

// Several cases bracket a limit: +0.029 ms is met and +0.031 missed; 5.03 - 3 calls is met and
// printed as +2.0, while 5.1 - 3 is missed. A peer efficiency of 0 must count as not measured,
// since dividing by it could only give a ratio that looks like a goal met.
const Case kCases[] = {
    {"all good: grid medians", [](Measured&) {}, "library / floor, every cell", Standing::kMet,
     "lowest 0.9990"},
    {"all good: XMODEM", [](Measured&) {}, "4096-byte plain blocks / XMODEM-1K", Standing::kMet,
     "lowest 1.0061 (9600 bit/s)"},
    {"all good: unpaced 4096", [](Measured&) {}, "unpaced, 4096", Standing::kMet, "+0.029 ms"},
    {"all good: pairs", [](Measured&) {}, "128 pairs", Standing::kMet, "0.45 cores"},
    {"all good: syscalls", [](Measured&) {}, "system calls per block, sender", Standing::kMet,
     "highest +2.0 (128)"},
    {"a failed peer is not measured, never met",
     [](Measured& m) { (*m.xmodem1k)[1] = {115200, 0, true}; },
     "4096-byte plain blocks / XMODEM-1K", Standing::kNotMeasured,
     "not measured: 115200 bit/s (XMODEM-1K failed)"},
    {"a peer that measured nothing is not measured, whatever its flag",
     [](Measured& m) { (*m.xmodem1k)[0].efficiency = 0; }, "4096-byte plain blocks / XMODEM-1K",
     Standing::kNotMeasured, "9600 bit/s (XMODEM-1K failed)"},
    {"a missing peer is not measured", [](Measured& m) { m.xmodem1k->pop_back(); },
     "4096-byte plain blocks / XMODEM-1K", Standing::kNotMeasured,
     "115200 bit/s (XMODEM-1K missing)"},
    {"a missing cell is not measured",
     [](Measured& m) {
       // Drops the plain and the numbered cell together, hence two entries in the expected text.
       // The rates and blocks lists still name the pair, so its absence can be noticed.
       std::erase_if(*m.grid, [](const CellFigures& c) { return c.rate == 9600 && c.block == 128; });
     },
     "library / floor, every cell", Standing::kNotMeasured,
     "9600 bit/s, 128 plain (missing); 9600 bit/s, 128 numbered (missing)"},
    {"a cell whose transfer failed is not measured",
     [](Measured& m) { Cell(m, 115200, 4096, true).failed = true; }, "library / floor, every cell",
     Standing::kNotMeasured, "115200 bit/s, 4096 numbered (a transfer failed)"},
    {"a cell short of its goal is missed",
     [](Measured& m) { Cell(m, 115200, 128, false).ratios = {0.993, 0.994, 0.996}; },
     "library / floor, every cell", Standing::kMissed, "lowest 0.9940 (115200 bit/s, 128 plain)"},
    {"missed stays missed beside a missing cell",
     [](Measured& m) {
       // The median of these runs is 0.981, which misses the goal by itself.
       Cell(m, 115200, 128, false).ratios = {0.980, 0.981, 0.982};
       // A failed cell alone would make the row kNotMeasured, as an earlier case shows; here the
       // miss must take precedence.
       Cell(m, 9600, 4096, true).failed = true;
     },
     "library / floor, every cell", Standing::kMissed, "lowest 0.9810"},
    {"one run below the single-run goal is missed though the median meets the other",
     [](Measured& m) { Cell(m, 9600, 128, true).ratios = {0.985, 0.999, 0.998}; },
     "library / floor, every single run", Standing::kMissed, "lowest 0.9850 (9600 bit/s, 128 numbered)"},
    {"an unpaced margin over the goal is missed",
     [](Measured& m) { (*m.unpaced)[1].beyondMs = 0.031; }, "unpaced, 4096", Standing::kMissed,
     "+0.031 ms"},
    {"an unpaced block size that failed is not measured",
     [](Measured& m) { (*m.unpaced)[0].failed = true; }, "unpaced, 128", Standing::kNotMeasured,
     "not measured: 128 (a transfer failed)"},
    {"an unpaced block size left out is not measured",
     [](Measured& m) { m.unpaced->pop_back(); }, "unpaced, 4096", Standing::kNotMeasured,
     "4096 (missing)"},
    {"our 4096 cell below the peer is missed",
     [](Measured& m) { Cell(m, 9600, 4096, false).library = {0.980, 0.981, 0.984}; },
     "4096-byte plain blocks / XMODEM-1K", Standing::kMissed, "lowest 0.9959 (9600 bit/s)"},
    {"pairs over a core are missed", [](Measured& m) { m.pairs->cores = 1.2; }, "128 pairs",
     Standing::kMissed, "1.20 cores"},
    {"pairs whose transfer failed are not measured", [](Measured& m) { m.pairs->failed = true; },
     "128 pairs", Standing::kNotMeasured, "a transfer failed"},
    {"system calls three beyond the floor are missed",
     [](Measured& m) { (*m.syscalls)[3].library = 6; }, "system calls per block, receiver",
     Standing::kMissed, "highest +3.0 (4096)"},
    {"system calls two and a few hundredths beyond the floor are met",
     [](Measured& m) { (*m.syscalls)[3].library = 5.03; }, "system calls per block, receiver",
     Standing::kMet, "highest +2.0 (4096)"},
    {"system calls two and a tenth beyond the floor are missed",
     [](Measured& m) { (*m.syscalls)[3].library = 5.1; }, "system calls per block, receiver",
     Standing::kMissed, "highest +2.1 (4096)"},
    {"system calls not counted are not measured", [](Measured& m) { (*m.syscalls)[0].failed = true; },
     "system calls per block, sender", Standing::kNotMeasured, "128 (a transfer failed)"},
};

class Judging : public testing::TestWithParam<Case> {};

TEST_P(Judging, EachGoalStandsAsItsFiguresSay) {
  const Case& c = GetParam();
  Measured m = AllGood();
  // The change works on a fresh set of figures, so no case depends on the order in which they run.
  c.change(m);
  const std::vector<GoalRow> rows = Judge(m);
  const GoalRow* row = Row(rows, c.row);
  // Asserts, because the checks below dereference row.
  ASSERT_NE(row, nullptr) << c.row;
  // Comparing names makes a failure print words, and the std::string ensures that text is
  // compared, not pointers.
  EXPECT_EQ(StandingName(row->standing), std::string(StandingName(c.expected)));
  EXPECT_NE(row->measured.find(c.measuredHas), std::string::npos) << row->measured;
  // A single missed or unmeasured row must be enough to make AllMet false.
  EXPECT_EQ(AllMet(rows), c.expected == Standing::kMet);
}

INSTANTIATE_TEST_SUITE_P(MadeUpFigures, Judging, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& param) {
                           // GoogleTest accepts only letters, digits and underscores here, so "all
                           // good: XMODEM" becomes "allgoodXMODEM". Names must stay unique after
                           // that: two cases differing only in spaces or punctuation would clash.
                           // The cast is needed because isalnum is undefined for negative char
                           // values.
                           std::string name;
                           for (const char* p = param.param.name; *p; ++p)
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           return name;
                         });

// The goals rest on the runs that were made, and a single run says so.
TEST(GoalRuns, EachRowNamesTheRunsItRestsOn) {
  Measured three = AllGood();
  for (const GoalRow& row : Judge(three)) EXPECT_FALSE(row.restsOn.empty()) << row.figure;
  // The temporary vector lives until the end of the full expression, so the pointer from Row is
  // still valid here.
  EXPECT_NE(Row(Judge(three), "library / floor, every cell")->restsOn.find("median of 3 runs"),
            std::string::npos);

  Measured one = AllGood();
  one.runs = 1;
  for (CellFigures& cell : *one.grid) {
    // The per-run lists are cut to match runs = 1; the first entry stays, so the ratio left is
    // 0.998.
    cell.ratios.resize(1);
    cell.library.resize(1);
  }
  // Unpaced figures carry their own run count, which has to be lowered separately from the one in
  // Measured.
  for (UnpacedFigures& u : *one.unpaced) u.runs = 1;
  const std::vector<GoalRow> rows = Judge(one);
  for (const char* figure : {"library / floor, every cell", "unpaced, 128", "128 pairs"})
    EXPECT_NE(Row(rows, figure)->restsOn.find("a single run"), std::string::npos) << figure;
}

// A section that did not run has no goal row: nothing is claimed for it either way.
TEST(GoalRuns, ASectionNotRunIsNotJudged) {
  Measured m = AllGood();
  // An empty optional means the section did not run. That differs from a section present with a
  // failed entry, which keeps its row as kNotMeasured.
  m.xmodem1k.reset();
  m.pairs.reset();
  const std::vector<GoalRow> rows = Judge(m);
  EXPECT_EQ(Row(rows, "4096-byte plain blocks / XMODEM-1K"), nullptr);
  EXPECT_EQ(Row(rows, "128 pairs"), nullptr);
  // A section left out does not hold back the overall result, whereas an unmeasured row does.
  EXPECT_TRUE(AllMet(rows));
}

}  // namespace
}  // namespace qencom::bench
