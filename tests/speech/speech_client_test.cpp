/*
 * Tests the speech client against a loopback HTTP server that serves a canned reply per path and
 * records every request. The cases cover the token request followed by the synthesis form, and the
 * token cache that clients of one key pair share and renew a day before expiry. They also cover
 * which replies count as audio, the fields of the failure object, the reply size limit, dropping
 * rejected tokens, and the connect, stall and token time-outs. The remaining cases cover the cloud
 * engine's form, the credential check, and concurrent token requests merged into one. The token
 * cache is global, so it is cleared around every test.
 */
#include "speech/speech_client.h"

#include "speech/speech_engine.h"

#include "core/paths.h"
#include "platform/text_codec.h"
#include "support/loopback_server.h"
#include "support/speech_server.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using testenv::CannedReply;
using testenv::LoopbackServer;

// expires_in is 2592000 s (30 days); the reuse test below counts back 86400 s, one day, from it.
const std::string kTokenReply = R"({"access_token":"24.tok","expires_in":2592000,"scope":"audio_tts_post"})";
// Built with the length constructor because the ID3 header holds NUL bytes that a plain literal
// conversion would stop at; the frame-sync bytes follow it.
const std::string kMp3 = std::string("ID3\x04\x00\x00\x00\x00\x00\x00", 10) + "\xff\xfb\x90\x64 frame bytes";

class SpeechClientTest : public testenv::TempEnvTest {
protected:
    // Clears any token a previous test cached, then installs the default token and audio replies
    // that the cases override per path.
    SpeechClientTest() {
        SpeechClient::ClearTokenCacheForTesting();
        server.SetReply("/oauth/2.0/token", {200, "application/json", kTokenReply, {}});
        server.SetReply("/text2audio", {200, "audio/mp3", kMp3, {}});
    }
    ~SpeechClientTest() override { SpeechClient::ClearTokenCacheForTesting(); }

    SpeechEndpoints Endpoints() const { return {server.Url("/oauth/2.0/token"), server.Url("/text2audio")}; }
    // rfind(prefix, 0) == 0 is a starts-with test, so query strings after the path do not matter.
    int Count(const std::string& prefix) {
        int n = 0;
        for (const auto& request : server.Requests())
            n += request.target.rfind(prefix, 0) == 0;
        return n;
    }

    LoopbackServer server;
};

// The token query and the synthesis form are both percent-encoded with spaces as %20, keep their
// keys in sorted order and end with "&". The text's UTF-8 bytes and its comma are encoded too. The
// caller's tex and tok are replaced by the fixed fields, while per passes through.
TEST_F(SpeechClientTest, TokenThenSynthesisFormInKeyOrder) {
    SpeechClient client("123", "my key", "my secret", Endpoints());
    std::string audio;
    const Json::Value result =
        client.Text2Audio("你好, world", {{"per", "4"}, {"tex", "x"}, {"tok", "y"}}, audio);
    EXPECT_TRUE(result.isNull());
    EXPECT_EQ(audio, kMp3);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target,
              "/oauth/2.0/token?client_id=my%20key&client_secret=my%20secret&grant_type=client_credentials&");
    EXPECT_EQ(requests[1].body,
              "ctp=1&cuid=my%20key&lan=zh&per=4&tex=%E4%BD%A0%E5%A5%BD%2C%20world&tok=24.tok&")
        << "the fixed fields win over options of the same name";
}

// The expectations require the client to read the time set through testenv::FakeClock. The cache
// key is the key/secret pair: clients "1" and "2" share one token, and "k2" needs its own.
TEST_F(SpeechClientTest, TokenIsReusedUntilADayBeforeItExpires) {
    testenv::FakeClock clock;
    const auto start = clock.Now();
    SpeechClient client("1", "k", "s", Endpoints());
    std::string audio;
    client.Text2Audio("a", {}, audio);
    client.Text2Audio("b", {}, audio);
    SpeechClient other("2", "k", "s", Endpoints());
    other.Text2Audio("c", {}, audio);
    EXPECT_EQ(Count("/oauth"), 1) << "shared by the client and by other clients of the same pair";

    SpeechClient otherPair("3", "k2", "s", Endpoints());
    otherPair.Text2Audio("d", {}, audio);
    EXPECT_EQ(Count("/oauth"), 2);

    // 2592000 − 86400 − 1 = 2505599 s after the fetch, the token is still handed out. At 2505600
    // s, exactly one day before it expires, a new one is requested.
    clock.SetNow(start + std::chrono::seconds(2592000 - 86400 - 1));
    client.Text2Audio("e", {}, audio);
    EXPECT_EQ(Count("/oauth"), 2) << "more than a day left";
    clock.SetNow(start + std::chrono::seconds(2592000 - 86400));
    client.Text2Audio("f", {}, audio);
    EXPECT_EQ(Count("/oauth"), 3) << "renewed a day before expiry";
}

// A reply counts as audio only with status 200 and a body that starts like MP3, with an ID3 tag or
// frame-sync bytes. HTTP-level failures report http_status and a body excerpt. A service error
// object or JSON that is not an object reports no http_status.
TEST_F(SpeechClientTest, OnlyMp3WithStatus200IsAudio) {
    const std::string html = "<html><body><h1>502 Bad Gateway</h1></body></html>";
    const std::string frameSync = std::string("\xff\xf3\x64\xc4", 4) + "frame";
    const struct {
        const char* name;
        int status;
        std::string body;
        bool audio;
        long reportedStatus;  // "http_status" of the failure, 0 when it must be absent
    } cases[] = {
        {"ID3 tag", 200, kMp3, true, 0},
        {"frame sync", 200, frameSync, true, 0},
        {"empty body", 200, "", false, 200},
        {"html page with 200", 200, html, false, 200},
        {"html page with 502", 502, html, false, 502},
        {"mp3 bytes with 500", 500, kMp3, false, 500},
        {"service error object", 200, R"({"err_no":503,"err_msg":"busy"})", false, 0},
        {"json that is no object", 200, "12345", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The content type is text/html in every case, so only the status and the body decide.
        server.SetReply("/text2audio", {c.status, "text/html", c.body, {}});
        SpeechClient client("1", "k", "s", Endpoints());
        std::string audio;
        const Json::Value result = client.Text2Audio("text", {}, audio);
        EXPECT_EQ(result.isNull(), c.audio);
        EXPECT_EQ(audio, c.audio ? c.body : "");
        if (c.audio)
            continue;
        ASSERT_TRUE(result.isObject());
        EXPECT_EQ(result["curl_error_code"].asInt(), 0);
        if (c.reportedStatus != 0) {
            EXPECT_EQ(result["http_status"].asInt(), c.reportedStatus);
            // The excerpt is the first 200 bytes, passed through the wide-string round trip that
            // replaces invalid UTF-8.
            EXPECT_EQ(result["body"].asString(),
                      platform::WideToUtf8(platform::Utf8ToWide(c.body.substr(0, 200))));
        } else {
            EXPECT_FALSE(result.isMember("http_status"));
        }
    }
}

TEST_F(SpeechClientTest, FailureTextKeepsTheStartOfTheBodyAsValidUtf8) {
    // 199 ASCII bytes, then a three-byte character cut by the 200-byte excerpt, then a stray byte.
    const std::string body = std::string(199, 'x') + "\xe4\xbd\xa0\xff tail";
    server.SetReply("/text2audio", {503, "text/plain", body, {}});
    SpeechClient client("1", "k", "s", Endpoints());
    std::string audio;
    const Json::Value result = client.Text2Audio("text", {}, audio);
    // The cut character and the stray byte past the excerpt become a single UTF-8 replacement
    // character; nothing after byte 200 survives.
    EXPECT_EQ(result["body"].asString(), std::string(199, 'x') + "\xef\xbf\xbd");
    EXPECT_EQ(result["http_status"].asInt(), 503);
}

TEST_F(SpeechClientTest, BodyOverTheLimitAbortsTheTransfer) {
    // The body is three bytes over kMaxReplyBytes. libcurl reports 23, its write error, when a
    // transfer is stopped from the receiving side, and no partial audio is handed back.
    server.SetReply("/text2audio",
                    {200, "audio/mp3", "ID3" + std::string(SpeechClient::kMaxReplyBytes, 'a'), {}});
    SpeechClient client("1", "k", "s", Endpoints());
    std::string audio;
    const Json::Value result = client.Text2Audio("text", {}, audio);
    EXPECT_EQ(result["curl_error_code"].asInt(), 23) << result.toStyledString();
    EXPECT_EQ(result["error"].asString(), "reply larger than 16 MiB");
    EXPECT_TRUE(audio.empty());
}

// After either rejection, a second client of the same pair must fetch afresh. With the cache
// cleared first, that makes two token requests per case, one for each client.
TEST_F(SpeechClientTest, RejectedTokenIsDroppedAndFetchedAgain) {
    const struct {
        const char* name;
        CannedReply rejection;
    } cases[] = {
        {"service error 502", {200, "application/json", R"({"err_no":502,"err_msg":"token invalid"})", {}}},
        {"HTTP 401", {401, "application/json", R"({"error":"invalid_token"})", {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SpeechClient::ClearTokenCacheForTesting();
        const int before = Count("/oauth");
        server.SetReply("/text2audio", c.rejection);
        SpeechClient first("1", "k", "s", Endpoints());
        std::string audio;
        EXPECT_FALSE(first.Text2Audio("text", {}, audio).isNull());
        server.SetReply("/text2audio", {200, "audio/mp3", kMp3, {}});
        SpeechClient second("2", "k", "s", Endpoints());
        EXPECT_TRUE(second.Text2Audio("text", {}, audio).isNull());
        EXPECT_EQ(Count("/oauth") - before, 2) << "the rejected token is not handed out again";
    }
    // Other failures keep the token.
    const int before = Count("/oauth");
    server.SetReply("/text2audio", {200, "application/json", R"({"err_no":503,"err_msg":"busy"})", {}});
    SpeechClient client("3", "k", "s", Endpoints());
    std::string audio;
    client.Text2Audio("text", {}, audio);
    client.Text2Audio("text", {}, audio);
    EXPECT_EQ(Count("/oauth") - before, 0);
}

// A refused token request yields token_error with the status and the service's description. No
// synthesis is sent, and the next call asks for a token again.
TEST_F(SpeechClientTest, RefusedTokenRequestFailsWithoutASynthesis) {
    server.SetReply("/oauth/2.0/token",
                    {401,
                     "application/json",
                     R"({"error":"invalid_client","error_description":"Client authentication failed"})",
                     {}});
    SpeechClient client("1", "k", "s", Endpoints());
    std::string audio;
    const Json::Value result = client.Text2Audio("text", {}, audio);
    EXPECT_TRUE(result["token_error"].asBool());
    EXPECT_EQ(result["http_status"].asInt(), 401);
    EXPECT_EQ(result["error_description"].asString(), "Client authentication failed");
    EXPECT_EQ(Count("/text2audio"), 0);
    client.Text2Audio("text", {}, audio);
    EXPECT_EQ(Count("/oauth"), 2) << "a refusal is not cached";
}

TEST_F(SpeechClientTest, WithoutNetworkTheTokenRequestFailsWithTheConnectCode) {
    // A loopback port with no listener gives libcurl's connect failure, code 7, without any
    // network.
    const std::string dead = "http://127.0.0.1:" + std::to_string(testenv::UnusedLoopbackPort());
    SpeechClient client("1", "k", "s", {dead + "/oauth/2.0/token", dead + "/text2audio"});
    const Json::Value failure = client.AcquireToken();
    EXPECT_EQ(failure["curl_error_code"].asInt(), 7);
    EXPECT_EQ(failure.size(), 1u) << failure.toStyledString();
    EXPECT_TRUE(client.AccessToken().empty());
    std::string audio;
    const Json::Value result = client.Text2Audio("text", {}, audio);
    // The failure object holds only curl_error_code; the styled output is compared literally to
    // prove nothing else was added.
    EXPECT_EQ(result.toStyledString(), "{\n\t\"curl_error_code\" : 7\n}\n");
    EXPECT_TRUE(audio.empty());
}

TEST_F(SpeechClientTest, SilentServiceTimesOutAfterTheStallTime) {
    // libcurl averages the speed over a few seconds, so the request's own bytes delay the verdict.
    server.SetReply("/text2audio", {200, "audio/mp3", kMp3, std::chrono::milliseconds(10000)});
    SpeechClient client("1", "k", "s", Endpoints());
    client.SetTimeout(600000);
    client.SetStallTimeout(1);
    std::string audio;
    const auto start = std::chrono::steady_clock::now();
    const Json::Value result = client.Text2Audio("text", {}, audio);
    EXPECT_EQ(result["curl_error_code"].asInt(), 28);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LT(elapsed, std::chrono::milliseconds(9500)) << "the request time-out is ten minutes";
}

// The cases show that per is derived from the first setting (1→0, 3→4, 4→3). spd, pit and vol
// follow in that order and are sent only when they are not 5. For example, {3, 9, 2, 12} adds
// spd=9, pit=2 and vol=12, with the keys sorted alphabetically.
TEST_F(SpeechClientTest, CloudEngineSendsLevelsOnlyWhenTheyDifferFromFive) {
    const struct {
        SpeechSettings settings;
        std::string form;
    } cases[] = {
        {{1, 5, 5, 5}, "ctp=1&cuid=k&lan=zh&per=0&tex=text&tok=24.tok&"},
        {{3, 9, 2, 12}, "ctp=1&cuid=k&lan=zh&per=4&pit=2&spd=9&tex=text&tok=24.tok&vol=12&"},
        {{4, 5, 0, 5}, "ctp=1&cuid=k&lan=zh&per=3&pit=0&tex=text&tok=24.tok&"},
    };
    // The key provider is called by the engine; cuid in the form is the key it returns.
    CloudEngine engine(server.Url("/oauth/2.0/token"), server.Url("/text2audio"), [] {
        return KeyPair{"k", "s"};
    });
    for (const auto& c : cases) {
        const EngineResult result = engine.Synthesize("text", c.settings);
        EXPECT_EQ(result.code, 0);
        EXPECT_EQ(result.audio, kMp3);
        EXPECT_EQ(server.Requests().back().body, c.form);
    }
}

// Success with the default reply, the service's error_description on refusal, and libcurl's own
// message for code 7 when nothing listens.
TEST_F(SpeechClientTest, CredentialCheckGivesTheServicesOwnWords) {
    EXPECT_TRUE(CheckCredentials(server.Url("/oauth/2.0/token"), {"k", "s"}).ok);
    server.SetReply("/oauth/2.0/token",
                    {401,
                     "application/json",
                     R"({"error":"invalid_client","error_description":"unknown client id"})",
                     {}});
    const CredentialCheck refused = CheckCredentials(server.Url("/oauth/2.0/token"), {"wrong", "s"});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, "unknown client id");
    const std::string dead = "http://127.0.0.1:" + std::to_string(testenv::UnusedLoopbackPort());
    const CredentialCheck unreachable = CheckCredentials(dead + "/oauth/2.0/token", {"k", "s"});
    EXPECT_FALSE(unreachable.ok);
    EXPECT_EQ(unreachable.error, "Couldn't connect to server");
}

// The 100 ms delay on the token reply keeps all ten requests in flight together. One server
// request and the same token in every thread show that the waiters share a single fetch. A failure
// is stored as styled JSON so a mismatch prints it.
TEST(SpeechClientConcurrency, ClientsOfOnePairShareOneTokenRequest) {
    testenv::ScopedEnvironment env;
    SpeechClient::ClearTokenCacheForTesting();
    LoopbackServer server;
    server.SetReply("/oauth/2.0/token",
                    {200, "application/json", kTokenReply, std::chrono::milliseconds(100)});
    server.SetReply("/text2audio", {200, "audio/mp3", kMp3, {}});
    std::vector<std::thread> threads;
    std::vector<std::string> tokens(10);
    for (int i = 0; i < 10; ++i) {
        threads.emplace_back([&, i] {
            SpeechClient client(std::to_string(i), "k", "s",
                                {server.Url("/oauth/2.0/token"), server.Url("/text2audio")});
            const Json::Value failure = client.AcquireToken();
            tokens[static_cast<size_t>(i)] =
                failure.isNull() ? client.AccessToken() : failure.toStyledString();
        });
    }
    for (auto& thread : threads)
        thread.join();
    int tokenRequests = 0;
    for (const auto& request : server.Requests())
        tokenRequests += request.target.rfind("/oauth", 0) == 0;
    EXPECT_EQ(tokenRequests, 1);
    for (const auto& token : tokens)
        EXPECT_EQ(token, "24.tok");
    SpeechClient::ClearTokenCacheForTesting();
}

// Ten clients of one pair ask a token endpoint that accepts and never answers; the one request in
// flight times out and fails them all together. The time each took, and the token requests made.
struct HangingTokenRun {
    // elapsed covers all ten threads from the first start to the last join; results holds one
    // Text2Audio result per thread index.
    std::chrono::steady_clock::duration elapsed{};
    std::vector<Json::Value> results;
};

HangingTokenRun WaitOnHangingTokens(const std::string& tokenUrl, const std::string& synthesisUrl,
                                    int timeoutMs) {
    // Clearing before and after gives every run an empty cache, so exactly one token request is
    // expected each time.
    SpeechClient::ClearTokenCacheForTesting();
    HangingTokenRun run;
    run.results.resize(10);
    std::vector<std::thread> threads;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) {
        threads.emplace_back([&, i] {
            SpeechClient client(std::to_string(i), "k", "s", {tokenUrl, synthesisUrl});
            client.SetTimeout(timeoutMs);
            std::string audio;
            run.results[static_cast<size_t>(i)] = client.Text2Audio("text", {}, audio);
        });
    }
    for (auto& thread : threads)
        thread.join();
    run.elapsed = std::chrono::steady_clock::now() - start;
    SpeechClient::ClearTokenCacheForTesting();
    return run;
}

TEST(SpeechClientConcurrency, WaitersOnAHangingTokenRequestFailTogether) {
    testenv::ScopedEnvironment env;
    // The server holds the token for 5 s, longer than the 800 ms time-out. Ten waits in turn would
    // take 8000 ms, so finishing under 3 × 800 = 2400 ms shows that they all failed on one
    // time-out.
    constexpr int kTimeoutMs = 800;
    LoopbackServer server;
    server.SetReply("/oauth/2.0/token",
                    {200, "application/json", kTokenReply, std::chrono::milliseconds(5000)});
    const HangingTokenRun run =
        WaitOnHangingTokens(server.Url("/oauth/2.0/token"), server.Url("/text2audio"), kTimeoutMs);
    for (const auto& result : run.results)
        EXPECT_EQ(result["curl_error_code"].asInt(), 28);
    EXPECT_LT(run.elapsed, std::chrono::milliseconds(3 * kTimeoutMs)) << "one time-out, not ten in a row";
    int tokenRequests = 0;
    for (const auto& request : server.Requests())
        tokenRequests += request.target.rfind("/oauth", 0) == 0;
    EXPECT_EQ(tokenRequests, 1);

    // The same against the local speech service, whose token endpoint hangs on request.
    testenv::SpeechServer service;
    // The token endpoint is told to hang for the ten requests; at most one is expected to arrive.
    // ReleaseTokens lets the held requests go before service goes out of scope.
    service.HangTokens(10);
    const HangingTokenRun local = WaitOnHangingTokens(service.TokenUrl(), service.SynthesisUrl(), kTimeoutMs);
    for (const auto& result : local.results)
        EXPECT_EQ(result["curl_error_code"].asInt(), 28);
    EXPECT_LT(local.elapsed, std::chrono::milliseconds(3 * kTimeoutMs));
    EXPECT_EQ(service.Stats().tokenRequests, 1);
    service.ReleaseTokens();
}

}  // namespace
