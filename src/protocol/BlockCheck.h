// The two block checks of a data frame: the XOR block check character, and the CRC-16 with
// the polynomial 0x1021 (most significant bit first, no reflection, no final XOR) whose
// register each frame presets with the CRC of the frame before it.
#pragma once

#include <array>
#include <cstdint>

#include "protocol/ChkSeqNo.h"
#include "protocol/ControlSequences.h"

namespace qencom {

namespace testing {
class LinkProbe;
}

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
static_assert(kCrcTable[1] == kCrcPolynomial);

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

// The chained CRC of the frames in the numbered modes: one value that every good frame moves
// on, in both directions. A link holds one; only the encoder and the decoder move it.
class CrcChain {
 public:
  // Whether the next data frame sent is the first transmission of its block, which computes a
  // new link of the chain; a retransmission carries exactly the check it carried the first time.
  void SetNewBlock(bool New) { FNewCrc = New ? 1 : 0; }
  // The check of a data frame to send.
  uint16_t CheckToSend(const uint8_t* Data, int32_t Count) {
    if (FNewCrc != 0) {
      FNewCrc = 0;
      Restart(Data, Count, FLastCrc);
    }
    return FLastCrc;
  }
  // The chain's value becomes the CRC of the bytes from Seed.
  uint16_t Restart(const uint8_t* Data, int32_t Count, uint16_t Seed) {
    FLastCrc = Crc16(Data, Count, Seed);
    return FLastCrc;
  }
  // The check that a received frame's data must carry. The value it moves on from is kept as
  // the previous one.
  uint16_t CheckExpected(const uint8_t* Data, int32_t Count) {
    FPrevCrc = FLastCrc;
    return Crc16(Data, Count, FLastCrc);
  }
  // Both check bytes of a received frame were right: the chain moves on to its check.
  void Accept(uint16_t Check) { FLastCrc = Check; }
  // A new transfer starts a fresh chain; the previous value is kept unless asked.
  enum class Previous { kKeep, kClear };
  void Reset(Previous Keep) {
    FNewCrc = 0;
    FLastCrc = 0;
    if (Keep == Previous::kClear) FPrevCrc = 0;
  }
  uint16_t Value() const { return FLastCrc; }
  uint16_t PreviousValue() const { return FPrevCrc; }

 private:
  friend class testing::LinkProbe;
  uint8_t FNewCrc = 0;    // the next data frame starts a new link of the chain
  uint16_t FLastCrc = 0;  // the chain's value
  uint16_t FPrevCrc = 0;  // the value before the frame whose check is under way
};

}  // namespace qencom
