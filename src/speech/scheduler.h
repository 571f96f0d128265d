#pragma once
// Which waiting piece starts next, and what becomes of a piece after an attempt. Pieces wait by
// index, cloud and offline pieces apart; each kind has its slots (maxCloud, maxLocal running at
// once). Cloud starts may be paced (RequestRate: requestsPerSecond, slowed by the service's rate
// refusals, which cost no attempt). A piece is tried up to kMaxAttempts times. When the last
// kUnreachableRun attempts in a row failed because the service could not be reached, or such a
// run has lasted kUnreachableSeconds, the service counts as down: the waiting cloud pieces fail at
// once. When the service says the day's quota is used up, every waiting cloud piece fails and no
// cloud piece starts again until the clock's local date changes or a text is retried.
//
// Time comes from one SchedulerClock. Not thread-safe: the owner holds one lock over the
// scheduler and the pieces it hands in (their attempt fields are the scheduler's to change).

#include "speech/audio_piece.h"
#include "speech/request_rate.h"
#include "speech/synthesis_failure.h"

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The conversion manager's one clock: monotonic milliseconds for the pace and the breaker, the
// wall clock for the local date of the daily quota, and the wait of the pace.
class SchedulerClock {
public:
    virtual ~SchedulerClock() = default;
    virtual std::int64_t SteadyMs() const = 0;
    virtual std::time_t WallTime() const = 0;
    // Blocks on `cv` (its mutex held by `lock`) until `wake()` holds or, when `deadlineMs` is
    // set, until SteadyMs() reaches it.
    virtual void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                           std::optional<std::int64_t> deadlineMs, const std::function<bool()>& wake) const;
    // "YYYY-MM-DD" of WallTime() in local time.
    std::string LocalDate() const;
};

// steady_clock, the system's time and real waits.
const SchedulerClock& SystemSchedulerClock();

using PiecePtr = std::shared_ptr<AudioPiece>;

struct SchedulerLimits {
    int maxCloud = 10;
    int maxLocal = 1;
    int requestsPerSecond = 0;  // 0: cloud pieces are not paced here (one start per Tick)
};

class PieceScheduler {
public:
    static constexpr int kMaxAttempts = 10;
    static constexpr int kUnreachableRun = 20;
    static constexpr int kUnreachableSeconds = 100;
    // Rate refusals for one piece beyond this count as attempts again, so that a service that
    // never stops refusing cannot hold a text for ever.
    static constexpr int kMaxRateRefusals = 100;

    PieceScheduler(SchedulerLimits limits, const SchedulerClock& clock);

    bool Paced() const { return rate_.has_value(); }
    const SchedulerClock& Clock() const { return clock_; }

    void Queue(const PiecePtr& piece);
    // Forgets the waiting pieces of the job.
    void RemoveJob(const std::string& job);
    // The text's first start or a retry: the service is tried anew; a retry also forgets a used-up
    // quota (the user may have raised it).
    void ServiceMayBeBack(bool quotaToo);

    struct Start {
        PiecePtr piece;        // none: nothing may start now
        bool refused = false;  // the piece fails at once: the day's quota is used up
    };
    // The next piece of this kind, if a slot is free and, for paced cloud pieces, the pace allows.
    // A started piece holds its slot until Ended; its attempt is counted.
    Start Next(bool local);
    // Milliseconds until a paced cloud piece may start: 0 now, -1 when none waits, no slot is
    // free or there is no pace.
    std::int64_t CloudDelay();

    enum class Verdict {
        Final,  // the piece's outcome is this attempt's
        Retry,  // it waits again
        Spared  // refused for the account's rate: it waits again, no attempt spent
    };
    struct AfterAttempt {
        Verdict verdict = Verdict::Final;
        bool serviceWentDown = false;  // this attempt tripped the breaker
        bool quotaNews = false;        // this attempt first told that the day's quota is used up
        // Waiting cloud pieces that fail now, and why.
        std::vector<PiecePtr> failNow;
        SynthesisFailure failNowWhy;
    };
    // The attempt of a started piece ended (`failure` of kind None: it has audio). `known`: its
    // text is still converted (else it never waits again). Frees the slot.
    AfterAttempt Ended(const PiecePtr& piece, const SynthesisFailure& failure, bool known);

    // A started piece gave up its slot without an outcome of its own (its text is gone, or no
    // worker took it).
    void Release(bool local);

    double CurrentRate();
    void SetRequestsPerSecond(int perSecond);
    int Running() const { return cloudRunning_ + localRunning_; }
    // (job, index) of the waiting pieces in the order they start.
    std::vector<std::pair<std::string, int>> Waiting() const;
    bool QuotaUsedUp();

private:
    std::multimap<int, PiecePtr>& QueueOf(bool local) { return local ? localQueue_ : cloudQueue_; }
    // Counts an attempt's outcome towards the unreachable run; true when the service counts as
    // down now.
    bool NoteAttempt(bool failedUnreachable, std::int64_t started);
    std::vector<PiecePtr> TakeWaitingCloud();

    SchedulerLimits limits_;
    const SchedulerClock& clock_;
    std::optional<RequestRate> rate_;
    std::multimap<int, PiecePtr> cloudQueue_;
    std::multimap<int, PiecePtr> localQueue_;
    int cloudRunning_ = 0;
    int localRunning_ = 0;
    int unreachableRun_ = 0;
    std::int64_t unreachableSince_ = 0;
    bool serviceDown_ = false;
    std::string quotaUsedUpOn_;  // the local date the service said the day's quota was used up
};
