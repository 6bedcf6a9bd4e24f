// The link object's transfer and prefix operations: each hands over to the link's transfer part.
#include "link/QENCOM.h"
#include "transfer/Transfer.h"

namespace qencom {

// Both sending operations end in the same Transfer::Send and differ only in the pacing they pass,
// so a change made there reaches paced and unpaced callers alike.
ResultCode TMdQencom::SendProcedure(const void* Data) {
  return Attached<Transfer>(FTransferPart).Send(Data, Pacing::kUnpaced);
}

ResultCode TMdQencom::SendProcedurePaced(const void* Data) {
  return Attached<Transfer>(FTransferPart).Send(Data, Pacing::kPaced);
}

ResultCode TMdQencom::ReceiveProcedure(void* Buffer) {
  return Attached<Transfer>(FTransferPart).Receive(Buffer);
}

ResultCode TMdQencom::AwaitEnquiry() {
  return Attached<Transfer>(FTransferPart).AwaitEnquiry();
}

ResultCode TMdQencom::OpenPrefixRecv(const char* File1Path, const char* File2Path,
                                     const char* File3Path, const char* File4Path,
                                     const char* File5Path, const char* UpdatePath) {
  return Attached<Transfer>(FTransferPart)
      .OpenPrefixRecv(File1Path, File2Path, File3Path, File4Path, File5Path, UpdatePath);
}

ResultCode TMdQencom::GetPrefix(const char* Selector, char* Lead, char* Body, char* Kind,
                                char* BlockSize, char* FileId, char* FileSize, char* BlockCount,
                                char* Trail) {
  return Attached<Transfer>(FTransferPart)
      .GetPrefix(Selector, Lead, Body, Kind, BlockSize, FileId, FileSize, BlockCount, Trail);
}

ResultCode TMdQencom::SendReversePrefix() {
  return Attached<Transfer>(FTransferPart).SendReversePrefix();
}

// Existing may yield null, and then 0 is returned. A Transfer also starts with 0 retries, so a
// caller cannot tell a link without a transfer part from one whose part has had none.
int32_t TMdQencom::BlockRetries() const {
  const Transfer* transfer = Existing<Transfer>(FTransferPart);
  return transfer ? transfer->BlockRetries() : 0;
}

// As with the retry count, kOk stands in for a null part and is also the part's starting value, so
// it does not prove that a transfer ran.
ResultCode TMdQencom::RetryCause() const {
  const Transfer* transfer = Existing<Transfer>(FTransferPart);
  return transfer ? transfer->RetryCause() : kOk;
}

// The flag is kept inside the Transfer, so this setter needs a part to write to and goes through
// Attached, unlike the two getters above.
void TMdQencom::SetNumberedBid(bool On) {
  Attached<Transfer>(FTransferPart).SetNumberedBid(On);
}

}  // namespace qencom
