// The transfer procedures and the prefix exchange of one link: what they keep between calls
// (the answers a call may have left due, the retries of the last call, the prefix records),
// on the link's line service.
#pragma once

#include <array>
#include <cstdint>

#include "link/Line.h"

namespace qencom {

constexpr int kPrefixAreas = 3;
using PrefixAreas = std::array<std::array<uint8_t, kPrefixSize>, kPrefixAreas>;

class Transfer : public LinePart {
 public:
  explicit Transfer(Line& line) : LinePart(line) {}

  // The sending procedure: one block of the block size, bidding for the line first when the
  // link is not yet sending.
  ResultCode Send(const void* Data, Pacing Paced);
  // The receiving procedure: answers the remote station's enquiry, then one block per call.
  ResultCode Receive(void* Buffer);
  // The receiving procedure up to the enquiry it answers: which acknowledgements it set up.
  ResultCode AwaitEnquiry();

  // The prefix exchange.
  ResultCode OpenPrefixRecv(const char* File1Path, const char* File2Path, const char* File3Path,
                            const char* File4Path, const char* File5Path, const char* UpdatePath);
  ResultCode GetPrefix(const char* Selector, char* Lead, char* Body, char* Kind, char* BlockSize,
                       char* FileId, char* FileSize, char* BlockCount, char* Trail);
  ResultCode SendReversePrefix();

  int32_t BlockRetries() const { return FBlockRetries; }
  ResultCode RetryCause() const { return FRetryCause; }
  void SetNumberedBid(bool On) { FNumberedBid = On; }

  // An open clears the records a host can read (GetPrefix reads the first and the request
  // area); a new transfer owes no answers of the last.
  void Opening() override;
  void Restarting() override { FAnswersOwed = 0; }

 private:
  // What a call of the receiving procedure is for.
  enum class ReceiveMode {
    kBlocks,       // one block, answering the enquiry first when it is due
    kEnquiryOnly,  // ends right after answering the enquiry
  };
  // One call of each procedure.
  class SendRun;
  class ReceiveRun;
  // The pause and the purges before a retry or a disconnect of the sending procedure.
  void RecoveryStep();

  friend class testing::LinkProbe;

  int32_t FBlockRetries = 0;
  // What brought the last of those retries: the answer, or the silence.
  ResultCode FRetryCause = kOk;
  bool FNumberedBid = false;
  // Answers of the remote station that the last call of the sending procedure asked for and
  // may not have read: each may still arrive during the next call.
  int32_t FAnswersOwed = 0;
  PrefixAreas FPrefix{};
};

}  // namespace qencom
