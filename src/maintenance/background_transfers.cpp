/*
 * Adds a libcurl progress hook that makes a transfer abort as soon as Stopping() reports true.
 */
#include "maintenance/background_transfers.h"

namespace BackgroundTransfers {
namespace {

int AbortIfStopping(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return Stopping() ? 1 : 0;
}

}  // namespace

void AbortWhenStopping(CURL* curl) {
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &AbortIfStopping);
    // libcurl calls the progress callback only while NOPROGRESS is off.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
}

}  // namespace BackgroundTransfers
