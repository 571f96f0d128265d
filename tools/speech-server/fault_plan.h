#pragma once
// Decides, per synthesis request, whether it is answered, failed (err_no 503), dropped, or given
// one of the malformed replies a broken proxy or back end sends. Text rules come first (drop,
// then fail, then reply rules), each counting only the requests it acted on; then one seeded draw
// per request against the drop and fail rates, so that a seed replays the same sequence.
// Thread-safe.

#include "server_options.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

class FaultPlan {
public:
    enum class Outcome {
        Answer,
        Fail,
        Drop,
        Html200,    // 200 with an HTML error page
        Html502,    // a gateway's 502 page
        Empty,      // 200, audio/mp3, no bytes
        Oversize,   // 200, audio/mp3, more bytes than any client should take
        Status401,  // 401 with an OAuth-style JSON error
    };

    FaultPlan(double failRate, double dropRate, std::uint32_t seed);

    // The reply outcome named by a /control/reply kind, or nothing for an unknown name.
    static std::optional<Outcome> ReplyKind(const std::string& name);

    void AddFailText(TextFault fault);
    void AddDropText(TextFault fault);
    void AddReplyText(TextFault fault, Outcome outcome);
    Outcome Decide(const std::string& text);

private:
    static bool Matches(TextFault& rule, const std::string& text);
    static bool TakeMatching(std::vector<TextFault>& rules, const std::string& text);

    std::mutex mutex_;
    const double failRate_;
    const double dropRate_;
    std::mt19937 random_;
    std::vector<TextFault> failTexts_;
    std::vector<TextFault> dropTexts_;
    std::vector<std::pair<TextFault, Outcome>> replyTexts_;
};
