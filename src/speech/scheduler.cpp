/*
 * Implements the scheduler's clock wait and the piece scheduler. Two multimaps keyed by piece
 * index hold the waiting cloud and local pieces, and Next pops the lowest index of a kind when a
 * slot is free and, for cloud pieces, the pace allows. Ended is the counterpart of a real start:
 * it frees the slot, feeds the unreachable-run breaker and the quota date, and decides whether the
 * piece waits again. Each piece that Next starts without refusing it must later pass through Ended
 * or Release, or its slot stays counted.
 */
#include "speech/scheduler.h"

#include "platform/clock.h"

#include <algorithm>
#include <chrono>

void SchedulerClock::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                               std::optional<std::int64_t> deadlineMs,
                               const std::function<bool()>& wake) const {
    // Without a deadline the wait ends only when wake holds.
    if (!deadlineMs) {
        cv.wait(lock, wake);
        return;
    }
    // The time left is worked out again after every wake-up, so spurious or early notifications
    // shorten the next wait rather than restart it; a deadline of 5000 at SteadyMs 4200 waits at
    // most 800 ms.
    while (!wake()) {
        const std::int64_t left = *deadlineMs - SteadyMs();
        // At the deadline it returns even while wake is false, so callers check their condition
        // again.
        if (left <= 0)
            return;
        cv.wait_for(lock, std::chrono::milliseconds(left));
    }
}

std::string SchedulerClock::LocalDate() const {
    return platform::FormatLocalTime(WallTime(), "%Y-%m-%d");
}

namespace {

class SystemClock final : public SchedulerClock {
public:
    std::int64_t SteadyMs() const override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    std::time_t WallTime() const override { return std::time(nullptr); }
};

}  // namespace

const SchedulerClock& SystemSchedulerClock() {
    // A function-local static, built once on the first call and shared by every caller.
    static const SystemClock clock;
    return clock;
}

PieceScheduler::PieceScheduler(SchedulerLimits limits, const SchedulerClock& clock)
    : limits_(limits), clock_(clock) {
    // A maxLocal of 0 or less still gives one local slot; maxCloud is left as given, so 0 lets no
    // cloud piece start.
    limits_.maxLocal = std::max(1, limits_.maxLocal);
    if (limits_.requestsPerSecond > 0)
        rate_.emplace(limits_.requestsPerSecond);
}

void PieceScheduler::Queue(const PiecePtr& piece) {
    // Equal indexes from different jobs are all kept and start in the order they were queued.
    QueueOf(piece->local).emplace(piece->index, piece);
}

void PieceScheduler::RemoveJob(const std::string& job) {
    // Only waiting pieces go; pieces already running keep their slots.
    for (auto* queue : {&cloudQueue_, &localQueue_})
        for (auto it = queue->begin(); it != queue->end();)
            it = it->second->job == job ? queue->erase(it) : std::next(it);
}

void PieceScheduler::ServiceMayBeBack(bool quotaToo) {
    serviceDown_ = false;
    unreachableRun_ = 0;
    if (quotaToo)
        quotaUsedUpOn_.clear();
}

bool PieceScheduler::QuotaUsedUp() {
    if (quotaUsedUpOn_.empty())
        return false;
    // The stored date stays in force only for the local day it was recorded; the first check on a
    // later day clears it.
    if (quotaUsedUpOn_ == clock_.LocalDate())
        return true;
    quotaUsedUpOn_.clear();  // a new day brings a new quota
    return false;
}

PieceScheduler::Start PieceScheduler::Next(bool local) {
    auto& queue = QueueOf(local);
    int& running = local ? localRunning_ : cloudRunning_;
    if (queue.empty() || running >= (local ? limits_.maxLocal : limits_.maxCloud))
        return {};
    const bool paced = !local && rate_;
    const std::int64_t now = clock_.SteadyMs();
    // A positive delay means the pace forbids a start now; nothing is popped.
    if (paced && rate_->Delay(now) > 0)
        return {};
    PiecePtr piece = queue.begin()->second;
    queue.erase(queue.begin());
    // A refused piece is popped but takes no slot, pace token or attempt; the caller fails it.
    if (!local && QuotaUsedUp())
        return {std::move(piece), true};
    if (paced)
        rate_->Take(now);
    // attemptStartedMs later anchors the unreachable run and the rate refusal.
    piece->attemptStartedMs = now;
    ++running;
    ++piece->attempts;
    ++piece->syntheses;
    return {std::move(piece), false};
}

std::int64_t PieceScheduler::CloudDelay() {
    // -1 covers an unpaced scheduler, an empty cloud queue and full cloud slots.
    if (!rate_ || cloudQueue_.empty() || cloudRunning_ >= limits_.maxCloud)
        return -1;
    return std::max<std::int64_t>(0, rate_->Delay(clock_.SteadyMs()));
}

bool PieceScheduler::NoteAttempt(bool failedUnreachable, std::int64_t started) {
    if (!failedUnreachable) {
        unreachableRun_ = 0;
        serviceDown_ = false;
        return false;
    }
    // The run's clock starts at the first failed attempt's start, not when it was reported.
    if (unreachableRun_++ == 0)
        unreachableSince_ = started;
    const std::int64_t elapsedMs = clock_.SteadyMs() - unreachableSince_;
    // Twenty unreachable failures in a row trip the breaker, or two or more once 100 s have passed
    // since the run began; one failure alone never trips it.
    if (unreachableRun_ >= kUnreachableRun ||
        (unreachableRun_ >= 2 && elapsedMs >= std::int64_t{kUnreachableSeconds} * 1000))
        serviceDown_ = true;
    return serviceDown_;
}

std::vector<PiecePtr> PieceScheduler::TakeWaitingCloud() {
    std::vector<PiecePtr> waiting;
    for (auto& [index, piece] : cloudQueue_)
        waiting.push_back(piece);
    cloudQueue_.clear();
    return waiting;
}

PieceScheduler::AfterAttempt PieceScheduler::Ended(const PiecePtr& piece, const SynthesisFailure& failure,
                                                   bool known) {
    AfterAttempt after;
    --(piece->local ? localRunning_ : cloudRunning_);
    const bool failed = static_cast<bool>(failure);
    const bool wasDown = serviceDown_;
    // Any outcome that is not an unreachable failure, success included, ends the run.
    const bool down = NoteAttempt(failed && failure.IsUnreachable(), piece->attemptStartedMs);
    const ServiceLimit limit = failed ? failure.Limit() : ServiceLimit::None;
    if (limit == ServiceLimit::DailyQuota) {
        // quotaNews is true only when no quota date was stored before.
        after.quotaNews = quotaUsedUpOn_.empty();
        quotaUsedUpOn_ = clock_.LocalDate();
    }
    // Up to 100 rate refusals are spared and undo the counts Next added; the 101st is handled as
    // an ordinary failure below.
    if (limit == ServiceLimit::Rate && ++piece->rateRefusals <= kMaxRateRefusals) {
        after.verdict = Verdict::Spared;
        --piece->attempts;
        --piece->syntheses;
        if (rate_)
            rate_->Exceeded(piece->attemptStartedMs, clock_.SteadyMs());
    } else if (limit == ServiceLimit::DailyQuota) {
        after.failNow = TakeWaitingCloud();
        after.failNowWhy = SynthesisFailure::Of(FailureKind::DailyQuota, kDailyQuotaText);
    } else if (failed && piece->attempts < kMaxAttempts && !down) {
        after.verdict = Verdict::Retry;
    }
    // Pieces whose text is no longer converted are not queued again.
    if (after.verdict != Verdict::Final && known)
        Queue(piece);
    // Queueing comes first, so a cloud piece queued again here is among those failed when the
    // breaker trips.
    if (down && !wasDown) {
        after.serviceWentDown = true;
        after.failNow = TakeWaitingCloud();
        after.failNowWhy = SynthesisFailure::Of(FailureKind::Unreachable, kServiceUnreachableText);
    }
    return after;
}

void PieceScheduler::Release(bool local) {
    // Unlike Ended, this touches no breaker, quota or attempt state.
    --(local ? localRunning_ : cloudRunning_);
}

double PieceScheduler::CurrentRate() {
    return rate_ ? rate_->Current(clock_.SteadyMs()) : 0.0;
}

void PieceScheduler::SetRequestsPerSecond(int perSecond) {
    // Without a pace this does nothing; pacing cannot be switched on after construction.
    if (rate_)
        rate_->SetLimit(perSecond);
}

std::vector<std::pair<std::string, int>> PieceScheduler::Waiting() const {
    std::vector<std::pair<std::string, int>> waiting;
    for (const auto& [index, piece] : cloudQueue_)
        waiting.emplace_back(piece->job, index);
    for (const auto& [index, piece] : localQueue_)
        waiting.emplace_back(piece->job, index);
    // Sorting by index only and stably keeps, for equal indexes, cloud pieces ahead of local ones.
    std::stable_sort(waiting.begin(), waiting.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });
    return waiting;
}
