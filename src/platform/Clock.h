// Tick count and sleep: the only clocks of the library.
#pragma once

#include <cstdint>

namespace qencom::platform {

// Milliseconds since an arbitrary start, 32-bit, wrapping to 0 after 0xFFFFFFFF.
uint32_t TickCount();

// Suspends the calling thread for milliseconds, as closely as the system's clock allows (on
// Linux never less, measured on the clock); 0 gives up the rest of the time slice.
void SleepMs(uint32_t milliseconds);

// Replaces the tick source (for tests); nullptr restores the system clock.
using TickSource = uint32_t (*)();
void SetTickSource(TickSource source);

// Replaces the sleep (for tests that must not wait, such as fuzzing); nullptr restores the
// system sleep. The replacement runs for every thread, so it decides which ones really sleep.
using SleepHook = void (*)(uint32_t milliseconds);
void SetSleepForTesting(SleepHook hook);

}  // namespace qencom::platform
