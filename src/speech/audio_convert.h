#pragma once
// Turns whole texts (jobs) into MP3 files: cuts each into pieces, feeds them to synthesis tasks by
// the engine its owner sets up for each text (cloud pieces: at most maxCloudTasks running, started
// by a thread of the manager as the pace of requestsPerSecond allows, or, without a pace, one per
// StartNextTask call; offline pieces start whenever fewer than maxLocalTasks of them run), retries
// a failed piece up to its tenth attempt, writes piece files whole or not at all, joins a text whose
// every piece has audio into "audio.mp3", and posts WM_CONVERT_STATUS (payload: the job key)
// (through the owner's postStatus) after every finished piece, when a join starts and when a text
// reaches its outcome.
//
// Each text ends Complete (every piece has audio and the joiner wrote "audio.mp3") or Failed (the
// failed pieces with their last errors, or the joiner's failure); RetryJob sends only the failed
// pieces again, or joins again. When the last kUnreachableRun attempts in a row failed because the
// service could not be reached, the waiting pieces fail at once with kUnreachableText. An answer
// that the account's request rate is exceeded slows the pace and is retried without counting as an
// attempt; one that the day's quota is used up fails every waiting cloud piece at once with
// kQuotaText, and no cloud piece is sent again that day unless the user retries a text.
//
// Jobs are started, polled and removed on one thread; completions arrive on worker threads.
// Destruction stops running joins and waits for completion handlers already running, not for
// running syntheses.

#include "platform/message.h"
#include "platform/process.h"
#include "speech/audio_join.h"
#include "speech/audio_piece.h"
#include "speech/audio_task.h"
#include "speech/piece_cache.h"
#include "speech/request_rate.h"
#include "speech/speech_engine.h"
#include "speech/text_loader.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
};

struct FailedPiece {
    int number = 0;     // index + 1
    std::string error;  // the last attempt's error text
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

// A failure text of a task or of a piece write, for a person: the service's message, the HTTP
// status, "无法连接语音服务", libcurl's reason.
std::string DescribeFailure(const std::string& error);

// Where the extras of a Complete text went when its audio was delivered as `deliveredMp3`.
struct ExtrasDelivery {
    std::vector<std::string> files;   // "name.srt", "name.lrc"
    std::string chapterFolder;        // the folder "name" with the chapter files
    std::vector<std::string> failed;  // the target and why, for the log and the user
};
// Copies the subtitles and the chapter files of the outcome beside `deliveredMp3`, named after it
// (name.srt, name.lrc, a folder "name"), never over anything: a taken name gets " (2)", ...
ExtrasDelivery DeliverExtras(const JobOutcome& outcome, const std::string& deliveredMp3,
                             std::set<std::string>& taken);

class CAudioConvert {
public:
    static constexpr int kMaxAttempts = 10;
    static constexpr int kUnreachableRun = 20;
    // A run of unreachable failures that has lasted this long trips as well (a text of few pieces
    // against a service that accepts and never answers).
    static constexpr int kUnreachableSeconds = 100;
    static constexpr char kUnreachableText[] = "无法连接语音服务";
    static constexpr char kQuotaText[] = "今日调用次数已用完";
    // Answers "request rate exceeded" for one piece beyond this count as attempts again, so that a
    // service that never stops saying so cannot hold a text for ever.
    static constexpr int kMaxRateRefusals = 100;
    static constexpr char kAudioName[] = "audio.mp3";
    static constexpr char kPartialName[] = "partial.mp3";
    static constexpr char kChapterFolder[] = "chapters";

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

    // Loads, cuts and queues one text, then starts at most one task. False (with the reason when
    // asked) when the text could not be loaded or cut; nothing is queued then. A job of the same
    // key that is still known is replaced.
    bool StartJob(std::string source, PubUtils::TextError* error = nullptr);
    // Without a pace: starts the first waiting cloud piece (lowest index of all jobs) if a slot is
    // free; with one, lets the manager's thread look again. Starts offline pieces while their
    // slots last.
    void StartNextTask();
    // The completion of one task, on its thread; destroys the task.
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
        bool subtitlesWritten = false;
        bool chapterFilesWritten = false;
        std::shared_ptr<platform::ProcessStop> joinStop;
        std::vector<std::shared_ptr<AudioPiece>> pieces;  // by index
    };
    struct Gate;
    using PiecePtr = std::shared_ptr<AudioPiece>;

    // Records a final outcome; true when it finished the job's last piece.
    bool RecordFinal(const PiecePtr& piece, int code, std::string error, std::size_t bytes);
    void FinishPiece(const PiecePtr& piece, int code, std::string error, std::size_t bytes);
    // Decides the outcome of a job whose pieces are all finished: joins or fails it.
    void CompleteJob(const std::string& job);
    void Join(const std::string& job);
    // Tags the joined result with its title and chapter marks and writes the subtitles and chapter
    // files the text asked for; what fails is logged and left out.
    void FinishResult(const std::string& job, platform::ProcessStop* stop);
    // Joins on a thread of its own (the caller may be the window's); false when the manager is
    // closing.
    bool JoinInBackground(const std::string& job);
    // Counts an attempt's outcome towards the unreachable run; true when the service counts as
    // down now. Under the lock.
    bool NoteAttemptLocked(bool failedUnreachable, std::uint32_t started);
    // Fails every waiting cloud piece with the reason.
    void FailWaitingPieces(const char* reason);
    // The manager's thread of a paced run: starts cloud pieces as slots and the pace allow.
    void Dispatch();
    // Starts paced cloud pieces while it may: the milliseconds until the pace allows the next, or
    // -1 when none waits or no slot is free.
    std::int64_t StartPacedPieces();
    void WakeDispatcher();
    // A refusal for the account's rate: the pace slows down and the piece waits again, no attempt
    // spent. False when the piece has had too many such answers to be spared again.
    bool SpareRateRefusal(const PiecePtr& piece);
    // The day's quota is used up (true with the lock held).
    bool QuotaUsedUpLocked();
    void PostStatus(const std::string& job);
    // Starts one waiting piece of the engine's kind if one of its slots is free; true if it did.
    bool StartOne(EngineKind kind);
    void StartLocalPieces();
    std::multimap<int, std::shared_ptr<AudioPiece>>& QueueOf(EngineKind kind) {
        return kind == EngineKind::Local ? localQueue_ : queue_;
    }

    std::recursive_mutex mutex_;
    ConvertContext context_;
    std::multimap<int, PiecePtr> queue_;       // waiting cloud pieces by index
    std::multimap<int, PiecePtr> localQueue_;  // waiting offline pieces by index
    int running_ = 0;
    int localRunning_ = 0;
    std::unordered_map<std::uint64_t, PiecePtr> pieces_;
    std::map<std::string, Job> jobs_;
    bool joinPartial_ = false;
    PieceWriter writer_;
    int unreachableRun_ = 0;
    std::uint32_t unreachableSince_ = 0;
    bool serviceDown_ = false;
    bool closing_ = false;
    std::string quotaUsedUpOn_;  // the local date the service said the day's quota was used up
    std::optional<RequestRate> rate_;
    std::mutex wakeMutex_;
    std::condition_variable wake_;
    bool wakePending_ = false;
    bool stopDispatcher_ = false;
    std::thread dispatcher_;
    std::shared_ptr<Gate> gate_;
};
