/*
 * Turns a failure object of the speech client, a JSON value, into a SynthesisFailure and then into
 * words for a person. FailureFromReply reads the curl code, HTTP status and err_no with type
 * checks, then picks one kind in a fixed priority: transfer failure, daily quota, token rejection,
 * rate limit, service error, then a bare HTTP status. Service builds such an object so that a
 * program-made service error takes the same path. IsUnreachableCode and ServiceLimitOf serve both
 * the classifier and its callers, and Describe renders the classified fields without reading the
 * JSON again.
 */
#include "speech/synthesis_failure.h"

#include <curl/curl.h>
#include <json/json.h>

namespace {

// A missing or non-string member reads as empty, so an absent err_msg gives empty words instead of
// an error.
std::string StringMember(const Json::Value& object, const char* name) {
    const Json::Value& member = object[name];
    return member.isString() ? member.asString() : std::string();
}

}  // namespace

// Failures to resolve the proxy or the host, to connect, or a time-out count as unreachable; any
// other libcurl code is an ordinary transport failure.
bool IsUnreachableCode(int curlCode) {
    switch (curlCode) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_OPERATION_TIMEDOUT:
            return true;
        default:
            return false;
    }
}

bool IsUnreachableFailure(const Json::Value& failure) {
    return failure.isObject() && failure["curl_error_code"].isInt() &&
           IsUnreachableCode(failure["curl_error_code"].asInt());
}

ServiceLimit ServiceLimitOf(const Json::Value& failure) {
    if (!failure.isObject())
        return ServiceLimit::None;
    // err_no is checked before error_code, and a member that is no integer or holds an unlisted
    // number passes to the next; so err_no 17 wins over error_code 4, while err_no 99 leaves
    // error_code to decide.
    for (const char* member : {"err_no", "error_code"}) {
        const Json::Value& number = failure[member];
        if (!number.isInt64())
            continue;
        switch (number.asInt64()) {
            case 4:
            case 18:
                return ServiceLimit::Rate;
            case 17:
                return ServiceLimit::DailyQuota;
            default:
                break;
        }
    }
    const Json::Value& status = failure["http_status"];
    // HTTP 429 counts as a rate limit only when neither number named a quota.
    return status.isInt64() && status.asInt64() == 429 ? ServiceLimit::Rate : ServiceLimit::None;
}

SynthesisFailure FailureFromReply(const Json::Value& failure) {
    SynthesisFailure result;
    result.kind = FailureKind::Other;
    // detail is filled even for a non-object, which keeps kind Other and every number 0.
    result.detail = failure.toStyledString();
    if (!failure.isObject())
        return result;
    // Numbers are asked for only in the range they are read in: a larger one would throw.
    result.curlCode = failure["curl_error_code"].isInt() ? failure["curl_error_code"].asInt() : 0;
    const Json::Value& status = failure["http_status"];
    result.httpStatus = status.isInt64() ? static_cast<long>(status.asInt64()) : 0;
    const Json::Value& number = failure["err_no"];
    result.hasServiceCode = number.isInt64();
    result.serviceCode = result.hasServiceCode ? number.asInt64() : 0;
    // An err_msg string alone, with no number, also marks the reply as the service's own.
    result.fromService = result.hasServiceCode || failure["err_msg"].isString();
    const ServiceLimit limit = ServiceLimitOf(failure);

    // A nonzero curl code decides before any quota, token or service number in the same object.
    if (result.curlCode != 0) {
        result.kind = IsUnreachableCode(result.curlCode) ? FailureKind::Unreachable : FailureKind::Transport;
        result.serviceText = failure["error"].isString()
                                 ? failure["error"].asString()
                                 : curl_easy_strerror(static_cast<CURLcode>(result.curlCode));
    } else if (limit == ServiceLimit::DailyQuota) {
        // The daily quota is checked before token rejection and the rate, so error 17 is reported
        // as the quota even with token_error set.
        result.kind = FailureKind::DailyQuota;
        result.serviceText = StringMember(failure, "err_msg");
    } else if (failure["token_error"].isBool() && failure["token_error"].asBool()) {
        // The reason prefers error_description, then error, then "HTTP " with the status; a status
        // that does not convert leaves just "HTTP ".
        result.kind = FailureKind::TokenRejected;
        result.serviceText =
            failure["error_description"].isString() ? failure["error_description"].asString()
            : failure["error"].isString()
                ? failure["error"].asString()
                : "HTTP " + (status.isConvertibleTo(Json::stringValue) ? status.asString() : std::string());
    } else if (limit == ServiceLimit::Rate) {
        result.kind = FailureKind::RateLimit;
        result.serviceText = StringMember(failure, "err_msg");
    } else if (result.fromService) {
        result.kind = FailureKind::ServiceError;
        result.serviceText = StringMember(failure, "err_msg");
    } else if (status.isInt64()) {
        // With only a status, 200 means the reply was not audio and anything else an HTTP error;
        // with no status either, the kind stays Other and Describe shows the detail.
        result.kind = result.httpStatus == 200 ? FailureKind::NotAudio : FailureKind::HttpStatus;
        result.serviceText = StringMember(failure, "body");
    }
    return result;
}

ServiceLimit SynthesisFailure::Limit() const {
    switch (kind) {
        case FailureKind::RateLimit:
            return ServiceLimit::Rate;
        case FailureKind::DailyQuota:
            return ServiceLimit::DailyQuota;
        default:
            return ServiceLimit::None;
    }
}

// text is copied into serviceText before it is moved into detail, so both hold it.
SynthesisFailure SynthesisFailure::Of(FailureKind kind, std::string text) {
    SynthesisFailure failure;
    failure.kind = kind;
    failure.serviceText = text;
    failure.detail = std::move(text);
    return failure;
}

// Builds the object the client reports, with curl code 0, so the result classifies like a real
// reply: 17 gives DailyQuota, 4 or 18 RateLimit, any other number ServiceError.
SynthesisFailure SynthesisFailure::Service(std::int64_t number, std::string message) {
    Json::Value reply(Json::objectValue);
    reply["err_no"] = Json::Int64(number);
    reply["err_msg"] = message;
    reply["curl_error_code"] = 0;
    return FailureFromReply(reply);
}

// RateLimit and ServiceError with neither the service's object nor a status fall through to the
// detail, as WriteFailed and Other do.
std::string SynthesisFailure::Describe() const {
    const auto serviceWords = [this] {
        // Without a service number the words keep only the message after the prefix.
        return "语音服务错误 " + (hasServiceCode ? std::to_string(serviceCode) : std::string()) + "：" +
               serviceText;
    };
    const auto replyWords = [this]() -> std::string {
        if (httpStatus == 200)
            return serviceText.empty() ? "语音服务回复为空" : "语音服务的回复不是音频";
        return "语音服务回复 HTTP " + std::to_string(httpStatus);
    };
    switch (kind) {
        case FailureKind::None:
            return {};
        case FailureKind::Unreachable:
            // The breaker's own verdict names no transfer.
            if (curlCode == 0)
                return kServiceUnreachableText;
            return std::string(kServiceUnreachableText) + "（" +
                   curl_easy_strerror(static_cast<CURLcode>(curlCode)) + "）";
        case FailureKind::Transport:
            return "网络错误 " + std::to_string(curlCode) + "：" + serviceText;
        case FailureKind::DailyQuota:
            return kDailyQuotaText;
        case FailureKind::TokenRejected:
            return "语音服务拒绝了密钥：" + serviceText;
        case FailureKind::RateLimit:
        case FailureKind::ServiceError:
            if (fromService)
                return serviceWords();
            if (httpStatus != 0)
                return replyWords();
            break;
        case FailureKind::HttpStatus:
        case FailureKind::NotAudio:
            return replyWords();
        case FailureKind::WriteFailed:
        case FailureKind::Other:
            break;
    }
    // An empty detail is shown as 未知错误.
    return detail.empty() ? std::string("未知错误") : detail;
}
