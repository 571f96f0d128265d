#pragma once
// A small blocking HTTP client over libcurl's easy interface: every call makes its own handle of
// the common set-up (net/transfer.h) on the calling thread and returns libcurl's result code
// unchanged (0: the transfer completed; the HTTP status of the last transfer is kept for the caller
// to judge). Redirects are answers, never followed. Maps are ordered by key, so queries, forms and
// header lists are too.

#include "net/transfer.h"

#include <curl/curl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

using ParamMap = std::map<std::string, std::string>;

class HttpClient {
public:
    HttpClient() = default;

    void SetConnectTimeout(int milliseconds) { setup_.limits.connectMs = milliseconds; }
    void SetTimeout(int milliseconds) { setup_.limits.wholeMs = milliseconds; }
    // A transfer that receives no byte for this long fails with CURLE_OPERATION_TIMEDOUT (0: off).
    void SetStallTimeout(int seconds) { setup_.limits.stallSeconds = seconds; }
    // A body larger than this aborts the transfer with CURLE_WRITE_ERROR and BodyTooLarge().
    void SetMaxBodyBytes(std::size_t bytes) { maxBody_ = bytes; }
    // Trust only the certificates of this PEM file (empty: the system's CA store).
    void SetCaFile(std::string path) { setup_.caFile = std::move(path); }
    // Once the flag is set, or BackgroundTransfers::StopAll has begun, a running transfer ends at
    // its next progress report (libcurl makes one at least every second) and a new one is not
    // begun: CURLE_ABORTED_BY_CALLBACK.
    void SetStopFlag(std::shared_ptr<const std::atomic<bool>> stop) { setup_.stop = std::move(stop); }

    // The response body is appended to *response, which the client never clears.
    int Get(std::string url, const ParamMap* params, const ParamMap* headers, std::string* response);
    int Post(std::string url, const ParamMap* params, const std::string& body, const ParamMap* headers,
             std::string* response);
    // The form variant: the body is BuildForm(data).
    int Post(std::string url, const ParamMap* params, const ParamMap& data, const ParamMap* headers,
             std::string* response);

    // "key=value&" per entry, both percent-escaped; an empty map gives an empty text.
    static void BuildForm(const ParamMap& map, std::string& out);
    // Appends "?" (or "&" when the url has a "?") and the form of params; nothing for no params.
    static void AppendQuery(const ParamMap& params, std::string& url);
    // One "key:value" line per entry.
    static void BuildHeaders(const ParamMap& headers, curl_slist*& list);
    // Every byte but ASCII letters, digits and "-._~" as "%XX" (upper-case hex).
    static void Escape(const std::string& text, std::string& out);

    // Of the last transfer: its HTTP status (0 when none arrived) and whether it was cut for size.
    long LastStatus() const { return lastStatus_; }
    bool BodyTooLarge() const { return bodyTooLarge_; }

private:
    int Perform(const std::string& url, const ParamMap* headers, const std::string* body,
                std::string* response);

    net::Setup setup_;
    std::size_t maxBody_ = SIZE_MAX;
    long lastStatus_ = 0;
    bool bodyTooLarge_ = false;
};
