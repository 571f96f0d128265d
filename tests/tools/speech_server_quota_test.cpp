// The speech server's quotas: requests per second in fixed one-second windows (err_no 18) and
// replies with audio in all (err_no 17), set on the command line or at run time, answered at once
// in the cloud service's error form and counted in /stats.

#include "support/speech_server.h"
#include "support/test_env.h"
#include "tools/speech_test_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using testenv::HttpReply;
using testenv::SpeechServer;

// One letter per reply: a audio, 7 and 8 err_no 17 and 18, f err_no 503, ? anything else.
char Letter(const HttpReply& reply) {
    if (speechtest::IsAudio(reply))
        return 'a';
    if (reply.curlCode != 0 || reply.contentType != "application/json")
        return '?';
    switch (testenv::JsonNumber(reply.body, "err_no")) {
        case 17:
            return '7';
        case 18:
            return '8';
        case 503:
            return 'f';
        default:
            return '?';
    }
}

std::string Letters(const std::vector<HttpReply>& replies) {
    std::string letters;
    for (const HttpReply& reply : replies)
        letters += Letter(reply);
    return letters;
}

// Request i carries the text "piece i".
std::vector<HttpReply> SendAtOnce(const SpeechServer& server, const std::string& token, int count) {
    std::vector<HttpReply> replies(count);
    std::vector<std::thread> clients;
    for (int i = 0; i < count; ++i)
        clients.emplace_back(
            [&, i] { replies[i] = speechtest::Synthesize(server, token, "piece " + std::to_string(i)); });
    for (std::thread& client : clients)
        client.join();
    return replies;
}

std::string SortedLetters(const std::vector<HttpReply>& replies) {
    std::string letters = Letters(replies);
    std::sort(letters.begin(), letters.end());
    return letters;
}

// The server's start on this process's clock: both read the same monotonic clock.
steady_clock::time_point ServerStart(const SpeechServer& server) {
    const long uptime = server.Stats().uptimeMs;
    EXPECT_GE(uptime, 0);
    return steady_clock::now() - milliseconds(uptime);
}

// `offset` into the next window of --qps after now.
steady_clock::time_point NextWindow(steady_clock::time_point start, milliseconds offset) {
    const auto elapsed = std::chrono::duration_cast<seconds>(steady_clock::now() - start);
    return start + elapsed + seconds(1) + offset;
}

class SpeechServerQuota : public testenv::TempEnvTest {};

TEST_F(SpeechServerQuota, QpsRefusesBeyondTheLimitOfAWindowAndTheNextWindowServesAgain) {
    SpeechServer server({"--qps", "3"});
    const std::string token = server.IssueToken();
    const steady_clock::time_point start = ServerStart(server);
    // Early in a window, so that requests sent at once all land in it.
    std::this_thread::sleep_until(NextWindow(start, milliseconds(100)));
    EXPECT_EQ(SortedLetters(SendAtOnce(server, token, 6)), "888aaa");
    std::this_thread::sleep_until(NextWindow(start, milliseconds(100)));
    EXPECT_EQ(SortedLetters(SendAtOnce(server, token, 3)), "aaa");

    const testenv::SpeechServerStats stats = server.Stats();
    EXPECT_EQ(stats.synthesisRequests, 9);
    EXPECT_EQ(stats.audioReplies, 6);
    EXPECT_EQ(stats.qpsRefused, 3);
    EXPECT_EQ(stats.errorReplies, 3);
    EXPECT_EQ(stats.dailyRefused, 0);
}

TEST_F(SpeechServerQuota, RequestsPacedEvenlyAtTheLimitAreNeverRefused) {
    constexpr int kPerSecond = 4;
    constexpr int kRequests = 12;
    SpeechServer server({"--qps", std::to_string(kPerSecond)});
    const std::string token = server.IssueToken();
    const milliseconds gap(1000 / kPerSecond);
    // Any phase fits fixed windows; halfway between their edges a busy machine's lateness cannot
    // carry a request into the next one.
    const steady_clock::time_point first = NextWindow(ServerStart(server), gap / 2);
    std::vector<HttpReply> replies(kRequests);
    std::vector<std::thread> clients;
    // A thread each, so that a slow synthesis does not push the next start back.
    for (int i = 0; i < kRequests; ++i) {
        clients.emplace_back([&, i] {
            std::this_thread::sleep_until(first + i * gap);
            replies[i] = speechtest::Synthesize(server, token, "paced " + std::to_string(i));
        });
    }
    for (std::thread& client : clients)
        client.join();
    EXPECT_EQ(Letters(replies), std::string(kRequests, 'a'));
    EXPECT_EQ(server.Stats().qpsRefused, 0);
}

// How a quota is set up and the letters of requests sent one after another.
struct DailyCase {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> control;  // query of /control/daily-limit sent before the requests
    const char* letters;
};

void PrintTo(const DailyCase& c, std::ostream* out) {
    *out << c.name;
}

class SpeechServerDailyLimit : public testenv::TempEnvTest,
                               public ::testing::WithParamInterface<DailyCase> {};

TEST_P(SpeechServerDailyLimit, GivesThatManyAudioRepliesThenError17) {
    const DailyCase& c = GetParam();
    SpeechServer server(c.args);
    if (c.control) {
        const HttpReply reply = testenv::HttpPost(server.BaseUrl() + "/control/daily-limit" + *c.control, "");
        ASSERT_EQ(reply.curlCode, 0);
        ASSERT_EQ(reply.status, 200) << reply.body;
    }
    const std::string token = server.IssueToken();
    std::vector<HttpReply> replies;
    for (std::size_t i = 0; c.letters[i] != '\0'; ++i)
        replies.push_back(speechtest::Synthesize(server, token, "piece " + std::to_string(i)));
    const std::string expected = c.letters;
    EXPECT_EQ(Letters(replies), expected);

    const testenv::SpeechServerStats stats = server.Stats();
    const auto count = [&](char letter) {
        return static_cast<long>(std::count(expected.begin(), expected.end(), letter));
    };
    EXPECT_EQ(stats.audioReplies, count('a'));
    EXPECT_EQ(stats.dailyRefused, count('7'));
    EXPECT_EQ(stats.errorReplies, count('7') + count('f'));
    EXPECT_EQ(stats.qpsRefused, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Setups, SpeechServerDailyLimit,
    ::testing::Values(DailyCase{"OptionOfTwo", {"--daily-limit", "2"}, std::nullopt, "aa77"},
                      DailyCase{"OptionOfZero", {"--daily-limit=0"}, std::nullopt, "77"},
                      DailyCase{"ControlOfTwo", {}, "?n=2", "aa77"},
                      DailyCase{"ControlRaisesTheOption", {"--daily-limit", "1"}, "?n=3", "aaa7"},
                      DailyCase{"ControlClearsWithMinusOne", {"--daily-limit", "1"}, "?n=-1", "aaaa"},
                      DailyCase{"ControlClearsWithoutANumber", {"--daily-limit", "1"}, "", "aaaa"},
                      // Only replies with audio use the quota up.
                      DailyCase{"FailedRepliesDoNotCount",
                                {"--daily-limit", "2", "--fail-text", "piece 0:1"},
                                std::nullopt,
                                "faa7"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SpeechServerQuota, DailyLimitSetMidRunCountsAudioSinceTheStart) {
    SpeechServer server;
    const std::string token = server.IssueToken();
    std::string letters;
    const auto send = [&] { letters += Letter(speechtest::Synthesize(server, token, "mid-run")); };
    send();
    send();
    server.SetDailyLimit(2);
    send();
    server.SetDailyLimit(3);
    send();
    send();
    server.SetDailyLimit(std::nullopt);
    send();
    EXPECT_EQ(letters, "aa7a7a");
    EXPECT_EQ(server.Stats().dailyRefused, 2);
}

TEST_F(SpeechServerQuota, RequestsWaitingTogetherNeverGetMoreAudioThanTheDailyLimit) {
    SpeechServer server({"--daily-limit", "3"});
    const std::string token = server.IssueToken();
    server.Hold();
    std::vector<HttpReply> replies;
    std::thread sender([&] { replies = SendAtOnce(server, token, 8); });
    // All eight pass the first look at the quota before any of them has audio.
    EXPECT_TRUE(server.WaitForHeld(8));
    server.Release();
    sender.join();
    EXPECT_EQ(SortedLetters(replies), "77777aaa");
    const testenv::SpeechServerStats stats = server.Stats();
    EXPECT_EQ(stats.audioReplies, 3);
    EXPECT_EQ(stats.dailyRefused, 5);
}

TEST_F(SpeechServerQuota, BothLimitsCountOnlyTheirOwnRefusals) {
    SpeechServer server({"--qps", "2", "--daily-limit", "3"});
    const std::string token = server.IssueToken();
    const steady_clock::time_point start = ServerStart(server);
    std::this_thread::sleep_until(NextWindow(start, milliseconds(100)));
    EXPECT_EQ(SortedLetters(SendAtOnce(server, token, 3)), "8aa");
    // The refusal for speed used none of the daily quota: one audio is left.
    std::this_thread::sleep_until(NextWindow(start, milliseconds(100)));
    EXPECT_EQ(SortedLetters(SendAtOnce(server, token, 3)), "78a");
    const testenv::SpeechServerStats stats = server.Stats();
    EXPECT_EQ(stats.qpsRefused, 2);
    EXPECT_EQ(stats.dailyRefused, 1);
    EXPECT_EQ(stats.audioReplies, 3);
    EXPECT_EQ(stats.errorReplies, 3);
    EXPECT_EQ(stats.synthesisRequests, 6);
}

// A quota that refuses the next request, and the answer it must bring.
struct RefusalCase {
    const char* name;
    std::vector<std::string> args;
    bool usesUpTheWindow;  // a first request must take the window's only place
    long errNo;
    const char* message;
    long testenv::SpeechServerStats::*counter;
};

void PrintTo(const RefusalCase& c, std::ostream* out) {
    *out << c.name;
}

class SpeechServerQuotaRefusal : public testenv::TempEnvTest,
                                 public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(SpeechServerQuotaRefusal, IsAnsweredAtOnceInTheServiceErrorForm) {
    const RefusalCase& c = GetParam();
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--delay-ms", "600000"});
    SpeechServer server(args);
    const std::string token = server.IssueToken();
    const steady_clock::time_point start = ServerStart(server);
    server.Hold();
    HttpReply first;
    std::thread firstSender;
    if (c.usesUpTheWindow) {
        std::this_thread::sleep_until(NextWindow(start, milliseconds(100)));
        firstSender = std::thread([&] { first = speechtest::Synthesize(server, token, "first"); });
        EXPECT_TRUE(server.WaitForHeld(1));
    }
    HttpReply refused;
    std::thread refusedSender([&] { refused = speechtest::Synthesize(server, token, "refused"); });
    // Neither the hold nor the long delay keeps the refusal back.
    EXPECT_TRUE(testenv::WaitUntil([&] { return server.Stats().*c.counter == 1; }, seconds(60)));
    EXPECT_EQ(server.Stats().held, c.usesUpTheWindow ? 1 : 0);
    // Stopping ends the hold and the delay of whatever still waits.
    server.Stop();
    refusedSender.join();
    if (firstSender.joinable())
        firstSender.join();

    ASSERT_EQ(refused.curlCode, 0);
    EXPECT_EQ(refused.status, 200);
    EXPECT_EQ(refused.contentType, "application/json");
    EXPECT_EQ(testenv::JsonNumber(refused.body, "err_no"), c.errNo) << refused.body;
    EXPECT_EQ(testenv::JsonString(refused.body, "err_msg"), c.message);
    EXPECT_EQ(testenv::JsonNumber(refused.body, "err_subcode"), c.errNo);
    EXPECT_GT(testenv::JsonNumber(refused.body, "tts_logid"), 0);
}

INSTANTIATE_TEST_SUITE_P(Quotas, SpeechServerQuotaRefusal,
                         ::testing::Values(RefusalCase{"Qps",
                                                       {"--qps", "1"},
                                                       true,
                                                       18,
                                                       "Open api qps request limit reached",
                                                       &testenv::SpeechServerStats::qpsRefused},
                                           RefusalCase{"Daily",
                                                       {"--daily-limit", "0"},
                                                       false,
                                                       17,
                                                       "Open api daily request limit reached",
                                                       &testenv::SpeechServerStats::dailyRefused}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
