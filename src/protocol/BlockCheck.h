// The two block checks of a data frame: the XOR block check character, and the CRC-16 with
// the polynomial 0x1021 (most significant bit first, no reflection, no final XOR) whose
// register the link presets with the CRC of the previous frame.
#pragma once

#include <array>
#include <cstdint>

#include "protocol/ChkSeqNo.h"
#include "protocol/ControlSequences.h"

namespace qencom {

constexpr uint16_t kCrcPolynomial = 0x1021;

constexpr std::array<uint16_t, 256> MakeCrcTable() {
  std::array<uint16_t, 256> table{};
  for (uint32_t index = 0; index < table.size(); ++index) {
    uint32_t crc = index << 8;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) ? (crc << 1) ^ kCrcPolynomial : crc << 1;
    }
    table[index] = static_cast<uint16_t>(crc);
  }
  return table;
}

inline constexpr std::array<uint16_t, 256> kCrcTable = MakeCrcTable();

// The CRC of Count bytes with the register preset to Seed; no bytes for a Count of 0 or less.
constexpr uint16_t Crc16(const uint8_t* Data, int32_t Count, uint16_t Seed) {
  uint16_t crc = Seed;
  for (int32_t i = 0; i < Count; ++i) {
    crc = static_cast<uint16_t>(kCrcTable[((crc >> 8) ^ Data[i]) & 0xFF] ^ (crc << 8));
  }
  return crc;
}

// The block check character covers the data and the ETX that ends them, so it starts as ETX.
constexpr uint8_t kBccSeed = ETX;

constexpr uint8_t Bcc(const uint8_t* Data, int32_t Count) {
  uint8_t bcc = kBccSeed;
  for (int32_t i = 0; i < Count; ++i) bcc ^= Data[i];
  return bcc;
}

// Plain acknowledgements go with BCC frames, numbered ones with CRC frames, in both directions.
inline bool UsesCrcFrames(const TfrmSetSeqNo& SeqNo) {
  return SeqNo.FMode != TfrmSetSeqNo::kPlain;
}

}  // namespace qencom
