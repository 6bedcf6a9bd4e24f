// Worker threads that the library can account for at unload.
#pragma once

#include <functional>

namespace qencom::platform {

// Starts body on a thread of its own; the thread ends when body returns. Returns false when no
// thread could be started.
bool StartWorkerThread(std::function<void()> body);

// Waits until every worker thread has ended, then refuses new ones (called once at unload, so
// that no thread runs library code after it is gone).
void JoinWorkerThreads();

// True while the process is ending and the system has already stopped its other threads (as
// Windows does before it unloads the libraries at exit): nothing may wait for a worker then.
bool ProcessEnding();

}  // namespace qencom::platform
