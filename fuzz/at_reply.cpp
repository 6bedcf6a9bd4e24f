// Fuzzes the AT reply reader: the input's first bytes choose the reply buffer (the host's
// buffer behind the RecvAt export, the link's own work buffer, or a small one), the rest goes
// on the line, and replies are read until the line is empty. Every line read is compared with
// the line that the input holds, cut to the buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FuzzLink.h"
#include "fixtures/LinkProbe.h"
#include "protocol/ControlSequences.h"
#include "qencom00.h"

using qencom::testing::Probe;

namespace {

using namespace qencom;
using fuzzing::Fail;

constexpr const char* kTarget = "AT reply reader";
constexpr size_t kSetupSize = 2;
constexpr int32_t kSeconds = 3;
constexpr int32_t kRecvAtCapacity = QENCOM_RECVAT_MAX + 1;
constexpr int32_t kSmallCapacities = 64;

enum class Reader { kRecvAtExport, kWorkBuffer, kSmall, kCount };

// The lines of the input as the modem sent them: line ends before a line are skipped, and a
// line without its line end is what is left over when the input runs out.
struct Lines {
  std::vector<std::string> complete;
  std::string unfinished;
};

Lines SplitLines(const uint8_t* data, size_t size) {
  Lines lines;
  std::string line;
  for (size_t i = 0; i < size; ++i) {
    const uint8_t ch = data[i];
    if (ch == CR || ch == LF) {
      if (!line.empty()) lines.complete.push_back(line);
      line.clear();
    } else {
      line.push_back(static_cast<char>(ch));
    }
  }
  lines.unfinished = line;
  return lines;
}

// What a host reads of a line from a buffer of capacity bytes: as much as fits with its NUL,
// and, as a string, only up to a NUL byte that the line itself carried.
std::string Cut(const std::string& line, int32_t capacity) {
  const std::string kept = line.substr(0, static_cast<size_t>(capacity - 1));
  return kept.substr(0, kept.find('\0'));
}

void CheckHeld(const char* buffer, int32_t capacity, const std::string& expected) {
  const size_t length = strnlen(buffer, static_cast<size_t>(capacity));
  if (length == static_cast<size_t>(capacity)) Fail(kTarget, "a reply without its NUL");
  if (std::string(buffer, length) != expected) Fail(kTarget, "a reply other than the line sent");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kSetupSize) return 0;
  fuzzing::FuzzLink& fuzz = fuzzing::FuzzLink::Instance();
  TMdQencom& link = fuzz.Link();
  const auto reader = static_cast<Reader>(data[0] % static_cast<uint8_t>(Reader::kCount));
  int32_t capacity = kRecvAtCapacity;
  if (reader == Reader::kWorkBuffer) capacity = kRecvBufSize;
  if (reader == Reader::kSmall) capacity = 1 + data[1] % kSmallCapacities;

  const uint8_t* line = data + kSetupSize;
  const size_t lineSize = size - kSetupSize;
  const Lines expected = SplitLines(line, lineSize);
  fuzz.Feed(line, lineSize);
  Probe(link).FAbort().store(0);
  link.SetPortExist(1);

  auto read = [&](char* buffer) -> int32_t {
    if (reader == Reader::kRecvAtExport) return RecvAt(fuzz.PortNo(), buffer, kSeconds);
    return link.ReadReply(buffer, kSeconds, capacity);
  };
  for (size_t n = 0;; ++n) {
    // Exactly the capacity, marked, so that a byte written beyond it or a missing NUL shows.
    auto buffer = std::make_unique<char[]>(static_cast<size_t>(capacity));
    std::memset(buffer.get(), 0x7F, static_cast<size_t>(capacity));
    const int32_t result = read(buffer.get());
    if (result == kOk) {
      if (n >= expected.complete.size()) Fail(kTarget, "a reply line the input does not hold");
      CheckHeld(buffer.get(), capacity, Cut(expected.complete[n], capacity));
      continue;
    }
    if (result != kPortError) Fail(kTarget, "the empty line ended otherwise than as a lost port");
    if (n != expected.complete.size()) Fail(kTarget, "reply lines went missing");
    if (!expected.unfinished.empty())
      CheckHeld(buffer.get(), capacity, Cut(expected.unfinished, capacity));
    return 0;
  }
}
