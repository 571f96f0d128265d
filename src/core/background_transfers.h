#pragma once
// Transfers that run on threads of their own (the speech service's pieces, the update check, the
// log upload) must not outlive the process's libcurl: a transfer still inside it when
// curl_global_cleanup or the exit handlers finalise libcrypto crashes. Each such thread holds a
// ticket while it transfers; StopAll makes running transfers abort at their next progress report
// (their progress callbacks ask Stopping), refuses new tickets and waits until every ticket is
// back. Thread-safe.

#include <chrono>

namespace BackgroundTransfers {

// A ticket for a new transfer thread; false once StopAll has begun (start nothing then).
bool Begin();
// Returns the ticket, as the thread's last step.
void End();
// Whether StopAll has begun: a progress callback answering it aborts its transfer.
bool Stopping();
// Aborts the running transfers and waits at most `limit` for their threads to end; true when
// none is left.
bool StopAll(std::chrono::milliseconds limit);

}  // namespace BackgroundTransfers
