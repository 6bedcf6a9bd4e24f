// The 42 exported functions, the extensions of the ports and the link, and the library's load
// and unload. Each export runs one of four call frames and then a single operation of the
// slot's link object or port component.
#include "qencom00.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <type_traits>

#include "library/Globals.h"
#include "link/CaughtError.h"
#include "platform/Files.h"
#include "platform/Messages.h"
#include "platform/PortList.h"
#include "platform/Threads.h"
#include "platform/Trace.h"
#include "protocol/PrefixRecord.h"

using qencom::TMdQencom;
using namespace qencom::library;

namespace {

constexpr char kDllVersion[] = "2.19";
constexpr size_t kRegistryValueSize = 257;
// ReceiveBlock's answer for a read that failed.
constexpr int32_t kReceiveFailed = -1;
// Where Linux describes its devices, for the port list.
constexpr char kSystemDevices[] = "/sys";

// A text into a fixed field of a host's struct: cut to fit, always terminated.
template <size_t N>
void CopyText(const std::string& text, char (&field)[N]) {
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

// The one place where an error raised below the exports stops: nothing thrown may cross into
// the host's code. Every export that does more than copy a constant runs its body here, most
// through one of the call frames below;
// what it catches goes to the trace under the export's name, and the export answers with its
// failure value (a port error, QEN_PORT_ERROR, where it returns a result code). Below the
// exports, operations report their failures as results.
template <class Body, class Failure>
auto Shielded(const char* where, Failure failure, Body body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    qencom::TraceCaught(where);
    if constexpr (std::is_invocable_v<Failure>)
      return failure();
    else
      return failure;
  }
}

// For the exports without a result.
template <class Body>
void ShieldedDo(const char* where, Body body) noexcept {
  Shielded(
      where, [] {}, body);
}

// Every frame first asks who may drive the slot: a link belongs to the thread that created it,
// and a call from any other thread is refused before it touches the link, its port or the
// busy mark. Only the abort flag and posts reach a slot from any thread. Each frame runs
// shielded, under the name of its export.

// Guarded: only a slot that already has a link object, driven by the calling thread.
template <class Operation>
int32_t Guarded(const char* where, int32_t PortNo, Operation operation) {
  return Shielded(where, int32_t{qencom::kPortError}, [&]() -> int32_t {
    switch (AccessOf(PortNo)) {
      case SlotAccess::kOwner:
        break;
      case SlotAccess::kOtherThread:
      case SlotAccess::kOrphaned:
        return qencom::kNotAllowed;
      case SlotAccess::kOutOfRange:
      case SlotAccess::kNoLink:
        return qencom::kBadSlot;
    }
    BusyScope busy(PortNo);
    return operation(*LinkOf(PortNo));
  });
}

// Whether the calling thread may release the slot's link object and make a new one: a fresh
// slot, one whose thread has ended, or its own outside a wait of the same slot (which uses the
// port these operations release). 0, or the refusal.
int32_t MayRecreate(SlotAccess access, int32_t PortNo) {
  switch (access) {
    case SlotAccess::kOutOfRange:
      return qencom::kBadSlot;
    case SlotAccess::kOtherThread:
      return qencom::kNotAllowed;
    case SlotAccess::kOwner:
      return BusyScope::IsBusy(PortNo) ? qencom::kNotAllowed : qencom::kOk;
    case SlotAccess::kNoLink:
    case SlotAccess::kOrphaned:
      break;
  }
  return qencom::kOk;
}

// Create on demand: a fresh slot, or one whose thread has ended, gets a new link object.
template <class Operation>
int32_t CreateOnDemand(const char* where, int32_t PortNo, Operation operation) {
  return Shielded(where, int32_t{qencom::kPortError}, [&]() -> int32_t {
    const SlotAccess access = AccessOf(PortNo);
    if (const int32_t refused = MayRecreate(access, PortNo)) return refused;
    if (access != SlotAccess::kOwner) {
      RecreateLink(PortNo);
      SetModemUseMark(PortNo, 0);
    }
    BusyScope busy(PortNo);
    return operation(*LinkOf(PortNo));
  });
}

// Unguarded: straight to the slot's port component; nothing without an open port or from a
// thread that does not drive the slot. A read or a full transmit queue lets messages run, so
// the slot counts as busy meanwhile too.
template <class Result, class Operation>
Result Unguarded(const char* where, int32_t PortNo, Result none, Operation operation) {
  return Shielded(where, none, [&]() -> Result {
    if (AccessOf(PortNo) != SlotAccess::kOwner) return none;
    TMdQencom* link = LinkOf(PortNo);
    if (!link->Comm() || !link->Comm()->IsOpen()) return none;
    BusyScope busy(PortNo);
    return operation(*link->Comm());
  });
}

// Unguarded, for the port functions that have no result.
template <class Operation>
void UnguardedDo(const char* where, int32_t PortNo, Operation operation) {
  Unguarded(where, PortNo, 0, [&](qencom::TCommX& comm) {
    operation(comm);
    return 0;
  });
}

// A time limit set through the exports: a limit the open port refuses is still stored and
// applies at the next open; the port keeps its previous limits meanwhile.
void SetTimeLimit(const char* where, int32_t PortNo, int32_t Milliseconds,
                  qencom::CommResult (qencom::TCommX::*setter)(int32_t)) {
  UnguardedDo(where, PortNo, [&](qencom::TCommX& comm) { (comm.*setter)(Milliseconds); });
}

// Marks a link as a modem link after a modem operation, whatever its result.
int32_t MarkModemUse(int32_t PortNo, TMdQencom& link, int32_t result) {
  SetModemUseMark(PortNo, 1);
  link.SetModemUseFLG(true);
  return result;
}

// Library unload: every link object still alive is destroyed with the library. When the process
// ends with its other threads already stopped, the system releases the ports itself.
struct Unloader {
  ~Unloader() {
    if (!qencom::platform::ProcessEnding()) DestroyAllLinks();
  }
} g_unloader;

// The extensions' bodies, run shielded by their exports.
int32_t PortStatus(int32_t PortNo, qencom_port_status_t* Status) {
  if (SlotCheck(PortNo) == qencom::kBadSlot || Status == nullptr) return qencom::kBadSlot;
  auto copy = [](const std::string& text, char(&field)[QENCOM_TEXT_MAX]) {
    std::memset(field, 0, sizeof field);
    std::memcpy(field, text.data(), std::min(text.size(), sizeof field - 1));
  };
  const TMdQencom* link = AccessOf(PortNo) == SlotAccess::kOwner ? LinkOf(PortNo) : nullptr;
  const qencom::platform::OpenFailure failure = qencom::LastOpenFailure(PortNo);
  Status->open = link != nullptr && link->Comm() && link->Comm()->IsOpen() ? 1 : 0;
  Status->system_error = failure.systemError;
  copy(qencom::platform::SerialDeviceName(PortNo), Status->device);
  const std::string remark = Status->open ? link->Comm()->PortRemark() : std::string();
  copy(remark.empty() ? failure.text : remark, Status->error_text);
  return qencom::kOk;
}

int32_t BlockRetries(int32_t PortNo) {
  if (SlotCheck(PortNo) == qencom::kBadSlot || AccessOf(PortNo) != SlotAccess::kOwner) return 0;
  const TMdQencom* link = LinkOf(PortNo);
  return link ? link->BlockRetries() : 0;
}

int32_t BlockRetryCause(int32_t PortNo) {
  if (SlotCheck(PortNo) == qencom::kBadSlot || AccessOf(PortNo) != SlotAccess::kOwner)
    return qencom::kOk;
  const TMdQencom* link = LinkOf(PortNo);
  return link ? link->RetryCause() : qencom::kOk;
}

int32_t SetDevice(int32_t PortNo, const char* Device) {
  if (PortNo < kFirstSlot || PortNo > kLastSlot) return qencom::kBadSlot;
  const std::string device = Device ? Device : "";
  if (device.size() >= QENCOM_TEXT_MAX) return qencom::kNotAllowed;
  qencom::platform::SetSerialDevice(PortNo, device);
  return qencom::kOk;
}

int32_t ListPorts(const char* Root, qencom_port_info_t* Ports, int32_t Capacity, int32_t* Count) {
  if (Count == nullptr || Capacity < 0 || (Ports == nullptr && Capacity > 0))
    return qencom::kNotAllowed;
  const auto ports = qencom::platform::ListSerialPorts(Root ? Root : kSystemDevices);
  const size_t written = std::min(ports.size(), static_cast<size_t>(Capacity));
  for (size_t i = 0; i < written; ++i) {
    const qencom::platform::SerialPortEntry& from = ports[i];
    qencom_port_info_t& to = Ports[i];
    std::memset(&to, 0, sizeof to);
    to.port = from.port;
    CopyText(from.name, to.name);
    CopyText(from.device, to.device);
    CopyText(from.description, to.description);
    CopyText(from.driver, to.driver);
    CopyText(from.uart, to.uart);
    CopyText(from.vendorId, to.vendor_id);
    CopyText(from.productId, to.product_id);
    CopyText(from.serialNumber, to.serial_number);
    CopyText(from.manufacturer, to.manufacturer);
    CopyText(from.product, to.product);
  }
  *Count = static_cast<int32_t>(ports.size());
  return qencom::kOk;
}

}  // namespace

extern "C" {

int32_t QENAPI QenOpen(int32_t PortNo, int32_t BitRate, int32_t BlockSize, uint8_t NoFlow) {
  return Shielded(__func__, int32_t{qencom::kPortError}, [&]() -> int32_t {
    if (const int32_t refused = MayRecreate(AccessOf(PortNo), PortNo)) return refused;
    TMdQencom* link = RecreateLink(PortNo);
    BusyScope busy(PortNo);
    return link->OpenLink(PortNo, BitRate, BlockSize, NoFlow != 0);
  });
}

int32_t QENAPI QenClose(int32_t PortNo) {
  return CreateOnDemand(__func__, PortNo, [&](TMdQencom& link) {
    SetModemUseMark(PortNo, 0);
    return link.CloseLink(false);
  });
}

int32_t QENAPI QenClose_Private00(int32_t PortNo, uint8_t TurnAround) {
  return CreateOnDemand(__func__, PortNo, [&](TMdQencom& link) {
    SetModemUseMark(PortNo, 0);
    return link.CloseLink(TurnAround != 0);
  });
}

int32_t QENAPI QenAbort(int32_t PortNo, int32_t Code) {
  return Guarded(__func__, PortNo, [&](TMdQencom& link) { return link.AbortLink(Code); });
}

int32_t QENAPI QenSend(int32_t PortNo, const void* Data) {
  return Guarded(__func__, PortNo, [&](TMdQencom& link) {
    return Data ? link.SendProcedure(Data) : int32_t{qencom::kPortError};
  });
}

int32_t QENAPI QenSendMoto(int32_t PortNo, const void* Data) {
  return Guarded(__func__, PortNo, [&](TMdQencom& link) {
    return Data ? link.SendProcedurePaced(Data) : int32_t{qencom::kPortError};
  });
}

int32_t QENAPI QenRecv(int32_t PortNo, void* Buffer) {
  return Shielded(__func__, int32_t{qencom::kPortError}, [&] {
    qencom::platform::DebugOutput("QenRecv ent port" + std::to_string(PortNo));
    const int32_t result = Guarded(__func__, PortNo, [&](TMdQencom& link) {
      return Buffer ? link.ReceiveProcedure(Buffer) : int32_t{qencom::kPortError};
    });
    qencom::platform::DebugOutput("QenRecv exit " + std::to_string(result));
    return result;
  });
}

int32_t QENAPI QenGetNewQenEnq(int32_t PortNo) {
  return Guarded(__func__, PortNo, [](TMdQencom& link) { return link.AwaitEnquiry(); });
}

void QENAPI ChangeBlockSize(int32_t PortNo, int32_t BlockSize) {
  // Inside a wait of the same slot the running receive has sized its buffer already.
  if (AccessOf(PortNo) != SlotAccess::kOwner || BusyScope::IsBusy(PortNo)) return;
  Guarded(__func__, PortNo, [&](TMdQencom& link) {
    link.SetBlockSize(BlockSize);
    return int32_t{qencom::kOk};
  });
}

int32_t QENAPI SendBlock(int32_t PortNo, const void* Data, int32_t Count, uint8_t Framed) {
  return Guarded(__func__, PortNo, [&](TMdQencom& link) -> int32_t {
    if (Data == nullptr && Count > 0) return qencom::kPortError;
    return link.SendFrame(Data, Count, Framed);
  });
}

int32_t QENAPI RecvBlock(int32_t PortNo, void* Buffer, int32_t Seconds) {
  return Guarded(__func__, PortNo, [&](TMdQencom& link) {
    return Buffer ? link.ReceiveFrame(Buffer, Seconds) : int32_t{qencom::kPortError};
  });
}

int32_t QENAPI QenGetPutAbort(int32_t PortNo, int32_t Value) {
  return Shielded(__func__, int32_t{qencom::kBadSlot},
                  [&] { return GetPutAbortAnyThread(PortNo, Value); });
}

int32_t QENAPI QenGetDllVersion(char* Dest) {
  if (Dest == nullptr) return qencom::kPortError;
  std::memcpy(Dest, kDllVersion, sizeof kDllVersion);
  return qencom::kOk;
}

int32_t QENAPI QenOpenArgClr(int32_t PortNo) {
  return Guarded(__func__, PortNo, [](TMdQencom& link) { return link.ResetLink(); });
}

int32_t QENAPI QencomSetCommPortExist(int32_t PortNo, uint8_t Flag) {
  return Guarded(__func__, PortNo, [&](TMdQencom& link) {
    link.SetPortExist(Flag);
    return int32_t{qencom::kOk};
  });
}

void QENAPI DiscardInBuffer(int32_t PortNo) {
  UnguardedDo(__func__, PortNo, [](qencom::TCommX& comm) { comm.PurgeReceive(); });
}

void QENAPI DiscardOutBuffer(int32_t PortNo) {
  UnguardedDo(__func__, PortNo, [](qencom::TCommX& comm) { comm.PurgeTrans(); });
}

int32_t QENAPI GetReceiveLength(int32_t PortNo) {
  return Unguarded(__func__, PortNo, int32_t{0},
                   [](qencom::TCommX& comm) { return comm.ReceiveLength(); });
}

int32_t QENAPI GetTransLength(int32_t PortNo) {
  return Unguarded(__func__, PortNo, int32_t{0},
                   [](qencom::TCommX& comm) { return comm.TransLength(); });
}

void QENAPI SetTimeOutReceive(int32_t PortNo, int32_t Milliseconds) {
  SetTimeLimit(__func__, PortNo, Milliseconds, &qencom::TCommX::SetTimeOutReceive);
}

void QENAPI SetTimeOutTrans(int32_t PortNo, int32_t Milliseconds) {
  SetTimeLimit(__func__, PortNo, Milliseconds, &qencom::TCommX::SetTimeOutTrans);
}

int32_t QENAPI GetTimeOutReceive(int32_t PortNo) {
  return Unguarded(__func__, PortNo, int32_t{0},
                   [](qencom::TCommX& comm) { return comm.TimeOutReceive(); });
}

int32_t QENAPI GetTimeOutTrans(int32_t PortNo) {
  return Unguarded(__func__, PortNo, int32_t{0},
                   [](qencom::TCommX& comm) { return comm.TimeOutTrans(); });
}

uint8_t QENAPI TransBlock(int32_t PortNo, const void* Data, int32_t Count) {
  if (Data == nullptr && Count > 0) return 0;
  return Unguarded(__func__, PortNo, uint8_t{0},
                   [&](qencom::TCommX& comm) -> uint8_t { return comm.TransData(Data, Count).Ok(); });
}

int32_t QENAPI ReceiveBlock(int32_t PortNo, void* Buffer, int32_t Count) {
  return Unguarded(__func__, PortNo, int32_t{0}, [&](qencom::TCommX& comm) {
    const qencom::CommResult read = comm.ReceiveData(Buffer, Count);
    return read.Ok() ? read.Bytes() : kReceiveFailed;
  });
}

void QENAPI SetRtsEnable(int32_t PortNo, uint8_t Flag) {
  UnguardedDo(__func__, PortNo, [&](qencom::TCommX& comm) { comm.SetRts(Flag); });
}

void QENAPI SetDtrEnable(int32_t PortNo, uint8_t Flag) {
  UnguardedDo(__func__, PortNo, [&](qencom::TCommX& comm) { comm.SetDtr(Flag); });
}

uint8_t QENAPI IsOpen(int32_t PortNo) {
  return Shielded(__func__, uint8_t{0}, [&] { return CreatedMark(PortNo); });
}

void QENAPI QenPortClose(int32_t PortNo) {
  CreateOnDemand(__func__, PortNo, [](TMdQencom& link) {
    link.ClosePort();
    return int32_t{qencom::kOk};
  });
}

uint8_t QENAPI IsRlsdSignal(int32_t PortNo) {
  return Unguarded(__func__, PortNo, uint8_t{0},
                   [](qencom::TCommX& comm) -> uint8_t { return comm.IsRlsd(); });
}

uint8_t QENAPI IsDsrSignal(int32_t PortNo) {
  return Unguarded(__func__, PortNo, uint8_t{0},
                   [](qencom::TCommX& comm) -> uint8_t { return comm.IsDsr(); });
}

uint8_t QENAPI IsCtsSignal(int32_t PortNo) {
  return Unguarded(__func__, PortNo, uint8_t{0},
                   [](qencom::TCommX& comm) -> uint8_t { return comm.IsCts(); });
}

void QENAPI RegistryGetValue(const char* ValueName, char* Dest) {
  if (Dest == nullptr) return;
  const auto empty = [Dest] { Dest[0] = '\0'; };
  Shielded(__func__, empty, [&] {
    auto name = qencom::platform::SerialPortNameOf(ValueName);
    if (!name) return;
    char value[kRegistryValueSize] = {};
    std::strncpy(value, name->c_str(), kRegistryValueSize - 1);
    std::memcpy(Dest, value, kRegistryValueSize);
  });
}

int32_t QENAPI QenOnline(int32_t PortNo, const char* DialCommand, int32_t Seconds,
                         const char* Commands) {
  return Guarded(__func__, PortNo, [&](TMdQencom& link) {
    return MarkModemUse(PortNo, link, link.ModemDial(DialCommand, Seconds, Commands));
  });
}

int32_t QENAPI QenConnect(int32_t PortNo, int32_t Seconds) {
  return Guarded(__func__, PortNo, [&](TMdQencom& link) { return link.ModemAnswer(Seconds); });
}

int32_t QENAPI SendAt(int32_t PortNo, const char* Text, int32_t Count, uint8_t AddCrLf) {
  return Guarded(__func__, PortNo, [&](TMdQencom& link) {
    return Text ? link.SendCommand(Text, Count, AddCrLf != 0) : int32_t{qencom::kPortError};
  });
}

int32_t QENAPI RecvAt(int32_t PortNo, char* Buffer, int32_t Seconds) {
  return Guarded(__func__, PortNo, [&](TMdQencom& link) {
    return Buffer ? link.ReadReply(Buffer, Seconds, QENCOM_RECVAT_MAX + 1)
                  : int32_t{qencom::kPortError};
  });
}

int32_t QENAPI InitModem(int32_t PortNo, const char* Commands) {
  return Guarded(__func__, PortNo, [&](TMdQencom& link) {
    return MarkModemUse(PortNo, link, link.ModemInit(Commands));
  });
}

int32_t QENAPI CheckModem(int32_t PortNo, const char* Text) {
  return Guarded(__func__, PortNo, [&](TMdQencom& link) {
    return Text ? link.ModemCheck(Text) : int32_t{qencom::kPortError};
  });
}

int32_t QENAPI QenGetPrefix(int32_t PortNo, const char* Selector, char* Lead, char* Body,
                            char* Kind, char* BlockSize, char* FileId, char* FileSize,
                            char* BlockCount, char* Trail) {
  return Guarded(__func__, PortNo, [&](TMdQencom& link) {
    return link.GetPrefix(Selector, Lead, Body, Kind, BlockSize, FileId, FileSize, BlockCount,
                          Trail);
  });
}

int32_t QENAPI QenOpen_PrefixRecv(int32_t PortNo, const char* File1, const char* File2,
                                  const char* File3, const char* File4, const char* File5,
                                  const char* Update, int32_t, int32_t, int32_t, int32_t, int32_t) {
  return Guarded(__func__, PortNo, [&](TMdQencom& link) {
    return link.OpenPrefixRecv(File1, File2, File3, File4, File5, Update);
  });
}

int32_t QENAPI QenClose_Rev_PrefixSend(int32_t PortNo) {
  return Guarded(__func__, PortNo, [](TMdQencom& link) { return link.SendReversePrefix(); });
}

int32_t qencom_post(int32_t PortNo, void (*fn)(void* context), void* context) {
  return Shielded(__func__, int32_t{qencom::kPortError}, [&]() -> int32_t {
    return PostToSlot(PortNo, fn, context) ? qencom::kOk : qencom::kBadSlot;
  });
}

void qencom_process_messages(void) {
  ShieldedDo(__func__, [] { qencom::platform::ProcessMessages(); });
}

const char* qencom_result_text(int32_t Result) {
  return qencom::ResultText(Result);
}

int32_t qencom_port_status(int32_t PortNo, qencom_port_status_t* Status) {
  return Shielded(__func__, int32_t{qencom::kPortError},
                  [&] { return PortStatus(PortNo, Status); });
}

int32_t qencom_block_retries(int32_t PortNo) {
  return Shielded(__func__, int32_t{0}, [&] { return BlockRetries(PortNo); });
}

int32_t qencom_block_retry_cause(int32_t PortNo) {
  return Shielded(__func__, int32_t{qencom::kOk}, [&] { return BlockRetryCause(PortNo); });
}

int32_t qencom_set_numbered(int32_t PortNo, int32_t Numbered) {
  return Guarded(__func__, PortNo, [&](TMdQencom& link) {
    if (Numbered != 0 && Numbered != 1) return int32_t{qencom::kNotAllowed};
    link.SetNumberedBid(Numbered == 1);
    return int32_t{qencom::kOk};
  });
}

int32_t qencom_last_answer(int32_t PortNo) {
  return Guarded(__func__, PortNo, [](TMdQencom& link) { return int32_t{link.LastAnswer()}; });
}

int32_t qencom_prefix_block_size(const char* Field) {
  if (Field == nullptr) return 0;
  return qencom::prefix::BlockSizeOf({Field, qencom::prefix::kBlockSizeText.length}).value_or(0);
}

int32_t qencom_prefix_file(const char* Field) {
  if (Field == nullptr) return 0;
  const auto index = qencom::prefix::PathIndexOf(
      qencom::prefix::FileIdOf({Field, qencom::prefix::kFileId.length}));
  return index ? static_cast<int32_t>(*index) + 1 : 0;
}

int32_t qencom_set_device(int32_t PortNo, const char* Device) {
  return Shielded(__func__, int32_t{qencom::kPortError}, [&] { return SetDevice(PortNo, Device); });
}

int32_t qencom_list_ports(const char* Root, qencom_port_info_t* Ports, int32_t Capacity,
                          int32_t* Count) {
  return Shielded(__func__, int32_t{qencom::kPortError},
                  [&] { return ListPorts(Root, Ports, Capacity, Count); });
}

}  // extern "C"
