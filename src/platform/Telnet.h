// The Telnet stream of a terminal server, as a client sees it: data with the command byte IAC
// doubled, option negotiation (WILL, WONT, DO, DONT) and subnegotiations (SB ... IAC SE), among
// them the com-port option's commands and answers. Pure encoding and decoding, no I/O: the
// decoder takes the server's bytes as they come, in pieces of any size, and keeps a command cut
// by a piece for the next. What the server sends is hostile: the decoder bounds what it keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qencom::platform::telnet {

using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t kIac = 255;
inline constexpr uint8_t kDont = 254;
inline constexpr uint8_t kDo = 253;
inline constexpr uint8_t kWont = 252;
inline constexpr uint8_t kWill = 251;
inline constexpr uint8_t kSb = 250;
inline constexpr uint8_t kSe = 240;

inline constexpr uint8_t kOptionBinary = 0;
inline constexpr uint8_t kOptionSuppressGoAhead = 3;
inline constexpr uint8_t kOptionComPort = 44;

// The com-port option's commands as the client sends them; the server's answers and
// notifications carry the code plus kServerCode.
namespace comport {
inline constexpr uint8_t kSignature = 0;
inline constexpr uint8_t kSetBaudRate = 1;
inline constexpr uint8_t kSetDataSize = 2;
inline constexpr uint8_t kSetParity = 3;
inline constexpr uint8_t kSetStopSize = 4;
inline constexpr uint8_t kSetControl = 5;
inline constexpr uint8_t kNotifyLineState = 6;
inline constexpr uint8_t kNotifyModemState = 7;
inline constexpr uint8_t kFlowControlSuspend = 8;
inline constexpr uint8_t kFlowControlResume = 9;
inline constexpr uint8_t kSetLineStateMask = 10;
inline constexpr uint8_t kSetModemStateMask = 11;
inline constexpr uint8_t kPurgeData = 12;
inline constexpr uint8_t kServerCode = 100;

// Values of the parity, stop-size and control commands.
inline constexpr uint8_t kParityNone = 1;
inline constexpr uint8_t kParityOdd = 2;
inline constexpr uint8_t kParityEven = 3;
inline constexpr uint8_t kParityMark = 4;
inline constexpr uint8_t kParitySpace = 5;
inline constexpr uint8_t kStopOne = 1;
inline constexpr uint8_t kStopTwo = 2;
inline constexpr uint8_t kStopOneAndHalf = 3;
inline constexpr uint8_t kControlNoFlow = 1;
inline constexpr uint8_t kControlXonXoff = 2;
inline constexpr uint8_t kControlHardware = 3;
inline constexpr uint8_t kControlBreakOn = 5;
inline constexpr uint8_t kControlBreakOff = 6;
inline constexpr uint8_t kControlDtrOn = 8;
inline constexpr uint8_t kControlDtrOff = 9;
inline constexpr uint8_t kControlRtsOn = 11;
inline constexpr uint8_t kControlRtsOff = 12;
inline constexpr uint8_t kControlDcdFlow = 17;  // the first of the outbound flow modes by a line
inline constexpr uint8_t kControlDsrFlow = 19;
inline constexpr uint8_t kPurgeReceive = 1;  // what the server received from its line
inline constexpr uint8_t kPurgeTransmit = 2;  // what the server holds for its line

// Line-state bits (NOTIFY-LINESTATE, SET-LINESTATE-MASK).
inline constexpr uint8_t kLineOverrun = 0x02;
inline constexpr uint8_t kLineParity = 0x04;
inline constexpr uint8_t kLineFraming = 0x08;
inline constexpr uint8_t kLineBreak = 0x10;
// Modem-state bits (NOTIFY-MODEMSTATE, SET-MODEMSTATE-MASK): the upper four are the lines
// themselves, the lower four their changes.
inline constexpr uint8_t kModemLines = 0xF0;
inline constexpr uint8_t kModemAll = 0xFF;
}  // namespace comport

// WILL, WONT, DO or DONT.
bool IsVerb(uint8_t byte);

// Data bytes onto the wire: IAC doubled, and where the sender's side is not binary each CR
// followed by NUL, as the network virtual terminal wants a bare CR.
void AppendData(Bytes& out, const uint8_t* data, size_t count, bool nvtLineEnds);
// IAC verb option.
void AppendOption(Bytes& out, uint8_t verb, uint8_t option);
// IAC SB COM-PORT-OPTION command value... IAC SE, IAC in the value doubled.
void AppendComPort(Bytes& out, uint8_t command, const uint8_t* value, size_t count);

// One command of the server's stream.
struct Command {
  enum class Kind { kOption, kSubnegotiation };
  Kind kind = Kind::kOption;
  uint8_t verb = 0;    // WILL, WONT, DO or DONT of an option
  uint8_t option = 0;
  Bytes payload;       // a subnegotiation's bytes after its option, IAC undoubled
  bool cut = false;    // the subnegotiation was longer than kMaxPayload: the rest was dropped
  size_t at = 0;       // where in the data the command came: data bytes before it
};

// Longest subnegotiation payload kept; the com-port option's longest is five bytes.
inline constexpr size_t kMaxPayload = 64;

class Decoder {
 public:
  // Whether the server's side sends NVT line ends (CR NUL for a bare CR), as it does while its
  // side is not binary: the NUL after a CR is then dropped.
  void SetNvtLineEnds(bool on) { nvtLineEnds_ = on; }
  // Appends the data bytes of the piece to data and its complete commands to commands, each
  // command with its place among the data (an answer to a purge ends the data it purged). A
  // subnegotiation broken off by another command is dropped; commands other than negotiation
  // and subnegotiation (NOP, GA, ...) are ignored.
  void Feed(const uint8_t* bytes, size_t count, Bytes& data, std::vector<Command>& commands);

 private:
  enum class State { kData, kAfterCr, kAfterIac, kOption, kSubOption, kSubData, kSubIac };
  void AfterIac(uint8_t byte, Bytes& data);

  State state_ = State::kData;
  bool nvtLineEnds_ = false;
  uint8_t verb_ = 0;
  Command sub_;
};

}  // namespace qencom::platform::telnet
