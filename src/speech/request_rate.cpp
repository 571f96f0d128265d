/*
 * Keeps the pace as the double current_, at or below limit_, together with next_, the earliest
 * allowed start. Take spaces starts by IntervalMs(current_), and Exceeded halves current_ on a
 * second refusal within kStrayMs. Each public call runs Recover first, so climbs earned by time
 * are applied before use.
 */
#include "speech/request_rate.h"

#include <algorithm>
#include <cmath>

RequestRate::RequestRate(int perSecond)
    : limit_(std::clamp(perSecond, kMinPerSecond, kMaxPerSecond)), current_(limit_) {}

void RequestRate::Recover(std::int64_t now) {
    if (current_ >= limit_ || now - lastRefused_ < kCalmMs)
        return;
    // Every whole calm period since the last change adds one.
    const std::int64_t steps = (now - std::max(lastChange_, lastRefused_)) / kCalmMs;
    if (steps <= 0)
        return;
    current_ = std::min<double>(limit_, std::floor(current_) + static_cast<double>(steps));
    lastChange_ = std::max(lastChange_, lastRefused_) + steps * kCalmMs;
}

void RequestRate::SetLimit(int perSecond) {
    const int limit = std::clamp(perSecond, kMinPerSecond, kMaxPerSecond);
    // Without refusals the pace is the setting; after them it keeps climbing from where it is.
    if (current_ >= limit_ || current_ > limit)
        current_ = limit;
    limit_ = limit;
}

double RequestRate::Current(std::int64_t now) {
    Recover(now);
    return current_;
}

std::int64_t RequestRate::Delay(std::int64_t now) {
    Recover(now);
    return next_ == INT64_MIN || now >= next_ ? 0 : next_ - now;
}

std::int64_t RequestRate::IntervalMs(double perSecond) {
    // 10 a second gives 101 ms; 0.5 gives 2001 ms.
    return static_cast<std::int64_t>(std::llround(1000.0 / perSecond)) + 1;
}

void RequestRate::Take(std::int64_t now) {
    Recover(now);
    next_ = (next_ == INT64_MIN ? now : std::max(next_, now)) + IntervalMs(current_);
}

void RequestRate::Exceeded(std::int64_t started, std::int64_t now) {
    Recover(now);
    lastRefused_ = std::max(lastRefused_, now);
    if (lastHalved_ != INT64_MIN && started < lastHalved_ + kWindowMs)
        return;
    if (lastStray_ == INT64_MIN || now - lastStray_ > kStrayMs) {
        lastStray_ = now;
    } else {
        current_ = std::max(kSlowest, current_ / 2);
        lastHalved_ = now;
        lastChange_ = now;
        lastStray_ = INT64_MIN;
    }
    next_ = std::max(next_ == INT64_MIN ? now : next_, now + IntervalMs(current_));
}
