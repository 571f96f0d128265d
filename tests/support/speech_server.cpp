/*
 * Provides test helpers for driving an external speech-server process over HTTP: a libcurl wrapper
 * for GET and POST, percent-escaping, and lookups of single fields in flat JSON objects.
 * SpeechServer spawns the binary with "--port 0", reads the port it prints as the first line of
 * stdout, and signals and reaps it when stopped or destroyed. Control methods POST to /control/
 * paths with their parameters in the query. The stats methods GET /stats and pick fields from the
 * JSON. Failed exchanges are reported through gtest's ADD_FAILURE rather than thrown.
 */
#include "support/speech_server.h"

#include "support/test_env.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

// Passed to posix_spawn so the child inherits the test process's current environment.
extern char** environ;

namespace testenv {
namespace {

// Under the sanitizers espeak-ng's start-up alone can take seconds.
constexpr auto kStartTimeout = std::chrono::seconds(60);
// Time a signalled child gets to exit before it is killed with SIGKILL.
constexpr auto kStopTimeout = std::chrono::seconds(20);
// Used by HttpGet and HttpPost when the caller gives no timeout.
constexpr auto kRequestTimeout = std::chrono::seconds(100);

// This is curl's write callback. Returning the full chunk size tells curl every byte was taken;
// any other value would abort the transfer.
std::size_t AppendBody(char* data, std::size_t size, std::size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

// curl_global_init runs once across all threads, and each call uses its own easy handle. If the
// handle cannot be created, a default HttpReply is returned.
HttpReply Exchange(const std::string& url, const std::string* body, std::chrono::milliseconds timeout) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    HttpReply reply;
    CURL* curl = curl_easy_init();
    if (!curl)
        return reply;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // NOSIGNAL keeps curl from using signals for its timeouts in a multi-threaded test. NOPROXY
    // "*" stops proxy environment variables from rerouting the request.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &AppendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    // The explicit size makes the exact bytes go out. An empty body still produces a POST, with
    // Content-Length 0.
    if (body) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    }
    // curlCode is 0 on success. If no response arrived, the response code read next is 0.
    reply.curlCode = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    const char* type = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type)
        reply.contentType = type;
    curl_easy_cleanup(curl);
    return reply;
}

// Where the value of "key" starts in a flat JSON object, or npos.
std::size_t ValueStart(const std::string& json, const std::string& key) {
    // Example: for {"held": 3} and key held, the quoted key is found, whitespace up to ':' is
    // skipped, then whitespace after it, leaving the index of '3'.
    const std::string quoted = "\"" + key + "\"";
    std::size_t at = json.find(quoted);
    if (at == std::string::npos)
        return at;
    at = json.find_first_not_of(" \t\r\n", at + quoted.size());
    if (at == std::string::npos || json[at] != ':')
        return std::string::npos;
    return json.find_first_not_of(" \t\r\n", at + 1);
}

// Follows the shell convention: a normal exit gives its code, and death by SIGKILL (9) gives 137.
int ExitStatus(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

HttpReply HttpGet(const std::string& url) {
    return Exchange(url, nullptr, kRequestTimeout);
}

HttpReply HttpGet(const std::string& url, std::chrono::milliseconds timeout) {
    return Exchange(url, nullptr, timeout);
}

HttpReply HttpPost(const std::string& url, const std::string& body) {
    return Exchange(url, &body, kRequestTimeout);
}

// Keeps only letters, digits and "-._~". Every other byte becomes %XX with uppercase hex, so "a
// b/é" in UTF-8 becomes "a%20b%2F%C3%A9". A space becomes %20, not '+'.
std::string FormEscape(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 15]);
        }
    }
    return out;
}

// Returns -1 when the key is absent or its value does not begin with a decimal integer. strtol
// stops at the first non-digit, so 12.5 gives 12.
long JsonNumber(const std::string& json, const std::string& key) {
    const std::size_t at = ValueStart(json, key);
    if (at == std::string::npos)
        return -1;
    char* end = nullptr;
    const long value = std::strtol(json.c_str() + at, &end, 10);
    return end == json.c_str() + at ? -1 : value;
}

std::string JsonString(const std::string& json, const std::string& key) {
    std::size_t at = ValueStart(json, key);
    if (at == std::string::npos || json[at] != '"')
        return {};
    std::string out;
    for (++at; at < json.size() && json[at] != '"'; ++at) {
        if (json[at] == '\\' && at + 1 < json.size() && (json[at + 1] == '"' || json[at + 1] == '\\'))
            ++at;
        out.push_back(json[at]);
    }
    return out;
}

SpeechServer::SpeechServer(const std::vector<std::string>& extraArgs) {
#ifndef PARLATTO_SPEECH_SERVER
    (void)extraArgs;
    // Builds without the server's path cannot run these tests, so construction fails loudly.
    throw std::runtime_error("parlatto-speech-server is not part of this build");
#else
    // Port 0 asks the server to pick its own port and print it. The argv pointers point into args,
    // which must stay alive until posix_spawn returns.
    std::vector<std::string> args = {PARLATTO_SPEECH_SERVER, "--port", "0"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    int out[2];
    // Both ends are close-on-exec, and dup2 in the child clears that flag on the new stdout, so
    // only stdout stays open in the server. The parent closes its write end so that read reports
    // end of file once the child closes stdout.
    if (::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // posix_spawn returns the error number itself rather than setting errno.
    if (spawned != 0) {
        ::close(out[0]);
        pid_ = -1;
        throw std::runtime_error(std::string("cannot start ") + argv[0] + ": " + std::strerror(spawned));
    }

    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    // Reads until a newline arrives, the remaining time (recomputed on each pass) runs out, or the
    // pipe reaches end of file or fails.
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{out[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) == 0)
            break;
        char buffer[64];
        const ssize_t got = ::read(out[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        line.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(out[0]);
    // atoi reads the leading digits, so "8123\n" gives 8123. Without a newline or a port from 1 to
    // 65535, the child is killed and its exit status goes into the message. Output after the first
    // line is never read.
    port_ = std::atoi(line.c_str());
    if (line.find('\n') == std::string::npos || port_ <= 0 || port_ > 65535) {
        const int status = Stop(SIGKILL);
        throw std::runtime_error("parlatto-speech-server named no port (first output '" + line +
                                 "', exit status " + std::to_string(status) + ")");
    }
#endif
}

SpeechServer::~SpeechServer() {
    Stop();
}

// Calling Stop again returns the stored status. The signal is sent, and the child is reaped
// without blocking until kStopTimeout; after that it gets SIGKILL and a blocking wait. Clearing
// pid_ is what makes later calls, including the destructor's, do nothing.
int SpeechServer::Stop(int signal) {
    if (pid_ <= 0)
        return exitStatus_;
    int status = 0;
    ::kill(pid_, signal);
    const bool ended = WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; },
                                 std::chrono::duration_cast<std::chrono::milliseconds>(kStopTimeout));
    if (!ended) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    exitStatus_ = ExitStatus(status);
    return exitStatus_;
}

// On a failed request this records a non-fatal failure and returns the stats untouched. A field
// missing from a good reply reads as -1.
SpeechServerStats SpeechServer::Stats() const {
    const HttpReply reply = HttpGet(BaseUrl() + "/stats");
    SpeechServerStats stats;
    if (reply.curlCode != 0 || reply.status != 200) {
        ADD_FAILURE() << "GET /stats: curl " << reply.curlCode << ", status " << reply.status;
        return stats;
    }
    stats.tokenRequests = JsonNumber(reply.body, "token_requests");
    stats.synthesisRequests = JsonNumber(reply.body, "synthesis_requests");
    stats.audioReplies = JsonNumber(reply.body, "audio_replies");
    stats.errorReplies = JsonNumber(reply.body, "error_replies");
    stats.dropped = JsonNumber(reply.body, "dropped");
    stats.held = JsonNumber(reply.body, "held");
    stats.tokenHeld = JsonNumber(reply.body, "token_held");
    stats.qpsRefused = JsonNumber(reply.body, "qps_refused");
    stats.dailyRefused = JsonNumber(reply.body, "daily_refused");
    stats.uptimeMs = JsonNumber(reply.body, "uptime_ms");
    return stats;
}

void SpeechServer::Control(const std::string& path) const {
    // The body is empty; any parameters travel in the path's query string.
    const HttpReply reply = HttpPost(BaseUrl() + path, "");
    if (reply.curlCode != 0 || reply.status != 200)
        ADD_FAILURE() << "POST " << path << ": curl " << reply.curlCode << ", status " << reply.status;
}

void SpeechServer::Hold() const {
    Control("/control/hold");
}

void SpeechServer::Release() const {
    Control("/control/release");
}

void SpeechServer::Fail(const std::string& substring, int count) const {
    // Example: Fail("hi there", 2) posts to /control/fail?text=hi%20there&count=2.
    Control("/control/fail?text=" + FormEscape(substring) + "&count=" + std::to_string(count));
}

void SpeechServer::Drop(const std::string& substring, int count) const {
    Control("/control/drop?text=" + FormEscape(substring) + "&count=" + std::to_string(count));
}

void SpeechServer::Reply(const std::string& substring, int count, const std::string& kind) const {
    Control("/control/reply?text=" + FormEscape(substring) + "&count=" + std::to_string(count) +
            "&kind=" + FormEscape(kind));
}

void SpeechServer::RotateTokens() const {
    Control("/control/rotate-tokens");
}

void SpeechServer::HangTokens(int count) const {
    Control("/control/token-hang?count=" + std::to_string(count));
}

void SpeechServer::FailTokens(int count) const {
    Control("/control/token-fail?count=" + std::to_string(count));
}

void SpeechServer::ReleaseTokens() const {
    Control("/control/release-tokens");
}

void SpeechServer::SetDailyLimit(std::optional<std::int64_t> limit) const {
    // With no limit, the request carries no n parameter.
    Control("/control/daily-limit" + (limit ? "?n=" + std::to_string(*limit) : std::string()));
}

long SpeechServer::MatchingRequests(const std::string& substring) const {
    // Returns -1 when matching_requests is missing, after recording a failure.
    const HttpReply reply = HttpGet(BaseUrl() + "/stats?text=" + FormEscape(substring));
    const long matching = JsonNumber(reply.body, "matching_requests");
    if (reply.curlCode != 0 || reply.status != 200 || matching < 0)
        ADD_FAILURE() << "GET /stats?text=: curl " << reply.curlCode << ", status " << reply.status
                      << ", body " << reply.body;
    return matching;
}

bool SpeechServer::WaitForHeld(long count, std::chrono::milliseconds timeout) const {
    return WaitForStat(&SpeechServerStats::held, count, timeout);
}

bool SpeechServer::WaitForTokenHeld(long count, std::chrono::milliseconds timeout) const {
    return WaitForStat(&SpeechServerStats::tokenHeld, count, timeout);
}

// Selects the field through a member pointer and polls every 5 ms. The value is checked before the
// deadline, so even a zero timeout fetches once. A negative value, as JsonNumber gives for a
// missing field, ends the wait with false.
bool SpeechServer::WaitForStat(long SpeechServerStats::*stat, long count,
                               std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const long value = Stats().*stat;
        if (value >= count)
            return true;
        if (value < 0)
            return false;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Sends the fixed test credentials in the query string. A failed request or a reply without
// access_token yields an empty token and a recorded failure.
std::string SpeechServer::IssueToken() const {
    const HttpReply reply = HttpGet(
        TokenUrl() + "?client_id=test-client&client_secret=test-secret&grant_type=client_credentials&");
    const std::string token = JsonString(reply.body, "access_token");
    if (reply.curlCode != 0 || token.empty())
        ADD_FAILURE() << "no token: curl " << reply.curlCode << ", body " << reply.body;
    return token;
}

}  // namespace testenv
