#include "platform/Event.h"

#include <windows.h>

namespace qencom::platform {
namespace {
constexpr DWORD kNoEventTurnMs = 10;
}  // namespace

struct AutoResetEvent::Native {
  Native() : event(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {}
  ~Native() {
    if (event) CloseHandle(event);
  }
  const HANDLE event;
};

AutoResetEvent::AutoResetEvent() : native_(std::make_unique<Native>()) {}
AutoResetEvent::~AutoResetEvent() = default;

void AutoResetEvent::Set() {
  if (native_->event) SetEvent(native_->event);
}

// Without an event of the system's the waiter sleeps in turns until Close ends it by other means.
void AutoResetEvent::Wait() {
  if (native_->event) {
    WaitForSingleObject(native_->event, INFINITE);
  } else {
    Sleep(kNoEventTurnMs);
  }
}

}  // namespace qencom::platform
