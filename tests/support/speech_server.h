#pragma once
// A running parlatto-speech-server for one test: the real program on a free loopback port with the
// test's extra arguments, stopped when the object goes (SIGTERM; SIGKILL after a bounded wait).
// The constructor throws std::runtime_error when the program cannot start or names no port.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testenv {

// The server's /stats; -1 everywhere when they could not be read.
struct SpeechServerStats {
    long tokenRequests = -1;
    long synthesisRequests = -1;
    long audioReplies = -1;
    long errorReplies = -1;
    long dropped = -1;
    long held = -1;
    long tokenHeld = -1;     // token requests left hanging by HangTokens
    long qpsRefused = -1;    // answered with err_no 18
    long dailyRefused = -1;  // answered with err_no 17
    long uptimeMs = -1;      // the --qps windows are whole seconds of it
};

// One HTTP exchange over libcurl. curlCode 0 means an answer arrived; status is then its code.
struct HttpReply {
    int curlCode = -1;
    long status = 0;
    std::string contentType;
    std::string body;
};

HttpReply HttpGet(const std::string& url);
// The same, given up (curlCode CURLE_OPERATION_TIMEDOUT) when no whole answer came in time.
HttpReply HttpGet(const std::string& url, std::chrono::milliseconds timeout);
// The body is sent as application/x-www-form-urlencoded.
HttpReply HttpPost(const std::string& url, const std::string& body);
// Every byte but ASCII letters, digits and "-._~" as "%XX", as the program's client escapes.
std::string FormEscape(const std::string& text);
// The number after "key": in a flat JSON object, or -1.
long JsonNumber(const std::string& json, const std::string& key);
// The string after "key": in a flat JSON object (escapes other than \" and \\ are kept), or "".
std::string JsonString(const std::string& json, const std::string& key);

class SpeechServer {
public:
    explicit SpeechServer(const std::vector<std::string>& extraArgs = {});
    ~SpeechServer();
    SpeechServer(const SpeechServer&) = delete;
    SpeechServer& operator=(const SpeechServer&) = delete;

    int Port() const { return port_; }
    std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string TokenUrl() const { return BaseUrl() + "/oauth/2.0/token"; }
    std::string SynthesisUrl() const { return BaseUrl() + "/text2audio"; }

    // The control calls record a test failure when the server does not accept them.
    SpeechServerStats Stats() const;
    void Hold() const;
    void Release() const;
    void Fail(const std::string& substring, int count) const;
    void Drop(const std::string& substring, int count) const;
    // The next `count` synthesis requests whose text contains the substring get a malformed
    // reply: kind is html200, html502, empty, oversize or status401.
    void Reply(const std::string& substring, int count, const std::string& kind) const;
    // Every token granted so far stops working; new grants work.
    void RotateTokens() const;
    // The next `count` token requests get no answer until ReleaseTokens (or the server stops).
    void HangTokens(int count) const;
    // The next `count` token requests are refused with 401 invalid_client.
    void FailTokens(int count) const;
    // Answers the hanging token requests and cancels the hangs still to come.
    void ReleaseTokens() const;
    // Replies with audio since the start after which synthesis gets err_no 17; nullopt lifts the
    // limit. Also given at the start with the extra arguments "--daily-limit", "N" ("--qps", "N"
    // for the limit per second).
    void SetDailyLimit(std::optional<std::int64_t> limit) const;
    // Synthesis requests so far whose text contained the substring; -1 when /stats failed.
    long MatchingRequests(const std::string& substring) const;
    // Polls /stats until `count` requests are held; false when the timeout passes first.
    bool WaitForHeld(long count, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
    // The same for hanging token requests.
    bool WaitForTokenHeld(long count, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
    // A token granted by the server to a made-up client ("" and a test failure when refused).
    std::string IssueToken() const;

    // Sends the signal and waits for the end, killing after a bounded wait. Returns the exit
    // status, 128 + signal number when killed by one; later calls return the same.
    int Stop(int signal = SIGTERM);

private:
    void Control(const std::string& path) const;
    bool WaitForStat(long SpeechServerStats::*stat, long count, std::chrono::milliseconds timeout) const;

    pid_t pid_ = -1;
    int port_ = 0;
    int exitStatus_ = -1;
};

}  // namespace testenv
