#pragma once
// The transfer tickets of core/background_transfers.h, and the hook that makes a libcurl handle
// abort once stopping has begun.

#include "core/background_transfers.h"

#include <curl/curl.h>

namespace BackgroundTransfers {

// Set on a transfer's handle: it aborts (CURLE_ABORTED_BY_CALLBACK) once StopAll has begun.
void AbortWhenStopping(CURL* curl);

}  // namespace BackgroundTransfers
