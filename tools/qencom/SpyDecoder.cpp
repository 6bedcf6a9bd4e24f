#include "qencom/SpyDecoder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "qencom/Report.h"

namespace qencom::host::spy {
namespace {

constexpr uint8_t kStx = 0x02, kEtx = 0x03, kEot = 0x04, kEnq = 0x05, kAck = 0x06;
constexpr uint8_t kCr = 0x0D, kLf = 0x0A, kDle = 0x10, kNak = 0x15;
constexpr uint8_t kNumberedNak = 0xFF;
constexpr uint8_t kAckKindMask = 0x13, kPositiveAckKind = 0x02;
constexpr int32_t kLargestBlock = 4096;
constexpr int32_t kRecordSize = 64;
constexpr size_t kKindAt = 25, kBlockSizeAt = 26, kFileIdAt = 30, kFileSizeAt = 36,
                 kBlockCountAt = 45, kBodyAt = 5;
constexpr size_t kDumpWidth = 16;
inline constexpr uint8_t kEnquiry[] = {'Q', 'E', 'N', kEnq};
inline constexpr uint8_t kNumberedEnquiry[] = {'Q', 'E', 'N', 'H', '1', kEnq};
inline constexpr char kCarrierLost[] = "NO CARRIER";

uint16_t CrcStep(uint16_t crc, uint8_t byte) {
  crc ^= static_cast<uint16_t>(byte << 8);
  for (int bit = 0; bit < 8; ++bit)
    crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  return crc;
}

bool Printable(uint8_t byte) {
  return byte >= 0x20 && byte < 0x7F;
}

// How far pending agrees with a sequence: 0 no, 1 a prefix of it, 2 the whole sequence.
template <size_t N>
int Matches(const Bytes& pending, const uint8_t (&sequence)[N]) {
  const size_t n = std::min(pending.size(), N);
  if (!std::equal(pending.begin(), pending.begin() + static_cast<long>(n), sequence)) return 0;
  return pending.size() >= N ? 2 : 1;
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
  for (size_t i = 0; i < size; ++i) seed = CrcStep(seed, data[i]);
  return seed;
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
    size_t used = 0;
    const uint8_t lead = pending[0];
    auto two = [&](EventKind kind) {
      event.kind = kind;
      used = 2;
    };
    if (lead == 'Q' && Matches(pending, kEnquiry) != 0) {
      if (Matches(pending, kEnquiry) == 2) {
        event.kind = EventKind::Enquiry;
        used = sizeof kEnquiry;
      }
    } else if (lead == 'Q' && Matches(pending, kNumberedEnquiry) != 0) {
      if (Matches(pending, kNumberedEnquiry) == 2) {
        event.kind = EventKind::NumberedEnquiry;
        used = sizeof kNumberedEnquiry;
        numbered_ = true;
      }
    } else if (lead == kDle) {
      if (pending.size() >= 2) {
        const uint8_t value = pending[1];
        if (value == kEot) {
          two(EventKind::Disconnect);
        } else if (value == kEnq) {
          two(EventKind::DleEnq);
        } else if (numbered_ && value == kNumberedNak) {
          two(EventKind::NumberedNak);
        } else if (numbered_) {
          two((value & kAckKindMask) == kPositiveAckKind ? EventKind::Ack0 : EventKind::Ack1);
          event.ackNumber = 8 * ((value & 0x0F) >> 2) + (value >> 5);
        } else if (value == kAck) {
          two(EventKind::Ack0);
        } else if (value == kNak) {
          two(EventKind::Ack1);
        } else {
          two(EventKind::Unknown);
        }
      }
    } else if (lead == kEot || lead == kEnq) {
      if (pending.size() >= 2) {
        if (pending[1] == lead)
          two(lead == kEot ? EventKind::EndOfTransmission : EventKind::ReplyRequest);
        else
          event.kind = EventKind::Unknown, used = 1;
      }
    } else if (lead == kStx) {
      used = DecodeFrame(side, flushing, event);
    } else if (Printable(lead) || lead == kCr || lead == kLf) {
      used = DecodeText(pending, flushing, event);
    } else {
      event.kind = EventKind::Unknown;
      used = 1;
    }
    if (used == 0 && flushing) {
      event.kind = EventKind::Unknown;  // an unfinished sequence
      used = pending.size();
    }
    if (used == 0) return;
    event.bytes.assign(pending.begin(), pending.begin() + static_cast<long>(used));
    pending.erase(pending.begin(), pending.begin() + static_cast<long>(used));
    if (event.kind == EventKind::Disconnect) {
      // The link ends; the next one starts with plain acknowledgements and a fresh chain.
      numbered_ = false;
      chain_ = previousChain_ = 0;
    }
    if (event.kind == EventKind::Frame) Learn(event);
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

size_t Decoder::DecodeFrame(Side& side, bool flushing, Event& event) {
  const Bytes& pending = side.pending;
  const size_t checkSize = numbered_ ? 2 : 1;
  event.kind = EventKind::Frame;
  event.check = numbered_ ? Check::Crc : Check::Bcc;
  uint8_t bcc = kEtx;
  uint16_t crc = chain_, repeatCrc = previousChain_;
  const size_t largest = std::min(pending.size() - 1, static_cast<size_t>(kLargestBlock) + 2);
  for (size_t n = 0; n <= largest; ++n) {
    // data[0..n) are pending[1..n]; pending[1 + n] would be the ETX.
    const size_t end = 1 + n + 1 + checkSize;
    if (1 + n < pending.size() && pending[1 + n] == kEtx &&
        static_cast<int32_t>(n) <= kLargestBlock) {
      if (end > pending.size()) {
        if (!flushing) return 0;  // its check bytes are still to come
        break;
      }
      uint16_t received = pending[2 + n];
      if (numbered_) received = static_cast<uint16_t>(received << 8 | pending[3 + n]);
      const uint16_t expected = numbered_ ? crc : bcc;
      const bool ok = received == expected;
      const bool repeated = numbered_ && !ok && received == repeatCrc;
      if (ok || repeated || side.sizes.count(static_cast<int32_t>(n))) {
        event.data.assign(pending.begin() + 1, pending.begin() + 1 + static_cast<long>(n));
        event.checkValue = received;
        event.expectedCheck = expected;
        event.checkOk = ok || repeated;
        event.repeated = repeated;
        if (ok && numbered_) {
          previousChain_ = chain_;
          chain_ = crc;
        }
        int32_t announced = 0;
        event.note = RecordNote(event.data, announced);
        return end;
      }
    }
    if (1 + n >= pending.size()) break;
    bcc ^= pending[1 + n];
    crc = CrcStep(crc, pending[1 + n]);
    repeatCrc = CrcStep(repeatCrc, pending[1 + n]);
  }
  const size_t longest = 1 + static_cast<size_t>(kLargestBlock) + 1 + checkSize;
  if (!flushing && pending.size() < longest) return 0;
  // No valid end: report what there is (up to the longest frame) as an unfinished frame.
  const size_t used = std::min(pending.size(), longest);
  event.data.assign(pending.begin() + 1, pending.begin() + static_cast<long>(used));
  event.complete = false;
  return used;
}

size_t Decoder::DecodeText(const Bytes& pending, bool flushing, Event& event) {
  size_t at = 0;
  while (at < pending.size() && Printable(pending[at])) ++at;
  if (at == pending.size() && !flushing) return 0;  // the line goes on
  size_t used = at;
  while (used < pending.size() && (pending[used] == kCr || pending[used] == kLf)) ++used;
  if (used == 0) used = 1;
  const std::string text(pending.begin(), pending.begin() + static_cast<long>(at));
  event.kind = text == kCarrierLost && at < pending.size() && pending[at] == kCr
                   ? EventKind::CarrierLost
                   : EventKind::Text;
  return used;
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
    case EventKind::Ack1:
      if (event.ackNumber >= 0)
        return std::string(KindName(event.kind)) + " #" + std::to_string(event.ackNumber);
      return KindName(event.kind);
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
