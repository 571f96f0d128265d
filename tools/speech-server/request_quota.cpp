/*
 * Enforces the two synthesis quotas, each under its own mutex. QpsWindow numbers whole seconds
 * since start and restarts its count when that number changes. DailyQuota counts slots taken
 * against a limit that can change.
 */
#include "request_quota.h"

QpsWindow::QpsWindow(int perSecond, Clock::time_point start) : perSecond_(perSecond), start_(start) {}

bool QpsWindow::Admit() {
    std::lock_guard lock(mutex_);
    // Read under the lock, so that the window a request lands in never goes back.
    const std::int64_t window =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start_).count();
    if (window != window_) {
        window_ = window;
        count_ = 0;
    }
    ++count_;
    // With perSecond 2, a third request in one window makes count 3 and is refused.
    return perSecond_ <= 0 || count_ <= perSecond_;
}

void DailyQuota::SetLimit(std::int64_t limit) {
    std::lock_guard lock(mutex_);
    limit_ = limit;
}

bool DailyQuota::Exhausted() const {
    std::lock_guard lock(mutex_);
    return ExhaustedLocked();
}

bool DailyQuota::Take() {
    std::lock_guard lock(mutex_);
    if (ExhaustedLocked())
        return false;
    ++taken_;
    return true;
}

void DailyQuota::GiveBack() {
    std::lock_guard lock(mutex_);
    --taken_;
}
