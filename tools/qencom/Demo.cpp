// The demo: what a user sees first. A pty cable paced at the bit rate, a receiving station and a
// sending station in this process, and a sample file carried with the prefix exchange and
// checked by SHA-256 at both ends.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "cable/Cable.h"
#include "qencom/Commands.h"
#include "qencom/Interrupt.h"
#include "qencom/Sha256.h"
#include "qencom/Transfer.h"
#include "qencom00.h"

namespace qencom::host {
namespace {

constexpr int32_t kSenderPort = 1;
constexpr int32_t kReceiverPort = 2;
inline constexpr char kSampleName[] = "sample.bin";

// Bytes that look like data and compress poorly.
bool WriteSample(const std::string& path, uint64_t bytes) {
  std::ofstream out(path, std::ios::binary);
  uint64_t state = 0x9E3779B97F4A7C15ULL;
  for (uint64_t i = 0; i < bytes; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    out.put(static_cast<char>(state));
  }
  return static_cast<bool>(out);
}

}  // namespace

int RunDemo(const DemoCommand& command) {
  namespace fs = std::filesystem;
  char pattern[] = "/tmp/qencom-demo-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    std::perror("qencom: cannot make a directory for the demo");
    return kExitFile;
  }
  const fs::path root = pattern;
  const fs::path outbox = root / "sent", inbox = root / "received";
  fs::create_directory(outbox);
  fs::create_directory(inbox);
  const std::string sample = (outbox / kSampleName).string();
  if (!WriteSample(sample, command.bytes)) {
    std::fprintf(stderr, "qencom: cannot write the demo's sample file %s\n", sample.c_str());
    fs::remove_all(root);
    return kExitFile;
  }

  cable::Options options;
  options.bitRate = command.rate;
  std::optional<cable::PtyCable> line;
  if (!MakeCable(options, line)) {
    fs::remove_all(root);
    return kExitPort;
  }

  LineOptions sender, receiver;
  sender.port = kSenderPort;
  sender.device = line->PathA();
  receiver.port = kReceiverPort;
  receiver.device = line->PathB();
  for (LineOptions* side : {&sender, &receiver}) {
    side->rate = command.rate;
    side->block = command.block;
    side->noFlow = true;     // a pty has no modem lines
    side->pacedLine = true;  // the cable keeps to the rate
    MapDevice(*side);
    side->device.clear();  // mapped once here, before the stations' threads start
  }
  if (!command.quiet && !command.json)
    std::fprintf(stderr,
                 "qencom demo: %llu bytes from %s (port %d) to %s (port %d), %d bit/s, blocks "
                 "of %d\n",
                 static_cast<unsigned long long>(command.bytes), line->PathA().c_str(), kSenderPort,
                 line->PathB().c_str(), kReceiverPort, command.rate, command.block);

  // The receiving station reports only its failures; the sending one shows the progress.
  Reporter receiving("recv", "received", true, false, command.rate);
  auto received = std::async(std::launch::async,
                             [&] { return ReceiveFiles(receiver, inbox.string(), receiving); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the receiver waits first
  Reporter sending("demo", "sent", command.quiet, command.json, command.rate);
  sending.HoldSummary(true);  // until the check below
  const int sent = SendFiles(sender, {sample}, sending);
  const int got = received.get();

  const int exitCode = sent != kExitOk ? sent : got;
  std::optional<Failure> failure;
  const auto before = Sha256OfFile(sample);
  const auto after = Sha256OfFile((inbox / kSampleName).string());
  if (exitCode != kExitOk)
    failure = Failure{exitCode, "the demo's transfer failed"};
  else if (!before || !after || *before != *after)
    failure = Failure{kExitProtocol, "the received file differs from the file sent"};
  if (failure) sending.Fail(*failure);
  // The sample's directory goes with the demo: the summary names the file and the cable.
  Reporter summary("demo", "carried", command.quiet, command.json, command.rate);
  summary.SameRunAs(sending);
  for (FileSummary file : sending.Files()) {
    file.path = file.name + " from " + line->PathA() + " to " + line->PathB();
    summary.EndFile(file);
  }
  const int code = summary.Finish(failure);
  if (!failure && !command.quiet && !command.json)
    std::printf("intact: the file received has the SHA-256 of the file sent\n");
  fs::remove_all(root);
  return code;
}

}  // namespace qencom::host
