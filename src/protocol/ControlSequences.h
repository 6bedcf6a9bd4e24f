// The control characters of the protocol and every control sequence the link sends.
#pragma once

#include <array>
#include <cstdint>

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

// Sequences sent raw.
constexpr std::array<uint8_t, 4> kEnquirySeq = {'Q', 'E', 'N', ENQ};
constexpr std::array<uint8_t, 2> kEndOfTransmissionSeq = {EOT, EOT};
constexpr std::array<uint8_t, 2> kDisconnectSeq = {DLE, EOT};
constexpr std::array<uint8_t, 2> kReplyRequestSeq = {ENQ, ENQ};

}  // namespace qencom
