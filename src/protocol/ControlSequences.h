// The control characters of the protocol and every control sequence the link sends or
// recognises.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace qencom {

constexpr uint8_t STX = 0x02;
constexpr uint8_t ETX = 0x03;
constexpr uint8_t EOT = 0x04;
constexpr uint8_t ENQ = 0x05;
constexpr uint8_t ACK = 0x06;
constexpr uint8_t DLE = 0x10;
constexpr uint8_t NAK = 0x15;
constexpr uint8_t CR = 0x0D;
constexpr uint8_t LF = 0x0A;

// Plain acknowledgement bytes after DLE: the ACK0 kind and the ACK1 kind.
constexpr uint8_t kAck0Kind = ACK;
constexpr uint8_t kAck1Kind = NAK;

// The byte after DLE by which a station using numbered acknowledgements refuses a block.
constexpr uint8_t kNumberedNakByte = 0xFF;

// Sequences sent raw.
constexpr std::array<uint8_t, 4> kEnquirySeq = {'Q', 'E', 'N', ENQ};
constexpr std::array<uint8_t, 2> kEndOfTransmissionSeq = {EOT, EOT};
constexpr std::array<uint8_t, 2> kDisconnectSeq = {DLE, EOT};
constexpr std::array<uint8_t, 2> kReplyRequestSeq = {ENQ, ENQ};

// Recognised only: a remote station's bid that also asks for numbered acknowledgements and
// CRC frames, and a modem's report of a lost carrier (ended by CR).
constexpr std::array<uint8_t, 6> kNumberedEnquirySeq = {'Q', 'E', 'N', 'H', '1', ENQ};
constexpr std::string_view kCarrierLostText = "NO CARRIER";

}  // namespace qencom
