#include "platform/CriticalSection.h"

#include <windows.h>

namespace qencom::platform {

struct CriticalSection::Native {
  Native() { InitializeCriticalSection(&section); }
  ~Native() { DeleteCriticalSection(&section); }
  CRITICAL_SECTION section;
};

CriticalSection::CriticalSection() : native_(std::make_unique<Native>()) {}
CriticalSection::~CriticalSection() = default;

void CriticalSection::lock() {
  EnterCriticalSection(&native_->section);
}

void CriticalSection::unlock() {
  LeaveCriticalSection(&native_->section);
}

}  // namespace qencom::platform
