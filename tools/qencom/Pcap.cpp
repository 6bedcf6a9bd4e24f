#include "qencom/Pcap.h"

#include <algorithm>
#include <cmath>

namespace qencom::host {
namespace {

// The classic format with microsecond times, version 2.4; fields little-endian, which the
// magic number tells readers.
constexpr uint32_t kMagic = 0xA1B2C3D4;
constexpr uint16_t kVersionMajor = 2;
constexpr uint16_t kVersionMinor = 4;
// Longer than any event: a frame of the largest block, or a run of damaged bytes.
constexpr uint32_t kSnapLength = 65535;
constexpr double kMicrosecondsPerSecond = 1e6;
constexpr int kBitsPerByte = 8;

}  // namespace

PcapWriter::~PcapWriter() {
  Close();
}

bool PcapWriter::Open(const std::string& path) {
  file_ = std::fopen(path.c_str(), "wb");
  if (!file_) return false;
  Put32(kMagic);
  Put16(kVersionMajor);
  Put16(kVersionMinor);
  Put32(0);  // times are UTC
  Put32(0);  // their accuracy is not stated
  Put32(kSnapLength);
  Put32(kPcapLinkType);
  return !failed_;
}

void PcapWriter::Write(int direction, double epochSeconds, const std::vector<uint8_t>& bytes) {
  if (!file_) return;
  auto micros = static_cast<uint64_t>(std::llround(epochSeconds * kMicrosecondsPerSecond));
  const auto perSecond = static_cast<uint64_t>(kMicrosecondsPerSecond);
  const auto length =
      static_cast<uint32_t>(std::min<size_t>(1 + bytes.size(), static_cast<size_t>(kSnapLength)));
  Put32(static_cast<uint32_t>(micros / perSecond));
  Put32(static_cast<uint32_t>(micros % perSecond));
  Put32(length);  // as kept
  Put32(length);  // as it was
  const uint8_t side = direction == 0 ? kPcapFromA : kPcapFromB;
  if (std::fputc(side, file_) == EOF) failed_ = true;
  if (std::fwrite(bytes.data(), 1, length - 1, file_) != length - 1) failed_ = true;
  // A reader that follows the capture while it grows sees whole records.
  if (std::fflush(file_) != 0) failed_ = true;
}

bool PcapWriter::Close() {
  if (file_ && std::fclose(file_) != 0) failed_ = true;
  file_ = nullptr;
  return !failed_;
}

void PcapWriter::Put32(uint32_t value) {
  Put16(static_cast<uint16_t>(value & 0xFFFF));
  Put16(static_cast<uint16_t>(value >> (2 * kBitsPerByte)));
}

void PcapWriter::Put16(uint16_t value) {
  const uint8_t bytes[2] = {static_cast<uint8_t>(value & 0xFF),
                            static_cast<uint8_t>(value >> kBitsPerByte)};
  if (std::fwrite(bytes, 1, 2, file_) != 2) failed_ = true;
}

}  // namespace qencom::host
