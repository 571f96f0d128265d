/*
 * Converts texts into MP3 jobs. StartJob loads and cuts a text into pieces, fills what it can from
 * the piece cache, and queues the rest on the scheduler. StartPieces takes pieces the scheduler
 * allows and posts them to the worker pool; each completion returns through TaskDone to
 * OnAudioCallBack, which writes the piece file, asks the scheduler for a verdict and records final
 * outcomes through FinishPiece. When a job's last piece finishes, CompleteJob either fails it or
 * has Join run the finisher on a worker. A single mutex guards the jobs, the pieces, the scheduler
 * and the pace thread's wake flag, and the writer, finisher and status callbacks run outside it.
 */
#include "speech/audio_convert.h"

#include "core/helpers.h"
#include "core/logger.h"
#include "core/text_convert.h"
#include "platform/error.h"
#include "platform/file_ops.h"
#include "platform/signal_stack.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace {

// Log tag shared by every message of the completion path.
constexpr char kCallbackTag[] = "CAudioConvert::OnAudioCallBack";
// Joins of different texts that may run at once, beside the syntheses.
constexpr int kJoinWorkers = 2;

// Each piece takes a new id from this counter, so a task that completes after its job was removed
// or replaced finds no entry in pieces_ and is ignored.
std::atomic<std::uint64_t> g_nextPieceId{1};

// "/books/a/text.txt" gives "/books/a"; a name without a slash gives "."; "/text.txt" gives an
// empty string.
std::string FolderOf(const std::string& file) {
    const size_t slash = file.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : file.substr(0, slash);
}

// A count of 0 or less becomes the processor count; hardware_concurrency may report 0, so the max
// keeps at least one local slot.
ConvertContext WithLocalSlots(ConvertContext context) {
    if (context.maxLocalTasks <= 0)
        context.maxLocalTasks = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return context;
}

}  // namespace

// The "failed pieces" form lists at most five; for example, 7 failures give the count line, five
// piece lines and a closing ellipsis line. A Failed job with no failed pieces failed in the join,
// so joinError is shown, or a fallback text when it is empty.
std::string JobOutcome::Summary() const {
    if (state != JobState::Failed)
        return {};
    if (failedPieces.empty())
        return "合并失败：" + (joinError.empty() ? std::string("未知原因") : joinError);
    constexpr size_t kShown = 5;
    std::string text = std::to_string(failedPieces.size()) + " 个片段失败";
    for (size_t i = 0; i < failedPieces.size() && i < kShown; ++i)
        text +=
            "\n第 " + std::to_string(failedPieces[i].number) + " 段：" + failedPieces[i].failure.Describe();
    if (failedPieces.size() > kShown)
        text += "\n……";
    return text;
}

// The outcome's file fields are empty unless the job is Complete and those files were written, so
// nothing extra is copied otherwise.
ExtrasDelivery DeliverExtras(const JobOutcome& outcome, const std::string& deliveredMp3,
                             std::set<std::string>& taken) {
    return DeliverExtras(outcome.srtFile, outcome.lrcFile, outcome.chapterFolder, deliveredMp3, taken);
}

// Members are initialised in declaration order, so context_ is ready before clock_, finisher_ and
// scheduler_ read it. The pool has a worker for every cloud and local slot plus kJoinWorkers, so
// joins need not wait behind syntheses.
CAudioConvert::CAudioConvert(ConvertContext context)
    : context_(WithLocalSlots(std::move(context))),
      clock_(context_.clock ? *context_.clock : SystemSchedulerClock()),
      finisher_(context_.starter ? *context_.starter : platform::DefaultProcessStarter()),
      scheduler_({context_.maxCloudTasks, context_.maxLocalTasks, context_.requestsPerSecond}, clock_),
      writer_(&WritePieceFileAtomic),
      pool_(context_.maxCloudTasks + context_.maxLocalTasks + kJoinWorkers) {
    // Only a paced scheduler gets the dispatcher thread; without a pace, cloud pieces start only
    // on ticks.
    if (scheduler_.Paced())
        dispatcher_ = std::thread([this] { Dispatch(); });
}

// Order matters: closing_ is set first so no new work is started, transfers and joins are stopped
// so workers end soon, then the dispatcher is joined and the pool shut down, and only then are the
// maps cleared.
CAudioConvert::~CAudioConvert() {
    {
        std::lock_guard lock(mutex_);
        // closing_ makes StartPieces return at once, JoinInBackground fail a job, Join stop a join
        // it begins, and Dispatch leave its loop.
        closing_ = true;
        // Transfers end now rather than at their time-outs; what arrived is in the piece cache.
        for (auto& [key, job] : jobs_) {
            if (job.joinStop)
                job.joinStop->Stop();
            if (job.setup.engine)
                job.setup.engine->StopTransfers();
        }
        // Texts removed or replaced while their pieces ran: the workers still wait on those.
        for (const auto& engine : removedEngines_)
            if (const auto alive = engine.lock())
                alive->StopTransfers();
        // Wakes the dispatcher from its wait so it sees closing_.
        WakeDispatcherLocked();
    }
    if (dispatcher_.joinable())
        dispatcher_.join();
    // Running tasks call back into pieces_ and the scheduler, so the maps are cleared only after
    // the pool is shut down.
    pool_.Shutdown();
    std::lock_guard lock(mutex_);
    pieces_.clear();
    jobs_.clear();
}

// Caller holds mutex_. The flag keeps a wake that arrives while Dispatch is not yet waiting, so it
// is not lost between StartPieces and the wait.
void CAudioConvert::WakeDispatcherLocked() {
    wakePending_ = true;
    wake_.notify_one();
}

// Each round clears the flag, starts what it may without the lock (StartPieces takes it), then
// sleeps until the scheduler's next cloud delay or a wake.
void CAudioConvert::Dispatch() {
    platform::EnsureSignalStack();
    std::unique_lock lock(mutex_);
    while (!closing_) {
        wakePending_ = false;
        lock.unlock();
        // dispatcher = true, so StartPieces does not wake this same thread.
        StartPieces(false, true);
        lock.lock();
        // A wake during the unlocked StartPieces means the state changed; start again without
        // sleeping.
        if (closing_ || wakePending_)
            continue;
        const std::int64_t delay = scheduler_.CloudDelay();
        std::optional<std::int64_t> deadline;
        // A negative delay means the pace has no time to wait for, so only a wake ends the wait; a
        // delay of 250 sets the deadline 250 ms from now.
        if (delay >= 0)
            deadline = clock_.SteadyMs() + delay;
        clock_.WaitUntil(wake_, lock, deadline, [this] { return wakePending_ || closing_; });
    }
}

void CAudioConvert::PostStatus(const std::string& job) {
    if (context_.postStatus)
        context_.postStatus(job);
}

// Read by CompleteJob when a job's last piece finishes, so a change affects only jobs that finish
// later.
void CAudioConvert::SetJoinPartial(bool join) {
    std::lock_guard lock(mutex_);
    joinPartial_ = join;
}

void CAudioConvert::SetPieceWriter(PieceWriter writer) {
    std::lock_guard lock(mutex_);
    // An empty writer restores the default atomic writer.
    writer_ = writer ? std::move(writer) : PieceWriter(&WritePieceFileAtomic);
}

int CAudioConvert::WritePieceFileAtomic(const std::string& path, const std::string& audio) {
    // A piece can be synthesised again, so it goes to the disk when the system likes; a ".part"
    // left by a kill is removed with the job's other old files.
    return platform::ReplaceFileAtomic(
        path, [&audio](int fd) { return platform::WriteAll(fd, audio.data(), audio.size()); },
        {.mode = 0644, .keepExistingMode = false, .sync = false, .temporary = path + ".part"});
}

bool CAudioConvert::StartJob(std::string source, PubUtils::TextError* error) {
    // setUpJob runs without the lock. With no engine, false is returned before a job of the same
    // key is touched.
    JobSetup setup = context_.setUpJob ? context_.setUpJob() : JobSetup();
    if (!setup.engine) {
        Log(Warning, "CAudioConvert::StartJob", "no speech engine for %s", source.c_str());
        return false;
    }
    // The text is prepared before the old job of the same key is removed, so a text that fails to
    // load leaves that job as it was.
    std::optional<JobText> prepared = PrepareJobText(source, {.skipContents = setup.skipContents}, error);
    if (!prepared)
        return false;
    std::vector<std::string>& texts = prepared->pieces;

    const bool local = setup.engine->Kind() == EngineKind::Local;
    Job job;
    job.folder = FolderOf(prepared->copy);
    // Removing the old job stops its join, and its running tasks are ignored because their ids
    // leave pieces_.
    RemoveJob(source);
    RemoveOldJobFiles(job.folder);
    const int count = static_cast<int>(texts.size());
    job.setup = std::move(setup);
    job.count = count;
    job.title = PubUtils::ResultFileName(source);
    // Relies on the result name ending in the four characters ".mp3"; "book.mp3" becomes "book".
    job.title.resize(job.title.size() - 4);  // without ".mp3"
    job.chapters = std::move(prepared->chapters);
    job.firstPieces = std::move(prepared->firstPieces);
    job.info = std::move(prepared->info);
    job.pieces.reserve(texts.size());
    for (int i = 0; i < count; ++i) {
        auto piece = std::make_shared<AudioPiece>();
        piece->job = source;
        piece->count = count;
        piece->index = i;
        piece->voice = job.setup.settings.voice;
        piece->local = local;
        piece->text = std::move(texts[static_cast<size_t>(i)]);
        piece->id = g_nextPieceId++;
        // Files are numbered from 1: index 0 is written to folder + "/1.mp3".
        piece->file = job.folder + "/" + std::to_string(i + 1) + ".mp3";
        job.pieces.push_back(std::move(piece));
    }
    // Fetch copies a cached piece to its file; a nonzero result counts as a hit of that many bytes
    // and the piece is finished at once, while 0 leaves the piece to be queued.
    if (const auto& cache = context_.cache) {
        const std::string identity = job.setup.engine->SoundIdentity();
        for (const auto& piece : job.pieces) {
            piece->cacheKey = PieceCache::KeyOf(identity, job.setup.settings, piece->text);
            piece->audioBytes = static_cast<std::size_t>(cache->Fetch(piece->cacheKey, piece->file));
            if (piece->audioBytes == 0)
                continue;
            piece->fromCache = true;
            piece->finished = true;
            piece->code = 0;
            ++job.finished;
            ++job.withAudio;
            ++job.fromCache;
        }
        if (job.fromCache > 0)
            Log(Info, "CAudioConvert::StartJob", "%d/%d pieces of %s from the cache", job.fromCache, count,
                source.c_str());
    }
    // When every piece came from the cache, the job skips the scheduler and goes straight to the
    // join.
    const bool allCached = job.fromCache == count;
    const bool anyCached = job.fromCache > 0;
    if (allCached)
        job.state = JobState::Joining;
    {
        // pieces_ holds every piece, finished ones too, so completions and RecordFinal can find
        // them; only unfinished pieces are queued.
        std::lock_guard lock(mutex_);
        for (const auto& piece : job.pieces) {
            if (!piece->finished)
                scheduler_.Queue(piece);
            pieces_.emplace(piece->id, piece);
        }
        jobs_[source] = std::move(job);
        // A text started by the user tries the service anew.
        scheduler_.ServiceMayBeBack(false);
    }
    // Posted outside the lock, as postStatus may run the owner's code.
    if (anyCached)
        PostStatus(source);
    if (allCached) {
        JoinInBackground(source);
        return true;
    }
    // tick = true lets one unpaced cloud piece start now.
    StartPieces(true);
    return true;
}

void CAudioConvert::StartNextTask() {
    StartPieces(true);
}

// Caller holds mutex_. The task captures the piece id rather than the piece, so its completion
// looks the piece up again and is ignored once the job is gone. When StartTask fails, the failure
// is reported through TaskDone like any completion, so the scheduler still ends the attempt and
// frees its slot.
bool CAudioConvert::LaunchLocked(const PiecePtr& piece) {
    const auto job = jobs_.find(piece->job);
    if (job == jobs_.end())
        return false;
    SynthesisParams params{AnsiToWide(piece->text), job->second.setup.settings, job->second.setup.engine};
    const std::uint64_t id = piece->id;
    return pool_.Post([this, id, params = std::move(params)]() mutable {
        CAudioTask task;
        task.SetCallback(&CAudioConvert::TaskDone, this, id);
        if (task.StartTask(std::move(params))) {
            task.Run();
        } else {
            task.failure = SynthesisFailure::Of(FailureKind::Other, "the synthesis could not be started");
            TaskDone(&task, this);
        }
    });
}

// Offline pieces start first, then cloud pieces. Refused and unstarted pieces are only collected
// under the lock and finished afterwards, because FinishPiece takes mutex_ itself and may complete
// the job.
void CAudioConvert::StartPieces(bool tick, bool dispatcher) {
    std::vector<PiecePtr> refused;
    std::vector<PiecePtr> unstarted;
    {
        std::lock_guard lock(mutex_);
        if (closing_)
            return;
        // The pace's thread waits for what the pace holds back.
        if (!dispatcher && scheduler_.Paced())
            WakeDispatcherLocked();
        for (const bool local : {true, false}) {
            for (;;) {
                // Unpaced, a tick allows one cloud start: the first start clears tick and the next
                // round breaks. Paced, the loop runs until Next gives no piece.
                const bool unpaced = !local && !scheduler_.Paced();
                if (unpaced && !tick)
                    break;
                PieceScheduler::Start start = scheduler_.Next(local);
                if (!start.piece)
                    break;
                if (unpaced)
                    tick = false;  // one start per tick
                // A refused piece is failed with the daily quota text without running.
                if (start.refused) {
                    refused.push_back(std::move(start.piece));
                } else if (!LaunchLocked(start.piece)) {
                    // No worker will report this piece, so the slot Next took is given back here.
                    scheduler_.Release(local);
                    unstarted.push_back(std::move(start.piece));
                }
            }
        }
    }
    for (const PiecePtr& piece : refused)
        FinishPiece(piece, -1, SynthesisFailure::Of(FailureKind::DailyQuota, kDailyQuotaText), 0);
    // No worker: the piece ends without audio rather than holding its slot for ever.
    for (const PiecePtr& piece : unstarted)
        FinishPiece(piece, -1, SynthesisFailure::Of(FailureKind::Other, "the synthesis could not be started"),
                    0);
}

// Static trampoline for the task's callback; self is the manager given to SetCallback.
int CAudioConvert::TaskDone(CAudioTask* task, void* self) {
    static_cast<CAudioConvert*>(self)->OnAudioCallBack(task);
    return 0;
}

// The piece and the writer are copied under the lock, and the file is written without it. No piece
// means the job was removed or the manager is closing; only the task's slot is released.
void CAudioConvert::OnAudioCallBack(CAudioTask* task) {
    PiecePtr piece;
    PieceWriter writer;
    {
        std::lock_guard lock(mutex_);
        if (auto it = pieces_.find(task->PieceId()); it != pieces_.end())
            piece = it->second;
        writer = writer_;
    }
    if (!piece) {
        Log(Warning, kCallbackTag, "app exit. OnAudioCallBack no  PostMessage");
        std::lock_guard lock(mutex_);
        scheduler_.Release(task->IsLocal());
        return;
    }
    // A success without audio would never count as finished: it is a failed attempt.
    SynthesisFailure failure = task->failure;
    // Code 0 with no audio becomes NotAudio; a nonzero code with no failure set becomes Other.
    if (task->code == 0 && task->audio.empty())
        failure = SynthesisFailure::Of(FailureKind::NotAudio, "empty reply");
    else if (task->code != 0 && !failure)
        failure = SynthesisFailure::Of(FailureKind::Other, "empty reply");
    if (!failure) {
        // Written whole before the piece counts as finished, so a join never meets a half file.
        if (const int written = writer(piece->file, task->audio); written != 0) {
            const std::string why = platform::ErrorText(written);
            Log(Warning, kCallbackTag, "cannot write the piece file %s: %s", piece->file.c_str(),
                why.c_str());
            failure = SynthesisFailure::Of(FailureKind::WriteFailed, "无法写入片段文件：" + why);
            failure.serviceText = why;
        } else if (context_.cache && !piece->cacheKey.empty()) {
            // Stored only after a successful write, so the cache gets whole files.
            context_.cache->Store(piece->cacheKey, piece->file);
        }
    }
    // Any failure, write failures included, is reported as code -1.
    const int code = failure ? -1 : 0;
    PieceScheduler::AfterAttempt after;
    double rate = 0;
    int attempts = 0;  // once it waits again, another worker may start it
    {
        std::lock_guard lock(mutex_);
        // The scheduler ends the attempt and gives the verdict, plus any waiting pieces that must
        // fail now and why; the third argument tells it whether the piece is still known.
        after = scheduler_.Ended(piece, failure, pieces_.count(piece->id) > 0);
        rate = scheduler_.CurrentRate();
        attempts = piece->attempts;
    }
    using Verdict = PieceScheduler::Verdict;
    // Spared and Retry leave the piece waiting again, so it is not finished here.
    if (after.verdict == Verdict::Spared) {
        Log(Warning, kCallbackTag,
            "the service's request rate is exceeded. %s waits again; %.2f requests a second now",
            piece->file.c_str(), rate);
    } else if (after.verdict == Verdict::Retry) {
        Log(Warning, kCallbackTag, "speech task failed. %s, code:%d, err:%s, retry:%d", piece->file.c_str(),
            code, failure.detail.c_str(), attempts);
    } else {
        if (failure.kind == FailureKind::DailyQuota && after.quotaNews)
            Log(Warning, kCallbackTag,
                "the day's quota of the speech service is used up; the waiting pieces fail. err:%s",
                failure.detail.c_str());
        // bytes stays 0 on failure, so RecordFinal does not count the piece as having audio.
        std::size_t bytes = 0;
        if (!failure) {
            // Measured while the bytes are at hand, for the chapter marks and the cues.
            const std::int64_t duration = PubUtils::Mp3DurationUs(task->audio);
            bytes = task->audio.size();
            std::lock_guard lock(mutex_);
            piece->durationUs = duration;
        }
        // Frees the audio buffer before FinishPiece, which may start a join.
        std::string().swap(task->audio);
        FinishPiece(piece, code, std::move(failure), bytes);
    }
    if (after.serviceWentDown)
        Log(Warning, kCallbackTag,
            "the speech service could not be reached in %d attempts in a row; the waiting pieces fail",
            kUnreachableRun);
    // Pieces the scheduler fails at once, after a service outage or the quota, are finished
    // outside the lock.
    for (const PiecePtr& waiting : after.failNow)
        FinishPiece(waiting, -1, after.failNowWhy, 0);
    // A finished piece makes room for the next.
    StartPieces(false);
}

// Counts the attempt and stores the outcome under the lock. Forgotten when the piece or its job is
// gone; otherwise Last only for the call that brings finished up to count, for example from 2 to 3
// when count is 3.
CAudioConvert::Recorded CAudioConvert::RecordFinal(const PiecePtr& piece, int code, SynthesisFailure failure,
                                                   std::size_t bytes) {
    std::lock_guard lock(mutex_);
    ++piece->attempts;
    piece->code = code;
    piece->failure = std::move(failure);
    piece->audioBytes = bytes;
    piece->finished = true;
    auto job = jobs_.find(piece->job);
    if (!pieces_.count(piece->id) || job == jobs_.end())
        return Recorded::Forgotten;
    if (bytes > 0)
        ++job->second.withAudio;
    return ++job->second.finished == job->second.count ? Recorded::Last : Recorded::More;
}

// Each outcome below is handled after RecordFinal has released the lock.
void CAudioConvert::FinishPiece(const PiecePtr& piece, int code, SynthesisFailure failure,
                                std::size_t bytes) {
    switch (RecordFinal(piece, code, std::move(failure), bytes)) {
        case Recorded::Forgotten:
            break;
        case Recorded::More:
            PostStatus(piece->job);
            break;
        case Recorded::Last:
            CompleteJob(piece->job);
            break;
    }
}

// A job is joined when every piece has audio, or, with joinPartial_, when at least one has. For
// example, with count 10 and withAudio 7, it fails when joinPartial_ is off and is joined when it
// is on; Join then still ends it Failed, with a partial file.
void CAudioConvert::CompleteJob(const std::string& key) {
    bool join = false;
    {
        std::lock_guard lock(mutex_);
        auto it = jobs_.find(key);
        if (it == jobs_.end())
            return;
        Job& job = it->second;
        join = job.withAudio == job.count || (joinPartial_ && job.withAudio > 0);
        job.state = join ? JobState::Joining : JobState::Failed;
    }
    PostStatus(key);
    if (join)
        JoinInBackground(key);
}

// Runs under the lock so closing_ is checked against the destructor; when closing or the pool
// refuses the work, the job becomes Failed without a status post.
bool CAudioConvert::JoinInBackground(const std::string& key) {
    std::lock_guard lock(mutex_);
    if (!closing_ && pool_.Post([this, key] { Join(key); }))
        return true;
    if (auto it = jobs_.find(key); it != jobs_.end())
        it->second.state = JobState::Failed;
    return false;
}

// Each join gets its own stop, stored as joinStop so RemoveJob and the destructor can end it. The
// request is copied under the lock, and Finish runs without it.
void CAudioConvert::Join(const std::string& key) {
    FinishRequest request;
    request.job = key;
    request.stop = std::make_shared<platform::ProcessStop>();
    {
        std::lock_guard lock(mutex_);
        auto it = jobs_.find(key);
        if (it == jobs_.end())
            return;
        Job& job = it->second;
        if (closing_)
            request.stop->Stop();
        job.joinStop = request.stop;
        job.subtitlesWritten = job.chapterFilesWritten = false;
        request.folder = job.folder;
        request.title = job.title;
        request.pieces.assign(job.pieces.begin(), job.pieces.end());
        request.whole = job.withAudio == job.count;
        request.chapters = job.chapters;
        request.info = job.info;
        request.firstPieces = job.firstPieces;
        request.subtitles = job.setup.subtitles;
        request.chapterFiles = job.setup.chapterFiles;
    }
    const FinishResult result = finisher_.Finish(request);
    {
        std::lock_guard lock(mutex_);
        auto it = jobs_.find(key);
        // A different joinStop means the job was retried or replaced during the join, so this
        // result is dropped.
        if (it == jobs_.end() || it->second.joinStop != request.stop)
            return;  // removed or started anew meanwhile
        Job& job = it->second;
        job.joinStop.reset();
        // A partial join never completes the job: it stays Failed and keeps the partial file.
        job.state = request.whole && result.joined ? JobState::Complete : JobState::Failed;
        job.joinError = result.joinError;
        job.partialFile = result.partialFile;
        job.subtitlesWritten = result.subtitlesWritten;
        job.chapterFilesWritten = result.chapterFilesWritten;
    }
    PostStatus(key);
    // The cache is trimmed after each join, when new pieces may have been stored.
    if (context_.cache)
        context_.cache->Trim();
}

// Job pieces are kept by index, so the result is in index order; an unknown job gives an empty
// list.
PieceList CAudioConvert::GetFinishedPieces(const std::string& job) {
    PieceList finished;
    std::lock_guard lock(mutex_);
    auto it = jobs_.find(job);
    if (it == jobs_.end())
        return finished;
    for (const auto& piece : it->second.pieces) {
        if (piece->finished)
            finished.push_back(piece);
    }
    return finished;
}

// An unknown job gives the default outcome, in state Unknown. File paths are filled in only for
// Complete, and failed pieces only for Failed.
JobOutcome CAudioConvert::GetJobOutcome(const std::string& key) {
    JobOutcome outcome;
    std::lock_guard lock(mutex_);
    auto it = jobs_.find(key);
    if (it == jobs_.end())
        return outcome;
    const Job& job = it->second;
    outcome.state = job.state;
    // A job without an engine reports Cloud.
    outcome.engine = job.setup.engine ? job.setup.engine->Kind() : EngineKind::Cloud;
    outcome.count = job.count;
    outcome.withAudio = job.withAudio;
    outcome.fromCache = job.fromCache;
    outcome.folder = job.folder;
    outcome.joinError = job.joinError;
    outcome.partialFile = job.partialFile;
    if (job.state == JobState::Complete) {
        outcome.audioFile = job.folder + "/" + kAudioName;
        if (job.subtitlesWritten) {
            outcome.srtFile = job.folder + "/audio.srt";
            outcome.lrcFile = job.folder + "/audio.lrc";
        }
        if (job.chapterFilesWritten)
            outcome.chapterFolder = job.folder + "/" + kChapterFolder;
    }
    for (const auto& piece : job.pieces) {
        outcome.syntheses += piece->syntheses;
        outcome.mostSyntheses = std::max(outcome.mostSyntheses, piece->syntheses);
    }
    for (const auto& chapter : job.chapters)
        outcome.chapterTitles.push_back(chapter.title);
    if (outcome.chapterTitles.empty())
        outcome.chapterTitles.push_back(job.title);  // a text without headings is one chapter
    if (job.state == JobState::Failed)
        for (const auto& piece : job.pieces)
            if (piece->finished && !piece->HasAudio()) {
                outcome.failedPieces.push_back({piece->index + 1, piece->failure});
                outcome.credentialsRefused =
                    outcome.credentialsRefused || piece->failure.kind == FailureKind::TokenRejected;
            }
    return outcome;
}

// Only a Failed job is retried. Its partial file is deleted first. If every piece has audio, only
// the join had failed, so it joins again.
bool CAudioConvert::RetryJob(const std::string& key) {
    bool rejoin = false;
    {
        std::lock_guard lock(mutex_);
        auto it = jobs_.find(key);
        if (it == jobs_.end() || it->second.state != JobState::Failed)
            return false;
        Job& job = it->second;
        job.joinError.clear();
        if (!job.partialFile.empty()) {
            ::unlink(job.partialFile.c_str());
            job.partialFile.clear();
        }
        rejoin = job.withAudio == job.count;
        if (rejoin) {
            job.state = JobState::Joining;
        } else {
            job.state = JobState::Converting;
            // Failed pieces get fresh attempts, and finished drops by one for each piece, so the
            // last of them ends the job again; with count 10 and withAudio 7, three are queued and
            // finished goes from 10 to 7.
            for (const auto& piece : job.pieces) {
                if (!piece->finished || piece->HasAudio())
                    continue;
                piece->finished = false;
                piece->attempts = 0;
                piece->rateRefusals = 0;
                piece->code = 0;
                piece->failure = {};
                --job.finished;
                scheduler_.Queue(piece);
            }
            scheduler_.ServiceMayBeBack(true);
        }
    }
    if (!rejoin) {
        StartPieces(true);
        return true;
    }
    PostStatus(key);
    return JoinInBackground(key);
}

// Waiting pieces leave the scheduler and ids leave pieces_, so later completions are ignored. The
// engine is kept as a weak pointer so the destructor can still stop transfers of tasks holding it,
// and expired entries are pruned first.
void CAudioConvert::RemoveJob(std::string job) {
    std::lock_guard lock(mutex_);
    scheduler_.RemoveJob(job);
    auto found = jobs_.find(job);
    if (found == jobs_.end())
        return;
    if (found->second.joinStop)
        found->second.joinStop->Stop();
    for (const auto& piece : found->second.pieces)
        pieces_.erase(piece->id);
    std::erase_if(removedEngines_, [](const auto& engine) { return engine.expired(); });
    if (found->second.setup.engine)
        removedEngines_.push_back(found->second.setup.engine);
    jobs_.erase(found);
}

int CAudioConvert::RunningCount() {
    std::lock_guard lock(mutex_);
    return scheduler_.Running();
}

int CAudioConvert::PieceCount(const std::string& job) {
    std::lock_guard lock(mutex_);
    auto it = jobs_.find(job);
    return it == jobs_.end() ? 0 : it->second.count;
}

std::vector<std::pair<std::string, int>> CAudioConvert::WaitingPieces() {
    std::lock_guard lock(mutex_);
    return scheduler_.Waiting();
}

double CAudioConvert::CurrentRate() {
    std::lock_guard lock(mutex_);
    return scheduler_.CurrentRate();
}

// Without a pace this does nothing; otherwise the dispatcher is woken so the new rate applies at
// once.
void CAudioConvert::SetRequestsPerSecond(int perSecond) {
    std::lock_guard lock(mutex_);
    if (!scheduler_.Paced())
        return;
    scheduler_.SetRequestsPerSecond(perSecond);
    WakeDispatcherLocked();
}
