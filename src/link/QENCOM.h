// The link object: one port slot's link with every operation its exports perform, under the
// names the exports know. It is a front: the link's own operations are those of its line
// service (link/Line.h); the procedures and the prefix exchange (transfer/) and the modem
// dialogue (modem/) are parts of their own, made on the line when first used, and those
// operations of the front are defined in the folders of their parts.
#pragma once

#include <cstdint>
#include <memory>

#include "link/Line.h"

namespace qencom {

class TMdQencom {
 public:
  TMdQencom() = default;
  // Runs DataModuleDestroy while the parts can still act on it, then releases everything.
  ~TMdQencom() { FLine.DataModuleDestroy(); }
  TMdQencom(const TMdQencom&) = delete;
  TMdQencom& operator=(const TMdQencom&) = delete;

  const platform::QueueRef& Queue() const { return FLine.Queue(); }
  bool OwnedByCallingThread() const { return FLine.OwnedByCallingThread(); }
  bool OwnerEnded() const { return FLine.OwnerEnded(); }

  // ---- creation, destruction, setters ----
  void SetModemUseFLG(bool Value) { FLine.SetModemUseFLG(Value); }
  void TmWaitTimer() { FLine.TmWaitTimer(); }
  void TmRxOverTimer() { FLine.TmRxOverTimer(); }
  uint8_t SetPortExist(uint8_t Flag) { return FLine.SetPortExist(Flag); }
  void SetBlockSize(int32_t Size) { FLine.SetBlockSize(Size); }
  int32_t GetPutAbort(int32_t Value) { return FLine.GetPutAbort(Value); }

  // ---- open, reopen, close, abort ----
  ResultCode OpenLink(int32_t PortNo, int32_t BitRate, int32_t BlockSize, bool NoFlow) {
    return FLine.OpenLink(PortNo, BitRate, BlockSize, NoFlow);
  }
  ResultCode ReopenLink() { return FLine.ReopenLink(); }
  ResultCode CloseLink(bool TurnAround) { return FLine.CloseLink(TurnAround); }
  ResultCode AbortLink(int32_t Code) { return FLine.AbortLink(Code); }
  void ClosePort() { FLine.ClosePort(); }
  ResultCode ResetLink() { return FLine.ResetLink(); }

  // ---- waits ----
  void WaitSeconds(int32_t Seconds) { FLine.WaitSeconds(Seconds); }
  void StartTimeout(uint32_t SpanMs) { FLine.StartTimeout(SpanMs); }
  uint32_t TimeoutElapsed() { return FLine.TimeoutElapsed(); }
  static constexpr uint32_t FTickWrap = Line::FTickWrap;
  bool Expired() { return FLine.Expired(); }
  void TimedPause(uint32_t SpanMs) { FLine.TimedPause(SpanMs); }

  // ---- frames ----
  uint16_t CalcCrc(const void* Data, int32_t Count, uint16_t Seed) {
    return FLine.CalcCrc(Data, Count, Seed);
  }
  ResultCode SendFrame(const void* Data, int32_t Count, uint8_t Framed) {
    return FLine.SendFrame(Data, Count, Framed);
  }
  ResultCode SendFramePaced(const void* Data, int32_t Count, uint8_t Framed) {
    return FLine.SendFramePaced(Data, Count, Framed);
  }
  ResultCode ReceiveFrame(void* Buffer, int32_t Seconds) {
    return FLine.ReceiveFrame(Buffer, Seconds);
  }

  // ---- transfer procedures (transfer/) ----
  ResultCode SendProcedure(const void* Data);
  ResultCode SendProcedurePaced(const void* Data);
  ResultCode ReceiveProcedure(void* Buffer);
  ResultCode AwaitEnquiry();

  // ---- prefix exchange (transfer/) ----
  ResultCode OpenPrefixRecv(const char* File1Path, const char* File2Path, const char* File3Path,
                            const char* File4Path, const char* File5Path, const char* UpdatePath);
  ResultCode GetPrefix(const char* Selector, char* Lead, char* Body, char* Kind, char* BlockSize,
                       char* FileId, char* FileSize, char* BlockCount, char* Trail);
  ResultCode SendReversePrefix();

  // ---- modem (modem/) ----
  ResultCode SendCommand(const char* Text, int32_t Count, bool AddCrLf);
  ResultCode ReadReply(char* Buffer, int32_t Seconds, int32_t Capacity);
  ResultCode ModemCheck(const char* Text);
  ResultCode ModemInit(const char* Commands);
  ResultCode ModemDial(const char* DialCommand, int32_t Seconds, const char* Commands);
  ResultCode ModemAnswer(int32_t Seconds);
  void OnHook();

  // The port component while the link has one; the raw port exports reach it here.
  TCommX* Comm() const { return FLine.Comm(); }
  // The retries of the last call of a sending or receiving procedure, for the host's progress
  // (transfer/).
  int32_t BlockRetries() const;
  // What brought the last of those retries, for the host's trace (transfer/).
  ResultCode RetryCause() const;
  // Whether a bid from plain acknowledgements asks for numbered ones: the sending station's
  // way into numbered mode, which the remote station takes from the bid itself (transfer/).
  void SetNumberedBid(bool On);
  // What the frame receiver read last: the answer behind a procedure's result, so that a host
  // can tell a frame error from the remote station's disconnect, both of them result 2.
  ResultCode LastAnswer() const { return FLine.LastAnswer(); }

 private:
  // The part of class Part held in Slot, made on the line at its first use.
  template <class Part>
  Part& Attached(std::unique_ptr<LinePart>& Slot) {
    if (!Slot) Slot = std::make_unique<Part>(FLine);
    return static_cast<Part&>(*Slot);
  }
  // The part held in Slot, or none before its first use.
  template <class Part>
  static const Part* Existing(const std::unique_ptr<LinePart>& Slot) {
    return static_cast<const Part*>(Slot.get());
  }

  // The tests' and fuzzers' seam (tests/fixtures/LinkProbe.h).
  friend class testing::LinkProbe;

  // The line outlives its parts, which hold it.
  Line FLine;
  std::unique_ptr<LinePart> FTransferPart;  // transfer/Transfer.h
  std::unique_ptr<LinePart> FModemPart;     // modem/Modem.h
};

}  // namespace qencom
