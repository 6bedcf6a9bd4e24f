// Reads the block procedure off a line: the bytes each side writes become named events
// (enquiries, acknowledgements with their numbers, end of transmission, disconnect, reply
// requests, modem text) and data frames with their block check verified. The library's own
// frame decoder reads each side as the station at the other end would, so the spy names what
// the link names; what the decoder drops is shown as text or unknown bytes. Frames carry no
// length on the line, so a frame ends at the first ETX whose check bytes verify, or, failing
// that, at a size already seen on this line (a fixed one, the record's 64, a block size that a
// prefix record announced, or one of an earlier good frame), where a bad check is reported.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "protocol/BlockCheck.h"
#include "protocol/ChkSeqNo.h"
#include "protocol/FrameDecoder.h"

namespace qencom::host::spy {

using Bytes = std::vector<uint8_t>;

enum class EventKind {
  Enquiry,
  NumberedEnquiry,
  Ack0,
  Ack1,
  NumberedNak,
  EndOfTransmission,
  Disconnect,
  ReplyRequest,
  DleEnq,
  CarrierLost,
  Frame,
  Text,
  Unknown,
};

enum class Check { Bcc, Crc };

struct Event {
  EventKind kind = EventKind::Unknown;
  int direction = 0;  // 0: from A, 1: from B
  double time = 0;    // seconds, when its first byte was read
  Bytes bytes;        // as on the line
  // Acknowledgements in the numbered scheme: their number 0..31; -1 in the plain scheme.
  int ackNumber = -1;
  // Frames.
  Bytes data;
  Check check = Check::Bcc;
  bool checkOk = false;
  bool repeated = false;       // a CRC frame sent again with the check of its first sending
  bool complete = true;        // false: the line went quiet, or too long, before a valid end
  uint16_t checkValue = 0;     // as received
  uint16_t expectedCheck = 0;  // as computed
  std::string note;            // what the frame carries, when it is a prefix record; for an
                               // acknowledgement, why the reading station would not take it
};

// The name of an event kind, as the trace prints it.
const char* KindName(EventKind kind);

class Decoder {
 public:
  // blockSize 0: frame sizes are learnt from the traffic.
  explicit Decoder(int32_t blockSize = 0);

  // Bytes that one side wrote, read at time; returns the events they complete.
  std::vector<Event> Feed(int direction, const uint8_t* data, size_t size, double time);
  // The side has been quiet: whatever it left unfinished is reported as it stands.
  std::vector<Event> Flush(int direction);

 private:
  struct Side {
    Bytes pending;
    double firstTime = 0;
    std::set<int32_t> sizes;  // frame sizes seen on this side
  };

  void Decode(int direction, bool flushing, std::vector<Event>& events);
  // Each returns the bytes it consumed from pending (0: needs more bytes).
  size_t DecodeFrame(int direction, bool flushing, Event& event);
  size_t DecodeSequence(int direction, bool flushing, Event& event);
  size_t DecodeDropped(const Bytes& pending, size_t dropped, bool settled, bool flushing,
                       Event& event);
  // What a sequence that the decoder named is, its last byte being last.
  static void NameSequence(RxEvent name, bool numbered, uint8_t last, Event& event);
  // Whether the decoder takes a frame of n data bytes at the start of the side's bytes as good.
  bool FrameIsGood(int direction, size_t n, CrcChain& chain);
  void Learn(const Event& frame);

  int32_t fixedSize_;
  // The acknowledgement mode and counters of the station reading each side, and the CRC chain
  // that frames in both directions move on.
  TfrmSetSeqNo readers_[2];
  CrcChain chain_;
  uint16_t previousChain_ = 0;  // the chain's value before its last good frame
  Side sides_[2];
};

// The CRC-16 of the frames (polynomial 0x1021, most significant bit first), from seed.
uint16_t FrameCrc(const uint8_t* data, size_t size, uint16_t seed);

// Lines of 16 bytes: offset, hex, and the bytes as ASCII ('.' for the others).
std::string HexDump(const Bytes& bytes, const std::string& indent);

// One event as the trace prints it; labels name the two sides.
std::string FormatEvent(const Event& event, const std::string labels[2], bool dump);
std::string FormatEventJson(const Event& event, const std::string labels[2]);

}  // namespace qencom::host::spy
