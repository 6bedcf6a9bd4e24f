#include "platform/Telnet.h"

namespace qencom::platform::telnet {
namespace {

constexpr uint8_t kCr = 0x0D;
constexpr uint8_t kNul = 0x00;

}  // namespace

bool IsVerb(uint8_t byte) {
  return byte == kWill || byte == kWont || byte == kDo || byte == kDont;
}

void AppendData(Bytes& out, const uint8_t* data, size_t count, bool nvtLineEnds) {
  for (size_t i = 0; i < count; ++i) {
    out.push_back(data[i]);
    if (data[i] == kIac) out.push_back(kIac);
    if (data[i] == kCr && nvtLineEnds) out.push_back(kNul);
  }
}

void AppendOption(Bytes& out, uint8_t verb, uint8_t option) {
  out.insert(out.end(), {kIac, verb, option});
}

void AppendComPort(Bytes& out, uint8_t command, const uint8_t* value, size_t count) {
  out.insert(out.end(), {kIac, kSb, kOptionComPort, command});
  if (command == kIac) out.push_back(kIac);
  AppendData(out, value, count, false);
  out.insert(out.end(), {kIac, kSe});
}

void Decoder::AfterIac(uint8_t byte, Bytes& data) {
  if (byte == kIac) {
    data.push_back(kIac);
    state_ = State::kData;
  } else if (IsVerb(byte)) {
    verb_ = byte;
    state_ = State::kOption;
  } else if (byte == kSb) {
    state_ = State::kSubOption;
  } else {
    state_ = State::kData;
  }
}

void Decoder::Feed(const uint8_t* bytes, size_t count, Bytes& data,
                   std::vector<Command>& commands) {
  for (size_t i = 0; i < count; ++i) {
    const uint8_t byte = bytes[i];
    switch (state_) {
      case State::kAfterCr:
        state_ = State::kData;
        if (byte == kNul) break;
        [[fallthrough]];
      case State::kData:
        if (byte == kIac) {
          state_ = State::kAfterIac;
        } else {
          data.push_back(byte);
          if (byte == kCr && nvtLineEnds_) state_ = State::kAfterCr;
        }
        break;
      case State::kAfterIac:
        AfterIac(byte, data);
        break;
      case State::kOption:
        commands.push_back({Command::Kind::kOption, verb_, byte, {}, false, data.size()});
        state_ = State::kData;
        break;
      case State::kSubOption:
        sub_ = Command{Command::Kind::kSubnegotiation, 0, byte, {}, false};
        state_ = State::kSubData;
        break;
      case State::kSubData:
        if (byte == kIac) {
          state_ = State::kSubIac;
        } else if (sub_.payload.size() < kMaxPayload) {
          sub_.payload.push_back(byte);
        } else {
          sub_.cut = true;
        }
        break;
      case State::kSubIac:
        if (byte == kIac) {
          if (sub_.payload.size() < kMaxPayload)
            sub_.payload.push_back(kIac);
          else
            sub_.cut = true;
          state_ = State::kSubData;
        } else if (byte == kSe) {
          sub_.at = data.size();
          commands.push_back(std::move(sub_));
          sub_ = Command{};
          state_ = State::kData;
        } else {
          // IAC and anything but SE or IAC breaks the subnegotiation off: the byte starts the
          // next command.
          sub_ = Command{};
          AfterIac(byte, data);
        }
        break;
    }
  }
}

}  // namespace qencom::platform::telnet
