#include "qencom/SpyDecoder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "qencom/Report.h"

namespace qencom::host::spy {
namespace {

constexpr int32_t kLargestBlock = 4096;
constexpr int32_t kRecordSize = 64;
constexpr size_t kKindAt = 25, kBlockSizeAt = 26, kFileIdAt = 30, kFileSizeAt = 36,
                 kBlockCountAt = 45, kBodyAt = 5;
constexpr size_t kDumpWidth = 16;
// Room for the modem text that the decoder keeps while it matches it.
constexpr int32_t kTextRoom = 16;

bool Printable(uint8_t byte) {
  return byte >= 0x20 && byte < 0x7F;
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

std::string Field(const Bytes& data, size_t at, size_t width) {
  std::string text;
  for (size_t i = at; i < at + width && data[i] != 0; ++i) text += static_cast<char>(data[i]);
  return text;
}

// What a 64-byte frame says when it is a prefix record; empty when it is not one.
std::string RecordNote(const Bytes& data, int32_t& blockSize) {
  if (data.size() != static_cast<size_t>(kRecordSize)) return {};
  const char kind = static_cast<char>(data[kKindAt]);
  if (kind != 'S' && kind != 'R' && kind != 'B') return {};
  const std::string size = Field(data, kBlockSizeAt, 4);
  if (size.empty() ||
      !std::all_of(size.begin(), size.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return {};
  blockSize = std::stoi(size);
  std::string note = std::string("prefix record: kind '") + kind + "', " +
                     host::Printable(Field(data, kFileIdAt, 6)) + ", blocks of " +
                     std::to_string(blockSize);
  const std::string bytes = host::Printable(Field(data, kFileSizeAt, 9)),
                    blocks = host::Printable(Field(data, kBlockCountAt, 8));
  if (!bytes.empty()) note += ", " + bytes + " bytes";
  if (!blocks.empty()) note += " in " + blocks + " blocks";
  const std::string name = host::Printable(Field(data, kBodyAt, 20));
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
  int32_t announced = 0;
  if (!RecordNote(frame.data, announced).empty())
    for (Side& side : sides_) side.sizes.insert(announced);
}

void Decoder::Decode(int direction, bool flushing, std::vector<Event>& events) {
  Side& side = sides_[direction];
  Bytes& pending = side.pending;
  while (!pending.empty()) {
    Event event;
    event.direction = direction;
    event.time = side.firstTime;
    size_t used = pending[0] == STX ? DecodeFrame(direction, flushing, event)
                                    : DecodeSequence(direction, flushing, event);
    if (used == 0 && flushing) {
      event.kind = EventKind::Unknown;  // an unfinished sequence
      used = pending.size();
    }
    if (used == 0) return;
    event.bytes.assign(pending.begin(), pending.begin() + static_cast<long>(used));
    pending.erase(pending.begin(), pending.begin() + static_cast<long>(used));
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

bool Decoder::FrameIsGood(int direction, size_t n, CrcChain& chain) {
  const Bytes& pending = sides_[direction].pending;
  TfrmSetSeqNo reader = readers_[direction];
  Bytes data(n + 1);  // never empty: the decoder's buffer must exist even for no data
  FrameDecoder decoder(data.data(), static_cast<int32_t>(n), reader, chain);
  const size_t end = 1 + n + 1 + (UsesCrcFrames(reader) ? 2 : 1);
  for (size_t i = 0; i < end; ++i) {
    const RxEvent rx = decoder.Feed(pending[i]);
    if (rx != RxEvent::kNothing) return rx == RxEvent::kFrame;
  }
  return false;
}

size_t Decoder::DecodeFrame(int direction, bool flushing, Event& event) {
  Side& side = sides_[direction];
  const Bytes& pending = side.pending;
  const bool crc = UsesCrcFrames(readers_[direction]);
  const size_t checkSize = crc ? 2 : 1;
  event.kind = EventKind::Frame;
  event.check = crc ? Check::Crc : Check::Bcc;
  const size_t largest = std::min(pending.size() - 1, static_cast<size_t>(kLargestBlock) + 2);
  for (size_t n = 0; n <= largest; ++n) {
    // data[0..n) are pending[1..n]; pending[1 + n] would be the ETX.
    const size_t end = 1 + n + 1 + checkSize;
    if (1 + n >= pending.size()) break;
    if (pending[1 + n] != ETX || static_cast<int32_t>(n) > kLargestBlock) continue;
    if (end > pending.size()) {
      if (!flushing) return 0;  // its check bytes are still to come
      break;
    }
    const uint8_t* data = pending.data() + 1;
    const auto count = static_cast<int32_t>(n);
    uint16_t received = pending[2 + n];
    if (crc) received = static_cast<uint16_t>(received << 8 | pending[3 + n]);
    const uint16_t expected = crc ? Crc16(data, count, chain_.Value()) : Bcc(data, count);
    CrcChain chain = chain_;
    const bool ok = FrameIsGood(direction, n, chain);
    const bool repeated = crc && !ok && received == Crc16(data, count, previousChain_);
    if (ok || repeated || side.sizes.count(count)) {
      event.data.assign(pending.begin() + 1, pending.begin() + 1 + static_cast<long>(n));
      event.checkValue = received;
      event.expectedCheck = expected;
      event.checkOk = ok || repeated;
      event.repeated = repeated;
      if (ok && crc) {
        previousChain_ = chain_.Value();
        chain_ = chain;
      }
      int32_t announced = 0;
      event.note = RecordNote(event.data, announced);
      return end;
    }
  }
  const size_t longest = 1 + static_cast<size_t>(kLargestBlock) + 1 + checkSize;
  if (!flushing && pending.size() < longest) return 0;
  // No valid end: report what there is (up to the longest frame) as an unfinished frame.
  const size_t used = std::min(pending.size(), longest);
  event.data.assign(pending.begin() + 1, pending.begin() + static_cast<long>(used));
  event.complete = false;
  return used;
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
      std::snprintf(text, sizeof text,
                    crc ? "STX <%zu bytes> ETX CRC %04X %s" : "STX <%zu bytes> ETX BCC %02X %s",
                    event.data.size(), event.checkValue,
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
  char time[32];
  std::snprintf(time, sizeof time, "%.6f", event.time);
  std::string out =
      std::string("{\"t\":") + time + ",\"from\":" + JsonString(labels[event.direction]) +
      ",\"to\":" + JsonString(labels[1 - event.direction]) +
      ",\"event\":" + JsonString(KindName(event.kind)) + ",\"text\":" + JsonString(Summary(event)) +
      ",\"bytes\":" + JsonString(HexDigits(event.bytes.data(), event.bytes.size()));
  if (event.ackNumber >= 0) out += ",\"number\":" + std::to_string(event.ackNumber);
  if (event.kind == EventKind::Frame) {
    out += ",\"length\":" + std::to_string(event.data.size()) +
           ",\"check\":" + JsonString(event.check == Check::Crc ? "crc" : "bcc") +
           ",\"check_ok\":" + (event.checkOk ? "true" : "false") +
           ",\"repeated\":" + (event.repeated ? "true" : "false") +
           ",\"complete\":" + (event.complete ? "true" : "false");
    if (!event.note.empty()) out += ",\"note\":" + JsonString(event.note);
  }
  return out + "}";
}

}  // namespace qencom::host::spy
