// The link object's modem operations: each hands over to the link's modem part.
#include "link/QENCOM.h"
#include "modem/Modem.h"

namespace qencom {

ResultCode TMdQencom::SendCommand(const char* Text, int32_t Count, bool AddCrLf) {
  return Attached<Modem>(FModemPart).SendCommand(Text, Count, AddCrLf);
}

ResultCode TMdQencom::ReadReply(char* Buffer, int32_t Seconds, int32_t Capacity) {
  return Attached<Modem>(FModemPart).ReadReply(Buffer, Seconds, Capacity);
}

ResultCode TMdQencom::ModemCheck(const char* Text) {
  return Attached<Modem>(FModemPart).ModemCheck(Text);
}

ResultCode TMdQencom::ModemInit(const char* Commands) {
  return Attached<Modem>(FModemPart).ModemInit(Commands);
}

ResultCode TMdQencom::ModemDial(const char* DialCommand, int32_t Seconds, const char* Commands) {
  return Attached<Modem>(FModemPart).ModemDial(DialCommand, Seconds, Commands);
}

ResultCode TMdQencom::ModemAnswer(int32_t Seconds) {
  return Attached<Modem>(FModemPart).ModemAnswer(Seconds);
}

void TMdQencom::OnHook() {
  Attached<Modem>(FModemPart).OnHook();
}

}  // namespace qencom
