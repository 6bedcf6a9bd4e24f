// The com-port option's side of a settings record: the values it carries, and the questions
// whose answers the port keeps apart.
#include "platform/NetworkStream.h"

namespace qencom::platform::network {

uint8_t ParityValue(uint8_t parity) {
  switch (parity) {
    case kOddParity:
      return cp::kParityOdd;
    case kEvenParity:
      return cp::kParityEven;
    case kMarkParity:
      return cp::kParityMark;
    case kSpaceParity:
      return cp::kParitySpace;
    default:
      return cp::kParityNone;
  }
}

// A value that is none of the named stop bit settings becomes one stop bit, as an unknown parity
// above becomes no parity, so these two conversions have no failure to report.
uint8_t StopValue(uint8_t stopBits) {
  switch (stopBits) {
    case kOne5StopBits:
      return cp::kStopOneAndHalf;
    case kTwoStopBits:
      return cp::kStopTwo;
    default:
      return cp::kStopOne;
  }
}

// The option carries one flow control value while the record may set several flags, so the order
// of the tests is a ranking. With both kFlagOutxCtsFlow and kFlagOutX set, the result is
// kControlHardware.
uint8_t FlowValue(uint32_t flags) {
  if ((flags & kFlagOutxCtsFlow) || RtsControlOf(flags) == kLineControlHandshake)
    return cp::kControlHardware;
  // Either direction alone is enough here, so a record with only kFlagInX also gives
  // kControlXonXoff.
  if (flags & (kFlagOutX | kFlagInX)) return cp::kControlXonXoff;
  if (flags & kFlagOutxDsrFlow) return cp::kControlDsrFlow;
  return cp::kControlNoFlow;
}

const char* QuestionName(Question question) {
  switch (question) {
    case Question::kBaudRate:
      return "SET-BAUDRATE";
    case Question::kDataSize:
      return "SET-DATASIZE";
    case Question::kParity:
      return "SET-PARITY";
    case Question::kStopSize:
      return "SET-STOPSIZE";
    case Question::kFlow:
      return "SET-CONTROL (flow control)";
    case Question::kBreak:
      return "SET-CONTROL (break)";
    case Question::kDtr:
      return "SET-CONTROL (DTR)";
    case Question::kRts:
      return "SET-CONTROL (RTS)";
    case Question::kLineStateMask:
      return "SET-LINESTATE-MASK";
    case Question::kModemStateMask:
      return "SET-MODEMSTATE-MASK";
    default:
      return "PURGE-DATA";
  }
}

// The command comes without the server's offset, which HandleComPortLocked has already subtracted.
// firstValue matters only for SET-CONTROL, and an empty result makes the caller ignore the answer.
std::optional<Question> QuestionOfCommand(uint8_t command, uint8_t firstValue) {
  switch (command) {
    case cp::kSetBaudRate:
      return Question::kBaudRate;
    case cp::kSetDataSize:
      return Question::kDataSize;
    case cp::kSetParity:
      return Question::kParity;
    case cp::kSetStopSize:
      return Question::kStopSize;
    case cp::kSetLineStateMask:
      return Question::kLineStateMask;
    case cp::kSetModemStateMask:
      return Question::kModemStateMask;
    case cp::kPurgeData:
      return Question::kPurge;
    case cp::kSetControl:
      // The bounds rise from test to test, so each range starts where the one before ended and the
      // order must stay. A value of 8 (DTR on) is past kControlBreakOff and stops at
      // kControlDtrOff.
      if (firstValue <= cp::kControlHardware || firstValue >= cp::kControlDcdFlow)
        return Question::kFlow;
      if (firstValue <= cp::kControlBreakOff) return Question::kBreak;
      if (firstValue <= cp::kControlDtrOff) return Question::kDtr;
      if (firstValue <= cp::kControlRtsOff) return Question::kRts;
      return std::nullopt;  // inbound flow control: not asked
    default:
      return std::nullopt;
  }
}

// Fewer than four bytes give 0 and bytes after the fourth are ignored: 00 00 25 80 gives 0x2580,
// which is 9600. Each shifted byte is widened first, since a shift by 24 could reach the sign bit
// of an int.
uint32_t BigEndian32(const Bytes& value) {
  if (value.size() < 4) return 0;
  return uint32_t{value[0]} << 24 | uint32_t{value[1]} << 16 | uint32_t{value[2]} << 8 | value[3];
}

// An empty baud rate reads "0", because it goes through BigEndian32; for the other questions an
// empty value reads "nothing".
std::string ValueText(Question question, const Bytes& value) {
  if (question == Question::kBaudRate) return std::to_string(BigEndian32(value));
  return value.empty() ? std::string("nothing") : std::to_string(value[0]);
}

// One side of one option, after RFC 1143 without its queue: a request of ours is pending while

}  // namespace qencom::platform::network
