// The CRC-16 of data frames and its chain from frame to frame.
#include "protocol/BlockCheck.h"

#include <gtest/gtest.h>

#include <string>

#include "fixtures/LinkProbe.h"
#include "fixtures/RemoteStation.h"
#include "link/QENCOM.h"

using qencom::testing::Probe;

namespace {

using namespace qencom;

uint16_t CrcOf(TMdQencom& link, const std::string& text, uint16_t seed) {
  return link.CalcCrc(text.data(), static_cast<int32_t>(text.size()), seed);
}

TEST(CalcCrc, KnownValuesAndTheChain) {
  TMdQencom link;
  EXPECT_EQ(CrcOf(link, "123456789", 0), 0x31C3);
  EXPECT_EQ(Probe(link).FLastCrc(), 0x31C3);
  EXPECT_EQ(CrcOf(link, "abc", 0), 0x9DD6);
  // Seeding with the previous result continues the same CRC: 0x9DD6 carried through a second "abc"
  // gives 0x183F, the value "abcabc" gives from seed 0.
  EXPECT_EQ(CrcOf(link, "abc", Probe(link).FLastCrc()), 0x183F);
  EXPECT_EQ(Probe(link).FLastCrc(), 0x183F);
}

TEST(CalcCrc, NoBytesGiveAndStoreTheSeed) {
  TMdQencom link;
  for (int32_t count : {0, -1, -4096}) {
    SCOPED_TRACE(count);
    // Cleared on each pass, since the 0xBEEF left by the pass before would hide a call that stores
    // nothing.
    Probe(link).FLastCrc() = 0;
    EXPECT_EQ(link.CalcCrc(nullptr, count, 0xBEEF), 0xBEEF);
    EXPECT_EQ(Probe(link).FLastCrc(), 0xBEEF);
  }
}

TEST(CalcCrc, TableMatchesTheBitwiseComputationOnEveryByteAndSeed) {
  TMdQencom link;
  // A block of all 256 byte values, from a spread of seeds, against an independent bitwise CRC.
  const qencom::testing::Bytes block = qencom::testing::PatternBlock(4096, 7);
  // Sixteen seeds, ending exactly on 0xFFFF; the counter is 32 bits wide because a 16-bit one
  // would wrap to 0x1110 and never end the loop.
  for (uint32_t seed = 0; seed <= 0xFFFF; seed += 0x1111) {
    SCOPED_TRACE(seed);
    EXPECT_EQ(
        link.CalcCrc(block.data(), static_cast<int32_t>(block.size()), static_cast<uint16_t>(seed)),
        qencom::testing::Crc16(block, static_cast<uint16_t>(seed)));
  }
}

TEST(Bcc, CoversTheDataAndTheEtx) {
  const uint8_t abc[] = {0x61, 0x62, 0x63};
  // 0x61 ^ 0x62 ^ 0x63 is 0x60, and the ETX, 0x03, makes it 0x63.
  EXPECT_EQ(Bcc(abc, 3), 0x63);
  EXPECT_EQ(Bcc(abc, 0), 0x03);
}

}  // namespace
