#include "net/transfer.h"

#include "core/background_transfers.h"

namespace net {
namespace {

constexpr char kWebOnly[] = "http,https";

bool Stopped(const std::atomic<bool>* stop) {
    return (stop && stop->load()) || BackgroundTransfers::Stopping();
}

int AbortWhenStopped(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return Stopped(static_cast<const std::atomic<bool>*>(stop)) ? 1 : 0;
}

}  // namespace

Transfer::Transfer(const Setup& setup) : stop_(setup.stop) {
    ticket_ = BackgroundTransfers::Begin();
    if (!ticket_ || !(curl_ = curl_easy_init()))
        return;
    // Signals would reach whichever thread the process picks, and a name look-up must not take
    // SIGALRM on a worker.
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS, setup.limits.connectMs);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, setup.limits.wholeMs);
    if (setup.limits.stallSeconds > 0) {
        curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_TIME, setup.limits.stallSeconds);
    }
    // Addresses come from the settings file; nothing but the web may be reached through them.
    curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, kWebOnly);
    curl_easy_setopt(curl_, CURLOPT_REDIR_PROTOCOLS_STR, kWebOnly);
    curl_easy_setopt(curl_, CURLOPT_MAXREDIRS, kMaxRedirects);
    // The token request carries the account's secret, the upload the user's log.
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!setup.caFile.empty())
        curl_easy_setopt(curl_, CURLOPT_CAINFO, setup.caFile.c_str());
    curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, &AbortWhenStopped);
    curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(stop_.get()));
    curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
}

Transfer::~Transfer() {
    if (curl_)
        curl_easy_cleanup(curl_);
    if (ticket_)
        BackgroundTransfers::End();
}

CURLcode Transfer::Perform() {
    if (!ticket_ || Stopped(stop_.get()))
        return CURLE_ABORTED_BY_CALLBACK;
    if (!curl_)
        return CURLE_FAILED_INIT;
    return curl_easy_perform(curl_);
}

long Transfer::Status() const {
    long status = 0;
    if (curl_)
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

}  // namespace net
