// The spy: relays two ports byte for byte and prints what passes as a decoded, timed trace.
// Both ports are driven from this thread through the raw port functions.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "qencom/Commands.h"
#include "qencom/Exit.h"
#include "qencom/Interrupt.h"
#include "qencom/Pcap.h"
#include "qencom/SpyDecoder.h"
#include "qencom/Station.h"
#include "qencom00.h"

namespace qencom::host {
namespace {

constexpr int32_t kChunk = 4096;
constexpr int32_t kPollMs = 1;  // each read returns at once with what is waiting
// A side quiet this long has finished what it was writing.
constexpr auto kQuiet = std::chrono::milliseconds(300);
// Slots for sides given as device paths.
constexpr int32_t kPathSlots[2] = {QENCOM_LAST_SLOT - 1, QENCOM_LAST_SLOT};

// A side given by number is that port; a path is mapped to a slot of its own.
bool ParseSide(const std::string& text, int side, int32_t& port) {
  char* end = nullptr;
  const long number = std::strtol(text.c_str(), &end, 10);
  if (!text.empty() && *end == '\0') {
    if (number < QENCOM_FIRST_SLOT || number > QENCOM_LAST_SLOT) return false;
    port = static_cast<int32_t>(number);
    return true;
  }
  port = kPathSlots[side];
  ::setenv(("QENCOM_COM" + std::to_string(port)).c_str(), text.c_str(), 1);
  return true;
}

}  // namespace

int RunSpy(const SpyCommand& command) {
  int32_t ports[2];
  if (!ParseSide(command.a, 0, ports[0]) || !ParseSide(command.b, 1, ports[1]) ||
      ports[0] == ports[1]) {
    std::fprintf(stderr, "qencom: spy needs two different ports (%d..%d) or devices\n",
                 QENCOM_FIRST_SLOT, QENCOM_LAST_SLOT);
    return kExitUsage;
  }
  const std::string labels[2] = {command.a, command.b};
  for (int32_t port : ports) {
    LineOptions line;
    line.port = port;
    line.rate = command.rate;
    line.noFlow = command.noFlow;
    if (auto failure = OpenStation(line, kChunk)) {
      std::fprintf(stderr, "qencom: %s\n", failure->message.c_str());
      for (int32_t opened : ports) QenPortClose(opened);
      return failure->exitCode;
    }
    SetTimeOutReceive(port, kPollMs);
  }
  PcapWriter capture;
  if (!command.pcap.empty() && !capture.Open(command.pcap)) {
    std::fprintf(stderr, "qencom: cannot write %s\n", command.pcap.c_str());
    for (int32_t port : ports) QenPortClose(port);
    return kExitFile;
  }
  std::fprintf(stderr, "qencom: spying between %s and %s\n", DeviceOf(ports[0]).c_str(),
               DeviceOf(ports[1]).c_str());
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  // The capture's records carry the wall-clock time; the trace counts from the start.
  const double startEpoch =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  spy::Decoder decoder(command.block);
  const auto print = [&](const std::vector<spy::Event>& events) {
    for (const auto& event : events) {
      const std::string text = command.json ? spy::FormatEventJson(event, labels) + "\n"
                                            : spy::FormatEvent(event, labels, !command.noData);
      std::fputs(text.c_str(), stdout);
      capture.Write(event.direction, startEpoch + event.time, event.bytes);
    }
    if (!events.empty()) std::fflush(stdout);
  };

  const auto until = start + std::chrono::duration<double>(command.seconds);
  Clock::time_point lastRead[2] = {start, start};
  bool unflushed[2] = {false, false};
  std::vector<uint8_t> chunk(kChunk);
  int exitCode = kExitOk;
  while (!Interrupted() && (command.seconds == 0 || Clock::now() < until)) {
    for (int side = 0; side < 2; ++side) {
      const int32_t from = ports[side], to = ports[1 - side];
      const auto now = Clock::now();
      if (unflushed[side] && now - lastRead[side] > kQuiet) {
        print(decoder.Flush(side));
        unflushed[side] = false;
      }
      if (GetReceiveLength(from) < 1) continue;
      const int32_t got = ReceiveBlock(from, chunk.data(), kChunk);
      if (got < 0) {
        std::fprintf(stderr, "qencom: reading %s failed\n", DeviceOf(from).c_str());
        exitCode = kExitPort;
        break;
      }
      if (got == 0) continue;
      TransBlock(to, chunk.data(), got);
      const double at = std::chrono::duration<double>(now - start).count();
      lastRead[side] = now;
      unflushed[side] = true;
      if (command.raw) {
        std::printf("%10.3f  %s > %s ", at, labels[side].c_str(), labels[1 - side].c_str());
        for (int32_t i = 0; i < got; ++i) std::printf(" %02X", chunk[i]);
        std::printf("\n");
        std::fflush(stdout);
      } else {
        print(decoder.Feed(side, chunk.data(), static_cast<size_t>(got), at));
      }
    }
    if (exitCode != kExitOk) break;
    qencom_process_messages();
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
  if (!command.raw)
    for (int side = 0; side < 2; ++side) print(decoder.Flush(side));
  for (int32_t port : ports) QenPortClose(port);
  if (!capture.Close()) {
    std::fprintf(stderr, "qencom: writing %s failed\n", command.pcap.c_str());
    if (exitCode == kExitOk) exitCode = kExitFile;
  }
  return exitCode;
}

}  // namespace qencom::host
