#include "speech/audio_convert.h"

#include "core/helpers.h"
#include "core/logger.h"
#include "core/text_convert.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/file_ops.h"
#include "platform/signal_stack.h"
#include "speech/audio_tags.h"
#include "speech/speech_pauses.h"
#include "speech/subtitles.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <json/json.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <thread>

namespace {

std::atomic<std::uint64_t> g_nextPieceId{1};

bool IsJobFileName(std::string_view name) {
    if (name == CAudioConvert::kAudioName || name == CAudioConvert::kPartialName ||
        name == PubUtils::kJoinListName)
        return true;
    if (name.size() > 5 && name.substr(name.size() - 5) == ".part")
        name.remove_suffix(5);
    if (name.size() <= 4 || name.substr(name.size() - 4) != ".mp3")
        return false;
    return std::all_of(name.begin(), name.end() - 4, [](char c) { return c >= '0' && c <= '9'; });
}

// Files of an earlier conversion of the same text would be joined into the new result.
void RemoveOldJobFiles(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return;
    while (dirent* entry = ::readdir(dir)) {
        if (IsJobFileName(entry->d_name))
            ::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
    ::closedir(dir);
}

std::int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string FolderOf(const std::string& file) {
    const size_t slash = file.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : file.substr(0, slash);
}

}  // namespace

std::string DescribeFailure(const std::string& error) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    bool parsed = false;
    try {
        // The reader throws on arrays or objects nested too deeply for it.
        parsed = reader->parse(error.data(), error.data() + error.size(), &value, nullptr);
    } catch (const std::exception&) {
    }
    if (error.empty() || error[0] != '{' || !parsed || !value.isObject())
        return error.empty() ? std::string("未知错误") : error;
    // Numbers are asked for only in the range they are read in: a larger one would throw.
    const int curl = value["curl_error_code"].isInt() ? value["curl_error_code"].asInt() : 0;
    if (curl != 0) {
        const Json::Value errorText = value["error"];
        if (IsUnreachableFailure(value))
            return std::string(CAudioConvert::kUnreachableText) + "（" +
                   curl_easy_strerror(static_cast<CURLcode>(curl)) + "）";
        return "网络错误 " + std::to_string(curl) + "：" +
               (errorText.isString() ? errorText.asString()
                                     : curl_easy_strerror(static_cast<CURLcode>(curl)));
    }
    if (ServiceLimitOf(value) == ServiceLimit::DailyQuota)
        return CAudioConvert::kQuotaText;
    if (value["token_error"].isBool() && value["token_error"].asBool()) {
        std::string why = value["error_description"].isString() ? value["error_description"].asString()
                          : value["error"].isString()
                              ? value["error"].asString()
                              : "HTTP " + (value["http_status"].isConvertibleTo(Json::stringValue)
                                               ? value["http_status"].asString()
                                               : std::string());
        return "语音服务拒绝了密钥：" + why;
    }
    if (value["err_no"].isInt64() || value["err_msg"].isString()) {
        const std::string number = value["err_no"].isInt64() ? std::to_string(value["err_no"].asInt64()) : "";
        return "语音服务错误 " + number + "：" +
               (value["err_msg"].isString() ? value["err_msg"].asString() : "");
    }
    if (value["http_status"].isInt64()) {
        const auto status = value["http_status"].asInt64();
        const std::string body = value["body"].isString() ? value["body"].asString() : std::string();
        if (status == 200)
            return body.empty() ? "语音服务回复为空" : "语音服务的回复不是音频";
        return "语音服务回复 HTTP " + std::to_string(status);
    }
    return error;
}

ExtrasDelivery DeliverExtras(const JobOutcome& outcome, const std::string& deliveredMp3,
                             std::set<std::string>& taken) {
    ExtrasDelivery delivery;
    const std::size_t slash = deliveredMp3.find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : deliveredMp3.substr(0, slash);
    std::string stem = deliveredMp3.substr(slash == std::string::npos ? 0 : slash + 1);
    stem.resize(stem.size() - PubUtils::FileExtension(stem).size());
    const auto failed = [&](const std::string& target) {
        delivery.failed.push_back(target + ": " + platform::ErrorText(errno));
    };
    std::string target;
    for (const std::string& file : {outcome.srtFile, outcome.lrcFile}) {
        if (file.empty())
            continue;
        if (PubUtils::CopyToFreeName(file, folder, stem + std::string(PubUtils::FileExtension(file)), taken,
                                     target))
            delivery.files.push_back(target);
        else
            failed(target);
    }
    if (!outcome.chapterFolder.empty()) {
        if (PubUtils::CopyFolderToFreeName(outcome.chapterFolder, folder, stem, taken, target))
            delivery.chapterFolder = target;
        else
            failed(target);
    }
    for (const std::string& failure : delivery.failed)
        Log(Warning, "DeliverExtras", "cannot write %s", failure.c_str());
    return delivery;
}

std::string JobOutcome::Summary() const {
    if (state != JobState::Failed)
        return {};
    if (failedPieces.empty())
        return "合并失败：" + (joinError.empty() ? std::string("未知原因") : joinError);
    constexpr size_t kShown = 5;
    std::string text = std::to_string(failedPieces.size()) + " 个片段失败";
    for (size_t i = 0; i < failedPieces.size() && i < kShown; ++i)
        text += "\n第 " + std::to_string(failedPieces[i].number) + " 段：" +
                DescribeFailure(failedPieces[i].error);
    if (failedPieces.size() > kShown)
        text += "\n……";
    return text;
}

// Lets completions reach the manager only while it lives, and lets the destructor wait for the
// completions (and joins) already inside it. Tasks keep it alive.
struct CAudioConvert::Gate {
    std::mutex mutex;
    std::condition_variable idle;
    bool shutDown = false;
    int active = 0;
    CAudioConvert* owner = nullptr;

    bool Enter() {
        std::lock_guard lock(mutex);
        if (shutDown)
            return false;
        ++active;
        return true;
    }
    void Leave() {
        {
            std::lock_guard lock(mutex);
            --active;
        }
        idle.notify_all();
    }

    static int OnTaskDone(CAudioTask* task, void* self) {
        auto* gate = static_cast<Gate*>(self);
        const std::shared_ptr<void> keep = task->KeepAlive();  // the task holds the last reference
        if (!gate->Enter()) {
            delete task;
            return 0;
        }
        gate->owner->OnAudioCallBack(task);
        gate->Leave();
        return 0;
    }
};

CAudioConvert::CAudioConvert(ConvertContext context)
    : context_(std::move(context)), writer_(&WritePieceFileAtomic), gate_(std::make_shared<Gate>()) {
    if (context_.maxLocalTasks <= 0)
        context_.maxLocalTasks = std::max(1u, std::thread::hardware_concurrency());
    gate_->owner = this;
    if (context_.requestsPerSecond > 0) {
        rate_.emplace(context_.requestsPerSecond);
        dispatcher_ = std::thread([this] { Dispatch(); });
    }
}

void CAudioConvert::WakeDispatcher() {
    {
        std::lock_guard lock(wakeMutex_);
        wakePending_ = true;
    }
    wake_.notify_one();
}

void CAudioConvert::Dispatch() {
    platform::EnsureSignalStack();
    std::unique_lock lock(wakeMutex_);
    while (!stopDispatcher_) {
        wakePending_ = false;
        lock.unlock();
        const std::int64_t delay = StartPacedPieces();
        lock.lock();
        const auto woken = [this] { return wakePending_ || stopDispatcher_; };
        if (delay < 0)
            wake_.wait(lock, woken);
        else
            wake_.wait_for(lock, std::chrono::milliseconds(delay), woken);
    }
}

std::int64_t CAudioConvert::StartPacedPieces() {
    for (;;) {
        while (StartOne(EngineKind::Cloud)) {
        }
        std::lock_guard lock(mutex_);
        if (closing_ || queue_.empty() || running_ >= context_.maxCloudTasks)
            return -1;
        if (const std::int64_t delay = rate_->Delay(SteadyMs()); delay > 0)
            return delay;
    }
}

double CAudioConvert::CurrentRate() {
    std::lock_guard lock(mutex_);
    return rate_ ? rate_->Current(SteadyMs()) : 0.0;
}

void CAudioConvert::SetRequestsPerSecond(int perSecond) {
    {
        std::lock_guard lock(mutex_);
        if (!rate_)
            return;
        rate_->SetLimit(perSecond);
    }
    WakeDispatcher();
}

bool CAudioConvert::QuotaUsedUpLocked() {
    if (quotaUsedUpOn_.empty())
        return false;
    if (quotaUsedUpOn_ == platform::FormatLocalTime("%Y-%m-%d"))
        return true;
    quotaUsedUpOn_.clear();  // a new day brings a new quota
    return false;
}

void CAudioConvert::PostStatus(const std::string& job) {
    if (context_.postStatus)
        context_.postStatus(job);
}

CAudioConvert::~CAudioConvert() {
    if (dispatcher_.joinable()) {
        {
            std::lock_guard lock(wakeMutex_);
            stopDispatcher_ = true;
        }
        wake_.notify_one();
        dispatcher_.join();
    }
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        // Transfers end now rather than at their time-outs; what arrived is in the piece cache.
        for (auto& [key, job] : jobs_) {
            if (job.joinStop)
                job.joinStop->Stop();
            if (job.setup.engine)
                job.setup.engine->StopTransfers();
        }
    }
    {
        std::unique_lock lock(gate_->mutex);
        gate_->shutDown = true;
        gate_->idle.wait(lock, [this] { return gate_->active == 0; });
    }
    std::lock_guard lock(mutex_);
    queue_.clear();
    localQueue_.clear();
    pieces_.clear();
    jobs_.clear();
}

void CAudioConvert::SetJoinPartial(bool join) {
    std::lock_guard lock(mutex_);
    joinPartial_ = join;
}

void CAudioConvert::SetPieceWriter(PieceWriter writer) {
    std::lock_guard lock(mutex_);
    writer_ = writer ? std::move(writer) : PieceWriter(&WritePieceFileAtomic);
}

int CAudioConvert::WritePieceFileAtomic(const std::string& path, const std::string& audio) {
    const std::string temporary = path + ".part";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno;
    int error = platform::WriteAll(fd, audio.data(), audio.size()) ? 0 : errno;
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0)
        error = errno;
    if (error != 0)
        ::unlink(temporary.c_str());
    return error;
}

bool CAudioConvert::StartJob(std::string source, PubUtils::TextError* error) {
    const std::string copy = PubUtils::GetCopyByFile(source, error);
    if (copy.empty())
        return false;
    std::string text;
    if (!PubUtils::GetFileContext(copy, text, error))
        return false;
    PubUtils::ToUtf8Text(text);
    // Zero bytes cannot be spoken and would cut a piece's text short.
    text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
    std::vector<std::string> texts;
    std::vector<PubUtils::Chapter> chapters = PubUtils::FindChapters(text);
    std::vector<int> firstPieces;
    if (!PubUtils::SplitTextByChapters(text, chapters, texts, firstPieces)) {
        if (error)
            *error = text.empty() ? PubUtils::TextError::Empty : PubUtils::TextError::NoBreakMark;
        return false;
    }
    if (error)
        *error = PubUtils::TextError::None;
    std::string().swap(text);  // the pieces hold every byte now

    JobSetup setup = context_.setUpJob ? context_.setUpJob() : JobSetup();
    if (!setup.engine) {
        if (error)
            *error = PubUtils::TextError::None;
        Log(Warning, "CAudioConvert::StartJob", "no speech engine for %s", source.c_str());
        return false;
    }
    const bool local = setup.engine->Kind() == EngineKind::Local;
    const std::string folder = copy.substr(0, copy.find_last_of('/') + 1);
    RemoveJob(source);
    RemoveOldJobFiles(folder);
    const int count = static_cast<int>(texts.size());
    const int voice = setup.settings.voice;
    Job job;
    job.setup = std::move(setup);
    job.count = count;
    job.folder = FolderOf(copy);
    job.title = PubUtils::ResultFileName(source);
    job.title.resize(job.title.size() - 4);  // without ".mp3"
    job.chapters = std::move(chapters);
    job.firstPieces = std::move(firstPieces);
    job.pieces.reserve(texts.size());
    for (int i = 0; i < count; ++i) {
        auto piece = std::make_shared<AudioPiece>();
        piece->job = source;
        piece->count = count;
        piece->index = i;
        piece->voice = voice;
        piece->local = local;
        piece->text = std::move(texts[static_cast<size_t>(i)]);
        piece->id = g_nextPieceId++;
        piece->file = folder + std::to_string(i + 1) + ".mp3";
        job.pieces.push_back(std::move(piece));
    }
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
    const bool allCached = job.fromCache == count;
    if (allCached)
        job.state = JobState::Joining;
    {
        std::lock_guard lock(mutex_);
        for (const auto& piece : job.pieces) {
            if (!piece->finished)
                QueueOf(local ? EngineKind::Local : EngineKind::Cloud).emplace(piece->index, piece);
            pieces_.emplace(piece->id, piece);
        }
        const bool anyCached = job.fromCache > 0;
        jobs_[source] = std::move(job);
        // A text started by the user tries the service anew.
        serviceDown_ = false;
        unreachableRun_ = 0;
        if (anyCached)
            PostStatus(source);
    }
    if (allCached) {
        if (!JoinInBackground(source)) {
            std::lock_guard lock(mutex_);
            if (auto it = jobs_.find(source); it != jobs_.end())
                it->second.state = JobState::Failed;
        }
        return true;
    }
    StartNextTask();
    return true;
}

bool CAudioConvert::JoinInBackground(const std::string& key) {
    if (!gate_->Enter())
        return false;
    std::thread([this, gate = gate_, key] {
        platform::EnsureSignalStack();
        Join(key);
        gate->Leave();
    }).detach();
    return true;
}

void CAudioConvert::StartNextTask() {
    if (rate_)
        WakeDispatcher();
    else
        StartOne(EngineKind::Cloud);
    StartLocalPieces();
}

void CAudioConvert::StartLocalPieces() {
    while (StartOne(EngineKind::Local)) {
    }
}

bool CAudioConvert::StartOne(EngineKind kind) {
    const bool local = kind == EngineKind::Local;
    PiecePtr piece;
    bool quotaPiece = false;
    {
        std::lock_guard lock(mutex_);
        auto& queue = QueueOf(kind);
        int& running = local ? localRunning_ : running_;
        if (running >= (local ? context_.maxLocalTasks : context_.maxCloudTasks) || queue.empty())
            return false;
        const bool paced = !local && rate_;
        const std::int64_t now = paced ? SteadyMs() : 0;
        if (paced && rate_->Delay(now) > 0)
            return false;
        piece = queue.begin()->second;
        queue.erase(queue.begin());
        auto job = jobs_.find(piece->job);
        if (job == jobs_.end())
            return true;  // removed meanwhile; the next one may start
        if (!local && QuotaUsedUpLocked()) {
            quotaPiece = true;
        } else {
            if (paced)
                rate_->Take(now);
            piece->pacedStart = now;
            ++running;
            ++piece->attempts;
            ++piece->syntheses;
            piece->attemptStarted = platform::TickCount();
            auto* task = new CAudioTask;
            task->SetCallback(&Gate::OnTaskDone, gate_.get(), piece->id, gate_);
            if (task->StartTask(
                    {AnsiToWide(piece->text), job->second.setup.settings, job->second.setup.engine}))
                return true;  // the task is on its own now
            delete task;
            --running;
        }
    }
    if (quotaPiece) {
        FinishPiece(piece, -1, kQuotaText, 0);
        return true;
    }
    // No thread: the piece ends without audio rather than holding its slot for ever.
    FinishPiece(piece, -1, "the synthesis could not be started", 0);
    return true;
}

bool CAudioConvert::NoteAttemptLocked(bool failedUnreachable, std::uint32_t started) {
    if (!failedUnreachable) {
        unreachableRun_ = 0;
        serviceDown_ = false;
        return false;
    }
    if (unreachableRun_++ == 0)
        unreachableSince_ = started;
    const std::uint32_t elapsedMs = platform::TickCount() - unreachableSince_;
    if (unreachableRun_ >= kUnreachableRun ||
        (unreachableRun_ >= 2 && elapsedMs >= static_cast<std::uint32_t>(kUnreachableSeconds) * 1000u))
        serviceDown_ = true;
    return serviceDown_;
}

void CAudioConvert::OnAudioCallBack(CAudioTask* task) {
    PiecePtr piece;
    PieceWriter writer;
    {
        std::lock_guard lock(mutex_);
        auto it = pieces_.find(task->PieceId());
        if (it != pieces_.end())
            piece = it->second;
        writer = writer_;
    }
    if (!piece) {
        Log(Warning, "CAudioConvert::OnAudioCallBack", "app exit. OnAudioCallBack no  PostMessage");
    } else {
        // A success without audio would never count as finished: it is a failed attempt.
        bool failed = task->code != 0 || task->audio.empty();
        std::string error = failed && task->error.empty() ? std::string("empty reply") : task->error;
        int code = failed ? -1 : 0;
        if (!failed) {
            // Written whole before the piece counts as finished, so a join never meets a half file.
            if (const int written = writer(piece->file, task->audio); written != 0) {
                const std::string why = platform::ErrorText(written);
                Log(Warning, "CAudioConvert::OnAudioCallBack", "cannot write the piece file %s: %s",
                    piece->file.c_str(), why.c_str());
                failed = true;
                code = -1;
                error = "无法写入片段文件：" + why;
            } else if (context_.cache && !piece->cacheKey.empty()) {
                context_.cache->Store(piece->cacheKey, piece->file);
            }
        }
        bool down = false;
        bool wasDown = false;
        bool quotaNews = false;
        {
            std::lock_guard lock(mutex_);
            wasDown = serviceDown_;
            down = NoteAttemptLocked(failed && task->unreachable, piece->attemptStarted);
            if (failed && task->limit == ServiceLimit::DailyQuota) {
                quotaNews = quotaUsedUpOn_.empty();
                quotaUsedUpOn_ = platform::FormatLocalTime("%Y-%m-%d");
            }
        }
        if (failed && task->limit == ServiceLimit::Rate && SpareRateRefusal(piece)) {
            Log(Warning, "CAudioConvert::OnAudioCallBack",
                "the service's request rate is exceeded. %s waits again; %.2f requests a second now",
                piece->file.c_str(), CurrentRate());
        } else if (failed && task->limit == ServiceLimit::DailyQuota) {
            if (quotaNews)
                Log(Warning, "CAudioConvert::OnAudioCallBack",
                    "the day's quota of the speech service is used up; the waiting pieces fail. err:%s",
                    error.c_str());
            FinishPiece(piece, code, std::move(error), 0);
            FailWaitingPieces(kQuotaText);
        } else if (failed && piece->attempts < kMaxAttempts && !down) {
            Log(Warning, "CAudioConvert::OnAudioCallBack",
                "speech task failed. %s, code:%d, err:%s, retry:%d", piece->file.c_str(), code, error.c_str(),
                piece->attempts);
            std::lock_guard lock(mutex_);
            if (pieces_.count(piece->id))
                QueueOf(piece->local ? EngineKind::Local : EngineKind::Cloud).emplace(piece->index, piece);
        } else {
            const std::size_t bytes = failed ? 0 : task->audio.size();
            if (!failed) {
                // Measured while the bytes are at hand, for the chapter marks and the cues.
                const std::int64_t duration = PubUtils::Mp3DurationUs(task->audio);
                std::lock_guard lock(mutex_);
                piece->durationUs = duration;
            }
            std::string().swap(task->audio);
            FinishPiece(piece, code, std::move(error), bytes);
        }
        if (down && !wasDown) {
            Log(Warning, "CAudioConvert::OnAudioCallBack",
                "the speech service could not be reached in %d attempts in a row; the waiting pieces fail",
                kUnreachableRun);
            FailWaitingPieces(kUnreachableText);
        }
    }
    const bool local = task->IsLocal();
    {
        std::lock_guard lock(mutex_);
        --(local ? localRunning_ : running_);
    }
    delete task;
    // A finished piece makes room for the next: offline pieces and paced cloud pieces start at once.
    if (local)
        StartLocalPieces();
    else if (rate_)
        WakeDispatcher();
}

bool CAudioConvert::SpareRateRefusal(const PiecePtr& piece) {
    std::lock_guard lock(mutex_);
    if (++piece->rateRefusals > kMaxRateRefusals)
        return false;
    --piece->attempts;
    --piece->syntheses;
    if (rate_)
        rate_->Exceeded(piece->pacedStart, SteadyMs());
    if (pieces_.count(piece->id))
        queue_.emplace(piece->index, piece);
    return true;
}

void CAudioConvert::FailWaitingPieces(const char* reason) {
    std::vector<PiecePtr> waiting;
    {
        std::lock_guard lock(mutex_);
        for (auto& [index, piece] : queue_)
            waiting.push_back(piece);
        queue_.clear();
    }
    for (const PiecePtr& piece : waiting)
        FinishPiece(piece, -1, reason, 0);
}

bool CAudioConvert::RecordFinal(const PiecePtr& piece, int code, std::string error, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    ++piece->attempts;
    piece->code = code;
    piece->error = std::move(error);
    piece->audioBytes = bytes;
    piece->finished = true;
    auto job = jobs_.find(piece->job);
    if (!pieces_.count(piece->id) || job == jobs_.end())
        return false;
    if (bytes > 0)
        ++job->second.withAudio;
    return ++job->second.finished == job->second.count;
}

void CAudioConvert::FinishPiece(const PiecePtr& piece, int code, std::string error, std::size_t bytes) {
    const bool last = RecordFinal(piece, code, std::move(error), bytes);
    bool known = false;
    {
        std::lock_guard lock(mutex_);
        known = pieces_.count(piece->id) > 0;
    }
    if (!known)
        return;
    if (last)
        CompleteJob(piece->job);
    else
        PostStatus(piece->job);
}

void CAudioConvert::CompleteJob(const std::string& key) {
    {
        std::lock_guard lock(mutex_);
        auto it = jobs_.find(key);
        if (it == jobs_.end())
            return;
        Job& job = it->second;
        const bool whole = job.withAudio == job.count;
        if (!whole && !(joinPartial_ && job.withAudio > 0)) {
            job.state = JobState::Failed;
            PostStatus(key);
            return;
        }
        job.state = JobState::Joining;
    }
    PostStatus(key);
    Join(key);
}

void CAudioConvert::Join(const std::string& key) {
    auto stop = std::make_shared<platform::ProcessStop>();
    PieceList pieces;
    std::string folder;
    bool whole = false;
    {
        std::lock_guard lock(mutex_);
        auto it = jobs_.find(key);
        if (it == jobs_.end())
            return;
        Job& job = it->second;
        if (closing_)
            stop->Stop();
        job.joinStop = stop;
        folder = job.folder;
        whole = job.withAudio == job.count;
        for (const auto& piece : job.pieces)
            if (piece->HasAudio())
                pieces.push_back(piece);
    }
    const std::string output = whole ? kAudioName : kPartialName;
    const PubUtils::JoinResult result = PubUtils::JoinPieces(pieces, folder, output, stop.get());
    if (whole && result.ok)
        FinishResult(key, stop.get());
    {
        std::lock_guard lock(mutex_);
        auto it = jobs_.find(key);
        if (it == jobs_.end() || it->second.joinStop != stop)
            return;  // removed or started anew meanwhile
        Job& job = it->second;
        job.joinStop.reset();
        job.state = whole && result.ok ? JobState::Complete : JobState::Failed;
        job.joinError = whole && !result.ok ? result.error : std::string();
        job.partialFile = !whole && result.ok ? folder + "/" + output : std::string();
    }
    PostStatus(key);
    if (context_.cache)
        context_.cache->Trim();
}

void CAudioConvert::FinishResult(const std::string& key, platform::ProcessStop* stop) {
    constexpr char kTag[] = "CAudioConvert::FinishResult";
    PieceList pieces;
    std::vector<PubUtils::Chapter> chapters;
    std::vector<int> firstPieces;
    std::string folder;
    std::string title;
    bool subtitles = false;
    bool chapterFiles = false;
    {
        std::lock_guard lock(mutex_);
        auto it = jobs_.find(key);
        if (it == jobs_.end())
            return;
        Job& job = it->second;
        pieces.assign(job.pieces.begin(), job.pieces.end());
        chapters = job.chapters;
        firstPieces = job.firstPieces;
        folder = job.folder;
        title = job.title;
        subtitles = job.setup.subtitles;
        chapterFiles = job.setup.chapterFiles;
        job.subtitlesWritten = job.chapterFilesWritten = false;
    }
    // Where each piece begins in the joined audio: the exact lengths of the pieces before it.
    // Pieces from the cache are measured here; the others were when their audio arrived.
    std::vector<std::int64_t> durations;
    std::vector<std::int64_t> starts{0};
    for (const auto& piece : pieces) {
        std::int64_t duration = piece->durationUs;
        if (duration < 0) {
            const auto bytes = platform::ReadWholeFile(piece->file, 64u << 20);
            duration = bytes ? PubUtils::Mp3DurationUs(*bytes) : 0;
        }
        durations.push_back(duration);
        starts.push_back(starts.back() + duration);
    }
    if (chapters.empty()) {
        chapters.push_back({title, 0});
        firstPieces = {0};
    }
    const auto startMs = [&](std::size_t chapter) {
        const std::size_t piece =
            chapter < firstPieces.size() ? static_cast<std::size_t>(firstPieces[chapter]) : pieces.size();
        return static_cast<std::uint32_t>(starts[std::min(piece, pieces.size())] / 1000);
    };
    PubUtils::AudioTags tags{title, title, 0, {}};
    for (std::size_t i = 0; i < chapters.size(); ++i)
        tags.chapters.push_back({chapters[i].title, startMs(i), startMs(i + 1)});
    std::string error;
    if (!PubUtils::WriteAudioTags(folder + "/" + kAudioName, tags, &error))
        Log(Warning, kTag, "cannot tag %s/%s: %s", folder.c_str(), kAudioName, error.c_str());

    bool subtitlesWritten = false;
    if (subtitles) {
        std::vector<std::string> texts;
        for (const auto& piece : pieces)
            texts.push_back(piece->text);
        const PubUtils::PauseSearch search = PubUtils::FindPauses(folder, kAudioName, stop);
        if (!search.ok)
            Log(Warning, kTag, "the subtitles of %s follow the text's weights alone: %s", key.c_str(),
                search.error.c_str());
        const std::vector<PubUtils::Cue> cues = PubUtils::MakeCues(texts, durations, search.pauses);
        subtitlesWritten = platform::WriteFileAtomic(folder + "/audio.srt", PubUtils::ToSrt(cues), 0644) &&
                           platform::WriteFileAtomic(folder + "/audio.lrc", PubUtils::ToLrc(cues), 0644);
        if (!subtitlesWritten)
            Log(Warning, kTag, "cannot write the subtitles of %s: %s", key.c_str(),
                platform::ErrorText(errno).c_str());
    }
    bool chapterFilesWritten = false;
    if (chapterFiles) {
        const std::string chapterFolder = folder + "/" + kChapterFolder;
        platform::RemoveTree(chapterFolder);  // of an earlier conversion
        chapterFilesWritten = platform::MakeDirs(chapterFolder, 0755);
        for (std::size_t i = 0; chapterFilesWritten && i < chapters.size(); ++i) {
            const std::size_t from = static_cast<std::size_t>(firstPieces[i]);
            const std::size_t to =
                i + 1 < firstPieces.size() ? static_cast<std::size_t>(firstPieces[i + 1]) : pieces.size();
            const PieceList part(pieces.begin() + static_cast<std::ptrdiff_t>(from),
                                 pieces.begin() + static_cast<std::ptrdiff_t>(to));
            const std::string name = std::string(kChapterFolder) + "/" +
                                     PubUtils::ChapterFileName(static_cast<int>(i + 1), chapters[i].title);
            const PubUtils::JoinResult joined = PubUtils::JoinPieces(part, folder, name, stop);
            chapterFilesWritten =
                joined.ok &&
                PubUtils::WriteAudioTags(folder + "/" + name,
                                         {chapters[i].title, title, static_cast<int>(i + 1), {}}, &error);
            if (!chapterFilesWritten)
                Log(Warning, kTag, "cannot write the chapter file %s: %s", name.c_str(),
                    (joined.ok ? error : joined.error).c_str());
        }
    }
    std::lock_guard lock(mutex_);
    if (auto it = jobs_.find(key); it != jobs_.end()) {
        it->second.subtitlesWritten = subtitlesWritten;
        it->second.chapterFilesWritten = chapterFilesWritten;
    }
}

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

JobOutcome CAudioConvert::GetJobOutcome(const std::string& key) {
    JobOutcome outcome;
    std::lock_guard lock(mutex_);
    auto it = jobs_.find(key);
    if (it == jobs_.end())
        return outcome;
    const Job& job = it->second;
    outcome.state = job.state;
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
                outcome.failedPieces.push_back({piece->index + 1, piece->error});
                outcome.credentialsRefused = outcome.credentialsRefused ||
                                             piece->error.find("\"token_error\" : true") != std::string::npos;
            }
    return outcome;
}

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
            for (const auto& piece : job.pieces) {
                if (!piece->finished || piece->HasAudio())
                    continue;
                piece->finished = false;
                piece->attempts = 0;
                piece->rateRefusals = 0;
                piece->code = 0;
                piece->error.clear();
                --job.finished;
                QueueOf(piece->local ? EngineKind::Local : EngineKind::Cloud).emplace(piece->index, piece);
            }
            serviceDown_ = false;
            unreachableRun_ = 0;
            quotaUsedUpOn_.clear();  // the user may have raised it
        }
    }
    if (!rejoin) {
        StartNextTask();
        return true;
    }
    PostStatus(key);
    if (!JoinInBackground(key)) {
        std::lock_guard lock(mutex_);
        if (auto it = jobs_.find(key); it != jobs_.end())
            it->second.state = JobState::Failed;
        return false;
    }
    return true;
}

void CAudioConvert::RemoveJob(std::string job) {
    std::lock_guard lock(mutex_);
    for (auto* queue : {&queue_, &localQueue_})
        for (auto it = queue->begin(); it != queue->end();)
            it = it->second->job == job ? queue->erase(it) : std::next(it);
    auto found = jobs_.find(job);
    if (found == jobs_.end())
        return;
    if (found->second.joinStop)
        found->second.joinStop->Stop();
    for (const auto& piece : found->second.pieces)
        pieces_.erase(piece->id);
    jobs_.erase(found);
}

int CAudioConvert::RunningCount() {
    std::lock_guard lock(mutex_);
    return running_ + localRunning_;
}

int CAudioConvert::PieceCount(const std::string& job) {
    std::lock_guard lock(mutex_);
    auto it = jobs_.find(job);
    return it == jobs_.end() ? 0 : it->second.count;
}

std::vector<std::pair<std::string, int>> CAudioConvert::WaitingPieces() {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, int>> waiting;
    for (const auto& [index, piece] : queue_)
        waiting.emplace_back(piece->job, index);
    for (const auto& [index, piece] : localQueue_)
        waiting.emplace_back(piece->job, index);
    std::stable_sort(waiting.begin(), waiting.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });
    return waiting;
}
