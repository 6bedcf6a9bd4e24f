// Fuzzes the Telnet decoder of the network port: the input's first bytes choose whether the
// server sends NVT line ends and where the stream is cut into reads, the rest is the server's
// stream. Checked for every input: the pieces decode to what the whole stream decodes to; that
// equals a reference decoding written here from the Telnet rules, data and commands and the
// places of the commands among the data; no subnegotiation keeps more than its cap; and the
// stream's bytes taken as data, encoded and decoded again, come back unchanged.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "FuzzLink.h"
#include "platform/Telnet.h"

namespace {

namespace tn = qencom::platform::telnet;
using qencom::fuzzing::Fail;
using Bytes = tn::Bytes;

constexpr const char* kTarget = "Telnet decoder";
constexpr size_t kSetupSize = 2;
constexpr uint8_t kNvtBit = 0x01;
constexpr uint8_t kCr = 0x0D;
constexpr uint8_t kNul = 0x00;

struct Decoded {
  Bytes data;
  std::vector<tn::Command> commands;
};

bool IsVerb(uint8_t byte) {
  return byte == tn::kWill || byte == tn::kWont || byte == tn::kDo || byte == tn::kDont;
}

// The whole stream at once, by the rules rather than by a state machine: IAC IAC is a data
// byte; IAC and a verb take the next byte as their option; IAC SB, an option and the payload
// up to IAC SE is a subnegotiation, IAC IAC in it one payload byte, and any other IAC in it
// breaks it off and starts the next command; any other IAC pair is dropped; with NVT line
// ends, a NUL right after a data CR is dropped. A command cut by the stream's end is left out.
Decoded Reference(const Bytes& stream, bool nvt) {
  Decoded out;
  size_t i = 0;
  bool afterCr = false;
  const size_t n = stream.size();
  while (i < n) {
    const uint8_t byte = stream[i];
    if (byte != tn::kIac) {
      if (!(afterCr && byte == kNul)) out.data.push_back(byte);
      afterCr = nvt && byte == kCr && !(afterCr && byte == kNul);
      ++i;
      continue;
    }
    afterCr = false;
    if (i + 1 >= n) break;
    const uint8_t next = stream[i + 1];
    if (next == tn::kIac) {
      out.data.push_back(tn::kIac);
      i += 2;
    } else if (IsVerb(next)) {
      if (i + 2 >= n) break;
      out.commands.push_back({tn::Command::Kind::kOption, next, stream[i + 2], {}, false,
                              out.data.size()});
      i += 3;
    } else if (next == tn::kSb) {
      if (i + 2 >= n) break;
      tn::Command sub{tn::Command::Kind::kSubnegotiation, 0, stream[i + 2], {}, false, 0};
      size_t j = i + 3;
      bool ended = false, brokenOff = false;
      while (j < n) {
        if (stream[j] != tn::kIac) {
          if (sub.payload.size() < tn::kMaxPayload)
            sub.payload.push_back(stream[j]);
          else
            sub.cut = true;
          ++j;
          continue;
        }
        if (j + 1 >= n) break;
        if (stream[j + 1] == tn::kIac) {
          if (sub.payload.size() < tn::kMaxPayload)
            sub.payload.push_back(tn::kIac);
          else
            sub.cut = true;
          j += 2;
        } else if (stream[j + 1] == tn::kSe) {
          ended = true;
          j += 2;
          break;
        } else {
          brokenOff = true;  // the IAC at j starts the next command
          break;
        }
      }
      if (ended) {
        sub.at = out.data.size();
        out.commands.push_back(sub);
      }
      if (!ended && !brokenOff) break;  // the stream ended inside
      i = j;
    } else {
      i += 2;
    }
  }
  return out;
}

bool SameCommands(const std::vector<tn::Command>& a, const std::vector<tn::Command>& b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k)
    if (a[k].kind != b[k].kind || a[k].verb != b[k].verb || a[k].option != b[k].option ||
        a[k].payload != b[k].payload || a[k].cut != b[k].cut || a[k].at != b[k].at)
      return false;
  return true;
}

// The stream fed in pieces whose lengths come from the cut pattern: 1 to 8 bytes each.
Decoded InPieces(const Bytes& stream, bool nvt, uint8_t pattern) {
  tn::Decoder decoder;
  decoder.SetNvtLineEnds(nvt);
  Decoded out;
  size_t at = 0;
  for (unsigned turn = 0; at < stream.size(); ++turn) {
    const size_t piece = 1 + ((pattern >> (turn % 6)) & 7);
    const size_t count = piece < stream.size() - at ? piece : stream.size() - at;
    decoder.Feed(stream.data() + at, count, out.data, out.commands);
    at += count;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size < kSetupSize) return 0;
  const bool nvt = (input[0] & kNvtBit) != 0;
  const uint8_t pattern = input[1];
  const Bytes stream(input + kSetupSize, input + size);

  tn::Decoder whole;
  whole.SetNvtLineEnds(nvt);
  Decoded once;
  whole.Feed(stream.data(), stream.size(), once.data, once.commands);
  const Decoded pieces = InPieces(stream, nvt, pattern);
  if (pieces.data != once.data || !SameCommands(pieces.commands, once.commands))
    Fail(kTarget, "the stream cut into reads decodes otherwise than whole");

  size_t last = 0;
  for (const tn::Command& command : once.commands) {
    if (command.payload.size() > tn::kMaxPayload)
      Fail(kTarget, "a subnegotiation kept more than its cap");
    if (command.at < last || command.at > once.data.size())
      Fail(kTarget, "a command's place is outside the data or before the one ahead of it");
    last = command.at;
  }

  const Decoded reference = Reference(stream, nvt);
  if (reference.data != once.data)
    Fail(kTarget, "the data differ from the reference decoding");
  if (!SameCommands(reference.commands, once.commands))
    Fail(kTarget, "the commands differ from the reference decoding");

  // Any bytes as data survive the encoding: IAC doubled, with NVT line ends a NUL after CR.
  Bytes wire;
  tn::AppendData(wire, stream.data(), stream.size(), nvt);
  const Decoded back = InPieces(wire, nvt, pattern);
  if (back.data != stream || !back.commands.empty())
    Fail(kTarget, "encoded data did not decode to itself");
  return 0;
}
