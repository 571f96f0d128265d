#pragma once
// Turns whole texts (jobs) into MP3 files: cuts each into pieces, lets the scheduler pick which
// piece starts (by the engine its owner sets up for each text: cloud pieces paced by
// requestsPerSecond, or without a pace one per StartNextTask call, at most maxCloudTasks running;
// offline pieces whenever fewer than maxLocalTasks of them run), runs each synthesis on a worker of
// its own pool, retries a failed piece up to its tenth attempt, writes piece files whole or not at
// all, has the finisher join a text whose every piece has audio into "audio.mp3", and posts
// WM_CONVERT_STATUS (payload: the job key) through the owner's postStatus after every finished
// piece, when a join starts and when a text reaches its outcome.
//
// Each text ends Complete (every piece has audio and the joiner wrote "audio.mp3") or Failed (the
// failed pieces with their last failures, or the joiner's failure); RetryJob sends only the failed
// pieces again, or joins again. The service's limits (an unreachable service, its request rate,
// its daily quota) are the scheduler's (scheduler.h).
//
// Threads: jobs are started, polled and removed on one thread; syntheses, completions and joins
// run on the pool's workers; a paced run has one more thread that starts cloud pieces as the pace
// allows. The destructor stops the engines' transfers and the joins, then joins every thread it
// made; no callback reaches the manager afterwards.

#include "platform/message.h"
#include "platform/process.h"
#include "speech/audio_join.h"
#include "speech/audio_piece.h"
#include "speech/audio_task.h"
#include "speech/chapters.h"
#include "speech/finisher.h"
#include "speech/job_text.h"
#include "speech/piece_cache.h"
#include "speech/scheduler.h"
#include "speech/speech_engine.h"
#include "speech/text_loader.h"
#include "speech/worker_pool.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

inline constexpr std::uint32_t WM_CONVERT_STATUS = 4024;

enum class JobState { Unknown, Converting, Joining, Complete, Failed };

// What a text is converted with, decided by the owner when the text starts.
struct JobSetup {
    std::shared_ptr<SpeechEngine> engine;
    SpeechSettings settings;
    bool chapterFiles = false;  // each chapter also joined into an MP3 of its own
    bool subtitles = false;     // SRT and LRC beside the result
    bool skipContents = true;   // a contents list is left out of the audio
};

// The manager's collaborators, given by its owner.
struct ConvertContext {
    std::function<JobSetup()> setUpJob;                      // on the thread that starts texts
    std::function<void(const std::string& job)> postStatus;  // on worker threads
    int maxCloudTasks = 10;
    int maxLocalTasks = 0;  // 0: the number of processors
    // Cloud starts a second (RequestRate clamps it to 1..20); 0: no pace of the manager's own,
    // one start per StartNextTask call.
    int requestsPerSecond = 0;
    // Pieces already synthesised, shared with other runs; none: every piece is synthesised.
    std::shared_ptr<PieceCache> cache;
    // Time for the pace, the breaker and the daily quota; none: the system's.
    const SchedulerClock* clock = nullptr;
    // Starts the joiner (ffmpeg); none: real processes.
    platform::ProcessStarter* starter = nullptr;
};

struct FailedPiece {
    int number = 0;            // index + 1
    SynthesisFailure failure;  // of the last attempt
};

struct JobOutcome {
    JobState state = JobState::Unknown;
    EngineKind engine = EngineKind::Cloud;
    int count = 0;          // pieces of the text
    int withAudio = 0;      // pieces that have audio
    int fromCache = 0;      // pieces whose audio came from the piece cache
    int syntheses = 0;      // asked of the engine for the text's pieces, refusals of the pace not counted
    int mostSyntheses = 0;  // for one piece
    std::vector<FailedPiece> failedPieces;
    std::string joinError;                   // the joiner's failure
    std::string folder;                      // the job folder
    std::string audioFile;                   // folder + "/audio.mp3" once Complete
    std::string partialFile;                 // the pieces that have audio, joined, when a Failed text got one
    std::string srtFile;                     // folder + "/audio.srt" once Complete with subtitles
    std::string lrcFile;                     // folder + "/audio.lrc" likewise
    std::string chapterFolder;               // folder + "/chapters" once Complete with chapter files
    std::vector<std::string> chapterTitles;  // of the text's chapters; without headings one: its name
    bool credentialsRefused = false;         // the service's token endpoint refused the credential pair

    // Why the text failed, for a person: the failed piece numbers with their reasons, or the
    // joiner's failure. Empty unless Failed.
    std::string Summary() const;
};

// Copies the subtitles and the chapter files of the outcome beside `deliveredMp3` (finisher.h).
ExtrasDelivery DeliverExtras(const JobOutcome& outcome, const std::string& deliveredMp3,
                             std::set<std::string>& taken);

class CAudioConvert {
public:
    static constexpr int kMaxAttempts = PieceScheduler::kMaxAttempts;
    static constexpr int kUnreachableRun = PieceScheduler::kUnreachableRun;
    static constexpr int kUnreachableSeconds = PieceScheduler::kUnreachableSeconds;
    static constexpr int kMaxRateRefusals = PieceScheduler::kMaxRateRefusals;
    static constexpr const char* kUnreachableText = kServiceUnreachableText;
    static constexpr const char* kQuotaText = kDailyQuotaText;
    static constexpr const char* kAudioName = ::kAudioName;
    static constexpr const char* kPartialName = ::kPartialName;
    static constexpr const char* kChapterFolder = kChapterFolderName;

    // Writes a piece file; 0 or the errno of the failure.
    using PieceWriter = std::function<int(const std::string& path, const std::string& audio)>;

    explicit CAudioConvert(ConvertContext context);
    ~CAudioConvert();
    CAudioConvert(const CAudioConvert&) = delete;
    CAudioConvert& operator=(const CAudioConvert&) = delete;

    // A Failed text whose failed pieces leave others with audio gets those joined as "partial.mp3".
    void SetJoinPartial(bool join);
    void SetPieceWriter(PieceWriter writer);
    // Writes to a temporary file in the piece's folder, then renames it.
    static int WritePieceFileAtomic(const std::string& path, const std::string& audio);

    // Loads, cuts and queues one text, then starts what may start. False (with the reason when
    // asked) when the text could not be loaded or cut; nothing is queued then. A job of the same
    // key that is still known is replaced.
    bool StartJob(std::string source, PubUtils::TextError* error = nullptr);
    // Without a pace: starts the first waiting cloud piece (lowest index of all jobs) if a slot is
    // free. Starts offline pieces while their slots last.
    void StartNextTask();
    // The completion of one task, on the worker that ran it.
    void OnAudioCallBack(CAudioTask* task);
    // The finished pieces of the job, by index.
    PieceList GetFinishedPieces(const std::string& job);
    JobOutcome GetJobOutcome(const std::string& job);
    // A Failed job: its failed pieces wait again with fresh attempts (the others keep their
    // files), or, when every piece has audio, it is joined again. False for any other job.
    bool RetryJob(const std::string& job);
    // Forgets every piece of the job and stops its join; its running tasks are ignored when they
    // complete.
    void RemoveJob(std::string job);

    // The number of pieces of the job (0 for an unknown job).
    int PieceCount(const std::string& job);
    int RunningCount();
    // The waiting pieces in the order they will start: (job key, index).
    std::vector<std::pair<std::string, int>> WaitingPieces();
    // Cloud starts a second the pace allows now; 0 without a pace.
    double CurrentRate();
    // A changed "RequestsPerSecond" reaches the running manager (a manager without a pace keeps
    // none).
    void SetRequestsPerSecond(int perSecond);

private:
    struct Job {
        JobSetup setup;
        int count = 0;
        int finished = 0;
        int withAudio = 0;
        int fromCache = 0;
        JobState state = JobState::Converting;
        std::string folder;
        std::string joinError;
        std::string partialFile;
        std::string title;                        // the text's name, for the tags
        std::vector<PubUtils::Chapter> chapters;  // none: the text is one chapter
        std::vector<int> firstPieces;             // of each chapter
        TextInfo info;                            // a book's title, author and cover
        bool subtitlesWritten = false;
        bool chapterFilesWritten = false;
        std::shared_ptr<platform::ProcessStop> joinStop;
        std::vector<PiecePtr> pieces;  // by index
    };

    static int TaskDone(CAudioTask* task, void* self);
    // Starts every piece that may start now: offline pieces while slots last, paced cloud pieces
    // while the pace allows, and one unpaced cloud piece when `tick`. Wakes the pace's thread
    // unless it is the caller.
    void StartPieces(bool tick, bool dispatcher = false);
    // Hands a started piece to a worker (the lock held); false when the pool takes no more work.
    bool LaunchLocked(const PiecePtr& piece);
    // The paced run's thread: starts cloud pieces as slots and the pace allow.
    void Dispatch();
    void WakeDispatcherLocked();
    enum class Recorded {
        Forgotten,  // its text is gone
        More,       // other pieces of its text are still to finish
        Last        // it finished its text's last piece
    };
    // Records a final outcome.
    Recorded RecordFinal(const PiecePtr& piece, int code, SynthesisFailure failure, std::size_t bytes);
    void FinishPiece(const PiecePtr& piece, int code, SynthesisFailure failure, std::size_t bytes);
    // Decides the outcome of a job whose pieces are all finished: joins or fails it.
    void CompleteJob(const std::string& job);
    // Has a worker join the job; when the manager is closing, the job fails instead (false).
    bool JoinInBackground(const std::string& job);
    void Join(const std::string& job);
    void PostStatus(const std::string& job);

    ConvertContext context_;
    const SchedulerClock& clock_;
    JobFinisher finisher_;
    std::mutex mutex_;  // over everything below, the scheduler and the pieces' outcome fields
    PieceScheduler scheduler_;
    std::unordered_map<std::uint64_t, PiecePtr> pieces_;
    std::map<std::string, Job> jobs_;
    // Engines of removed texts, which running tasks may still hold.
    std::vector<std::weak_ptr<SpeechEngine>> removedEngines_;
    bool joinPartial_ = false;
    PieceWriter writer_;
    bool closing_ = false;
    std::condition_variable wake_;
    bool wakePending_ = false;
    std::thread dispatcher_;
    WorkerPool pool_;  // last: its workers end before anything they touch goes
};
