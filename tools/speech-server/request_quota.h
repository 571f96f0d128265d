#pragma once
// The cloud service's two quotas on synthesis: requests per second and replies with audio in all.
// Thread-safe.

#include <chrono>
#include <cstdint>
#include <mutex>

// Counts requests in fixed one-second windows numbered from `start`. Fixed rather than sliding,
// as the cloud service does: a client that spaces N starts evenly per second always fits.
class QpsWindow {
public:
    using Clock = std::chrono::steady_clock;

    // perSecond 0: no limit.
    QpsWindow(int perSecond, Clock::time_point start);

    // Counts the request in the current window, also when it is refused; false when it is beyond
    // the window's limit.
    bool Admit();

private:
    std::mutex mutex_;
    const int perSecond_;
    const Clock::time_point start_;
    std::int64_t window_ = 0;
    std::int64_t count_ = 0;
};

// Replies with audio since the server started, against a limit that may change at run time.
// A slot is taken before synthesis and given back when it fails, so that requests in flight
// together never deliver more audio than the limit allows.
class DailyQuota {
public:
    static constexpr std::int64_t kNoLimit = -1;

    explicit DailyQuota(std::int64_t limit) : limit_(limit) {}

    void SetLimit(std::int64_t limit);
    // True when no slot is left, so the request can be refused before any waiting.
    bool Exhausted() const;
    bool Take();
    void GiveBack();

private:
    bool ExhaustedLocked() const { return limit_ != kNoLimit && taken_ >= limit_; }

    mutable std::mutex mutex_;
    std::int64_t limit_;
    std::int64_t taken_ = 0;
};
