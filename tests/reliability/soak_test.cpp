// The noise soak in its short form: a few hundred blocks in each mode over noisy cables at the
// rates of the full run, through the same program (qencom-soak) that scripts/run-soak.sh runs.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace {

struct SoakRun {
  int status;
  std::string output;
};

SoakRun Soak(const std::string& arguments) {
  const std::string command = std::string(QENCOM_SOAK_PATH) + " " + arguments + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed"};
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// 256 blocks of 128 bytes in 64 pairs, at bit-error rate 1e-4 and dropped bytes 1e-4.
const char* const kShortForm = "--megabytes 0.03125 --pairs 64 --ber 1e-4 --drop 1e-4";

TEST(Soak, NumberedModeDeliversEveryBlockOnceInOrderUnchanged) {
  const SoakRun run = Soak(std::string("--mode numbered --seed 7 ") + kShortForm);
  std::printf("%s", run.output.c_str());
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.output.find("verdict: PASS"), std::string::npos);
  EXPECT_NE(run.output.find("undetected corrupted blocks: 0 "), std::string::npos);
}

// Plain mode may let a changed block through (its check is an XOR); everything else holds.
TEST(Soak, PlainModeDeliversEveryBlockOnceInOrder) {
  const SoakRun run = Soak(std::string("--mode plain --seed 7 ") + kShortForm);
  std::printf("%s", run.output.c_str());
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.output.find("verdict: PASS"), std::string::npos);
}

}  // namespace
