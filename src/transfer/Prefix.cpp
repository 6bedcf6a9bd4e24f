#include "link/QENCOM.h"

namespace qencom {

// Placeholder until the prefix exchange lands.
int32_t TMdQencom::OpenPrefixRecv(const char*, const char*, const char*, const char*, const char*,
                                  const char*) {
  return kNotAllowed;
}
int32_t TMdQencom::GetPrefix(const char*, char*, char*, char*, char*, char*, char*, char*, char*) {
  return kPrefixKind;
}
int32_t TMdQencom::SendReversePrefix() { return kPrefixBlockSize; }

}  // namespace qencom
