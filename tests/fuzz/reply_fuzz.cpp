// A synthesis reply (status and body) is either audio, handed on byte for byte, or a failure
// object that says why; the questions asked of a failure (a rate or quota limit, a rejected
// token, an unreachable service, the words shown to a person) answer every object, the service's
// own replies included, without throwing.
// Input: HTTP status \0 body.

#include "fuzz_input.h"
#include "platform/text_codec.h"
#include "speech/audio_convert.h"
#include "speech/speech_client.h"
#include "speech/speech_engine.h"

#include <json/json.h>

#include <memory>

namespace {

std::optional<Json::Value> ParseJson(const std::string& text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    try {
        if (reader->parse(text.data(), text.data() + text.size(), &value, nullptr))
            return value;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

void Classify(const Json::Value& failure) {
    const ServiceLimit limit = ServiceLimitOf(failure);
    (void)SpeechClient::IsTokenRejection(failure);
    (void)IsUnreachableFailure(failure);
    const Json::Value& status = failure.isObject() ? failure["http_status"] : Json::Value::nullSingleton();
    if (status.isInt64() && status.asInt64() == 429 && !failure.isMember("err_no") &&
        !failure.isMember("error_code"))
        FUZZ_CHECK(limit == ServiceLimit::Rate);
    const std::string words = FailureFromReply(failure).Describe();
    FUZZ_CHECK(!words.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    const long status = static_cast<long>(input.Number(200));
    const std::string original(input.Rest());

    std::string body = original;
    std::string audio;
    const Json::Value result = SpeechClient::ClassifyReply(status, body, audio);
    const std::optional<Json::Value> json = ParseJson(original);
    if (result.isNull()) {
        FUZZ_CHECK(status == 200 && !json);
        FUZZ_CHECK(SpeechClient::LooksLikeMp3(original));
        FUZZ_CHECK(audio == original);
        return 0;
    }
    FUZZ_CHECK(audio.empty());
    FUZZ_CHECK(result.isObject());
    FUZZ_CHECK(result["curl_error_code"].isInt() && result["curl_error_code"].asInt() == 0);
    if (status == 200 && json) {
        // The service's own object (a value of another kind wrapped in one) is the failure.
        Json::Value expected = json->isObject() ? *json : Json::Value(Json::objectValue);
        if (!json->isObject())
            expected["reply"] = *json;
        expected["curl_error_code"] = 0;
        FUZZ_CHECK(result == expected);
    } else {
        FUZZ_CHECK(result["http_status"].isInt64() && result["http_status"].asInt64() == status);
        FUZZ_CHECK(result["body"].isString() && platform::IsValidUtf8(result["body"].asString()));
        FUZZ_CHECK(result.isMember("reply") == (status != 200 && json && json->isObject()));
    }
    Classify(result);
    if (result.isMember("reply"))
        Classify(result["reply"]);
    return 0;
}
