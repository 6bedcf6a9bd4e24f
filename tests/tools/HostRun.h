// Running the command-line host in the tests: its own cable command between two of its stations,
// each in a process of its own, as users run them.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/Process.h"
#include "fixtures/Pty.h"
#include "fixtures/TempDir.h"

namespace qencom::testing {

inline const std::string kHost = QENCOM_HOST_PATH;

inline void WriteBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// Bytes that differ from block to block and contain every value.
inline Bytes Pattern(size_t size, uint32_t seed = 7) {
  Bytes bytes(size);
  uint32_t state = seed * 2654435761u + 1;
  for (auto& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<uint8_t>(state >> 24);
  }
  return bytes;
}

// "qencom cable" in a process of its own; its two device paths once it has made them.
class CableProcess {
 public:
  explicit CableProcess(const std::vector<std::string>& options = {}) {
    std::vector<std::string> arguments{"cable", "--paths", dir_ / "paths", "-q"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    process_ = std::make_unique<Process>(kHost, arguments);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      std::ifstream in(dir_ / "paths");
      if (std::getline(in, a_) && std::getline(in, b_)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  bool Ready() const { return !a_.empty() && !b_.empty(); }
  const std::string& A() const { return a_; }
  const std::string& B() const { return b_; }
  std::string Errors() const { return process_->Errors(); }

 private:
  TempDir dir_;
  std::unique_ptr<Process> process_;
  std::string a_, b_;
};

// The host with arguments, in a process of its own.
inline std::unique_ptr<Process> Host(const std::vector<std::string>& arguments) {
  return std::make_unique<Process>(kHost, arguments);
}

// Runs the host to its end (at most limit).
struct HostResult {
  bool ended;
  int exitCode;
  std::string out, err;
  double seconds;
};
inline HostResult RunHostToEnd(const std::vector<std::string>& arguments,
                               std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto start = std::chrono::steady_clock::now();
  Process process(kHost, arguments);
  const bool ended = process.Wait(limit);
  return {ended, process.ExitCode(), process.Output(), process.Errors(),
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
}

}  // namespace qencom::testing
