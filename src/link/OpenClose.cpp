#include "link/QENCOM.h"

namespace qencom {

// Placeholder until the open/close operations land.
int32_t TMdQencom::OpenLink(int32_t, int32_t, int32_t, bool) { return FResult = kNotAllowed; }
int32_t TMdQencom::ReopenLink() { return FResult = kNotAllowed; }
int32_t TMdQencom::CloseLink(bool) { return FResult; }
int32_t TMdQencom::AbortLink(int32_t Code) {
  if (FOpenState == kOpenReopenPending) FAbort.store(1);
  FResult = FLinkState == kLinkClosed ? int32_t{kNotAllowed} : Code;
  return FResult;
}
void TMdQencom::ClosePort() {}
int32_t TMdQencom::ResetLink() { return kOk; }

}  // namespace qencom
