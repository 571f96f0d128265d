#pragma once
// Why one synthesis gave no audio, as a value: its kind, the numbers that came with it and the
// service's own words. An engine classifies a failure once, where it happens; everyone after it
// reads fields. `detail` is the whole failure as the log shows it (for the cloud engine the styled
// JSON of the reply), never parsed again.
//
// Describe() gives the words a person sees: "无法连接语音服务（reason）", "网络错误 N：reason",
// "今日调用次数已用完", "语音服务拒绝了密钥：why", "语音服务错误 N：message", "语音服务回复 HTTP N",
// "语音服务回复为空", "语音服务的回复不是音频", or the detail itself.

#include <json/value.h>

#include <cstdint>
#include <string>

enum class FailureKind {
    None,           // no failure
    Unreachable,    // no connection or a time-out: the service could not be reached
    Transport,      // another transfer failure (a reset, a reply over the size limit)
    HttpStatus,     // a reply with a status other than 200 that is no audio
    ServiceError,   // the service's own error reply (its number and message)
    TokenRejected,  // the authentication host refused the credential pair
    RateLimit,      // the account's request rate is exceeded (errors 4 and 18, HTTP 429)
    DailyQuota,     // the day's quota is used up (error 17)
    NotAudio,       // status 200 without MP3 audio (empty, a page, JSON that is no error)
    WriteFailed,    // the piece file could not be written
    Other,          // anything else (the offline engine, a closing program): the detail says what
};

inline constexpr char kServiceUnreachableText[] = "无法连接语音服务";
inline constexpr char kDailyQuotaText[] = "今日调用次数已用完";

// A refusal by the service's quota: the account's request rate or its daily number of calls.
enum class ServiceLimit { None, Rate, DailyQuota };

struct SynthesisFailure {
    FailureKind kind = FailureKind::None;
    int curlCode = 0;              // libcurl's code of a transfer failure
    long httpStatus = 0;           // of a reply that was no audio; 0 when none is known
    bool fromService = false;      // the service answered with its own error object
    std::int64_t serviceCode = 0;  // that object's number (err_no) when it has one
    bool hasServiceCode = false;
    std::string serviceText;  // the service's or libcurl's words, or the reason of a write failure
    std::string detail;       // the failure as logged

    explicit operator bool() const { return kind != FailureKind::None; }
    bool IsUnreachable() const { return kind == FailureKind::Unreachable; }
    ServiceLimit Limit() const;
    std::string Describe() const;

    // A failure of this kind whose detail is `text` (a reason the program itself gives).
    static SynthesisFailure Of(FailureKind kind, std::string text);
    // The service's error reply with this number and message.
    static SynthesisFailure Service(std::int64_t number, std::string message);
};

// Whether a libcurl code means the service could not be reached (no connection, a time-out).
bool IsUnreachableCode(int curlCode);
// The quota a failure object of the speech client names: its err_no or error_code 4, 18 (rate),
// 17 (day), or HTTP 429.
ServiceLimit ServiceLimitOf(const Json::Value& failure);
// Whether a failure object of the speech client means the service could not be reached.
bool IsUnreachableFailure(const Json::Value& failure);
// Classifies a failure object of the speech client (see speech_client.h); never throws.
SynthesisFailure FailureFromReply(const Json::Value& failure);
