// A command run through the shell, with what it printed (standard error included).
#pragma once

#include <cstdio>
#include <string>

namespace qencom::testing {

struct Outcome {
  int status;
  std::string output;
};

inline Outcome Shell(const std::string& command) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed"};
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  return {pclose(pipe), output};
}

}  // namespace qencom::testing
