// A capture file of what the spy relays, in the classic libpcap format, so that Wireshark and
// tshark read it with the dissector in tools/wireshark/. Each record is one event of the trace:
// a byte that says which side sent it, then the event's bytes as they were on the line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace qencom::host {

// The link type of the records: the first of those that libpcap leaves to private use
// (LINKTYPE_USER0), which Wireshark hands to a dissector registered for it.
constexpr uint32_t kPcapLinkType = 147;
// The record's first byte: the side that sent it, as the spy's command line names them.
constexpr uint8_t kPcapFromA = 0;
constexpr uint8_t kPcapFromB = 1;

class PcapWriter {
 public:
  PcapWriter() = default;
  PcapWriter(const PcapWriter&) = delete;
  PcapWriter& operator=(const PcapWriter&) = delete;
  ~PcapWriter();

  // Creates the file and writes its header; false when it cannot be written.
  bool Open(const std::string& path);
  bool IsOpen() const { return file_ != nullptr; }
  // One record: sent from side 0 (A) or 1 (B) at a time in seconds since 1970.
  void Write(int direction, double epochSeconds, const std::vector<uint8_t>& bytes);
  // Whether every write so far reached the file; closes it.
  bool Close();

 private:
  void Put32(uint32_t value);
  void Put16(uint16_t value);

  std::FILE* file_ = nullptr;
  bool failed_ = false;
};

}  // namespace qencom::host
