#include "link/QENCOM.h"

namespace qencom {

// Placeholder until the modem dialogue lands.
int32_t TMdQencom::SendCommand(const char*, int32_t, bool) { return kPortError; }
int32_t TMdQencom::ReadReply(char*, int32_t, int32_t) { return kPortError; }
int32_t TMdQencom::ModemCheck(const char*) { return kPortError; }
int32_t TMdQencom::ModemInit(const char*) { return kPortError; }
int32_t TMdQencom::ModemDial(const char*, int32_t, const char*) { return kPortError; }
int32_t TMdQencom::ModemAnswer(int32_t) { return kPortError; }
void TMdQencom::OnHook() { FOffHook = 0; }

}  // namespace qencom
