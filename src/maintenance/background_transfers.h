#pragma once
// Transfers that run on threads of their own (the update check, the log upload) must not outlive
// the process's exit: a transfer still inside libcurl when exit handlers finalise libcrypto
// crashes. Each such thread holds a ticket while it runs; StopAll makes running transfers abort at
// their next progress report, refuses new ones and waits until every ticket is back. Thread-safe.

#include <curl/curl.h>

#include <chrono>

namespace BackgroundTransfers {

// A ticket for a new transfer thread; false once StopAll has begun (start nothing then).
bool Begin();
// Returns the ticket, as the thread's last step.
void End();
// Set on a transfer's handle: it aborts (CURLE_ABORTED_BY_CALLBACK) once StopAll has begun.
void AbortWhenStopping(CURL* curl);
// Aborts the running transfers and waits at most `limit` for their threads to end; true when
// none is left.
bool StopAll(std::chrono::milliseconds limit);

}  // namespace BackgroundTransfers
