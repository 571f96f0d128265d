// The speech server's protocol as a client meets it: command line and signals, token grants,
// the error answers of synthesis, the deterministic fault controls (text rules, malformed replies,
// token rotation, hanging and refused grants, counts by text), and the speed, pitch and volume
// fields reaching the voice.

#include "support/speech_server.h"
#include "support/test_env.h"
#include "tools/speech_test_helpers.h"

#include <gtest/gtest.h>

#include <curl/curl.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace {

using speechtest::Fields;
using testenv::HttpReply;
using testenv::SpeechServer;

class SpeechServerOptions : public testenv::TempEnvTest {};

// Each command line here must be refused: a flag without its value, a port that is not a number or
// is above 65535, a rate outside 0 to 1, a negative seed, a text rule whose count is missing,
// negative or followed by letters, a qps of zero or below or not a number, a daily limit below
// zero or not whole, a value given to a flag that takes none, an unknown flag and a stray word.
// Every refusal must exit with 2, print usage to stderr and nothing to stdout.
TEST_F(SpeechServerOptions, RefusesBadCommandLinesWithUsage) {
    const std::vector<std::vector<std::string>> cases = {
        {"--port"},
        {"--port", "abc"},
        {"--port", "70000"},
        {"--fail-rate", "1.5"},
        {"--drop-rate=-0.1"},
        {"--delay-ms", "soon"},
        {"--seed", "-1"},
        {"--fail-text", "no-count"},
        {"--drop-text=x:-1"},
        {"--fail-text", "x:2y"},
        {"--qps", "0"},
        {"--qps=-3"},
        {"--qps", "fast"},
        {"--daily-limit", "-1"},
        {"--daily-limit=2.5"},
        {"--help=yes"},
        {"--stock-audio=1"},
        {"--frobnicate"},
        {"stray"},
    };
    for (const auto& args : cases) {
        std::vector<std::string> command = {PARLATTO_SPEECH_SERVER};
        command.insert(command.end(), args.begin(), args.end());
        const speechtest::ProgramRun run = speechtest::RunProgram(command, env.TempBase());
        // For "--drop-rate=-0.1" the flag and value are one argument, so the trace shows it whole;
        // for two-argument cases it joins the flag and its value.
        SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args[1] : ""));
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_NE(run.err.find("Usage:"), std::string::npos);
        EXPECT_EQ(run.out, "");
    }
}

// Usage goes to stdout with exit 0 and must name the newer flags and the run-time daily-limit
// control; --version prints exactly one line of program name and the build's version macro.
TEST_F(SpeechServerOptions, HelpPrintsUsageAndExits) {
    const speechtest::ProgramRun run =
        speechtest::RunProgram({PARLATTO_SPEECH_SERVER, "--help"}, env.TempBase());
    EXPECT_EQ(run.exitCode, 0);
    for (const char* named :
         {"--drop-text", "--qps", "--daily-limit", "--stock-audio", "--version", "/control/daily-limit"})
        EXPECT_NE(run.out.find(named), std::string::npos) << named;
    const speechtest::ProgramRun version =
        speechtest::RunProgram({PARLATTO_SPEECH_SERVER, "--version"}, env.TempBase());
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, std::string("parlatto-speech-server ") + PARLATTO_VERSION + "\n");
}

// The inner block ends probe's lifetime before the second server starts, so the two never run
// together and the port read from the first is handed to the second with --port.
TEST_F(SpeechServerOptions, ListensOnTheGivenPort) {
    int port = 0;
    {
        SpeechServer probe;
        port = probe.Port();
    }
    SpeechServer server({"--port", std::to_string(port)});
    EXPECT_EQ(server.Port(), port);
    EXPECT_FALSE(server.IssueToken().empty());
}

// With --stock-audio the body does not depend on the text: a long Chinese sentence and "short"
// must come back byte for byte the same, and both still count as audio replies.
TEST_F(SpeechServerOptions, StockAudioAnswersEveryTextWithOneRecording) {
    SpeechServer server({"--stock-audio"});
    const std::string token = server.IssueToken();
    const testenv::HttpReply first = speechtest::Synthesize(server, token, "一段很长的文字，说了很多话。");
    const testenv::HttpReply second = speechtest::Synthesize(server, token, "short");
    ASSERT_TRUE(speechtest::IsAudio(first));
    EXPECT_EQ(first.body, second.body);
    EXPECT_EQ(server.Stats().audioReplies, 2);
}

class SpeechServerSignals : public testenv::TempEnvTest, public ::testing::WithParamInterface<int> {};

TEST_P(SpeechServerSignals, StopCleanly) {
    SpeechServer server;
    ASSERT_FALSE(server.IssueToken().empty());
    // Stop sends the given signal; 0 means the server ended by itself with status 0 rather than
    // being killed.
    EXPECT_EQ(server.Stop(GetParam()), 0);
}

// Only two signals are instantiated, so anything other than SIGTERM is named Interrupt.
INSTANTIATE_TEST_SUITE_P(Stop, SpeechServerSignals, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "Term" : "Interrupt"; });

class SpeechServerToken : public testenv::TempEnvTest {
protected:
    SpeechServer server;
};

// A grant fetched by hand must be HTTP 200 JSON with expires_in 2592000 (30 days of 86400 seconds)
// and a scope naming audio_tts_post. It and the one from IssueToken must differ and both must
// synthesize; tokenRequests counts the two grants.
TEST_F(SpeechServerToken, GrantsNewTokensThatSynthesisAccepts) {
    const HttpReply reply =
        testenv::HttpGet(server.TokenUrl() + "?client_id=a&client_secret=b&grant_type=client_credentials&");
    ASSERT_EQ(reply.curlCode, 0);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.contentType, "application/json");
    EXPECT_EQ(testenv::JsonNumber(reply.body, "expires_in"), 2592000);
    EXPECT_NE(testenv::JsonString(reply.body, "scope").find("audio_tts_post"), std::string::npos);
    const std::string first = testenv::JsonString(reply.body, "access_token");
    const std::string second = server.IssueToken();
    ASSERT_FALSE(first.empty());
    EXPECT_NE(first, second);
    for (const std::string& token : {first, second})
        EXPECT_TRUE(speechtest::IsAudio(speechtest::Synthesize(server, token, "token")));
    EXPECT_EQ(server.Stats().tokenRequests, 2);
}

TEST_F(SpeechServerToken, RefusesBadGrants) {
    struct Case {
        const char* query;
        long status;
        const char* error;
        const char* description;  // nullptr: not checked
    };
    // A missing or other grant_type gives 400 unsupported_grant_type; a missing or empty client_id
    // gives 401 invalid_client with "unknown client id"; a missing client_secret gives 401
    // invalid_client with a description that is only required to be non-empty.
    const Case cases[] = {
        {"client_id=a&client_secret=b&grant_type=password&", 400, "unsupported_grant_type", nullptr},
        {"client_id=a&client_secret=b&", 400, "unsupported_grant_type", nullptr},
        {"client_secret=b&grant_type=client_credentials&", 401, "invalid_client", "unknown client id"},
        {"client_id=&client_secret=b&grant_type=client_credentials&", 401, "invalid_client",
         "unknown client id"},
        {"client_id=a&grant_type=client_credentials&", 401, "invalid_client", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const HttpReply reply = testenv::HttpGet(server.TokenUrl() + "?" + c.query);
        ASSERT_EQ(reply.curlCode, 0);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(testenv::JsonString(reply.body, "error"), c.error);
        EXPECT_FALSE(testenv::JsonString(reply.body, "error_description").empty());
        if (c.description) {
            EXPECT_EQ(testenv::JsonString(reply.body, "error_description"), c.description);
        }
        // JsonString is compared to "", so a refusal must carry no access_token at all, or an
        // empty one.
        EXPECT_EQ(testenv::JsonString(reply.body, "access_token"), "");
    }
}

// RotateTokens retires both tokens issued before it. An old token is answered as HTTP 200 JSON
// with err_no 502, not as an HTTP error; a token issued afterwards works, making three grants in
// all.
TEST_F(SpeechServerToken, RotationRetiresEveryEarlierToken) {
    const std::string first = server.IssueToken();
    const std::string second = server.IssueToken();
    ASSERT_TRUE(speechtest::IsAudio(speechtest::Synthesize(server, first, "before")));
    server.RotateTokens();
    for (const std::string& old : {first, second}) {
        const HttpReply reply = speechtest::Synthesize(server, old, "after");
        ASSERT_EQ(reply.curlCode, 0);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.contentType, "application/json");
        EXPECT_EQ(testenv::JsonNumber(reply.body, "err_no"), 502) << reply.body;
    }
    EXPECT_TRUE(speechtest::IsAudio(speechtest::Synthesize(server, server.IssueToken(), "after")));
    EXPECT_EQ(server.Stats().tokenRequests, 3);
}

const std::string kGrantQuery = "?client_id=a&client_secret=b&grant_type=client_credentials&";

// FailTokens(2) refuses exactly the next two well-formed grants with 401 and "Client
// authentication failed"; the third grant, from IssueToken, succeeds. Refused grants still count,
// so tokenRequests is 3.
TEST_F(SpeechServerToken, RefusesTheCountedGrantsThenGrantsAgain) {
    server.FailTokens(2);
    for (int i = 0; i < 2; ++i) {
        const HttpReply reply = testenv::HttpGet(server.TokenUrl() + kGrantQuery);
        ASSERT_EQ(reply.curlCode, 0);
        EXPECT_EQ(reply.status, 401);
        EXPECT_EQ(testenv::JsonString(reply.body, "error"), "invalid_client");
        EXPECT_EQ(testenv::JsonString(reply.body, "error_description"), "Client authentication failed");
        EXPECT_EQ(testenv::JsonString(reply.body, "access_token"), "");
    }
    EXPECT_TRUE(speechtest::IsAudio(speechtest::Synthesize(server, server.IssueToken(), "granted")));
    EXPECT_EQ(server.Stats().tokenRequests, 3);
}

// HangTokens(2) arms two hangs. The first grant is abandoned by the client after 300 ms with a
// curl timeout, yet the server keeps holding it until ReleaseTokens, which also cancels the second
// hang, so the next grant is answered well inside its 10 s limit. Both grants count: 2.
TEST_F(SpeechServerToken, HangingGrantTimesOutUntilReleased) {
    server.HangTokens(2);
    const HttpReply abandoned =
        testenv::HttpGet(server.TokenUrl() + kGrantQuery, std::chrono::milliseconds(300));
    EXPECT_EQ(abandoned.curlCode, CURLE_OPERATION_TIMEDOUT);
    // The server keeps the request the client gave up on until it is released.
    EXPECT_TRUE(server.WaitForTokenHeld(1));
    server.ReleaseTokens();
    // Waits for the held grant to leave before sending the next, so the later tokenRequests count
    // and answer are not raced by it.
    EXPECT_TRUE(testenv::WaitUntil([&] { return server.Stats().tokenHeld == 0; }));
    // Release also called off the second hang.
    const HttpReply answered = testenv::HttpGet(server.TokenUrl() + kGrantQuery, std::chrono::seconds(10));
    ASSERT_EQ(answered.curlCode, 0);
    EXPECT_EQ(answered.status, 200);
    EXPECT_FALSE(testenv::JsonString(answered.body, "access_token").empty());
    EXPECT_EQ(server.Stats().tokenRequests, 2);
}

// One change to a valid synthesis form and the err_no it must bring (0: audio).
struct FormCase {
    const char* name;
    const char* key;
    std::optional<std::string> value;  // nullopt: the field is left out
    long errNo;
};

void PrintTo(const FormCase& c, std::ostream* out) {
    *out << c.name;
}

// Worked lengths: 511 characters are 1022 GBK bytes, plus "." makes 1023, accepted; 512 make 1024,
// refused. 345 characters are 1035 UTF-8 bytes but only 690 in GBK, and are accepted, so the limit
// is applied to the GBK length. 1000 characters are 3000 UTF-8 bytes, each percent-escaped to
// three characters, about 9000 in the form.
std::string Chinese(int characters) {
    // Two GBK bytes and three UTF-8 bytes per character.
    return speechtest::Repeat("语", characters);
}

class SpeechServerErrors : public testenv::TempEnvTest, public ::testing::WithParamInterface<FormCase> {
protected:
    SpeechServer server;
};

// Each case starts from the complete valid form for "Hello there.", sets or removes one field and
// posts it directly. Errors still come with HTTP 200 and a JSON body carrying err_no, a non-empty
// err_msg and sn, counted as one error reply and no audio; a case expecting audio stops after
// checking it.
TEST_P(SpeechServerErrors, AnswersAsTheCloudService) {
    const FormCase& c = GetParam();
    Fields fields = speechtest::SynthesisFields(server.IssueToken(), "Hello there.");
    if (c.value)
        fields[c.key] = *c.value;
    else
        fields.erase(c.key);
    const HttpReply reply = testenv::HttpPost(server.SynthesisUrl(), speechtest::Form(fields));
    ASSERT_EQ(reply.curlCode, 0);
    EXPECT_EQ(reply.status, 200);
    if (c.errNo == 0) {
        EXPECT_TRUE(speechtest::IsAudio(reply)) << reply.contentType << " " << reply.body.substr(0, 200);
        return;
    }
    EXPECT_EQ(reply.contentType, "application/json");
    EXPECT_EQ(testenv::JsonNumber(reply.body, "err_no"), c.errNo) << reply.body;
    EXPECT_FALSE(testenv::JsonString(reply.body, "err_msg").empty());
    EXPECT_FALSE(testenv::JsonString(reply.body, "sn").empty());
    const testenv::SpeechServerStats stats = server.Stats();
    EXPECT_EQ(stats.errorReplies, 1);
    EXPECT_EQ(stats.audioReplies, 0);
}

// Boundaries the cases pin: per 2 and 5 are refused, spd 15 is the highest accepted, pit 0 is
// accepted and -1 refused, ASCII of 500 bytes passes and 1024 fails, and leaving out lan, ctp or
// cuid gives 501 while a missing or foreign token gives 502.
INSTANTIATE_TEST_SUITE_P(
    Synthesis, SpeechServerErrors,
    ::testing::Values(FormCase{"TokenNotIssuedHere", "tok", "24.0123abcd.2592000.1.282335-1", 502},
                      FormCase{"NoToken", "tok", std::nullopt, 502},
                      FormCase{"NoText", "tex", std::nullopt, 501}, FormCase{"EmptyText", "tex", "", 501},
                      FormCase{"ChineseOf1200GbkBytes", "tex", Chinese(600), 501},
                      FormCase{"ChineseOf1024GbkBytes", "tex", Chinese(512), 501},
                      FormCase{"ChineseOf1023GbkBytes", "tex", Chinese(511) + ".", 0},
                      // More UTF-8 than GBK bytes allow, yet within the limit once in GBK.
                      FormCase{"ChineseOf1035Utf8Bytes", "tex", Chinese(345), 0},
                      // A form larger than httplib's own limit for form bodies.
                      FormCase{"ChineseOfNineKilobytesEscaped", "tex", Chinese(1000), 501},
                      FormCase{"AsciiOf500Bytes", "tex", speechtest::Repeat("word ", 100), 0},
                      FormCase{"AsciiOf1024Bytes", "tex", speechtest::Repeat("a", 1024), 501},
                      FormCase{"Person2", "per", "2", 501}, FormCase{"Person5", "per", "5", 501},
                      FormCase{"PersonNotANumber", "per", "male", 501}, FormCase{"Speed15", "spd", "15", 0},
                      FormCase{"Speed16", "spd", "16", 501}, FormCase{"PitchNegative", "pit", "-1", 501},
                      FormCase{"PitchZero", "pit", "0", 0}, FormCase{"VolumeNotANumber", "vol", "loud", 501},
                      FormCase{"NoLanguage", "lan", std::nullopt, 501},
                      FormCase{"NoClientType", "ctp", std::nullopt, 501},
                      FormCase{"NoDeviceId", "cuid", std::nullopt, 501}),
    [](const auto& info) { return std::string(info.param.name); });

// How a fault shows to the client; Drop: the connection ends without an answer.
enum class Fault { Fail, Drop };
// Whether a fault rule is given on the command line at start or added afterwards through a control
// request.
enum class Source { CommandLine, Control };

void PrintTo(Fault fault, std::ostream* out) {
    *out << (fault == Fault::Fail ? "fail" : "drop");
}

void PrintTo(Source source, std::ostream* out) {
    *out << (source == Source::Control ? "control" : "option");
}

// A drop shows as any curl failure, since no HTTP answer arrives; a fail is a completed transfer
// with a JSON body whose err_no is 503. The HTTP status is not checked for either.
bool ShowsFault(const HttpReply& reply, Fault fault) {
    if (fault == Fault::Drop)
        return reply.curlCode != CURLE_OK;
    return reply.curlCode == CURLE_OK && reply.contentType == "application/json" &&
           testenv::JsonNumber(reply.body, "err_no") == 503;
}

// For the control source the server starts with no fault flags and the test adds the rule after
// start; otherwise the rule goes on the command line in the "text:count" form.
std::vector<std::string> FaultArgs(Fault fault, Source source, const std::string& rule) {
    if (source == Source::Control)
        return {};
    return {fault == Fault::Fail ? "--fail-text" : "--drop-text", rule};
}

class SpeechServerFaults : public testenv::TempEnvTest,
                           public ::testing::WithParamInterface<std::tuple<Fault, Source>> {};

// The rule "alpha:2" matches by substring: "first alpha" and "alphabet" take its two uses, the
// non-matching "beta" and "gamma" pass between them, and "third alpha" gets audio because the
// count is spent. Drops are counted in dropped and fails in errorReplies, while all five count as
// synthesis requests.
TEST_P(SpeechServerFaults, TextRuleTakesOnlyTheFirstMatchingRequests) {
    const auto [fault, source] = GetParam();
    SpeechServer server(FaultArgs(fault, source, "alpha:2"));
    if (source == Source::Control)
        fault == Fault::Fail ? server.Fail("alpha", 2) : server.Drop("alpha", 2);
    const std::string token = server.IssueToken();

    EXPECT_TRUE(speechtest::IsAudio(speechtest::Synthesize(server, token, "beta")));
    EXPECT_TRUE(ShowsFault(speechtest::Synthesize(server, token, "first alpha"), fault));
    EXPECT_TRUE(speechtest::IsAudio(speechtest::Synthesize(server, token, "gamma")));
    EXPECT_TRUE(ShowsFault(speechtest::Synthesize(server, token, "alphabet"), fault));
    EXPECT_TRUE(speechtest::IsAudio(speechtest::Synthesize(server, token, "third alpha")));

    const testenv::SpeechServerStats stats = server.Stats();
    EXPECT_EQ(stats.synthesisRequests, 5);
    EXPECT_EQ(stats.audioReplies, 3);
    EXPECT_EQ(stats.dropped, fault == Fault::Drop ? 2 : 0);
    EXPECT_EQ(stats.errorReplies, fault == Fault::Fail ? 2 : 0);
}

// Combine yields four cases, named such as FailByOption or DropByControl.
INSTANTIATE_TEST_SUITE_P(Rules, SpeechServerFaults,
                         ::testing::Combine(::testing::Values(Fault::Fail, Fault::Drop),
                                            ::testing::Values(Source::CommandLine, Source::Control)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) == Fault::Fail ? "Fail" : "Drop") +
                                    (std::get<1>(info.param) == Source::Control ? "ByControl" : "ByOption");
                         });

// A malformed reply kind and how it reaches the client.
struct ReplyCase {
    const char* kind;
    long status;
    const char* contentType;
    const char* bodyStart;
    // Inclusive bounds on the body length: empty must be exactly 0 bytes, status401 exactly the 25
    // bytes of its JSON body, and oversize unbounded above.
    std::size_t minBytes;
    std::size_t maxBytes;
};

void PrintTo(const ReplyCase& c, std::ostream* out) {
    *out << c.kind;
}

class SpeechServerReplies : public testenv::TempEnvTest, public ::testing::WithParamInterface<ReplyCase> {};

// Reply arms one malformed reply for the next request whose text contains "broken". "whole" does
// not match and gets audio, "a broken piece" takes the reply, and "broken again" matches but the
// count is spent. Malformed replies count neither as audio nor as errors, so errorReplies stays 0.
TEST_P(SpeechServerReplies, RuleGivesTheReplyToTheNextMatchingRequestOnly) {
    const ReplyCase& c = GetParam();
    SpeechServer server;
    server.Reply("broken", 1, c.kind);
    const std::string token = server.IssueToken();
    EXPECT_TRUE(speechtest::IsAudio(speechtest::Synthesize(server, token, "whole")));

    const HttpReply reply = speechtest::Synthesize(server, token, "a broken piece");
    ASSERT_EQ(reply.curlCode, 0);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.contentType, c.contentType);
    EXPECT_EQ(reply.body.substr(0, std::strlen(c.bodyStart)), c.bodyStart);
    EXPECT_GE(reply.body.size(), c.minBytes);
    EXPECT_LE(reply.body.size(), c.maxBytes);

    EXPECT_TRUE(speechtest::IsAudio(speechtest::Synthesize(server, token, "broken again")));
    const testenv::SpeechServerStats stats = server.Stats();
    EXPECT_EQ(stats.synthesisRequests, 3);
    EXPECT_EQ(stats.audioReplies, 2);
    EXPECT_EQ(stats.errorReplies, 0);
}

// oversize must exceed 16 << 20 = 16777216 bytes, that is 16 MiB, and start with "ID3"; both html
// kinds are 1 to 4096 bytes.
INSTANTIATE_TEST_SUITE_P(Kinds, SpeechServerReplies,
                         ::testing::Values(ReplyCase{"html200", 200, "text/html", "<html>", 1, 4096},
                                           ReplyCase{"html502", 502, "text/html", "<html>", 1, 4096},
                                           ReplyCase{"empty", 200, "audio/mp3", "", 0, 0},
                                           ReplyCase{"oversize", 200, "audio/mp3", "ID3",
                                                     (std::size_t{16} << 20) + 1,
                                                     std::numeric_limits<std::size_t>::max()},
                                           ReplyCase{"status401", 401, "application/json",
                                                     "{\"error\":\"invalid_token\"}", 25, 25}),
                         [](const auto& info) { return std::string(info.param.kind); });

class SpeechServerFaultControls : public testenv::TempEnvTest {};

// The rule text holds &, =, + and a Chinese character, all escaped in the form body, so a match
// shows rules are compared with the decoded text. With one drop and one fail rule on the same
// text, the first request is dropped, the second fails and the third gets audio: the drop rule is
// taken first and the two stack.
TEST_F(SpeechServerFaultControls, RulesMatchTheDecodedTextAndStack) {
    SpeechServer server({"--drop-text", "a&b=c+d 语:1", "--fail-text", "a&b=c+d 语:1"});
    const std::string token = server.IssueToken();
    EXPECT_TRUE(ShowsFault(speechtest::Synthesize(server, token, "x a&b=c+d 语 y"), Fault::Drop));
    EXPECT_TRUE(ShowsFault(speechtest::Synthesize(server, token, "x a&b=c+d 语 y"), Fault::Fail));
    EXPECT_TRUE(speechtest::IsAudio(speechtest::Synthesize(server, token, "x a&b=c+d 语 y")));
}

// A form without lan is refused with 501 before the rule is looked at, so "alpha:1" keeps its one
// use for the next valid "alpha" request.
TEST_F(SpeechServerFaultControls, InvalidRequestsDoNotUseUpARule) {
    SpeechServer server({"--fail-text", "alpha:1"});
    const std::string token = server.IssueToken();
    Fields fields = speechtest::SynthesisFields(token, "alpha");
    fields.erase("lan");
    EXPECT_EQ(testenv::JsonNumber(testenv::HttpPost(server.SynthesisUrl(), speechtest::Form(fields)).body,
                                  "err_no"),
              501);
    EXPECT_TRUE(ShowsFault(speechtest::Synthesize(server, token, "alpha"), Fault::Fail));
}

// Each control lacks a parameter or gives a bad one: no text, no count, a negative or non-numeric
// count, no kind or the unknown kind html404, a daily limit below -1, not a number, or an empty n.
// Every one must be answered 400.
TEST_F(SpeechServerFaultControls, RefusesIncompleteControls) {
    SpeechServer server;
    for (const char* path :
         {"/control/fail?count=1", "/control/drop?text=x", "/control/fail?text=x&count=-1",
          "/control/reply?text=x&count=1", "/control/reply?text=x&count=1&kind=html404",
          "/control/reply?count=1&kind=empty", "/control/reply?text=x&kind=empty", "/control/token-hang",
          "/control/token-fail?count=many", "/control/daily-limit?n=-2", "/control/daily-limit?n=many",
          "/control/daily-limit?n="}) {
        SCOPED_TRACE(path);
        const HttpReply reply = testenv::HttpPost(server.BaseUrl() + path, "");
        EXPECT_EQ(reply.curlCode, 0);
        EXPECT_EQ(reply.status, 400);
    }
}

// MatchingRequests counts every synthesis request received whose text contains the substring,
// whatever its answer. Of the five sent, four contain "alpha" and the empty substring matches all
// five.
TEST_F(SpeechServerFaultControls, CountsRequestsByTextAskedAfterTheFact) {
    SpeechServer server;
    const std::string token = server.IssueToken();
    for (const char* text : {"alpha one", "beta", "alpha one", "语 alpha"})
        EXPECT_TRUE(speechtest::IsAudio(speechtest::Synthesize(server, token, text))) << text;
    // Refused requests were still sent, so they count too.
    Fields refused = speechtest::SynthesisFields(token, "alpha refused");
    refused.erase("lan");
    // The reply is ignored; only the request's arrival at the server matters here.
    testenv::HttpPost(server.SynthesisUrl(), speechtest::Form(refused));

    const std::pair<const char*, long> cases[] = {
        {"alpha", 4}, {"alpha one", 2}, {"beta", 1}, {"语", 1}, {"a&b", 0}, {"", 5},
    };
    for (const auto& [substring, expected] : cases)
        EXPECT_EQ(server.MatchingRequests(substring), expected) << substring;
}

TEST_F(SpeechServerFaultControls, RateOfOneHitsEveryRequest) {
    // Each fault gets its own server, stopped when the loop body ends, so the two rates never mix.
    for (const Fault fault : {Fault::Fail, Fault::Drop}) {
        SpeechServer server({fault == Fault::Fail ? "--fail-rate" : "--drop-rate", "1"});
        const std::string token = server.IssueToken();
        for (const char* text : {"one", "two", "three"})
            EXPECT_TRUE(ShowsFault(speechtest::Synthesize(server, token, text), fault)) << text;
    }
}

// Two runs with seed 7 and both rates at 0.3 must give the same 16 outcomes, and the sequence must
// hold audio, drop and fail at least once, so a seed that yields no faults fails the test. Any
// non-audio reply that is not a drop is recorded as f.
TEST_F(SpeechServerFaultControls, SeedReplaysTheSameFaults) {
    auto outcomes = [](const std::string& seed) {
        SpeechServer server({"--fail-rate", "0.3", "--drop-rate", "0.3", "--seed", seed});
        const std::string token = server.IssueToken();
        std::string sequence;
        for (int i = 0; i < 16; ++i) {
            const HttpReply reply = speechtest::Synthesize(server, token, "seed");
            sequence += speechtest::IsAudio(reply) ? 'a' : ShowsFault(reply, Fault::Drop) ? 'd' : 'f';
        }
        return sequence;
    };
    const std::string first = outcomes("7");
    EXPECT_EQ(outcomes("7"), first);
    for (const char kind : {'a', 'd', 'f'})
        EXPECT_NE(first.find(kind), std::string::npos) << first;
}

// The bound covers the whole client call, so it only proves the reply came no earlier than 300 ms.
TEST_F(SpeechServerFaultControls, DelaysEveryReply) {
    SpeechServer server({"--delay-ms", "300"});
    const std::string token = server.IssueToken();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(speechtest::IsAudio(speechtest::Synthesize(server, token, "late")));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

// A level field and what it moves in the audio the server answers with.
struct LevelField {
    const char* key;
    // Pointer to the DecodedAudio member the field is expected to move; rises tells whether that
    // value grows from 0 to 15.
    double speechtest::DecodedAudio::*measure;
    bool rises;
};

void PrintTo(const LevelField& field, std::ostream* out) {
    *out << field.key;
}

class SpeechServerLevels : public testenv::TempEnvTest, public ::testing::WithParamInterface<LevelField> {
protected:
    SpeechServer server;
};

// The same sentence is synthesized at 0 and at 15 with all other fields valid, and the two
// measures must differ by more than a fifth in the expected direction. For speed, a 6 s reply at 0
// and a 4 s reply at 15 pass, since 6 > 1.2 × 4 = 4.8.
TEST_P(SpeechServerLevels, FieldReachesTheVoice) {
    const LevelField& field = GetParam();
    const std::string token = server.IssueToken();
    std::map<std::string, speechtest::DecodedAudio> audio;
    for (const std::string value : {"0", "15"}) {
        Fields fields = speechtest::SynthesisFields(token, "今天天气很好，我们一起去公园散步。");
        fields[field.key] = value;
        const HttpReply reply = testenv::HttpPost(server.SynthesisUrl(), speechtest::Form(fields));
        ASSERT_TRUE(speechtest::IsAudio(reply)) << value << ": " << reply.body.substr(0, 200);
        // The name of the decode's temporary file is built from key and value, so each of the two
        // decodes per case gets its own.
        audio[value] = speechtest::Decode(reply.body, env.TempBase(), field.key + value);
        EXPECT_TRUE(audio[value].decoded) << value << ": " << audio[value].errors;
    }
    const double low = audio["0"].*field.measure, high = audio["15"].*field.measure;
    if (field.rises)
        EXPECT_GT(high, 1.2 * low);
    else
        EXPECT_GT(low, 1.2 * high);
}

INSTANTIATE_TEST_SUITE_P(Fields, SpeechServerLevels,
                         ::testing::Values(LevelField{"spd", &speechtest::DecodedAudio::seconds, false},
                                           LevelField{"pit", &speechtest::DecodedAudio::pitchHz, true},
                                           LevelField{"vol", &speechtest::DecodedAudio::rms, true}),
                         [](const auto& info) { return std::string(info.param.key); });

}  // namespace
