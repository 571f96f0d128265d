#include "speech/speech_client.h"

#include "core/text_convert.h"
#include "platform/clock.h"
#include "platform/text_codec.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace {

constexpr std::int64_t kRenewBefore = 86400;  // a token is renewed one day before it expires
constexpr std::size_t kBodyExcerptBytes = 200;

std::int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(platform::CurrentClock().Now().time_since_epoch())
        .count();
}

// Tokens shared by every client of the process, one per endpoint and credential pair. One
// request per key is in flight at a time; other clients wait for its outcome without holding
// the lock across the network, and a failed request fails all of them at once.
class TokenCache {
public:
    struct Token {
        std::string accessToken;
        std::int64_t expiry = 0;
        std::string scope;
    };
    struct Claim {
        std::optional<Token> token;          // a valid token
        std::optional<Json::Value> failure;  // the fetch this caller waited for failed
        // neither: this caller must fetch and then call Finish
    };

    static TokenCache& Instance() {
        static TokenCache* cache = new TokenCache;
        return *cache;
    }

    Claim FindOrClaim(const std::string& key, std::int64_t now) {
        std::unique_lock lock(mutex_);
        Entry& entry = entries_[key];  // map nodes stay put while others are added
        if (Valid(entry, now))
            return {entry.token, std::nullopt};
        if (!entry.fetching) {
            entry.fetching = true;
            return {};
        }
        const std::uint64_t generation = entry.generation;
        changed_.wait(lock, [&] { return entry.generation != generation; });
        if (Valid(entry, now))
            return {entry.token, std::nullopt};
        return {std::nullopt, entry.failure};
    }

    // Ends the claim with a token, or with the failure that every waiter gets too.
    void Finish(const std::string& key, const std::optional<Token>& token, const Json::Value& failure) {
        {
            std::lock_guard lock(mutex_);
            Entry& entry = entries_[key];
            entry.fetching = false;
            ++entry.generation;
            if (token) {
                entry.token = *token;
                entry.failure = Json::Value();
            } else {
                entry.failure = failure;
            }
        }
        changed_.notify_all();
    }

    // The service rejected this token: the next caller fetches a new one. A token that was
    // renewed meanwhile stays.
    void Drop(const std::string& key, const std::string& accessToken) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(key);
        if (it != entries_.end() && it->second.token.accessToken == accessToken)
            it->second.token = Token();
    }

    void Clear() {
        std::lock_guard lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end();)
            it = it->second.fetching ? std::next(it) : entries_.erase(it);
    }

private:
    struct Entry {
        Token token;
        bool fetching = false;
        std::uint64_t generation = 0;
        Json::Value failure;
    };
    static bool Valid(const Entry& entry, std::int64_t now) {
        return !entry.token.accessToken.empty() && now < entry.token.expiry - kRenewBefore;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Entry> entries_;
};

Json::Value CurlError(int code) {
    Json::Value error(Json::objectValue);
    error["curl_error_code"] = code;
    return error;
}

bool ParseJson(const std::string& body, Json::Value& value) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    try {
        return reader->parse(body.data(), body.data() + body.size(), &value, &errors);
    } catch (const std::exception&) {
        return false;
    }
}

// The start of a body for a person to read; JSON text must stay valid UTF-8.
std::string Excerpt(const std::string& body) {
    std::string head = body.substr(0, kBodyExcerptBytes);
    return platform::WideToUtf8(platform::Utf8ToWide(head));
}

Json::Value BadReply(long status, const std::string& body) {
    Json::Value error(Json::objectValue);
    error["curl_error_code"] = 0;
    error["http_status"] = Json::Int64(status);
    error["body"] = Excerpt(body);
    return error;
}

}  // namespace

bool SpeechClient::LooksLikeMp3(const std::string& body) {
    if (body.size() >= 3 && body.compare(0, 3, "ID3") == 0)
        return true;
    return body.size() >= 2 && static_cast<unsigned char>(body[0]) == 0xFF &&
           (static_cast<unsigned char>(body[1]) & 0xE0) == 0xE0;
}

bool SpeechClient::IsTokenRejection(const Json::Value& error) {
    if (!error.isObject())
        return false;
    const Json::Value& errNo = error["err_no"];
    if (errNo.isInt64() && errNo.asInt64() == 502)
        return true;
    const Json::Value& status = error["http_status"];
    return status.isInt64() && status.asInt64() == 401;
}

SpeechClient::SpeechClient(std::string appId, std::string apiKey, std::string secretKey,
                           SpeechEndpoints endpoints)
    : appId_(std::move(appId)),
      apiKey_(std::move(apiKey)),
      secretKey_(std::move(secretKey)),
      endpoints_(std::move(endpoints)) {
    http_.SetMaxBodyBytes(kMaxReplyBytes);
}

std::string SpeechClient::CacheKey() const {
    return endpoints_.tokenUrl + '\n' + apiKey_ + '\n' + secretKey_;
}

Json::Value SpeechClient::AcquireToken() {
    const std::int64_t now = NowSeconds();
    if (!accessToken_.empty() && now < expiry_ - kRenewBefore)
        return Json::Value();

    TokenCache& cache = TokenCache::Instance();
    const std::string key = CacheKey();
    const TokenCache::Claim claim = cache.FindOrClaim(key, now);
    if (claim.token) {
        accessToken_ = claim.token->accessToken;
        expiry_ = claim.token->expiry;
        scope_ = claim.token->scope;
        return Json::Value();
    }
    if (claim.failure)
        return *claim.failure;

    const ParamMap params{
        {"grant_type", "client_credentials"}, {"client_id", apiKey_}, {"client_secret", secretKey_}};
    std::string response;
    const int code = http_.Get(endpoints_.tokenUrl, &params, nullptr, &response);
    if (code != 0) {
        const Json::Value failure = CurlError(code);
        cache.Finish(key, std::nullopt, failure);
        return failure;
    }
    Json::Value reply;
    ParseJson(response, reply);
    TokenCache::Token token;
    if (reply.isObject()) {
        const Json::Value& access = reply["access_token"];
        const Json::Value& expires = reply["expires_in"];
        const Json::Value& scope = reply["scope"];
        token.accessToken = access.isString() ? access.asString() : std::string();
        token.expiry = now + (expires.isInt() ? expires.asInt() : 0);
        token.scope = scope.isString() ? scope.asString() : std::string();
    }
    if (token.accessToken.empty()) {
        // The authentication host refused the pair (or answered nonsense): its own words go back.
        Json::Value failure = BadReply(http_.LastStatus(), response);
        failure["token_error"] = true;
        if (reply.isObject())
            for (const char* member : {"error", "error_description"})
                if (reply[member].isString())
                    failure[member] = reply[member];
        cache.Finish(key, std::nullopt, failure);
        return failure;
    }
    cache.Finish(key, token, Json::Value());
    accessToken_ = token.accessToken;
    expiry_ = token.expiry;
    scope_ = token.scope;
    return Json::Value();
}

Json::Value SpeechClient::Text2Audio(const std::string& text, const ParamMap& options, std::string& audio) {
    const Json::Value failure = AcquireToken();
    if (!failure.isNull())
        return failure;
    ParamMap form = options;
    form["tex"] = text;
    form["lan"] = "zh";
    form["ctp"] = "1";
    form["tok"] = accessToken_;
    form["cuid"] = apiKey_;
    Json::Value result = RequestAudio(endpoints_.synthesisUrl, form, audio);
    if (IsTokenRejection(result)) {
        TokenCache::Instance().Drop(CacheKey(), accessToken_);
        accessToken_.clear();
        expiry_ = 0;
    }
    return result;
}

Json::Value SpeechClient::RequestAudio(const std::string& url, const ParamMap& data, std::string& audio) {
    std::string response;
    const int code = http_.Post(url, nullptr, data, nullptr, &response);
    if (code != 0) {
        Json::Value error = CurlError(code);
        if (http_.BodyTooLarge())
            error["error"] = "reply larger than " + std::to_string(kMaxReplyBytes >> 20) + " MiB";
        return error;
    }
    return ClassifyReply(http_.LastStatus(), response, audio);
}

Json::Value SpeechClient::ClassifyReply(long status, std::string& body, std::string& audio) {
    Json::Value reply;
    if (status == 200 && ParseJson(body, reply)) {
        // A reply that is JSON but not an object still is no audio; keep it inside an object.
        if (!reply.isObject()) {
            Json::Value wrapped(Json::objectValue);
            wrapped["reply"] = reply;
            reply = wrapped;
        }
        reply["curl_error_code"] = 0;
        return reply;
    }
    // Gateways answer with HTML pages, sometimes with status 200: only MP3 bytes are audio.
    if (status != 200 || !LooksLikeMp3(body)) {
        Json::Value error = BadReply(status, body);
        if (status != 200 && ParseJson(body, reply) && reply.isObject())
            error["reply"] = reply;
        return error;
    }
    audio = std::move(body);
    return Json::Value();
}

void SpeechClient::ClearTokenCacheForTesting() {
    TokenCache::Instance().Clear();
}
