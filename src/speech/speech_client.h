#pragma once
// One synthesis against the speech service: an OAuth client-credentials token, then the synthesis
// form. Hands back MP3 bytes with a null JSON value, or a JSON object describing the failure:
// "curl_error_code" is libcurl's code for a transport failure (with "error" when the reply passed
// kMaxReplyBytes), 0 otherwise; a service error reply is the service's own object; a reply that is
// not audio (status other than 200, an empty or non-MP3 body) gives "http_status" and "body" (its
// first 200 bytes); a token the authentication host refused adds "token_error": true.
// Tokens are shared process-wide per endpoint and credential pair, renewed a day before expiry,
// dropped when the service rejects them; a failed token request fails every client waiting for it
// and no synthesis is sent then.

#include "net/http_client.h"

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <string>

// The service's endpoints.
struct SpeechEndpoints {
    std::string tokenUrl;
    std::string synthesisUrl;
};

class SpeechClient {
public:
    static constexpr std::size_t kMaxReplyBytes = 16u << 20;

    SpeechClient(std::string appId, std::string apiKey, std::string secretKey, SpeechEndpoints endpoints);

    void SetConnectTimeout(int milliseconds) { http_.SetConnectTimeout(milliseconds); }
    void SetTimeout(int milliseconds) { http_.SetTimeout(milliseconds); }
    void SetStallTimeout(int seconds) { http_.SetStallTimeout(seconds); }
    void SetCaFile(std::string path) { http_.SetCaFile(std::move(path)); }
    void SetStopFlag(std::shared_ptr<const std::atomic<bool>> stop) { http_.SetStopFlag(std::move(stop)); }

    // A null value once a token is at hand, else the failure.
    Json::Value AcquireToken();
    // The token at hand: empty before one was acquired or after the service rejected it.
    const std::string& AccessToken() const { return accessToken_; }
    // One synthesis of UTF-8 text; options (the voice "per") become form fields.
    Json::Value Text2Audio(const std::string& text, const ParamMap& options, std::string& audio);
    // The form POST: audio only for status 200 with a body that begins like MP3.
    Json::Value RequestAudio(const std::string& url, const ParamMap& data, std::string& audio);
    // What a synthesis reply of this status and body is: a null value with the body moved into
    // audio, or the failure as RequestAudio describes it.
    static Json::Value ClassifyReply(long status, std::string& body, std::string& audio);

    // An "ID3" tag or an MPEG audio frame sync at the start.
    static bool LooksLikeMp3(const std::string& body);
    // The service's "token not valid" answers: its error 502, or HTTP 401.
    static bool IsTokenRejection(const Json::Value& error);

    // Forgets every shared token (tests).
    static void ClearTokenCacheForTesting();

private:
    std::string CacheKey() const;

    std::string appId_;
    std::int64_t expiry_ = 0;
    std::string scope_;
    std::string apiKey_;
    std::string secretKey_;
    HttpClient http_;
    std::string accessToken_;
    SpeechEndpoints endpoints_;
};
