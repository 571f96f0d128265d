/*
 * Checks how failure replies from the speech service are sorted: ServiceLimitOf reads a parsed
 * JSON failure and reports a rate limit, a used-up daily quota or neither. A daily-quota reply
 * turned into a failure by FailureFromReply describes itself with CAudioConvert::kQuotaText.
 */
#include "speech/speech_engine.h"
#include "speech/audio_convert.h"

#include <json/json.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// Parse errors are not reported, so every failure text below is written as valid JSON.
Json::Value Parse(const std::string& text) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    reader->parse(text.data(), text.data() + text.size(), &value, nullptr);
    return value;
}

TEST(ServiceLimit, TellsTheAccountsRateAndDailyQuotaFromOtherFailures) {
    // Both err_no and error_code are read. The codes 18 and 4 and HTTP status 429 mean Rate, and
    // 17 means DailyQuota. A code given as a string, another status or a top-level array gives
    // None.
    const struct {
        std::string failure;
        ServiceLimit limit;
    } cases[] = {
        {R"({"err_no":18,"err_msg":"Open api qps request limit reached"})", ServiceLimit::Rate},
        {R"({"err_no":4,"err_msg":"Open api request limit reached"})", ServiceLimit::Rate},
        {R"({"error_code":18,"error_msg":"Open api qps request limit reached"})", ServiceLimit::Rate},
        {R"({"curl_error_code":0,"http_status":429,"body":"Too Many Requests"})", ServiceLimit::Rate},
        {R"({"err_no":17,"err_msg":"Open api daily request limit reached"})", ServiceLimit::DailyQuota},
        {R"({"error_code":17})", ServiceLimit::DailyQuota},
        {R"({"err_no":502,"err_msg":"access token invalid"})", ServiceLimit::None},
        {R"({"err_no":"18"})", ServiceLimit::None},
        {R"({"curl_error_code":0,"http_status":503,"body":""})", ServiceLimit::None},
        {R"({"curl_error_code":7})", ServiceLimit::None},
        {R"([18])", ServiceLimit::None},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ServiceLimitOf(Parse(c.failure)), c.limit) << c.failure;
}

TEST(ServiceLimit, AUsedUpDailyQuotaIsToldInWordsAPersonKnows) {
    EXPECT_EQ(FailureFromReply(Parse(R"({"err_no":17,"err_msg":"Open api daily request limit reached"})"))
                  .Describe(),
              CAudioConvert::kQuotaText);
    EXPECT_EQ(SynthesisFailure::Of(FailureKind::DailyQuota, CAudioConvert::kQuotaText).Describe(),
              CAudioConvert::kQuotaText);
}

}  // namespace
