// Reads the block procedure off a line: the bytes each side writes become named events
// (enquiries, acknowledgements with their numbers, end of transmission, disconnect, reply
// requests, modem text) and data frames with their block check verified. The library's own
// frame decoder reads each side as the station at the other end would, so the spy names what
// the link names; what the decoder drops is shown as text or unknown bytes. Frames carry no
// length on the line, so a frame ends at a size already seen on this line (a fixed one, the
// record's 64, a block size that a prefix record announced, or one of an earlier good frame),
// where a bad check is reported, or at an ETX whose check bytes verify; a shorter one of those
// is taken only when no size of the line holds an ETX, since data may verify there by chance.
// A frame that ends at none of them is damaged: it runs to the next event the spy is sure of (a
// control sequence, or a frame that ends as above), so that the trace finds the line again
// after it. Where a station's frame is due (the other side has just acknowledged), bytes that
// start nothing are read as a frame whose STX was damaged, or else as one run up to that event.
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
  bool complete = true;        // false: no ETX and check where the frame stopped
  bool startOk = true;         // false: its first byte is not STX, so no link takes the frame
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
    std::set<int32_t> sizes;   // frame sizes seen on this side
    bool sizesLearnt = false;  // beyond the record's: given, announced, or of a good frame
    size_t largestLearnt = 0;  // the largest of those
    bool frameDue = false;     // the other side has acknowledged, and this one sent nothing since
    // The offsets below this one begin nothing, whatever bytes follow: the search for the end
    // of a damaged event goes on from here as bytes arrive.
    size_t settled = 0;
  };

  // Whether the bytes at hand settle a question, or more of them are needed.
  enum class Found { kYes, kNo, kNeedMore };
  // Where a frame that starts at an offset of the side's bytes ends.
  struct FrameEnd {
    size_t n = 0;  // its data bytes
    bool ok = false;
    bool repeated = false;
    CrcChain chain;  // the chain after it, when ok
  };

  void Decode(int direction, bool flushing, std::vector<Event>& events);
  // Each returns the bytes it consumed from pending (0: needs more bytes).
  size_t DecodeFrame(int direction, bool flushing, Event& event);
  size_t DecodeDamagedStart(int direction, bool flushing, Event& event);
  size_t DecodeSequence(int direction, bool flushing, Event& event);
  size_t DecodeDropped(const Bytes& pending, size_t dropped, bool settled, bool flushing,
                       Event& event);
  // What a sequence that the decoder named is, its last byte being last.
  static void NameSequence(RxEvent name, bool numbered, uint8_t last, Event& event);
  // The end of a frame of at most largest data bytes whose lead byte is at offset at: at a size
  // of the line, or where its check verifies (not when knownOnly), as the header says.
  Found FindFrameEnd(int direction, size_t at, bool knownOnly, bool flushing, size_t largest,
                     FrameEnd& end);
  // Where the bytes of a damaged event stop: at the first offset from 1 on where a control
  // sequence or a frame begins (or wherever the side's bytes end, when there is none); false
  // while that needs more bytes.
  bool FindResume(int direction, bool flushing, size_t& resume);
  Found SequenceAt(int direction, size_t at, bool flushing);
  // The bytes a frame of the largest size seen on this side takes: until they are here, a frame
  // that ended at none of the sizes may still end at one.
  size_t KnownFrameLength(int direction) const;
  size_t CheckSize(int direction) const;
  // Whether the decoder takes a frame of n data bytes, its lead at offset at, as good.
  bool FrameIsGood(int direction, size_t at, size_t n, CrcChain& chain);
  void FillFrame(int direction, size_t at, const FrameEnd& end, Event& event);
  void Learn(const Event& frame);
  void Follow(const Event& event);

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
