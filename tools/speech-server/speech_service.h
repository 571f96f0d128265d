#pragma once
// The HTTP face of the local speech service: token grants, synthesis with quotas and injected
// faults, and the endpoints tests use (/stats, /control/...). Install puts the routes on a server
// that the caller runs; Shutdown lets every held or delayed request go so that the server can stop.

#include "fault_plan.h"
#include "request_gate.h"
#include "request_quota.h"
#include "server_options.h"
#include "text_tally.h"
#include "token_gate.h"
#include "token_store.h"

#include "synth/synthesis.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <string>

class SpeechService {
public:
    // Every hanging token request, held synthesis and kept-alive connection takes a worker:
    // ten of each, plus token requests a client gave up on, must still leave room for control
    // requests.
    static constexpr std::size_t kWorkerThreads = 64;
    // Above the 16 MiB a client may accept for one fragment.
    static constexpr std::size_t kOversizeBytes = std::size_t{17} << 20;
    // As with the cloud service: the text must stay below 1024 bytes once in GBK.
    static constexpr std::size_t kMaxTextGbkBytes = 1023;

    explicit SpeechService(const ServerOptions& options);

    void Install(httplib::Server& server);
    void Shutdown();

    // Bytes of the UTF-8 text once converted to GBK; bytes that are not UTF-8 count one each.
    static std::size_t GbkLength(const std::string& utf8Text);

private:
    using Fields = std::map<std::string, std::string>;

    void GrantToken(const httplib::Request& request, httplib::Response& response);
    void Synthesize(const httplib::Request& request, httplib::Response& response, const Fields& fields);
    // Empty when the fields are acceptable, else what is wrong with them.
    static std::string CheckFields(const Fields& fields, synth::VoiceSettings& voice);
    void AnswerError(httplib::Response& response, int errNo, const std::string& message);
    // The newer error form the cloud service uses for its quotas.
    void AnswerQuotaError(httplib::Response& response, int errNo, const std::string& message);
    static void AnswerMalformed(httplib::Response& response, FaultPlan::Outcome outcome);
    void AddTextFault(const httplib::Request& request, httplib::Response& response, bool drop);
    void AddReplyFault(const httplib::Request& request, httplib::Response& response);
    void AddTokenFault(const httplib::Request& request, httplib::Response& response, bool hang);
    void SetDailyLimit(const httplib::Request& request, httplib::Response& response);
    // With a text, also how many synthesis requests so far held it.
    std::string StatsJson(const std::string* text = nullptr) const;

    const std::chrono::steady_clock::time_point start_;
    const std::chrono::milliseconds delay_;
    std::string stockAudio_;  // empty: every request is synthesised
    TokenStore tokens_;
    FaultPlan faults_;
    RequestGate gate_;
    TokenGate tokenGate_;
    TextTally texts_;
    QpsWindow qps_;
    DailyQuota daily_;

    std::atomic<long> tokenRequests_{0};
    std::atomic<long> synthesisRequests_{0};
    std::atomic<long> audioReplies_{0};
    std::atomic<long> errorReplies_{0};
    std::atomic<long> dropped_{0};
    std::atomic<long> qpsRefused_{0};
    std::atomic<long> dailyRefused_{0};
};
