// The cable command: the project's pty cable as a program of its own, so that any two programs
// can talk through it as through a null-modem cable.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>

#include "cable/Cable.h"
#include "qencom/Commands.h"
#include "qencom/Exit.h"
#include "qencom/Interrupt.h"

namespace qencom::host {
namespace {

std::optional<std::string> MakeLink(const std::string& link, const std::string& target) {
  if (link.empty()) return std::nullopt;
  ::unlink(link.c_str());  // a link left by an earlier run
  if (::symlink(target.c_str(), link.c_str()) != 0)
    return "cannot make the link " + link + ": " + std::strerror(errno);
  return std::nullopt;
}

}  // namespace

bool MakeCable(const cable::Options& options, std::optional<cable::PtyCable>& line) {
  try {
    line.emplace(options);
    return true;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "qencom: %s\n", error.what());
    return false;
  }
}

int RunCable(const CableCommand& command) {
  cable::Options options;
  options.bitRate = command.rate;
  options.latencyMs = command.latencyMs;
  options.noise = {command.bitErrorRate, command.dropRate};
  options.seed = command.seed;
  std::optional<cable::PtyCable> line;
  if (!MakeCable(options, line)) return kExitPort;
  for (const auto& [link, target] :
       {std::pair{command.linkA, line->PathA()}, std::pair{command.linkB, line->PathB()}}) {
    if (auto problem = MakeLink(link, target)) {
      std::fprintf(stderr, "qencom: %s\n", problem->c_str());
      return kExitFile;
    }
  }
  if (!command.pathsFile.empty()) {
    // Written whole under another name and renamed, so a reader never sees half of it.
    const std::string partial = command.pathsFile + ".part";
    std::ofstream(partial) << line->PathA() << "\n" << line->PathB() << "\n";
    if (std::rename(partial.c_str(), command.pathsFile.c_str()) != 0) {
      std::fprintf(stderr, "qencom: cannot write %s: %s\n", command.pathsFile.c_str(),
                   std::strerror(errno));
      return kExitFile;
    }
  }
  std::printf("%s\n%s\n", line->PathA().c_str(), line->PathB().c_str());
  std::fflush(stdout);
  if (!command.quiet)
    std::fprintf(stderr,
                 "qencom: cable between %s and %s%s; for example QENCOM_COM1=%s QENCOM_COM2=%s; "
                 "Ctrl-C ends it\n",
                 line->PathA().c_str(), line->PathB().c_str(),
                 command.rate > 0 ? (", " + std::to_string(command.rate) + " bit/s").c_str() : "",
                 line->PathA().c_str(), line->PathB().c_str());
  WaitForInterruption();
  if (!command.quiet) {
    const cable::Stats ab = line->FromA(), ba = line->FromB();
    std::fprintf(
        stderr,
        "qencom: cable ended; A to B %llu bytes (%llu damaged, %llu dropped), B to A "
        "%llu bytes (%llu damaged, %llu dropped)\n",
        static_cast<unsigned long long>(ab.bytes), static_cast<unsigned long long>(ab.damagedBytes),
        static_cast<unsigned long long>(ab.droppedBytes), static_cast<unsigned long long>(ba.bytes),
        static_cast<unsigned long long>(ba.damagedBytes),
        static_cast<unsigned long long>(ba.droppedBytes));
  }
  for (const auto& link : {command.linkA, command.linkB})
    if (!link.empty()) ::unlink(link.c_str());
  return kExitOk;
}

}  // namespace qencom::host
