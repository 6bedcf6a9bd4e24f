#include "protocol/BlockCheck.h"

#include "link/QENCOM.h"

namespace qencom {

static_assert(kCrcTable[1] == kCrcPolynomial);

uint16_t TMdQencom::CalcCrc(const void* Data, int32_t Count, uint16_t Seed) {
  FCrc.FLastCrc = Crc16(static_cast<const uint8_t*>(Data), Count, Seed);
  return FCrc.FLastCrc;
}

}  // namespace qencom
