#include "link/QENCOM.h"

namespace qencom {

// Placeholder until the transfer procedures land.
int32_t TMdQencom::SendProcedure(const void*) { return FResult = kNotAllowed; }
int32_t TMdQencom::SendProcedurePaced(const void*) { return FResult = kNotAllowed; }
int32_t TMdQencom::ReceiveProcedure(void*) { return FResult = kNotAllowed; }
int32_t TMdQencom::AwaitEnquiry() { return FResult = kNotAllowed; }

}  // namespace qencom
