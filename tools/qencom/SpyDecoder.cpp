#include "qencom/SpyDecoder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>

#include "protocol/PrefixRecord.h"
#include "qencom/Record.h"
#include "qencom/Report.h"

namespace qencom::host::spy {
namespace {

constexpr int32_t kLargestBlock = QENCOM_MAX_BLOCK;
constexpr int32_t kRecordSize = kRecordBlockSize;
constexpr size_t kDumpWidth = 16;
// JSON gives times to the microsecond: this many steps a second.
constexpr double kJsonTimeSteps = 1e6;
// Room for the modem text that the decoder keeps while it matches it.
constexpr int32_t kTextRoom = 16;

bool Printable(uint8_t byte) {
  return byte >= 0x20 && byte < 0x7F;
}

// Whether the first n bytes could be a modem's text. Every event of bytes that make no
// sequence or frame is text exactly when this holds, so that a reader of the bytes alone (the
// capture's dissector) tells text from unknown bytes as the trace does.
bool AllText(const Bytes& bytes, size_t n) {
  return std::all_of(bytes.begin(), bytes.begin() + static_cast<long>(n),
                     [](uint8_t byte) { return Printable(byte) || byte == CR || byte == LF; });
}

std::string Hex(const Bytes& bytes, size_t limit = 24) {
  std::string text;
  char digits[4];
  for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
    std::snprintf(digits, sizeof digits, "%s%02X", i ? " " : "", bytes[i]);
    text += digits;
  }
  if (bytes.size() > limit) text += " ...";
  return text;
}

// A field's text up to its first NUL.
template <size_t Width>
std::string Field(const char (&field)[Width]) {
  return std::string(field, strnlen(field, Width));
}

// What a 64-byte frame says when it is a prefix record, read as the library reads one; empty
// when it is not one. blockSize is the size the record agrees, when it is one a link may have.
std::string RecordNote(const Bytes& data, std::optional<int32_t>& blockSize) {
  if (data.size() != static_cast<size_t>(kRecordSize)) return {};
  prefix::Record record;
  std::copy(data.begin(), data.end(), record.begin());
  const RecordFields fields = FieldsOf(data.data());
  const char kind = fields.kind[0];
  if (kind != prefix::kKindSend && kind != prefix::kKindRequest && kind != prefix::kKindBoth)
    return {};
  const std::optional<int64_t> size =
      prefix::ParseInteger(prefix::FieldBytes(record, prefix::kBlockSizeText));
  if (!size) return {};
  blockSize = prefix::ReadBlockSize(record);
  std::string note = std::string("prefix record: kind '") + kind + "', " +
                     host::Printable(Field(fields.fileId)) + ", blocks of " + std::to_string(*size);
  const std::string bytes = host::Printable(Field(fields.fileSize)),
                    blocks = host::Printable(Field(fields.blockCount));
  if (!bytes.empty()) note += ", " + bytes + " bytes";
  if (!blocks.empty()) note += " in " + blocks + " blocks";
  const std::string name = host::Printable(Field(fields.body));
  if (!name.empty()) note += ", name \"" + name + "\"";
  return note;
}

}  // namespace

uint16_t FrameCrc(const uint8_t* data, size_t size, uint16_t seed) {
  return Crc16(data, static_cast<int32_t>(size), seed);
}

const char* KindName(EventKind kind) {
  switch (kind) {
    case EventKind::Enquiry:
      return "ENQ bid";
    case EventKind::NumberedEnquiry:
      return "ENQ bid, numbered";
    case EventKind::Ack0:
      return "ACK0";
    case EventKind::Ack1:
      return "ACK1";
    case EventKind::NumberedNak:
      return "NAK";
    case EventKind::EndOfTransmission:
      return "EOT";
    case EventKind::Disconnect:
      return "DLE EOT";
    case EventKind::ReplyRequest:
      return "ENQ ENQ";
    case EventKind::DleEnq:
      return "DLE ENQ";
    case EventKind::CarrierLost:
      return "NO CARRIER";
    case EventKind::Frame:
      return "frame";
    case EventKind::Text:
      return "text";
    case EventKind::Unknown:
      break;
  }
  return "unknown";
}

Decoder::Decoder(int32_t blockSize) : fixedSize_(blockSize) {
  for (Side& side : sides_) {
    side.sizes.insert(kRecordSize);
    if (blockSize > 0) side.sizes.insert(blockSize);
    side.sizesLearnt = blockSize > 0;
    side.largestLearnt = static_cast<size_t>(std::max(blockSize, 0));
  }
}

std::vector<Event> Decoder::Feed(int direction, const uint8_t* data, size_t size, double time) {
  Side& side = sides_[direction];
  if (side.pending.empty()) side.firstTime = time;
  side.pending.insert(side.pending.end(), data, data + size);
  std::vector<Event> events;
  Decode(direction, false, events);
  // What stays pending started with this read.
  if (!side.pending.empty() && events.size() > 0) side.firstTime = time;
  return events;
}

std::vector<Event> Decoder::Flush(int direction) {
  std::vector<Event> events;
  Decode(direction, true, events);
  return events;
}

void Decoder::Learn(const Event& frame) {
  if (!frame.checkOk) return;
  const int32_t size = static_cast<int32_t>(frame.data.size());
  sides_[frame.direction].sizes.insert(size);
  sides_[frame.direction].sizesLearnt = true;
  sides_[frame.direction].largestLearnt =
      std::max(sides_[frame.direction].largestLearnt, static_cast<size_t>(size));
  std::optional<int32_t> announced;
  // A record's size field is the remote station's: only a size a frame can have is taken.
  if (!RecordNote(frame.data, announced).empty() && announced)
    for (Side& side : sides_) {
      side.sizes.insert(*announced);
      side.sizesLearnt = true;
      side.largestLearnt = std::max(side.largestLearnt, static_cast<size_t>(*announced));
    }
}

void Decoder::Follow(const Event& event) {
  Side& from = sides_[event.direction];
  Side& other = sides_[1 - event.direction];
  from.frameDue = false;
  switch (event.kind) {
    case EventKind::Ack0:
    case EventKind::Ack1:
    case EventKind::NumberedNak:
      other.frameDue = true;  // the next block, or the same one again
      break;
    case EventKind::EndOfTransmission:
    case EventKind::Disconnect:
      other.frameDue = false;
      break;
    default:
      break;
  }
}

void Decoder::Decode(int direction, bool flushing, std::vector<Event>& events) {
  Side& side = sides_[direction];
  Bytes& pending = side.pending;
  while (!pending.empty()) {
    Event event;
    event.direction = direction;
    event.time = side.firstTime;
    size_t used = 0;
    if (pending[0] == STX) {
      used = DecodeFrame(direction, flushing, event);
    } else {
      used = DecodeSequence(direction, flushing, event);
      const bool dropped = event.kind == EventKind::Text || event.kind == EventKind::Unknown;
      if (used > 0 && dropped && side.frameDue) {
        event = Event{};
        event.direction = direction;
        event.time = side.firstTime;
        used = DecodeDamagedStart(direction, flushing, event);
      }
    }
    if (used == 0 && flushing) {
      used = pending.size();  // an unfinished sequence
      event.kind = AllText(pending, used) ? EventKind::Text : EventKind::Unknown;
    }
    if (used == 0) return;
    event.bytes.assign(pending.begin(), pending.begin() + static_cast<long>(used));
    pending.erase(pending.begin(), pending.begin() + static_cast<long>(used));
    // An event may change what the bytes still pending on either side begin.
    for (Side& each : sides_) each.settled = 0;
    Follow(event);
    if (event.kind == EventKind::Disconnect) {
      // The link ends; the next one starts with plain acknowledgements and a fresh chain.
      for (TfrmSetSeqNo& reader : readers_) reader.ResetSeq();
      chain_.Reset(CrcChain::Previous::kClear);
      previousChain_ = 0;
    }
    if (event.kind == EventKind::NumberedEnquiry) {
      // The bidding station numbers its acknowledgements from now on too.
      for (TfrmSetSeqNo& reader : readers_) reader.AwaitFirstNumbered();
    }
    if (event.kind == EventKind::Frame) Learn(event);
    // The line ends that follow a modem's text belong to it.
    const bool lineEnds = event.kind == EventKind::Text &&
                          std::all_of(event.bytes.begin(), event.bytes.end(),
                                      [](uint8_t byte) { return byte == CR || byte == LF; });
    if (lineEnds && !events.empty() && events.back().direction == direction &&
        (events.back().kind == EventKind::CarrierLost || events.back().kind == EventKind::Text)) {
      events.back().bytes.insert(events.back().bytes.end(), event.bytes.begin(), event.bytes.end());
      continue;
    }
    // Unknown bytes in a row make one event.
    if (event.kind == EventKind::Unknown && !events.empty() &&
        events.back().kind == EventKind::Unknown && events.back().direction == direction &&
        events.back().bytes.size() < kDumpWidth) {
      events.back().bytes.insert(events.back().bytes.end(), event.bytes.begin(), event.bytes.end());
      continue;
    }
    events.push_back(std::move(event));
  }
}

size_t Decoder::CheckSize(int direction) const {
  return UsesCrcFrames(readers_[direction]) ? 2 : 1;
}

size_t Decoder::KnownFrameLength(int direction) const {
  const auto largest = static_cast<size_t>(*sides_[direction].sizes.rbegin());
  return 1 + largest + 1 + CheckSize(direction);
}

bool Decoder::FrameIsGood(int direction, size_t at, size_t n, CrcChain& chain) {
  const Bytes& pending = sides_[direction].pending;
  TfrmSetSeqNo reader = readers_[direction];
  Bytes data(n + 1);  // never empty: the decoder's buffer must exist even for no data
  FrameDecoder decoder(data.data(), static_cast<int32_t>(n), reader, chain);
  // A damaged lead byte is read as the STX it stood for, so that its check is still tested.
  decoder.Feed(STX);
  const size_t end = at + 1 + n + 1 + CheckSize(direction);
  for (size_t i = at + 1; i < end; ++i) {
    const RxEvent rx = decoder.Feed(pending[i]);
    if (rx != RxEvent::kNothing) return rx == RxEvent::kFrame;
  }
  return false;
}

Decoder::Found Decoder::FindFrameEnd(int direction, size_t at, bool knownOnly, bool flushing,
                                     size_t largest, FrameEnd& end) {
  const Side& side = sides_[direction];
  const Bytes& pending = side.pending;
  const bool crc = UsesCrcFrames(readers_[direction]);
  const size_t checkSize = CheckSize(direction);
  const auto largestKnown = static_cast<size_t>(*side.sizes.rbegin());
  std::optional<FrameEnd> shorter;  // a good check before a size of the line is reached
  // The last size of the line where the frame closes with a bad check: a block whose data hold
  // an ETX where a record would end is still read to its own end.
  std::optional<FrameEnd> bad;
  // The checks of the data so far, kept as the scan goes on, so that only an end whose check
  // bytes match is handed to the decoder; a hostile line full of ETX costs one pass.
  uint8_t bcc = kBccSeed;
  uint16_t chained = chain_.Value(), repeatedChain = previousChain_;
  for (size_t n = 0; n <= largest; ++n) {
    const size_t etx = at + 1 + n;
    if (etx >= pending.size()) break;
    const uint8_t byte = pending[etx];
    const bool known = byte == ETX && side.sizes.count(static_cast<int32_t>(n)) > 0;
    if (byte == ETX && (known || (!knownOnly && !shorter))) {
      if (etx + 1 + checkSize > pending.size()) {
        if (!flushing) return Found::kNeedMore;  // its check bytes are still to come
        break;
      }
      uint16_t received = pending[etx + 1];
      if (crc) received = static_cast<uint16_t>(received << 8 | pending[etx + 2]);
      FrameEnd candidate;
      candidate.n = n;
      candidate.chain = chain_;
      candidate.ok =
          received == (crc ? chained : bcc) && FrameIsGood(direction, at, n, candidate.chain);
      candidate.repeated = crc && !candidate.ok && received == repeatedChain;
      if (candidate.ok || candidate.repeated) {
        // Once the line's block sizes are known, an ETX inside a block's data may verify by
        // chance (one in 256 for a BCC): such a frame ends there only when no size of the
        // line does.
        if (known || !side.sizesLearnt || n > largestKnown) {
          end = candidate;
          return Found::kYes;
        }
        shorter = candidate;
      } else if (known) {
        bad = candidate;
      }
    }
    if (crc) {
      chained = Crc16(&byte, 1, chained);
      repeatedChain = Crc16(&byte, 1, repeatedChain);
    } else {
      bcc ^= byte;
    }
  }
  if (!shorter && !bad) return Found::kNo;
  // A longer size of the line may still verify.
  const size_t longer = shorter ? KnownFrameLength(direction)
                                : 1 + std::max(bad->n, side.largestLearnt) + 1 + checkSize;
  if (!flushing && pending.size() < at + longer) return Found::kNeedMore;
  // Of a check that verified early and a bad one at a size of the line, the one read further.
  end = shorter && (!bad || shorter->n > bad->n) ? *shorter : *bad;
  return Found::kYes;
}

Decoder::Found Decoder::SequenceAt(int direction, size_t at, bool flushing) {
  const Bytes& pending = sides_[direction].pending;
  TfrmSetSeqNo reader = readers_[direction];
  CrcChain chain = chain_;
  uint8_t text[kTextRoom];
  FrameDecoder decoder(text, kTextRoom, reader, chain);
  for (size_t i = at; i < pending.size(); ++i) {
    const RxEvent rx = decoder.Feed(pending[i]);
    // The byte at `at` started nothing, or what it started broke off.
    if (i + 1 - static_cast<size_t>(decoder.SequenceLength()) != at) return Found::kNo;
    if (decoder.InFrame()) return Found::kNo;
    switch (rx) {
      case RxEvent::kNothing:
        continue;
      case RxEvent::kFrame:
      case RxEvent::kBadCheck:
      case RxEvent::kOverlong:
        return Found::kNo;
      default:
        return Found::kYes;
    }
  }
  return flushing ? Found::kNo : Found::kNeedMore;
}

bool Decoder::FindResume(int direction, bool flushing, size_t& resume) {
  Side& side = sides_[direction];
  const Bytes& pending = side.pending;
  const size_t checkSize = CheckSize(direction);
  const size_t longest = 1 + static_cast<size_t>(kLargestBlock) + 1 + checkSize;
  const size_t stop = std::min(pending.size(), longest);
  // A frame that begins here ends at a size of the line, once they are known; until then at any.
  const size_t largest = side.sizesLearnt ? static_cast<size_t>(*side.sizes.rbegin())
                                          : static_cast<size_t>(kLargestBlock);
  const size_t settledAfter = 1 + largest + 1 + checkSize;
  for (size_t at = std::max<size_t>(1, side.settled); at < stop; ++at) {
    Found found = Found::kNo;
    if (pending[at] == STX) {
      FrameEnd end;
      found = FindFrameEnd(direction, at, false, flushing, largest, end);
      if (found == Found::kNo && !flushing && pending.size() - at < settledAfter)
        found = Found::kNeedMore;
    } else {
      found = SequenceAt(direction, at, flushing);
    }
    if (found == Found::kNeedMore) return false;
    if (found == Found::kYes) {
      resume = at;
      return true;
    }
    side.settled = at + 1;
  }
  if (!flushing && pending.size() < longest) return false;
  resume = stop;
  return true;
}

void Decoder::FillFrame(int direction, size_t at, const FrameEnd& end, Event& event) {
  const Bytes& pending = sides_[direction].pending;
  const bool crc = UsesCrcFrames(readers_[direction]);
  const uint8_t* data = pending.data() + at + 1;
  const auto count = static_cast<int32_t>(end.n);
  const size_t check = at + 1 + end.n + 1;
  event.kind = EventKind::Frame;
  event.check = crc ? Check::Crc : Check::Bcc;
  event.data.assign(data, data + end.n);
  event.checkValue = pending[check];
  if (crc) event.checkValue = static_cast<uint16_t>(event.checkValue << 8 | pending[check + 1]);
  event.expectedCheck = crc ? Crc16(data, count, chain_.Value()) : Bcc(data, count);
  event.checkOk = end.ok || end.repeated;
  event.repeated = end.repeated;
  std::optional<int32_t> announced;
  event.note = RecordNote(event.data, announced);
}

size_t Decoder::DecodeFrame(int direction, bool flushing, Event& event) {
  const Bytes& pending = sides_[direction].pending;
  const size_t checkSize = CheckSize(direction);
  FrameEnd end;
  switch (FindFrameEnd(direction, 0, false, flushing, kLargestBlock, end)) {
    case Found::kYes:
      FillFrame(direction, 0, end, event);
      if (end.ok && checkSize == 2) {
        previousChain_ = chain_.Value();
        chain_ = end.chain;
      }
      return 1 + end.n + 1 + checkSize;
    case Found::kNeedMore:
      return 0;
    case Found::kNo:
      break;
  }
  // It may yet end at a size seen on the line.
  if (!flushing && pending.size() < KnownFrameLength(direction)) return 0;
  size_t resume = 0;
  if (!FindResume(direction, flushing, resume)) return 0;
  // Damaged: a frame that lost or gained bytes but still closes with ETX and check bytes is a
  // bad frame of its own length; one that lost its ETX has no valid end.
  if (resume >= 2 + checkSize && pending[resume - 1 - checkSize] == ETX) {
    end = FrameEnd{};
    end.n = resume - 2 - checkSize;
    FillFrame(direction, 0, end, event);
    return resume;
  }
  event.kind = EventKind::Frame;
  event.check = checkSize == 2 ? Check::Crc : Check::Bcc;
  event.data.assign(pending.begin() + 1, pending.begin() + static_cast<long>(resume));
  event.complete = false;
  return resume;
}

// Bytes that start nothing where a frame is due: a frame whose STX was damaged, when it ends at
// a size seen on the line, or else one run of damaged bytes up to the next event.
size_t Decoder::DecodeDamagedStart(int direction, bool flushing, Event& event) {
  const Bytes& pending = sides_[direction].pending;
  FrameEnd end;
  switch (FindFrameEnd(direction, 0, true, flushing, kLargestBlock, end)) {
    case Found::kYes:
      FillFrame(direction, 0, end, event);
      event.startOk = false;
      return 1 + end.n + 1 + CheckSize(direction);
    case Found::kNeedMore:
      return 0;
    case Found::kNo:
      break;
  }
  if (!flushing && pending.size() < KnownFrameLength(direction)) return 0;
  size_t resume = 0;
  if (!FindResume(direction, flushing, resume)) return 0;
  event.kind = AllText(pending, resume) ? EventKind::Text : EventKind::Unknown;
  return resume;
}

size_t Decoder::DecodeSequence(int direction, bool flushing, Event& event) {
  const Bytes& pending = sides_[direction].pending;
  TfrmSetSeqNo reader = readers_[direction];  // the event's, once it is complete
  const bool numbered = reader.FMode != TfrmSetSeqNo::kPlain;
  CrcChain chain = chain_;
  uint8_t text[kTextRoom];
  FrameDecoder decoder(text, kTextRoom, reader, chain);
  size_t dropped = 0;    // the bytes before the sequence under way, which belong to none
  bool settled = false;  // a sequence after them is complete, or a frame has begun
  for (size_t i = 0; i < pending.size() && !settled; ++i) {
    const RxEvent rx = decoder.Feed(pending[i]);
    dropped = i + 1 - static_cast<size_t>(decoder.SequenceLength());
    if (rx != RxEvent::kNothing && dropped == 0) {
      NameSequence(rx, numbered, pending[i], event);
      readers_[direction] = reader;
      return i + 1;
    }
    // A sequence after dropped bytes is decoded afresh; a frame has a search of its own.
    settled = rx != RxEvent::kNothing || decoder.InFrame();
  }
  if (dropped == 0) return 0;  // the sequence goes on
  return DecodeDropped(pending, dropped, settled, flushing, event);
}

// Bytes that start no sequence, or that a byte breaking off their sequence left behind: a
// modem's text, or unknown bytes (DLE with the byte after it that made no acknowledgement).
size_t Decoder::DecodeDropped(const Bytes& pending, size_t dropped, bool settled, bool flushing,
                              Event& event) {
  const uint8_t lead = pending[0];
  if (Printable(lead) || lead == CR || lead == LF) {
    size_t at = 0;
    while (at < dropped && Printable(pending[at])) ++at;
    // Text that reaches the end of what was read, or a sequence under way that may yet break
    // off into more of it, goes on.
    const bool more =
        at == dropped && (at == pending.size() || (!settled && Printable(pending[at])));
    if (more && !flushing) return 0;
    size_t used = at;
    while (used < dropped && (pending[used] == CR || pending[used] == LF)) ++used;
    event.kind = EventKind::Text;
    return used == 0 ? 1 : used;
  }
  event.kind = EventKind::Unknown;
  return lead == DLE && dropped >= 2 ? 2 : 1;
}

void Decoder::NameSequence(RxEvent name, bool numbered, uint8_t last, Event& event) {
  const auto ack = [&](EventKind kind, const char* note) {
    event.kind = kind;
    if (!numbered) return;
    event.ackNumber = NumberedAckNumber(last);
    event.note = note;
  };
  const auto byKind = [&](const char* note) {
    ack(NumberedAckKind(last) == AckCheck::kAck1 ? EventKind::Ack1 : EventKind::Ack0, note);
  };
  switch (name) {
    case RxEvent::kEnquiry:
      event.kind = EventKind::Enquiry;
      return;
    case RxEvent::kNumberedEnquiry:
      event.kind = EventKind::NumberedEnquiry;
      return;
    case RxEvent::kReplyRequest:
      event.kind = EventKind::ReplyRequest;
      return;
    case RxEvent::kEndOfTransmission:
      event.kind = EventKind::EndOfTransmission;
      return;
    case RxEvent::kDisconnect:
      event.kind = EventKind::Disconnect;
      return;
    case RxEvent::kDleEnq:
      event.kind = EventKind::DleEnq;
      return;
    case RxEvent::kAck0:
      ack(EventKind::Ack0, "");
      return;
    case RxEvent::kAck1:
      ack(EventKind::Ack1, "");
      return;
    case RxEvent::kOutOfSequence:
      byKind("out of sequence");
      return;
    case RxEvent::kAckRefused:
      if (last == kNumberedNakByte) {
        event.kind = EventKind::NumberedNak;
        return;
      }
      byKind("refused: not the first number");
      return;
    case RxEvent::kCarrierLost:
      event.kind = EventKind::CarrierLost;
      return;
    case RxEvent::kNothing:
    case RxEvent::kFrame:
    case RxEvent::kBadCheck:
    case RxEvent::kOverlong:
      break;
  }
  event.kind = EventKind::Unknown;
}

std::string HexDump(const Bytes& bytes, const std::string& indent) {
  std::string out;
  char cell[24];
  for (size_t row = 0; row < bytes.size(); row += kDumpWidth) {
    std::snprintf(cell, sizeof cell, "%04zx ", row);
    out += indent + cell;
    for (size_t i = row; i < row + kDumpWidth; ++i) {
      if (i < bytes.size()) {
        std::snprintf(cell, sizeof cell, " %02x", bytes[i]);
        out += cell;
      } else {
        out += "   ";
      }
    }
    out += "  ";
    for (size_t i = row; i < row + kDumpWidth && i < bytes.size(); ++i)
      out += Printable(bytes[i]) ? static_cast<char>(bytes[i]) : '.';
    out += "\n";
  }
  return out;
}

std::string Summary(const Event& event) {
  char text[160];
  switch (event.kind) {
    case EventKind::Frame: {
      if (!event.complete)
        return "STX <" + std::to_string(event.data.size()) + " bytes> without a valid end";
      const bool crc = event.check == Check::Crc;
      std::string lead = "STX";
      if (!event.startOk) {
        std::snprintf(text, sizeof text, "%02X (a damaged STX)", event.bytes.at(0));
        lead = text;
      }
      std::snprintf(text, sizeof text,
                    crc ? "%s <%zu bytes> ETX CRC %04X %s" : "%s <%zu bytes> ETX BCC %02X %s",
                    lead.c_str(), event.data.size(), event.checkValue,
                    event.checkOk ? (event.repeated ? "ok, block sent again" : "ok") : "BAD");
      std::string line = text;
      if (!event.checkOk) {
        std::snprintf(text, sizeof text, crc ? " (expected %04X)" : " (expected %02X)",
                      event.expectedCheck);
        line += text;
      }
      return line;
    }
    case EventKind::Ack0:
    case EventKind::Ack1: {
      std::string line = KindName(event.kind);
      if (event.ackNumber >= 0) line += " #" + std::to_string(event.ackNumber);
      if (!event.note.empty()) line += " (" + event.note + ")";
      return line;
    }
    case EventKind::NumberedNak:
      return "NAK (numbered negative acknowledgement)";
    case EventKind::EndOfTransmission:
      return "EOT EOT (end of transmission)";
    case EventKind::Disconnect:
      return "DLE EOT (disconnect)";
    case EventKind::ReplyRequest:
      return "ENQ ENQ (reply request)";
    case EventKind::CarrierLost:
      return "NO CARRIER (carrier lost)";
    case EventKind::Text: {
      std::string line = "text \"";
      for (uint8_t byte : event.bytes)
        if (Printable(byte)) line += static_cast<char>(byte);
      return line + "\"";
    }
    default:
      return KindName(event.kind);
  }
}

std::string FormatEvent(const Event& event, const std::string labels[2], bool dump) {
  char head[64];
  std::snprintf(head, sizeof head, "%10.3f  %s > %s  ", event.time, labels[event.direction].c_str(),
                labels[1 - event.direction].c_str());
  std::string line = head;
  std::string summary = Summary(event);
  if (event.kind == EventKind::Frame) {
    line += summary;
    if (!event.note.empty()) line += "  " + event.note;
    line += "\n";
    if (dump) line += HexDump(event.data, std::string(strlen(head), ' '));
    return line;
  }
  summary.resize(std::max<size_t>(summary.size(), 32), ' ');
  return line + summary + Hex(event.bytes) + "\n";
}

std::string FormatEventJson(const Event& event, const std::string labels[2]) {
  nlohmann::ordered_json out;
  out["t"] = std::round(event.time * kJsonTimeSteps) / kJsonTimeSteps;
  out["from"] = labels[event.direction];
  out["to"] = labels[1 - event.direction];
  out["event"] = KindName(event.kind);
  out["text"] = Summary(event);
  out["bytes"] = HexDigits(event.bytes.data(), event.bytes.size());
  if (event.ackNumber >= 0) out["number"] = event.ackNumber;
  if (event.kind == EventKind::Frame) {
    out["length"] = event.data.size();
    out["check"] = event.check == Check::Crc ? "crc" : "bcc";
    out["check_ok"] = event.checkOk;
    out["repeated"] = event.repeated;
    out["complete"] = event.complete;
    out["start_ok"] = event.startOk;
    if (!event.note.empty()) out["note"] = event.note;
  }
  // Names and texts from the line may hold any byte: shown, not refused.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace qencom::host::spy
