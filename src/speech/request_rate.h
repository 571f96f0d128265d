#pragma once
// The pace of synthesis starts against the speech service: at most `perSecond` starts a second,
// spaced evenly and a little wider than the quota's own spacing (a service that counts its
// per-second quota in fixed windows refuses a burst even when the average is allowed, and requests
// reach it a few milliseconds apart from when they left). When the service says the account's rate
// is exceeded twice within kStrayMs, the pace is halved (not below one start per 2 s); a lone
// refusal is taken for a request that met a window's edge, and the pace stays. After kCalmMs without
// such an answer the pace climbs back by one start a second per kCalmMs, up to `perSecond`. Times
// are milliseconds of a monotonic clock, given by the caller. Not thread-safe: its owner locks.

#include <cstdint>

class RequestRate {
public:
    static constexpr int kMinPerSecond = 1;
    static constexpr int kMaxPerSecond = 20;
    static constexpr double kSlowest = 0.5;
    static constexpr std::int64_t kCalmMs = 60000;
    static constexpr std::int64_t kWindowMs = 1000;
    static constexpr std::int64_t kStrayMs = 10000;
    // The spacing: 1 ms wider than 1000 / pace.
    static std::int64_t IntervalMs(double perSecond);

    // `perSecond` is clamped to kMinPerSecond..kMaxPerSecond.
    explicit RequestRate(int perSecond);

    // Milliseconds until the next start is allowed; 0 when it is allowed now.
    std::int64_t Delay(std::int64_t now);
    // Records a start; the next is allowed one interval later.
    void Take(std::int64_t now);
    // The service refused a request started at `started` for its rate. Requests sent before the
    // last halving, or in the second after it (the service's window still counts the faster pace),
    // say nothing about the halved pace, so their refusals do not halve it again.
    void Exceeded(std::int64_t started, std::int64_t now);
    // Starts a second now allowed.
    double Current(std::int64_t now);
    int Limit() const { return limit_; }
    // A new setting: the pace follows it at once, unless refusals hold it lower.
    void SetLimit(int perSecond);

private:
    void Recover(std::int64_t now);

    int limit_;
    double current_;
    std::int64_t next_ = INT64_MIN;         // earliest time of the next start
    std::int64_t lastHalved_ = INT64_MIN;   // when the pace was last halved
    std::int64_t lastRefused_ = INT64_MIN;  // the latest refusal
    std::int64_t lastChange_ = INT64_MIN;   // the latest halving or climb
    std::int64_t lastStray_ = INT64_MIN;    // a lone refusal that did not halve the pace
};
