#pragma once
// The one libcurl set-up behind every transfer of the program (the speech service, the update
// check, the log upload). A handle made here has connect, whole-request and stall time-outs; speaks
// HTTP and HTTPS only; follows no redirect unless its owner turns that on, and then at most
// kMaxRedirects and only to HTTP(S); never uses signals (the caller's thread is a worker); and
// verifies TLS peers and host names against the system's CA store or a named CA file.
//
// A Transfer holds a BackgroundTransfers ticket from its making to its end, so StopAll waits for it
// before libcurl is finalised. Once StopAll has begun or the owner's stop flag is set, a running
// transfer ends at its next progress report (libcurl makes one at least every second) and no new
// one begins: CURLE_ABORTED_BY_CALLBACK.

#include <curl/curl.h>

#include <atomic>
#include <memory>
#include <string>

namespace net {

inline constexpr long kMaxRedirects = 3;

struct Limits {
    long connectMs = 10000;
    long wholeMs = 10000;   // the whole request, connection included; 0: none
    long stallSeconds = 0;  // fails when no byte arrives for this long; 0: off
};

struct Setup {
    Limits limits{};
    std::string caFile{};  // PEM certificates to trust instead of the system's CA store
    std::shared_ptr<const std::atomic<bool>> stop{};
};

class Transfer {
public:
    explicit Transfer(const Setup& setup);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // For the caller's own options (URL, body, callbacks); null when stopping has begun or libcurl
    // could not make a handle, and Perform says which.
    CURL* Handle() const { return curl_; }
    CURLcode Perform();
    // The HTTP status of the last response; 0 when none arrived.
    long Status() const;

private:
    CURL* curl_ = nullptr;
    bool ticket_ = false;
    std::shared_ptr<const std::atomic<bool>> stop_;
};

}  // namespace net
