// The conversion manager's scheduling against a scripted engine, a clock that jumps to whatever the
// pace waits for, and a joiner that only concatenates: no HTTP, no ffmpeg, no real waiting.

#include "speech/audio_convert.h"

#include "core/logger.h"
#include "core/paths.h"
#include "support/test_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

using ::testing::HasSubstr;

// 2026-12-13 23:58:00 UTC; the tests run with TZ=UTC, so two minutes on is the next local day.
constexpr std::time_t kLateEvening = 1797206280;

// Steady time starts at 0 ms and only moves when something advances it, so every gap a case
// measures is exact.
class JumpingClock final : public SchedulerClock {
public:
    std::int64_t SteadyMs() const override { return now_.load(); }
    // Wall time adds whole elapsed seconds to kLateEvening. Advance(180000) adds 180 s, which
    // carries it past the day boundary noted above.
    std::time_t WallTime() const override { return kLateEvening + now_.load() / 1000; }
    void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                   std::optional<std::int64_t> deadlineMs, const std::function<bool()>& wake) const override {
        // Without a deadline the wait really blocks until wake holds, because this clock never
        // moves on its own.
        if (!deadlineMs) {
            cv.wait(lock, wake);
            return;
        }
        // The time the pace asks for passes at once.
        std::int64_t now = now_.load();
        // Raises now_ to the deadline but never lowers it: if another thread already moved past
        // the deadline, the loop stops. compare_exchange_weak reloads now on failure, so the check
        // repeats with the fresh value. It returns without testing wake, so the caller sees the
        // deadline reached at once.
        while (now < *deadlineMs && !now_.compare_exchange_weak(now, *deadlineMs)) {
        }
    }
    // Scripts and cases call this to stand for a slow service or for time passing; fetch_add keeps
    // concurrent jumps from being lost.
    void Advance(std::int64_t ms) { now_.fetch_add(ms); }

private:
    // mutable because WaitUntil is a const override yet moves the time forward.
    mutable std::atomic<std::int64_t> now_{0};
};

// One MPEG-1 layer III frame header (128 kbit/s, 44.1 kHz) and silence: real frames to count.
std::string Frames(int count) {
    // Each frame is 417 bytes: the four header bytes set below, then zeros. Frames(20) is 8340
    // bytes.
    std::string frame(417, '\0');
    frame[0] = '\xFF';
    frame[1] = '\xFB';
    frame[2] = '\x90';
    frame[3] = '\x64';
    std::string audio;
    for (int i = 0; i < count; ++i)
        audio += frame;
    return audio;
}

// One record for each synthesis, holding the text it was sent, in arrival order.
struct Call {
    std::string text;
};

// Answers each synthesis as the case's script says.
class ScriptedEngine final : public SpeechEngine {
public:
    using Script = std::function<EngineResult(int call, const std::string& text)>;
    ScriptedEngine(JumpingClock& clock, Script script) : clock_(clock), script_(std::move(script)) {}

    // Reports the cloud kind, the kind that the cases' pace and cloud-task limit are set for.
    EngineKind Kind() const override { return EngineKind::Cloud; }
    std::string SoundIdentity() const override { return "scripted"; }
    // The call number is taken under the lock, so concurrent workers get distinct numbers 0, 1, 2…
    // in arrival order. The script runs outside the lock, so it may itself call HoldUntilStopped
    // or Calls without deadlock.
    EngineResult Synthesize(const std::string& text, const SpeechSettings&) override {
        int call = 0;
        {
            std::lock_guard lock(mutex_);
            call = static_cast<int>(calls_.size());
            calls_.push_back({text});
        }
        changed_.notify_all();
        return script_(call, text);
    }
    // Sets the flag that HoldUntilStopped waits on and wakes every holder. The flag never resets,
    // so any later hold returns at once.
    void StopTransfers() override {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        changed_.notify_all();
    }

    // Returns a copy taken under the lock, so callers can inspect it while workers keep calling.
    std::vector<Call> Calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // For scripts that hold a synthesis until the manager closes.
    EngineResult HoldUntilStopped() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return stopped_; });
        EngineResult result;
        result.failure = SynthesisFailure::Of(FailureKind::Transport, "stopped");
        return result;
    }
    // Waits up to ten real seconds for at least count syntheses to have begun. It returns false on
    // time-out, so an ASSERT fails instead of the test hanging.
    bool WaitForCalls(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return static_cast<int>(calls_.size()) >= count; });
    }

private:
    JumpingClock& clock_;
    Script script_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Call> calls_;
    bool stopped_ = false;
};

EngineResult Audio() {
    EngineResult result;
    result.code = 0;
    result.audio = Frames(20);
    return result;
}

// The three service-side kinds carry the service's code. The other kinds get a plain failure whose
// curl code is 7 for Unreachable and 0 otherwise.
EngineResult Failure(FailureKind kind, std::int64_t serviceCode = 0) {
    EngineResult result;
    if (kind == FailureKind::ServiceError || kind == FailureKind::RateLimit ||
        kind == FailureKind::DailyQuota) {
        result.failure = SynthesisFailure::Service(serviceCode, "refused");
    } else {
        result.failure = SynthesisFailure::Of(kind, "failed");
        result.failure.curlCode = kind == FailureKind::Unreachable ? 7 : 0;
    }
    return result;
}

// The joiner's stand-in: the pieces of the list, one after another, as the output.
class ConcatStarter final : public platform::ProcessStarter {
public:
    // Each list line has the form file '<name>'. substr skips the six characters before the name
    // and drops the closing quote, so "file 'a.mp3'" (12 characters) gives substr(6, 5) = "a.mp3".
    // The pieces' bytes are written, in list order, to the file named by the last argument, and
    // joins counts the runs.
    platform::SpawnResult RunAndWait(const platform::SpawnRequest& request) override {
        std::ifstream list(request.workingDir + "/" + PubUtils::kJoinListName);
        std::string line;
        std::string joined;
        while (std::getline(list, line)) {
            const std::string name = line.substr(6, line.size() - 7);  // file '...'
            std::ifstream piece(request.workingDir + "/" + name, std::ios::binary);
            joined += std::string(std::istreambuf_iterator<char>(piece), {});
        }
        std::ofstream(request.workingDir + "/" + request.args.back(), std::ios::binary) << joined;
        ++joins;
        return {true, 0, 0};
    }
    platform::SpawnResult StartDetached(const platform::SpawnRequest&) override { return {}; }
    std::atomic<int> joins{0};
};

// Every line is exactly 1000 characters with its newline: "Piece 1." is 8 characters after 991
// spaces. The cases count on one line per piece; for example, 12 pieces give 11 gaps.
std::string Text(int pieces) {
    std::string text;
    for (int i = 1; i <= pieces; ++i) {
        const std::string words = "Piece " + std::to_string(i) + ".";
        text += std::string(1000 - words.size() - 1, ' ') + words + "\n";
    }
    return text;
}

// One manager as its owners wire it, with the fakes in place of time, engine and joiner.
class Harness {
public:
    // Members are built in declaration order, so clock exists before engine_ is made with it. The
    // setUpJob lambda holds its own shared_ptr, so every job gets this one engine with default
    // settings.
    Harness(const testenv::ScopedEnvironment& env, int perSecond, int maxCloud, ScriptedEngine::Script script)
        : env_(env), engine_(std::make_shared<ScriptedEngine>(clock, std::move(script))) {
        ConvertContext context;
        context.setUpJob = [engine = engine_] { return JobSetup{engine, SpeechSettings()}; };
        // postStatus only counts the posts, under mutex_, because the manager may post from other
        // threads.
        context.postStatus = [this](const std::string&) {
            std::lock_guard lock(mutex_);
            ++posts_;
        };
        context.maxCloudTasks = maxCloud;
        context.requestsPerSecond = perSecond;
        context.clock = &clock;
        context.starter = &starter;
        convert = std::make_unique<CAudioConvert>(std::move(context));
    }

    // The returned path is the job's name for StartJob, GetJobOutcome, RetryJob and RemoveJob.
    std::string Start(const std::string& name, int pieces) {
        const std::string path = env_.Root() + "/" + name;
        testenv::WriteFile(path, Text(pieces));
        EXPECT_TRUE(convert->StartJob(path));
        return path;
    }
    // Ticks as the window's timer does (an unpaced manager starts one cloud piece a tick).
    JobOutcome WaitFor(const std::string& job) {
        EXPECT_TRUE(testenv::WaitUntil(
            [&] {
                convert->StartNextTask();
                const JobState state = convert->GetJobOutcome(job).state;
                return state == JobState::Complete || state == JobState::Failed;
            },
            std::chrono::seconds(20)))
            << job;
        return convert->GetJobOutcome(job);
    }
    ScriptedEngine& Engine() { return *engine_; }

    JumpingClock clock;
    ConcatStarter starter;
    std::unique_ptr<CAudioConvert> convert;

private:
    const testenv::ScopedEnvironment& env_;
    std::shared_ptr<ScriptedEngine> engine_;
    std::mutex mutex_;
    int posts_ = 0;
};

// Differences between neighbours: {0, 50, 100} gives {50, 50}. Fewer than two times give an empty
// result.
std::vector<std::int64_t> Gaps(const std::vector<std::int64_t>& times) {
    std::vector<std::int64_t> gaps;
    for (std::size_t i = 1; i < times.size(); ++i)
        gaps.push_back(times[i] - times[i - 1]);
    return gaps;
}

std::string LogText(const testenv::ScopedEnvironment& env) {
    return testenv::ReadFile(env.DataDir() + "/Parlatto.log");
}

class SchedulerConcurrency : public testenv::TempEnvTest {
protected:
    // TZ=UTC puts the local day boundary where kLateEvening's comment expects. The data directory
    // and logger are set up so that LogText finds these cases' log lines.
    SchedulerConcurrency() {
        savedTz_ = std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        PubUtils::GetDataDir();
        Logger::ReopenGlobalForTesting();
    }
    // Restores the saved TZ, or removes it if none was set, and reapplies it with tzset.
    ~SchedulerConcurrency() override {
        if (savedTz_)
            ::setenv("TZ", savedTz_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> savedTz_;
};

struct Case {
    const char* name;
    std::function<void(const testenv::ScopedEnvironment&)> run;
};

const Case kCases[] = {
    {"the pace spaces cloud starts evenly at 1, 5 and 20 a second",
     [](const testenv::ScopedEnvironment& env) {
         // A fresh harness for each rate. Starts are sorted because pieces finish in any order,
         // and since the clock jumps exactly to each deadline, every one of the 11 gaps must equal
         // the interval.
         for (const int perSecond : {1, 5, 20}) {
             Harness h(env, perSecond, 10, [](int, const std::string&) { return Audio(); });
             const std::string job = h.Start("paced" + std::to_string(perSecond) + ".txt", 12);
             EXPECT_EQ(h.WaitFor(job).state, JobState::Complete) << perSecond;
             // When the manager started each piece (the workers may reach the engine later).
             std::vector<std::int64_t> starts;
             for (const auto& piece : h.convert->GetFinishedPieces(job))
                 starts.push_back(piece->attemptStartedMs);
             std::sort(starts.begin(), starts.end());
             const std::vector<std::int64_t> gaps = Gaps(starts);
             ASSERT_EQ(gaps.size(), 11u) << perSecond;
             for (const std::int64_t gap : gaps)
                 EXPECT_EQ(gap, RequestRate::IntervalMs(perSecond)) << perSecond << "/s";
         }
     }},
    {"rate refusals halve the pace, cost no attempt, and a calm minute brings it back",
     [](const testenv::ScopedEnvironment& env) {
         // Calls 0–5 are refused with service code 18 and the rest succeed. syntheses counts only
         // the 8 that succeeded.
         Harness h(env, 20, 10, [](int call, const std::string&) {
             return call < 6 ? Failure(FailureKind::RateLimit, 18) : Audio();
         });
         const std::string job = h.Start("refused.txt", 8);
         const JobOutcome outcome = h.WaitFor(job);
         EXPECT_EQ(outcome.state, JobState::Complete);
         EXPECT_EQ(outcome.syntheses, 8) << "refusals are not syntheses";
         for (const auto& piece : h.convert->GetFinishedPieces(job))
             EXPECT_EQ(piece->attempts, 2) << "piece " << piece->index;
         const double slowed = h.convert->CurrentRate();
         EXPECT_LE(slowed, 10.0);
         // Three calm periods pass at once; the rate must have risen by at least 3 or reached the
         // original 20.
         h.clock.Advance(RequestRate::kCalmMs * 3);
         EXPECT_GE(h.convert->CurrentRate(), std::min(20.0, slowed + 3));
         EXPECT_THAT(LogText(env), HasSubstr("request rate is exceeded"));
     }},
    {"twenty unreachable attempts in a row fail the waiting pieces at once",
     [](const testenv::ScopedEnvironment& env) {
         // With ten cloud tasks, up to ten attempts may already be under way when the run of
         // kUnreachableRun trips. That bounds the calls, and all 30 pieces fail with the
         // unreachable text.
         Harness h(env, 20, 10, [](int, const std::string&) { return Failure(FailureKind::Unreachable); });
         const std::string job = h.Start("down.txt", 30);
         const JobOutcome outcome = h.WaitFor(job);
         EXPECT_EQ(outcome.state, JobState::Failed);
         EXPECT_EQ(outcome.failedPieces.size(), 30u);
         const int calls = static_cast<int>(h.Engine().Calls().size());
         EXPECT_GE(calls, CAudioConvert::kUnreachableRun);
         EXPECT_LE(calls, CAudioConvert::kUnreachableRun + 10) << "only what was under way when it tripped";
         for (const FailedPiece& failed : outcome.failedPieces)
             EXPECT_THAT(failed.failure.Describe(), HasSubstr(CAudioConvert::kUnreachableText));
         EXPECT_THAT(LogText(env), HasSubstr("could not be reached in 20 attempts in a row"));
     }},
    {"unreachable attempts that last 100 s trip the breaker after two",
     [](const testenv::ScopedEnvironment& env) {
         // With one cloud task, each attempt moves the clock on 60 s before failing, and two calls
         // are enough to fail all three pieces. The script only reaches h when it is called, after
         // construction.
         Harness h(env, 20, 1, [&h](int, const std::string&) {
             h.clock.Advance(60000);  // a service that accepts and never answers
             return Failure(FailureKind::Unreachable);
         });
         const std::string job = h.Start("slow.txt", 3);
         const JobOutcome outcome = h.WaitFor(job);
         EXPECT_EQ(outcome.state, JobState::Failed);
         EXPECT_EQ(outcome.failedPieces.size(), 3u);
         EXPECT_EQ(h.Engine().Calls().size(), 2u);
     }},
    {"a used-up daily quota fails every waiting piece until local midnight",
     [](const testenv::ScopedEnvironment& env) {
         // Pace 0 and one cloud task. Call 0 uses up the quota, so all four pieces fail with the
         // quota text, and the second job fails without reaching the engine.
         Harness h(env, 0, 1, [](int call, const std::string&) {
             return call == 0 ? Failure(FailureKind::DailyQuota, 17) : Audio();
         });
         const JobOutcome today = h.WaitFor(h.Start("today.txt", 4));
         EXPECT_EQ(today.state, JobState::Failed);
         ASSERT_EQ(today.failedPieces.size(), 4u);
         for (const FailedPiece& failed : today.failedPieces)
             EXPECT_EQ(failed.failure.Describe(), CAudioConvert::kQuotaText);
         EXPECT_EQ(h.WaitFor(h.Start("later.txt", 2)).state, JobState::Failed)
             << "the same day sends nothing";
         EXPECT_EQ(h.Engine().Calls().size(), 1u);

         // Three minutes from 23:58 carries the wall clock into the next local day. Sending
         // resumes, and the two new pieces raise the calls to 1 + 2 = 3.
         h.clock.Advance(3 * 60 * 1000);  // past midnight
         EXPECT_EQ(h.WaitFor(h.Start("tomorrow.txt", 2)).state, JobState::Complete);
         EXPECT_EQ(h.Engine().Calls().size(), 3u);
     }},
    {"a retry sends only the failed pieces again",
     [](const testenv::ScopedEnvironment& env) {
         // Atomic because worker threads read the flag while the case sets it.
         std::atomic<bool> broken{true};
         Harness h(env, 0, 10, [&broken](int, const std::string& text) {
             return broken && text.find("Piece 2.") != std::string::npos
                        ? Failure(FailureKind::ServiceError, 503)
                        : Audio();
         });
         const std::string job = h.Start("retry.txt", 4);
         JobOutcome outcome = h.WaitFor(job);
         ASSERT_EQ(outcome.state, JobState::Failed);
         ASSERT_EQ(outcome.failedPieces.size(), 1u);
         EXPECT_EQ(outcome.failedPieces[0].number, 2);
         EXPECT_EQ(outcome.failedPieces[0].failure.Describe(), "语音服务错误 503：refused");
         // Three good pieces once each, plus every attempt the failing piece is allowed; nothing
         // is joined while a piece has failed.
         EXPECT_EQ(h.Engine().Calls().size(), 3u + CAudioConvert::kMaxAttempts);
         EXPECT_EQ(h.starter.joins.load(), 0);

         broken = false;
         ASSERT_TRUE(h.convert->RetryJob(job));
         outcome = h.WaitFor(job);
         EXPECT_EQ(outcome.state, JobState::Complete);
         const std::vector<Call> calls = h.Engine().Calls();
         // The retry adds exactly one call, for piece 2, then the one join.
         ASSERT_EQ(calls.size(), 4u + CAudioConvert::kMaxAttempts);
         EXPECT_THAT(calls.back().text, HasSubstr("Piece 2."));
         EXPECT_EQ(h.starter.joins.load(), 1);
     }},
    {"closing while pieces run and others wait ends the running ones and starts no other",
     [](const testenv::ScopedEnvironment& env) {
         // Run both unpaced and paced. Every synthesis holds until stopped, so resetting the
         // manager must stop the running transfers, and no more than the two cloud slots' calls
         // may ever be made.
         for (const int perSecond : {0, 20}) {
             Harness h(env, perSecond, 2,
                       [&h](int, const std::string&) { return h.Engine().HoldUntilStopped(); });
             h.Start("closing.txt", 12);
             h.convert->StartNextTask();
             ASSERT_TRUE(h.Engine().WaitForCalls(perSecond ? 2 : 1));
             EXPECT_FALSE(h.convert->WaitingPieces().empty());
             h.convert.reset();
             EXPECT_LE(h.Engine().Calls().size(), 2u) << perSecond;
         }
     }},
    {"closing while a removed text's piece still runs ends that one too",
     [](const testenv::ScopedEnvironment& env) {
         // The job is removed while its first piece is held; resetting must still stop that
         // orphaned transfer, and no second call may start.
         Harness h(env, 0, 2, [&h](int, const std::string&) { return h.Engine().HoldUntilStopped(); });
         const std::string job = h.Start("removed.txt", 3);
         ASSERT_TRUE(h.Engine().WaitForCalls(1));
         h.convert->RemoveJob(job);
         h.convert.reset();  // would wait for ever on the held synthesis
         EXPECT_EQ(h.Engine().Calls().size(), 1u);
     }},
};

// All cases share one environment and the same logger, so each case names its text files
// differently; SCOPED_TRACE tags any failure inside c.run with the case's name.
TEST_F(SchedulerConcurrency, CasesOfPaceBreakerQuotaRetryAndClose) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        c.run(env);
    }
}

}  // namespace
