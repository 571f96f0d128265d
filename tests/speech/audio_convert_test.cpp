/*
 * Exercises CAudioConvert, which splits a text file into pieces, has a speech engine synthesise
 * each piece, retries failed pieces, writes numbered piece files into a per-job folder and joins
 * them with ffmpeg into one audio file. Most tests point a cloud engine at a local speech server
 * through the ConvertTest fixture. Its context builds a fresh engine for each job and posts status
 * messages to a queue. StartJob queues the pieces, and Pump calls StartNextTask as a window timer
 * would, counting posts per job until JobDone sees Complete or Failed. Derived fixtures add a
 * request pace, a piece cache, or chapter files and subtitles; offline-engine and paced tests wait
 * without ticking, and the concurrency tests read from another thread while jobs run, retry, are
 * removed or the manager closes.
 */
#include "speech/audio_convert.h"

#include "core/helpers.h"
#include "core/logger.h"
#include "core/paths.h"
#include "playlist/sine_mp3.h"
#include "speech/speech_client.h"
#include "support/loopback_server.h"
#include "support/media_info.h"
#include "support/speech_server.h"
#include "support/test_env.h"
#include "synth/audio_probe.h"
#include "synth/synthesis.h"

#include <json/json.h>

#include <regex>

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

namespace {

using testenv::ReadFile;
using testenv::WriteFile;
using ::testing::HasSubstr;

// A piece of about 1000 bytes that speaks only a few words: the spaces are no break marks.
std::string Piece(const std::string& words) {
    // Pads with leading spaces so the line is exactly 1000 bytes with its newline: "Piece 1." (8
    // bytes) gets 991 spaces, then the words, then "\n". Callers keep words well under 1000 bytes
    // so the unsigned count stays positive.
    return std::string(1000 - words.size() - 1, ' ') + words + "\n";
}

// Builds a text of `pieces` padded lines numbered from 1 ("Piece 1.", "Piece 2.", ...). The tests
// expect each line to become one piece, so Text(3) is 3000 bytes and PieceCount reports 3. Zero
// pieces gives an empty string.
std::string Text(int pieces, const std::string& marker = "Piece") {
    std::string text;
    for (int i = 1; i <= pieces; ++i)
        text += Piece(marker + " " + std::to_string(i) + ".");
    return text;
}

// Counts matches that may overlap, because each search restarts one byte after the last hit: "aa"
// occurs 3 times in "aaaa". An empty needle matches at every position, size() + 1 times.
size_t CountOf(const std::string& haystack, const std::string& needle) {
    size_t n = 0;
    for (size_t p = haystack.find(needle); p != std::string::npos; p = haystack.find(needle, p + 1))
        ++n;
    return n;
}

// The manager as its owners wire it, here with a cloud engine at the given endpoints (or another
// engine) and status posts to a message queue.
ConvertContext TestContext(platform::WindowHandle window,
                           std::function<std::shared_ptr<SpeechEngine>()> engine) {
    // setUpJob runs once per started job. Each job therefore gets a fresh engine from the factory
    // with default settings, and a factory whose choice changes between starts gives each job a
    // different engine.
    ConvertContext context;
    context.setUpJob = [engine] { return JobSetup{engine(), SpeechSettings()}; };
    // Every status post carries the job's path as a string payload under WM_CONVERT_STATUS. Pump
    // and JobDone count these posts per path.
    context.postStatus = [window](const std::string& job) {
        platform::PostMessage(window, WM_CONVERT_STATUS, 0,
                              std::make_unique<platform::ValuePayload<std::string>>(job));
    };
    return context;
}

// Returns a factory rather than an engine: the lambda captures the URLs, keys and timeouts by
// value, and each call builds a new CloudEngine from them.
std::function<std::shared_ptr<SpeechEngine>()> Cloud(const std::string& tokenUrl,
                                                     const std::string& synthesisUrl,
                                                     SynthesisTimeouts timeouts = {},
                                                     CloudEngine::KeySource keys = {}) {
    // An empty key source falls back to one fixed credential pair. Tests that count token requests
    // rely on all jobs sharing that one pair.
    if (!keys)
        keys = [] { return KeyPair{"test key", "test secret"}; };
    return [=] { return std::make_shared<CloudEngine>(tokenUrl, synthesisUrl, keys, timeouts); };
}

// Fixture for the cloud tests. Call UseService or UseServer before Context, because Context reads
// the stored URLs when it builds the engine factory.
class ConvertTest : public testenv::TempEnvTest {
protected:
    // Reopening the global logger makes LogText see only this test's lines. Clearing the token
    // cache makes a test's first job fetch a token, so counts such as tokenRequests == 1 start
    // from zero.
    ConvertTest() {
        PubUtils::GetDataDir();
        Logger::ReopenGlobalForTesting();
        SpeechClient::ClearTokenCacheForTesting();
    }
    // Cleared again so no token outlives the server that issued it.
    ~ConvertTest() override { SpeechClient::ClearTokenCacheForTesting(); }

    void UseService(const std::string& tokenUrl, const std::string& synthesisUrl) {
        tokenUrl_ = tokenUrl;
        synthesisUrl_ = synthesisUrl;
    }
    // Builds a new engine factory from the current URLs on each call. Default timeouts apply
    // unless a test passes its own.
    ConvertContext Context(SynthesisTimeouts timeouts = {}) {
        return TestContext(window.Handle(), Cloud(tokenUrl_, synthesisUrl_, timeouts));
    }
    void UseServer(const testenv::SpeechServer& server) {
        UseService(server.TokenUrl(), server.SynthesisUrl());
    }

    // The returned path is also the job key that every CAudioConvert call and post uses.
    std::string WriteText(const std::string& name, const std::string& content) {
        const std::string path = env.Root() + "/" + name;
        WriteFile(path, content);
        return path;
    }

    // Ticks as the window's timer does (fast) until `done` holds; collects the posts per job.
    bool Pump(CAudioConvert& convert, const std::function<bool()>& done,
              std::chrono::seconds timeout = std::chrono::seconds(90)) {
        // Returns false once the deadline passes, so a stuck job fails its ASSERT_TRUE instead of
        // hanging the run. `done` is checked before each tick, so no tick follows the moment it
        // holds.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            // One StartNextTask per round, as one timer tick would do. Then every message is
            // drained until 20 ms pass with none.
            convert.StartNextTask();
            while (auto message = window.Wait(std::chrono::milliseconds(20))) {
                // Only status posts are expected on this queue; any other message id fails the
                // test.
                EXPECT_EQ(message->id, WM_CONVERT_STATUS);
                if (const std::string* job = message->PayloadAs<std::string>())
                    ++posts[*job];
            }
        }
        return true;
    }
    // Waits for a text of the offline engine, whose pieces start as slots free up: no ticks.
    bool WaitOffline(CAudioConvert& convert, const std::string& job) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (!JobDone(convert, job) && std::chrono::steady_clock::now() < deadline)
            window.Wait(std::chrono::milliseconds(50));
        return JobDone(convert, job);
    }
    // The outcome is reached and its post has arrived.
    bool JobDone(CAudioConvert& convert, const std::string& job) {
        const JobState state = convert.GetJobOutcome(job).state;
        if (state != JobState::Complete && state != JobState::Failed)
            return false;
        while (auto message = window.Wait(std::chrono::milliseconds(50)))
            if (const std::string* key = message->PayloadAs<std::string>())
                ++posts[*key];
        return true;
    }
    // The folder is named after the MD5 of the job path. The same text path therefore maps to the
    // same folder across managers, which PieceFilesOfAnEarlierConversionAreNotJoinedAgain relies
    // on.
    std::string JobFolder(const std::string& job) {
        return PubUtils::GetTempDir() + "/" + PubUtils::Md5Hex(job);
    }
    std::string LogText() { return ReadFile(env.DataDir() + "/Parlatto.log"); }

    // Receives the status posts; its handle goes into every context the fixture builds.
    platform::MessageQueue window;
    // Post count per job path, filled by Pump and JobDone. Tests clear it between conversions of
    // the same path.
    std::map<std::string, int> posts;
    std::string tokenUrl_;
    std::string synthesisUrl_;
};

// A full run against a healthy server: three pieces, one synthesis request each, a single token,
// and a joined file about as long as its pieces.
TEST_F(ConvertTest, ThreePieceTextIsSynthesisedJoinedAndReportedOncePerPiece) {
    testenv::SpeechServer server;
    UseServer(server);
    CAudioConvert convert(Context());
    const std::string job = WriteText("story.txt", Text(3));
    ASSERT_TRUE(convert.StartJob(job));
    EXPECT_EQ(convert.PieceCount(job), 3);
    ASSERT_TRUE(Pump(convert, [&] { return JobDone(convert, job); }));

    const PieceList pieces = convert.GetFinishedPieces(job);
    ASSERT_EQ(pieces.size(), 3u);
    long long sum = 0;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(pieces[static_cast<size_t>(i)]->index, i);
        // Two attempts per piece: the attempt counter rises once when the piece starts and once
        // when its result is recorded.
        EXPECT_EQ(pieces[static_cast<size_t>(i)]->attempts, 2) << "one start and the final record";
        EXPECT_EQ(pieces[static_cast<size_t>(i)]->file,
                  JobFolder(job) + "/" + std::to_string(i + 1) + ".mp3");
        const long long ms = testenv::MediaDurationMs(pieces[static_cast<size_t>(i)]->file);
        EXPECT_GT(ms, 300);
        sum += ms;
    }
    const JobOutcome outcome = convert.GetJobOutcome(job);
    EXPECT_EQ(outcome.state, JobState::Complete);
    EXPECT_EQ(outcome.withAudio, 3);
    EXPECT_EQ(outcome.audioFile, JobFolder(job) + "/audio.mp3");
    const long long joined = testenv::MediaDurationMs(outcome.audioFile);
    // The tolerance grows with length: for pieces summing to 1500 ms it is 150 + 150 = 300 ms.
    EXPECT_NEAR(joined, sum, 150 + sum / 10);
    EXPECT_EQ(posts[job], 4) << "one per piece, the last one as the join starts, and one for the outcome";
    // The concat list ffmpeg reads names the piece files relative to the job folder, in index
    // order.
    EXPECT_EQ(ReadFile(JobFolder(job) + "/pieces.txt"), "file '1.mp3'\nfile '2.mp3'\nfile '3.mp3'\n");
    const auto stats = server.Stats();
    EXPECT_EQ(stats.synthesisRequests, 3);
    EXPECT_EQ(stats.tokenRequests, 1) << "one token for the credential pair";
    // The job folder keeps a copy of the converted text.
    EXPECT_EQ(ReadFile(JobFolder(job) + "/input.txt"), Text(3));
}

// The server fails any text containing "Stubborn" nine times. The tenth synthesis succeeds, so the
// piece keeps its audio.
TEST_F(ConvertTest, PieceFailingNineTimesSucceedsAtTheTenthAttempt) {
    testenv::SpeechServer server({"--fail-text", "Stubborn:9"});
    UseServer(server);
    CAudioConvert convert(Context());
    const std::string job = WriteText("stubborn.txt", Piece("Stubborn piece."));
    ASSERT_TRUE(convert.StartJob(job));
    ASSERT_TRUE(Pump(convert, [&] { return JobDone(convert, job); }));
    const PieceList pieces = convert.GetFinishedPieces(job);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_TRUE(pieces[0]->HasAudio());
    // Eleven is ten starts plus the final record. Each of the nine failures logs one "speech task
    // failed." line with its retry number.
    EXPECT_EQ(pieces[0]->attempts, 11);
    const std::string log = LogText();
    EXPECT_EQ(CountOf(log, "speech task failed. "), 9u);
    for (int retry = 1; retry <= 9; ++retry)
        EXPECT_THAT(log, HasSubstr(", retry:" + std::to_string(retry) + "\r\n"));
    EXPECT_GT(testenv::MediaDurationMs(JobFolder(job) + "/audio.mp3"), 300);
}

// The tenth failure exhausts the piece. Its text then fails and is not joined, and RetryJob later
// resends only that piece.
TEST_F(ConvertTest, PieceFailingTenTimesFailsTheTextAndARetrySendsOnlyIt) {
    testenv::SpeechServer server({"--fail-text", "Hopeless:10"});
    UseServer(server);
    CAudioConvert convert(Context());
    const std::string job = WriteText("gap.txt", Piece("First.") + Piece("Hopeless.") + Piece("Third."));
    ASSERT_TRUE(convert.StartJob(job));
    ASSERT_TRUE(Pump(convert, [&] { return JobDone(convert, job); }));

    const PieceList pieces = convert.GetFinishedPieces(job);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_FALSE(pieces[1]->HasAudio());
    // Ten starts plus the final record, as in the success case, but the piece ends with code -1
    // and no file.
    EXPECT_EQ(pieces[1]->attempts, 11);
    EXPECT_EQ(pieces[1]->code, -1);
    EXPECT_FALSE(testenv::Exists(pieces[1]->file));
    // Only nine lines appear, because a retry line is written only when another attempt follows.
    EXPECT_EQ(CountOf(LogText(), "speech task failed. "), 9u) << "no line for the final failure";
    JobOutcome outcome = convert.GetJobOutcome(job);
    EXPECT_EQ(outcome.state, JobState::Failed);
    EXPECT_EQ(outcome.withAudio, 2);
    ASSERT_EQ(outcome.failedPieces.size(), 1u);
    // failedPieces numbers pieces from 1, while AudioPiece::index starts at 0.
    EXPECT_EQ(outcome.failedPieces[0].number, 2);
    EXPECT_THAT(outcome.failedPieces[0].failure.detail, HasSubstr("\"err_no\" : 503"));
    EXPECT_THAT(outcome.Summary(), HasSubstr("第 2 段：语音服务错误 503：synthesis back end error"));
    EXPECT_TRUE(outcome.audioFile.empty());
    EXPECT_FALSE(testenv::Exists(JobFolder(job) + "/audio.mp3")) << "a text missing a piece is not joined";
    // Three posts, one per piece, against four in the complete case, where the join and the
    // outcome each post.
    EXPECT_EQ(posts[job], 3);

    // The server has now used up its ten failures for "Hopeless", so the resent piece succeeds.
    const long requestsBefore = server.Stats().synthesisRequests;
    ASSERT_TRUE(convert.RetryJob(job));
    // The first retry moved the job out of Failed, so a second call is refused.
    EXPECT_FALSE(convert.RetryJob(job)) << "only a failed text is retried";
    ASSERT_TRUE(Pump(convert, [&] { return JobDone(convert, job); }));
    EXPECT_EQ(server.Stats().synthesisRequests - requestsBefore, 1) << "only the failed piece is sent again";
    outcome = convert.GetJobOutcome(job);
    EXPECT_EQ(outcome.state, JobState::Complete);
    EXPECT_TRUE(outcome.failedPieces.empty());
    long long sum = 0;
    for (int i = 1; i <= 3; ++i)
        sum += testenv::MediaDurationMs(JobFolder(job) + "/" + std::to_string(i) + ".mp3");
    // The joined file now holds all three pieces, checked with the same length-scaled tolerance as
    // the first test.
    EXPECT_NEAR(testenv::MediaDurationMs(outcome.audioFile), sum, 150 + sum / 10);
}

// With SetJoinPartial(true), a failed text still joins the pieces it has into partial.mp3,
// skipping the gap. audio.mp3 stays absent because the job is still Failed.
TEST_F(ConvertTest, PartialAudioIsJoinedWhenAsked) {
    testenv::SpeechServer server({"--fail-text", "Hopeless:10"});
    UseServer(server);
    CAudioConvert convert(Context());
    convert.SetJoinPartial(true);
    const std::string job = WriteText("gap.txt", Piece("First.") + Piece("Hopeless.") + Piece("Third."));
    ASSERT_TRUE(convert.StartJob(job));
    ASSERT_TRUE(Pump(convert, [&] { return JobDone(convert, job); }));
    const JobOutcome outcome = convert.GetJobOutcome(job);
    EXPECT_EQ(outcome.state, JobState::Failed);
    EXPECT_EQ(outcome.partialFile, JobFolder(job) + "/partial.mp3");
    EXPECT_FALSE(testenv::Exists(JobFolder(job) + "/audio.mp3"));
    EXPECT_NEAR(testenv::MediaDurationMs(outcome.partialFile),
                testenv::MediaDurationMs(JobFolder(job) + "/1.mp3") +
                    testenv::MediaDurationMs(JobFolder(job) + "/3.mp3"),
                300);
}

TEST_F(ConvertTest, FailedPieceWriteIsARetriedAttempt) {
    testenv::SpeechServer server;
    UseServer(server);
    CAudioConvert convert(Context());
    // Two refusals are shared across the worker threads that may call the writer, hence the
    // atomic.
    std::atomic<int> refusals{2};
    // The writer hook receives each piece's path and audio bytes and returns 0 or an errno value.
    convert.SetPieceWriter([&](const std::string& path, const std::string& audio) {
        // The post-decrement yields 2 and then 1, so only the first two writes of piece 2 fail;
        // after that the count reaches 0 and the real writer runs.
        if (path.size() >= 6 && path.compare(path.size() - 6, 6, "/2.mp3") == 0 && refusals-- > 0)
            return ENOSPC;
        return CAudioConvert::WritePieceFileAtomic(path, audio);
    });
    const std::string job = WriteText("disk.txt", Text(3));
    ASSERT_TRUE(convert.StartJob(job));
    ASSERT_TRUE(Pump(convert, [&] { return JobDone(convert, job); }));
    EXPECT_EQ(convert.GetJobOutcome(job).state, JobState::Complete);
    // Four attempts: two starts lost to the write error, the start that succeeds, and the final
    // record. A write failure counts as a failed attempt.
    EXPECT_EQ(convert.GetFinishedPieces(job)[1]->attempts, 4);
    EXPECT_EQ(CountOf(LogText(), "cannot write the piece file " + JobFolder(job) + "/2.mp3: "), 2u);
    // Five requests, three pieces plus two resyntheses: a failed write costs a new synthesis, not
    // just a new write.
    EXPECT_EQ(server.Stats().synthesisRequests, 5);
}

// WritePieceFileAtomic returns 0 on success and the errno of the failing step otherwise. A missing
// folder gives ENOENT.
TEST_F(ConvertTest, PieceFilesAreWrittenWholeOrNotAtAll) {
    const std::string folder = env.Root() + "/job";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string audio(200000, 'a');
    EXPECT_EQ(CAudioConvert::WritePieceFileAtomic(folder + "/1.mp3", audio), 0);
    EXPECT_EQ(ReadFile(folder + "/1.mp3"), audio);
    EXPECT_EQ(CAudioConvert::WritePieceFileAtomic(env.Root() + "/gone/1.mp3", audio), ENOENT);

    // A file-size limit cuts the write short: nothing may appear under the piece's name.
    struct sigaction ignore {
    }, old{};
    // The ignored SIGXFSZ lets a write past the size limit return EFBIG instead of ending the
    // process. The 65536-byte limit is below the 200000-byte audio.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &old);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = 65536;
    ::setrlimit(RLIMIT_FSIZE, &small);
    // The limit and the signal handler are restored before any expectation, so a failing check
    // does not leave them in place for later tests.
    const int error = CAudioConvert::WritePieceFileAtomic(folder + "/2.mp3", audio);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &old, nullptr);
    EXPECT_EQ(error, EFBIG);
    EXPECT_FALSE(testenv::Exists(folder + "/2.mp3"));
    // Neither the final name nor the ".part" name exists after the short write, so the partial
    // data was removed.
    EXPECT_FALSE(testenv::Exists(folder + "/2.mp3.part"));
}

// The server drops the connection for "Fragile" three times. Dropped connections are failed
// attempts that are retried: four starts plus the record make five.
TEST_F(ConvertTest, DroppedConnectionsAreRetried) {
    testenv::SpeechServer server({"--drop-text", "Fragile:3"});
    UseServer(server);
    CAudioConvert convert(Context());
    const std::string job = WriteText("fragile.txt", Piece("Fragile piece."));
    ASSERT_TRUE(convert.StartJob(job));
    ASSERT_TRUE(Pump(convert, [&] { return JobDone(convert, job); }));
    const PieceList pieces = convert.GetFinishedPieces(job);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_TRUE(pieces[0]->HasAudio());
    EXPECT_EQ(pieces[0]->attempts, 5);
    EXPECT_EQ(server.Stats().dropped, 3);
    // A dropped connection is logged with the transfer library's error code in a JSON block.
    EXPECT_THAT(LogText(), HasSubstr("err:{\n\t\"curl_error_code\" : "));
}

// A 200 reply with an empty body is not audio. The piece runs all ten attempts and ends without
// audio, like a piece that fails ten times.
TEST_F(ConvertTest, EmptySuccessfulReplyIsAFailedAttempt) {
    testenv::LoopbackServer service;
    // The token reply's long expiry keeps the token from being refetched during the test.
    service.SetReply("/oauth/2.0/token",
                     {200, "application/json", R"({"access_token":"t","expires_in":9999999})", {}});
    service.SetReply("/text2audio", {200, "audio/mp3", "", {}});
    UseService(service.Url("/oauth/2.0/token"), service.Url("/text2audio"));
    CAudioConvert convert(Context());
    const std::string job = WriteText("silent.txt", "Nothing comes back.");
    ASSERT_TRUE(convert.StartJob(job));
    ASSERT_TRUE(Pump(convert, [&] { return JobDone(convert, job); }));
    const PieceList pieces = convert.GetFinishedPieces(job);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_FALSE(pieces[0]->HasAudio());
    EXPECT_EQ(pieces[0]->attempts, 11);
}

// The server holds every request, so three pieces are in flight when the job is removed. When they
// complete later, each completion logs the "app exit" line and posts nothing.
TEST_F(ConvertTest, RemovedJobsRunningPiecesAreIgnoredWhenTheyComplete) {
    testenv::SpeechServer server;
    UseServer(server);
    server.Hold();
    CAudioConvert convert(Context());
    const std::string job = WriteText("removed.txt", Text(3));
    ASSERT_TRUE(convert.StartJob(job));
    // StartJob already started piece 1; these two ticks start pieces 2 and 3.
    convert.StartNextTask();
    convert.StartNextTask();
    ASSERT_TRUE(server.WaitForHeld(3));
    EXPECT_EQ(convert.RunningCount(), 3);
    convert.RemoveJob(job);
    // Removal drops the job's records at once, before its running pieces finish.
    EXPECT_TRUE(convert.GetFinishedPieces(job).empty());
    server.Release();
    // Waiting until nothing runs keeps the late completions from outliving the manager at the end
    // of the test.
    ASSERT_TRUE(testenv::WaitUntil([&] { return convert.RunningCount() == 0; }, std::chrono::seconds(60)));
    EXPECT_EQ(CountOf(LogText(),
                      "]CAudioConvert::OnAudioCallBack:\t\tapp exit. OnAudioCallBack no  PostMessage\r\n"),
              3u);
    EXPECT_FALSE(window.TryTake().has_value()) << "nothing is posted for a removed job";
}

// Each StartJob runs its own first piece at once. The four waiting pieces are then listed by piece
// index, alternating between the jobs, not job by job.
TEST_F(ConvertTest, WaitingPiecesOfTwoJobsAreOrderedByIndex) {
    testenv::SpeechServer server;
    UseServer(server);
    server.Hold();
    CAudioConvert convert(Context());
    const std::string a = WriteText("a.txt", Text(3, "Alpha"));
    const std::string b = WriteText("b.txt", Text(3, "Bravo"));
    ASSERT_TRUE(convert.StartJob(a));
    ASSERT_TRUE(convert.StartJob(b));
    EXPECT_EQ(convert.RunningCount(), 2) << "each start runs its first piece";
    const auto waiting = convert.WaitingPieces();
    ASSERT_EQ(waiting.size(), 4u);
    // The second member is the piece index: 0 is already running, so both jobs wait with 1 and
    // then 2.
    EXPECT_EQ(waiting[0].second, 1);
    EXPECT_EQ(waiting[1].second, 1);
    EXPECT_NE(waiting[0].first, waiting[1].first);
    EXPECT_EQ(waiting[2].second, 2);
    EXPECT_EQ(waiting[3].second, 2);
    convert.RemoveJob(a);
    convert.RemoveJob(b);
    server.Release();
    ASSERT_TRUE(testenv::WaitUntil([&] { return convert.RunningCount() == 0; }, std::chrono::seconds(60)));
}

// Each tick starts at most one piece, and at most ten run at once. With 25 pieces: 1 started by
// StartJob plus 9 ticks make 10, five more ticks start none, and 15 wait.
TEST_F(ConvertTest, OneStartPerTickUpToTenRunning) {
    testenv::SpeechServer server;
    UseServer(server);
    server.Hold();
    CAudioConvert convert(Context());
    const std::string job = WriteText("long.txt", Text(25));
    ASSERT_TRUE(convert.StartJob(job));
    EXPECT_EQ(convert.RunningCount(), 1);
    for (int tick = 1; tick <= 9; ++tick) {
        convert.StartNextTask();
        EXPECT_EQ(convert.RunningCount(), 1 + tick);
    }
    for (int tick = 0; tick < 5; ++tick)
        convert.StartNextTask();
    EXPECT_EQ(convert.RunningCount(), 10);
    EXPECT_EQ(convert.WaitingPieces().size(), 15u);
    // The ten held requests reach the server before removal, so all ten complete after Release.
    ASSERT_TRUE(server.WaitForHeld(10));
    convert.RemoveJob(job);
    server.Release();
    ASSERT_TRUE(testenv::WaitUntil([&] { return convert.RunningCount() == 0; }, std::chrono::seconds(60)));
}

TEST_F(ConvertTest, MissingJoinerStillReportsTheLastPiece) {
    testenv::SpeechServer server;
    UseServer(server);
    const char* path = std::getenv("PATH");
    const std::string saved = path ? path : "";
    ::setenv("PATH", env.Root().c_str(), 1);  // no ffmpeg there, nor beside the executable
    CAudioConvert convert(Context());
    const std::string job = WriteText("nojoin.txt", Piece("Alone."));
    ASSERT_TRUE(convert.StartJob(job));
    const bool done = Pump(convert, [&] { return JobDone(convert, job); });
    ::setenv("PATH", saved.c_str(), 1);
    ASSERT_TRUE(done);
    EXPECT_FALSE(testenv::Exists(JobFolder(job) + "/audio.mp3"));
    EXPECT_TRUE(testenv::Exists(JobFolder(job) + "/1.mp3"));
    const JobOutcome outcome = convert.GetJobOutcome(job);
    // The job fails although no piece failed; the join error alone makes it Failed.
    EXPECT_EQ(outcome.state, JobState::Failed);
    EXPECT_TRUE(outcome.failedPieces.empty());
    EXPECT_THAT(outcome.joinError, HasSubstr("无法启动 ffmpeg"));
    EXPECT_THAT(LogText(), HasSubstr("PubUtils::JoinPieces:\t\tthe joiner ffmpeg could not be started"));
}

// Converts a path twice. The second, shorter text must not pick up the earlier conversion's piece
// files, which sit in the same MD5-named folder.
TEST_F(ConvertTest, PieceFilesOfAnEarlierConversionAreNotJoinedAgain) {
    testenv::SpeechServer server;
    UseServer(server);
    const std::string job = WriteText("again.txt", Text(3));
    {
        // The inner scope destroys the first manager before the text is rewritten.
        CAudioConvert convert(Context());
        ASSERT_TRUE(convert.StartJob(job));
        ASSERT_TRUE(Pump(convert, [&] { return JobDone(convert, job); }));
    }
    const long long three = testenv::MediaDurationMs(JobFolder(job) + "/audio.mp3");
    WriteFile(job, Piece("Now only one piece."));
    posts.clear();
    CAudioConvert convert(Context());
    ASSERT_TRUE(convert.StartJob(job));
    ASSERT_TRUE(Pump(convert, [&] { return JobDone(convert, job); }));
    // The old 3.mp3 is gone, and the new audio is as long as its single piece.
    EXPECT_FALSE(testenv::Exists(JobFolder(job) + "/3.mp3"));
    const long long one = testenv::MediaDurationMs(JobFolder(job) + "/audio.mp3");
    EXPECT_NEAR(one, testenv::MediaDurationMs(JobFolder(job) + "/1.mp3"), 150);
    EXPECT_LT(one, three);
}

// Each unusable text makes StartJob return false with its reason, queue no pieces and start
// nothing.
TEST_F(ConvertTest, TextsThatCannotBeConvertedQueueNothing) {
    // 10485761 bytes is one byte over 10 MiB, which StartJob reports as TooBig.
    const std::string big = WriteText("big.txt", std::string(10485761, 'a'));
    const std::string empty = WriteText("empty.txt", "");
    // A 1000-byte run of one letter has no place where a piece may end.
    const std::string unbroken = WriteText("unbroken.txt", std::string(1000, 'x'));
    ::mkdir((env.Root() + "/folder.txt").c_str(), 0700);
    const struct {
        std::string path;
        PubUtils::TextError error;
    } cases[] = {
        {env.Root() + "/missing.txt", PubUtils::TextError::Missing},
        {env.Root() + "/folder.txt", PubUtils::TextError::NotAFile},
        {big, PubUtils::TextError::TooBig},
        {empty, PubUtils::TextError::Empty},
        {unbroken, PubUtils::TextError::NoBreakMark},
    };
    CAudioConvert convert(Context());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        PubUtils::TextError error = PubUtils::TextError::None;
        EXPECT_FALSE(convert.StartJob(c.path, &error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(convert.PieceCount(c.path), 0);
    }
    EXPECT_EQ(convert.RunningCount(), 0);
}

// Destroys the manager while three requests are held. The completions that arrive after Release
// must end without touching it.
TEST_F(ConvertTest, DestroyingTheManagerWhilePiecesRunIsSafe) {
    testenv::SpeechServer server;
    UseServer(server);
    server.Hold();
    {
        CAudioConvert convert(Context());
        ASSERT_TRUE(convert.StartJob(WriteText("bye.txt", Text(4))));
        convert.StartNextTask();
        convert.StartNextTask();
        ASSERT_TRUE(server.WaitForHeld(3));
    }
    server.Release();
    // The late completions find the manager gone; they must end without touching it.
    ASSERT_TRUE(
        testenv::WaitUntil([&] { return server.Stats().audioReplies == 3; }, std::chrono::seconds(60)));
    // No status post may arrive from those late completions.
    EXPECT_FALSE(window.Wait(std::chrono::milliseconds(200)).has_value());
}

// Each kind of bad reply is served twice for its own piece before audio is sent, and every kind
// counts as a failed attempt that is retried.
TEST_F(ConvertTest, EveryKindOfBadReplyIsRetriedUntilThePieceRecovers) {
    testenv::SpeechServer server;
    UseServer(server);
    const char* kinds[] = {"html200", "html502", "empty", "oversize", "status401"};
    std::string text;
    for (const char* kind : kinds) {
        // Reply(text, 2, kind) makes the server answer that piece's text badly twice in the given
        // way.
        server.Reply(std::string("Kind ") + kind + ".", 2, kind);
        text += Piece(std::string("Kind ") + kind + ".");
    }
    CAudioConvert convert(Context());
    const std::string job = WriteText("bad.txt", text);
    ASSERT_TRUE(convert.StartJob(job));
    ASSERT_TRUE(Pump(convert, [&] { return JobDone(convert, job); }));
    const JobOutcome outcome = convert.GetJobOutcome(job);
    EXPECT_EQ(outcome.state, JobState::Complete);
    // Fifteen syntheses are five pieces times three requests, and no piece needed more than three.
    EXPECT_EQ(outcome.syntheses, 15);
    EXPECT_EQ(outcome.mostSyntheses, 3);
    const PieceList pieces = convert.GetFinishedPieces(job);
    ASSERT_EQ(pieces.size(), 5u);
    for (const auto& piece : pieces)
        EXPECT_EQ(piece->attempts, 4) << kinds[piece->index] << ": two bad replies, then audio";
    const std::string log = LogText();
    EXPECT_THAT(log, HasSubstr("\"http_status\" : 502"));
    EXPECT_THAT(log, HasSubstr("Service Unavailable"));
    EXPECT_THAT(log, HasSubstr("reply larger than 16 MiB"));
    EXPECT_THAT(log, HasSubstr("\"http_status\" : 401"));
}

// After RotateTokens the server rejects the cached token. The second job fetches one new token
// even though it has three pieces.
TEST_F(ConvertTest, RejectedTokenIsReplacedByANewOne) {
    testenv::SpeechServer server;
    UseServer(server);
    CAudioConvert convert(Context());
    const std::string first = WriteText("first.txt", Piece("Before."));
    ASSERT_TRUE(convert.StartJob(first));
    ASSERT_TRUE(Pump(convert, [&] { return JobDone(convert, first); }));
    EXPECT_EQ(server.Stats().tokenRequests, 1);
    server.RotateTokens();
    const std::string second = WriteText("second.txt", Text(3, "After"));
    ASSERT_TRUE(convert.StartJob(second));
    ASSERT_TRUE(Pump(convert, [&] { return JobDone(convert, second); }));
    EXPECT_EQ(convert.GetJobOutcome(second).state, JobState::Complete);
    EXPECT_EQ(server.Stats().tokenRequests, 2) << "the rejected token is fetched anew once";
}

// The server refuses the credentials. The job fails and names the refusal, without sending any
// text for synthesis.
TEST_F(ConvertTest, RefusedCredentialsAreNamedInTheOutcome) {
    testenv::SpeechServer server;
    UseServer(server);
    server.FailTokens(100);
    CAudioConvert convert(Context());
    const std::string job = WriteText("refused.txt", Piece("Refused."));
    ASSERT_TRUE(convert.StartJob(job));
    ASSERT_TRUE(Pump(convert, [&] { return JobDone(convert, job); }));
    const JobOutcome outcome = convert.GetJobOutcome(job);
    EXPECT_EQ(outcome.state, JobState::Failed);
    EXPECT_TRUE(outcome.credentialsRefused);
    EXPECT_THAT(outcome.Summary(), HasSubstr("语音服务拒绝了密钥：Client authentication failed"));
    EXPECT_EQ(server.Stats().synthesisRequests, 0) << "no synthesis without a token";
}

// Two services that are down, one refusing connections and one accepting but never answering token
// requests. Once kUnreachableRun attempts in a row find the service unreachable, every waiting
// piece fails at once instead of using its own ten attempts.
TEST_F(ConvertTest, UnreachableServiceFailsTheWaitingPiecesAtOnce) {
    testenv::SpeechServer hanging;
    hanging.HangTokens(1000);
    const std::string dead = "http://127.0.0.1:" + std::to_string(testenv::UnusedLoopbackPort());
    const struct {
        const char* name;
        std::string tokenUrl;
        std::string synthesisUrl;
    } cases[] = {
        {"refused", dead + "/oauth/2.0/token", dead + "/text2audio"},
        {"accepts and never answers", hanging.TokenUrl(), hanging.SynthesisUrl()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without a cached token, so both reach the token request.
        SpeechClient::ClearTokenCacheForTesting();
        UseService(c.tokenUrl, c.synthesisUrl);
        // Each case uses its own timeout values instead of the defaults.
        CAudioConvert convert(Context({60000, 600000, 1}));
        const std::string job = WriteText("down.txt", Text(30, "Down"));
        ASSERT_TRUE(convert.StartJob(job));
        ASSERT_TRUE(Pump(
            convert, [&] { return JobDone(convert, job); }, std::chrono::seconds(100)));
        const JobOutcome outcome = convert.GetJobOutcome(job);
        EXPECT_EQ(outcome.state, JobState::Failed);
        ASSERT_EQ(outcome.failedPieces.size(), 30u);
        int attempts = 0;
        for (const auto& piece : convert.GetFinishedPieces(job))
            attempts += piece->attempts - 1;
        EXPECT_GE(attempts, CAudioConvert::kUnreachableRun);
        // The total stays between kUnreachableRun and ten more, far below the 300 that ten starts
        // per piece would make.
        EXPECT_LT(attempts, CAudioConvert::kUnreachableRun + 10) << "not ten attempts per piece";
        for (const auto& piece : outcome.failedPieces)
            EXPECT_THAT(piece.failure.Describe(), HasSubstr("无法连接语音服务"));
        EXPECT_THAT(LogText(), HasSubstr("the speech service could not be reached in 20 attempts in a row"));
    }
    // Lets the hanging server answer its held token connections so it can shut down.
    hanging.ReleaseTokens();
}

// A join that failed because ffmpeg was missing is done again by RetryJob, reusing the piece files
// without new synthesis.
TEST_F(ConvertTest, FailedJoinIsJoinedAgainOnRetry) {
    testenv::SpeechServer server;
    UseServer(server);
    const char* path = std::getenv("PATH");
    const std::string saved = path ? path : "";
    ::setenv("PATH", env.Root().c_str(), 1);  // no joiner
    CAudioConvert convert(Context());
    const std::string job = WriteText("rejoin.txt", Text(2));
    ASSERT_TRUE(convert.StartJob(job));
    const bool done = Pump(convert, [&] { return JobDone(convert, job); });
    ::setenv("PATH", saved.c_str(), 1);
    ASSERT_TRUE(done);
    ASSERT_EQ(convert.GetJobOutcome(job).state, JobState::Failed);
    const long requests = server.Stats().synthesisRequests;
    posts.clear();
    ASSERT_TRUE(convert.RetryJob(job));
    ASSERT_TRUE(Pump(convert, [&] { return JobDone(convert, job); }));
    const JobOutcome outcome = convert.GetJobOutcome(job);
    EXPECT_EQ(outcome.state, JobState::Complete);
    EXPECT_GT(testenv::MediaDurationMs(outcome.audioFile), 300);
    EXPECT_EQ(server.Stats().synthesisRequests, requests) << "nothing is synthesised again";
}

// A fake joiner sleeps for a minute. Destroying the manager mid-join must stop the joiner rather
// than wait for it, leaving the pieces and no audio.
TEST_F(ConvertTest, ClosingDuringAJoinStopsTheJoiner) {
    testenv::SpeechServer server;
    UseServer(server);
    // A joiner that would take a minute.
    const std::string bin = env.Root() + "/bin";
    ::mkdir(bin.c_str(), 0700);
    WriteFile(bin + "/ffmpeg", "#!/bin/sh\nexec /bin/sleep 60\n");
    ::chmod((bin + "/ffmpeg").c_str(), 0755);
    const char* path = std::getenv("PATH");
    const std::string saved = path ? path : "";
    ::setenv("PATH", bin.c_str(), 1);
    const std::string job = WriteText("long.txt", Text(2));
    auto convert = std::make_unique<CAudioConvert>(Context());
    ASSERT_TRUE(convert->StartJob(job));
    const bool joining =
        Pump(*convert, [&] { return convert->GetJobOutcome(job).state == JobState::Joining; });
    const auto start = std::chrono::steady_clock::now();
    // Destroying the manager is what closes it; the time it takes is measured.
    convert.reset();
    const auto closing = std::chrono::steady_clock::now() - start;
    ::setenv("PATH", saved.c_str(), 1);
    ASSERT_TRUE(joining);
    EXPECT_LT(closing, std::chrono::seconds(10)) << "the exit never waits for the join";
    EXPECT_TRUE(testenv::Exists(JobFolder(job) + "/1.mp3"));
    EXPECT_FALSE(testenv::Exists(JobFolder(job) + "/audio.mp3"));
    EXPECT_THAT(LogText(), HasSubstr("the join in " + JobFolder(job) + " was stopped"));
}

// A sine tone as MP3 in the given format.
bool MakeTone(const std::string& path, const std::string& rate, const std::string& channels) {
    const auto result = PubUtils::RunFfmpeg({"-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=1",
                                             "-ar", rate, "-ac", channels, "-b:a", "32k", path},
                                            {}, false);
    return result.started && result.exitCode == 0;
}

// ffprobe prints only the first audio stream's bit rate. atol turns output that is not a number
// into 0.
long StreamBitRate(const std::string& path, const std::string& folder) {
    const auto run =
        audioprobe::RunProgram({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                "stream=bit_rate", "-of", "default=nw=1:nk=1", path},
                               folder);
    return std::atol(run.out.c_str());
}

// Mp3FormatOf gives a nonzero value that differs by sample rate and channel count, and 0 for a
// file that is not MP3 or is missing. The joiner copies frames when all pieces share one format
// and re-encodes otherwise.
TEST_F(ConvertTest, PiecesOfOneFormatJoinByCopyingOthersAreReencoded) {
    const std::string folder = env.Root() + "/formats";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_TRUE(MakeTone(folder + "/mono22.mp3", "22050", "1"));
    ASSERT_TRUE(MakeTone(folder + "/mono16.mp3", "16000", "1"));
    ASSERT_TRUE(MakeTone(folder + "/stereo22.mp3", "22050", "2"));
    WriteFile(folder + "/text.mp3", "not audio at all");
    const unsigned mono22 = PubUtils::Mp3FormatOf(folder + "/mono22.mp3");
    EXPECT_NE(mono22, 0u);
    EXPECT_NE(PubUtils::Mp3FormatOf(folder + "/mono16.mp3"), mono22) << "another sample rate";
    EXPECT_NE(PubUtils::Mp3FormatOf(folder + "/stereo22.mp3"), mono22) << "another channel count";
    EXPECT_EQ(PubUtils::Mp3FormatOf(folder + "/text.mp3"), 0u);
    EXPECT_EQ(PubUtils::Mp3FormatOf(folder + "/missing.mp3"), 0u);

    const struct {
        const char* name;
        std::vector<std::string> sources;
        bool copied;
    } cases[] = {
        {"one format", {"mono22", "mono22", "mono22"}, true},
        {"two sample rates", {"mono22", "mono16", "mono22"}, false},
        {"mono and stereo", {"mono22", "stereo22"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's position in the array, 0 to 2, names its own folder.
        const std::string job = folder + "/" + std::to_string(&c - cases);
        ASSERT_EQ(::mkdir(job.c_str(), 0700), 0);
        PieceList pieces;
        long long sum = 0;
        for (size_t i = 0; i < c.sources.size(); ++i) {
            auto piece = std::make_shared<AudioPiece>();
            piece->index = static_cast<int>(i);
            piece->file = job + "/" + std::to_string(i + 1) + ".mp3";
            WriteFile(piece->file, ReadFile(folder + "/" + c.sources[i] + ".mp3"));
            sum += testenv::MediaDurationMs(piece->file);
            pieces.push_back(piece);
        }
        const PubUtils::JoinResult result = PubUtils::JoinPieces(pieces, job, "audio.mp3");
        ASSERT_TRUE(result.ok) << result.error;
        const long long joined = testenv::MediaDurationMs(job + "/audio.mp3");
        if (c.copied) {
            // Copied frames keep the total within 0.5% and the pieces' own 32000 bit/s. Re-encoded
            // output gets another rate and a 10% tolerance.
            EXPECT_NEAR(joined, sum, sum * 0.005) << "copied frames keep the pieces' length";
            EXPECT_EQ(StreamBitRate(job + "/audio.mp3", job), 32000) << "the pieces' own frames";
        } else {
            EXPECT_NEAR(joined, sum, sum * 0.1);
            EXPECT_NE(StreamBitRate(job + "/audio.mp3", job), 32000) << "re-encoded";
        }
    }
}

// 1500 pieces are joined while the open-file limit is 1024, fewer than the pieces, so the joiner
// must not hold every piece file open at once.
TEST_F(ConvertTest, ThousandsOfPiecesJoinUnderASmallLimitOfOpenFiles) {
    const std::string folder = env.Root() + "/many";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // Piece 1 is made directly, and the other 1499 files copy its bytes.
    ASSERT_TRUE(testenv::MakeSineMp3(folder + "/1.mp3", "0.05"));
    const std::string one = ReadFile(folder + "/1.mp3");
    constexpr int kPieces = 1500;
    PieceList pieces;
    for (int i = 0; i < kPieces; ++i) {
        auto piece = std::make_shared<AudioPiece>();
        piece->index = i;
        piece->count = kPieces;
        piece->file = folder + "/" + std::to_string(i + 1) + ".mp3";
        if (i > 0)
            WriteFile(piece->file, one);
        pieces.push_back(piece);
    }
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit small = saved;
    small.rlim_cur = 1024;
    // The limit is restored before the result is checked.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &small), 0);
    const PubUtils::JoinResult result = PubUtils::JoinPieces(pieces, folder, "audio.mp3");
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(result.ok) << result.error;
    // Every piece's frames are in, one after another.
    const long long sum = kPieces * testenv::MediaDurationMs(folder + "/1.mp3");
    // Joined length equals 1500 times one piece within 0.5%, so every piece's frames are present.
    EXPECT_NEAR(testenv::MediaDurationMs(folder + "/audio.mp3"), sum, sum * 0.005);
}

TEST_F(ConvertTest, OfflineTextIsSpokenWithoutServiceOrTicks) {
    // The offline engine needs no server, and WaitOffline never ticks: its pieces start as slots
    // free up.
    CAudioConvert convert(TestContext(window.Handle(), [] { return std::make_shared<OfflineEngine>(); }));
    // The first line ends in a Chinese full stop and becomes a piece of its own: with the five
    // padded lines that makes six.
    const std::string job = WriteText("offline.txt", "第一句话。\n" + Text(5, "Offline"));
    ASSERT_TRUE(convert.StartJob(job));
    ASSERT_TRUE(WaitOffline(convert, job));
    const JobOutcome outcome = convert.GetJobOutcome(job);
    ASSERT_EQ(outcome.state, JobState::Complete) << outcome.Summary();
    EXPECT_EQ(outcome.engine, EngineKind::Local);
    EXPECT_EQ(outcome.count, 6);
    EXPECT_GT(testenv::MediaDurationMs(outcome.audioFile), 3000);
}

// The factory's choice changes after the first start. Each job keeps the engine it got at its own
// start, so the second converts offline while the first still waits on the held server.
TEST_F(ConvertTest, EachTextKeepsTheEngineItStartedWith) {
    testenv::SpeechServer server;
    server.Hold();
    EngineKind next = EngineKind::Cloud;
    const auto cloud = Cloud(server.TokenUrl(), server.SynthesisUrl());
    // The factory reads `next` by reference when each job is set up.
    CAudioConvert convert(TestContext(window.Handle(), [&]() -> std::shared_ptr<SpeechEngine> {
        if (next == EngineKind::Local)
            return std::make_shared<OfflineEngine>();
        return cloud();
    }));
    const std::string first = WriteText("first.txt", Text(2, "First"));
    ASSERT_TRUE(convert.StartJob(first));
    next = EngineKind::Local;  // the user changes the engine while the first text converts
    const std::string second = WriteText("second.txt", Text(2, "Second"));
    ASSERT_TRUE(convert.StartJob(second));
    // Pump's ticks for the second job also start held cloud pieces of the first; those stay in
    // flight.
    ASSERT_TRUE(Pump(convert, [&] { return JobDone(convert, second); }));
    EXPECT_EQ(convert.GetJobOutcome(second).engine, EngineKind::Local);
    EXPECT_EQ(convert.GetJobOutcome(first).state, JobState::Converting) << "still waiting for the service";
    server.Release();
    ASSERT_TRUE(Pump(convert, [&] { return JobDone(convert, first); }));
    EXPECT_EQ(convert.GetJobOutcome(first).engine, EngineKind::Cloud);
    EXPECT_EQ(server.Stats().audioReplies, 2) << "the first text's pieces went to the service";
}

// Four jobs under a 30% random failure rate with keys rotating across three pairs. Job 0 is
// removed mid-run while another thread reads finished pieces without pause.
TEST(ConvertConcurrency, JobsRetriesAndRemovalsUnderLoad) {
    testenv::ScopedEnvironment env;
    PubUtils::GetDataDir();
    Logger::ReopenGlobalForTesting();
    SpeechClient::ClearTokenCacheForTesting();
    testenv::SpeechServer server({"--fail-rate", "0.3", "--seed", "5"});
    platform::MessageQueue window;
    // Three pairs in rotation, asked for from every worker thread.
    std::mutex keyMutex;
    int next = 0;
    // The key source is called from worker threads, so the rotation counter is guarded. It hands
    // out pairs 1, 2, 3, 1, ...
    const CloudEngine::KeySource keys = [&] {
        std::lock_guard lock(keyMutex);
        const int n = next++ % 3 + 1;
        return KeyPair{"k" + std::to_string(n), "s" + std::to_string(n)};
    };
    std::vector<std::string> jobs;
    for (int j = 0; j < 4; ++j) {
        jobs.push_back(env.Root() + "/job" + std::to_string(j) + ".txt");
        WriteFile(jobs.back(), Text(4, "Job" + std::to_string(j)));
    }
    {
        CAudioConvert convert(
            TestContext(window.Handle(), Cloud(server.TokenUrl(), server.SynthesisUrl(), {}, keys)));
        for (const auto& job : jobs)
            ASSERT_TRUE(convert.StartJob(job));
        // A reader on another thread, as the window asks while completions arrive.
        std::atomic<bool> stop{false};
        // Reads run concurrently with completions and the removal; the results are discarded.
        std::thread reader([&] {
            while (!stop)
                for (const auto& job : jobs)
                    (void)convert.GetFinishedPieces(job).size();
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        bool removed = false;
        while (std::chrono::steady_clock::now() < deadline) {
            convert.StartNextTask();
            // Job 0 is removed once it has at least one finished piece, so the removal lands while
            // its other pieces are in flight.
            if (!removed && convert.GetFinishedPieces(jobs[0]).size() >= 1) {
                convert.RemoveJob(jobs[0]);
                removed = true;
            }
            window.Wait(std::chrono::milliseconds(10));
            int open = 0;
            for (size_t j = 1; j < jobs.size(); ++j)
                open += static_cast<int>(convert.GetFinishedPieces(jobs[j]).size()) != 4;
            if (open == 0)
                break;
        }
        // The reader stops and joins before the manager leaves scope, so it never reads a
        // destroyed manager.
        stop = true;
        reader.join();
        for (size_t j = 1; j < jobs.size(); ++j)
            EXPECT_EQ(convert.GetFinishedPieces(jobs[j]).size(), 4u);
    }
    SpeechClient::ClearTokenCacheForTesting();
}

}  // namespace

namespace {

// Retries, rejoins and the manager's close race against a thread reading outcome summaries.
TEST(ConvertConcurrency, RetriesRejoinsAndClosingRaceWithReaders) {
    testenv::ScopedEnvironment env;
    PubUtils::GetDataDir();
    Logger::ReopenGlobalForTesting();
    SpeechClient::ClearTokenCacheForTesting();
    // At a 60% failure rate many pieces end in failure and force retries.
    testenv::SpeechServer server({"--fail-rate", "0.6", "--seed", "11"});
    platform::MessageQueue window;
    // A joiner that fails at first and then takes its time, so that retries rejoin while the
    // manager closes.
    const std::string bin = env.Root() + "/bin";
    ::mkdir(bin.c_str(), 0700);
    // The fake joiner fails its first run, marking that with a file two levels above the directory
    // it runs in; every later run sleeps 30 seconds. Joins after a retry therefore stay in Joining
    // while the manager closes.
    WriteFile(
        bin + "/ffmpeg",
        "#!/bin/sh\n[ -e ../../joined-once ] || { : > ../../joined-once; exit 1; }\nexec /bin/sleep 30\n");
    ::chmod((bin + "/ffmpeg").c_str(), 0755);
    const char* path = std::getenv("PATH");
    const std::string saved = path ? path : "";
    ::setenv("PATH", bin.c_str(), 1);
    std::vector<std::string> jobs;
    for (int j = 0; j < 3; ++j) {
        jobs.push_back(env.Root() + "/race" + std::to_string(j) + ".txt");
        WriteFile(jobs.back(), Text(3, "Race" + std::to_string(j)));
    }
    {
        CAudioConvert convert(TestContext(window.Handle(), Cloud(server.TokenUrl(), server.SynthesisUrl())));
        for (const auto& job : jobs)
            ASSERT_TRUE(convert.StartJob(job));
        std::atomic<bool> stop{false};
        std::thread reader([&] {
            while (!stop)
                for (const auto& job : jobs)
                    (void)convert.GetJobOutcome(job).Summary().size();
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int joining = 0;
        // Ticks, retrying every Failed job, until at least two jobs are joining or a minute
        // passes.
        while (std::chrono::steady_clock::now() < deadline && joining < 2) {
            convert.StartNextTask();
            window.Wait(std::chrono::milliseconds(5));
            joining = 0;
            for (const auto& job : jobs) {
                const JobState state = convert.GetJobOutcome(job).state;
                if (state == JobState::Failed)
                    convert.RetryJob(job);
                joining += state == JobState::Joining;
            }
        }
        EXPECT_GE(joining, 2);
        stop = true;
        // The reader stops before the manager closes, so it never reads a destroyed manager; the
        // close then has to stop the two sleeping joiners.
        reader.join();
    }  // closes while joins run
    ::setenv("PATH", saved.c_str(), 1);
    SpeechClient::ClearTokenCacheForTesting();
}

}  // namespace

namespace {

// With requestsPerSecond set, the manager starts pieces itself at that pace.
class PacedConvertTest : public ConvertTest {
protected:
    ConvertContext Paced(int requestsPerSecond) {
        ConvertContext context = Context();
        context.requestsPerSecond = requestsPerSecond;
        return context;
    }
    // Waits without ticking: a paced manager starts its pieces itself.
    bool WaitForOutcomes(CAudioConvert& convert, const std::vector<std::string>& jobs) {
        // Returns true once every job is Complete or Failed, or false after 120 seconds.
        return testenv::WaitUntil(
            [&] {
                return std::all_of(jobs.begin(), jobs.end(), [&](const std::string& job) {
                    const JobState state = convert.GetJobOutcome(job).state;
                    return state == JobState::Complete || state == JobState::Failed;
                });
            },
            std::chrono::seconds(120));
    }
};

// The pace's own thread runs under the thread sanitizer too.
using PacedConvertConcurrency = PacedConvertTest;

// The server allows 5 requests per second against a pace of 20. Its rate refusals slow the pace
// and count neither as attempts nor as syntheses.
TEST_F(PacedConvertConcurrency, RateRefusalsSlowThePaceAndCostNoAttempt) {
    testenv::SpeechServer server({"--qps", "5"});
    UseServer(server);
    CAudioConvert convert(Paced(20));
    const std::string job = WriteText("fast.txt", Text(40));
    ASSERT_TRUE(convert.StartJob(job));
    ASSERT_TRUE(WaitForOutcomes(convert, {job}));

    const JobOutcome outcome = convert.GetJobOutcome(job);
    EXPECT_EQ(outcome.state, JobState::Complete);
    EXPECT_EQ(outcome.syntheses, outcome.count) << "refusals are not syntheses";
    for (const auto& piece : convert.GetFinishedPieces(job))
        EXPECT_EQ(piece->attempts, 2) << "piece " << piece->index << ": one start and its outcome";
    EXPECT_GT(server.Stats().qpsRefused, 0);
    // The pace falls from 20 to at most 10 requests per second.
    EXPECT_LE(convert.CurrentRate(), 10.0);
    EXPECT_THAT(LogText(), HasSubstr("request rate is exceeded"));
}

// After three syntheses the server's daily quota is used up. Every waiting piece of both jobs then
// fails with the quota text, instead of being sent.
TEST_F(PacedConvertTest, UsedUpDailyQuotaFailsEveryWaitingPieceAtOnce) {
    testenv::SpeechServer server({"--daily-limit", "3"});
    UseServer(server);
    CAudioConvert convert(Paced(20));
    const std::string a = WriteText("a.txt", Text(20, "Alpha"));
    const std::string b = WriteText("b.txt", Text(20, "Bravo"));
    ASSERT_TRUE(convert.StartJob(a));
    ASSERT_TRUE(convert.StartJob(b));
    ASSERT_TRUE(WaitForOutcomes(convert, {a, b}));

    int withAudio = 0;
    for (const std::string& job : {a, b}) {
        const JobOutcome outcome = convert.GetJobOutcome(job);
        EXPECT_EQ(outcome.state, JobState::Failed);
        withAudio += outcome.withAudio;
        for (const FailedPiece& failed : outcome.failedPieces)
            EXPECT_EQ(failed.failure.Describe(), CAudioConvert::kQuotaText) << failed.failure.detail;
    }
    EXPECT_EQ(withAudio, 3);
    const testenv::SpeechServerStats stats = server.Stats();
    // At most ten refusals: only pieces already sent meet the quota, and the rest fail without a
    // request.
    EXPECT_LE(stats.dailyRefused, 10) << "only the pieces already sent meet the quota";

    // The same day a new text sends nothing; a retry by the user tries again.
    const std::string c = WriteText("c.txt", Text(2, "Charlie"));
    ASSERT_TRUE(convert.StartJob(c));
    ASSERT_TRUE(WaitForOutcomes(convert, {c}));
    EXPECT_EQ(convert.GetJobOutcome(c).state, JobState::Failed);
    // A text started after the quota is used up fails without sending a single request.
    EXPECT_EQ(server.Stats().synthesisRequests, stats.synthesisRequests);

    // Once the limit is lifted, a retry asked for by the user sends again and completes.
    server.SetDailyLimit(std::nullopt);
    ASSERT_TRUE(convert.RetryJob(c));
    ASSERT_TRUE(WaitForOutcomes(convert, {c}));
    EXPECT_EQ(convert.GetJobOutcome(c).state, JobState::Complete);
}

}  // namespace

namespace {

// Every conversion here shares one piece cache on disk, so only the cache carries audio from one
// manager to the next.
class CachedConvertTest : public ConvertTest {
protected:
    // Wraps the base setup so each job also gets the given voice. The cache is created with size
    // argument 1u << 30.
    ConvertContext Cached(int voice = 1) {
        ConvertContext context = Context();
        context.cache = cache;
        const auto setUp = context.setUpJob;
        context.setUpJob = [setUp, voice] {
            JobSetup setup = setUp();
            setup.settings.voice = voice;
            return setup;
        };
        return context;
    }
    // Converts the text with a fresh manager: the synthesis requests it took.
    long Convert(const std::string& job, int voice = 1) {
        const long before = server.Stats().synthesisRequests;
        CAudioConvert convert(Cached(voice));
        EXPECT_TRUE(convert.StartJob(job));
        EXPECT_TRUE(Pump(convert, [&] { return JobDone(convert, job); }));
        outcome = convert.GetJobOutcome(job);
        EXPECT_EQ(outcome.state, JobState::Complete) << outcome.Summary();
        return server.Stats().synthesisRequests - before;
    }
    // Lists the cache folder's entries without names starting with a dot, sorted so that an index
    // picks the same entry each time.
    std::vector<std::string> Entries() {
        std::vector<std::string> names;
        if (DIR* dir = ::opendir(env.PieceCacheDir().c_str())) {
            while (dirent* entry = ::readdir(dir))
                if (entry->d_name[0] != '.')
                    names.emplace_back(entry->d_name);
            ::closedir(dir);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // Declared before `cache`; `env` comes from the base fixture, so PieceCacheDir is ready when
    // the cache is built.
    testenv::SpeechServer server;
    std::shared_ptr<PieceCache> cache = std::make_shared<PieceCache>(env.PieceCacheDir(), 1u << 30);
    JobOutcome outcome;
};

TEST_F(CachedConvertTest, TextConvertedAgainSendsOnlyWhatChanged) {
    UseServer(server);
    const std::string job = WriteText("novel.txt", Text(6));
    // A first conversion sends all six pieces and stores one cache entry per piece.
    EXPECT_EQ(Convert(job), 6);
    EXPECT_EQ(outcome.fromCache, 0);
    EXPECT_EQ(Entries().size(), 6u);
    const std::string first = ReadFile(outcome.audioFile);

    // A second conversion sends nothing and yields the same joined bytes.
    EXPECT_EQ(Convert(job), 0) << "every piece is in the cache";
    EXPECT_EQ(outcome.fromCache, 6);
    EXPECT_EQ(ReadFile(outcome.audioFile), first);

    std::string edited = Text(6);
    // "Changed." is as long as "Piece 4.", so the line stays 1000 bytes and the other pieces are
    // unchanged.
    edited.replace(edited.find("Piece 4."), 8, "Changed.");
    WriteFile(job, edited);
    EXPECT_EQ(Convert(job), 1) << "only the edited piece";
    EXPECT_EQ(outcome.fromCache, 5);

    // Changing the voice misses every entry, so the voice takes part in the cache lookup.
    EXPECT_EQ(Convert(job, 2), 6) << "another voice sounds otherwise";
}

// A damaged cache entry is not used. Its piece is synthesised again and the entry is stored anew.
TEST_F(CachedConvertTest, DamagedEntryIsReplaced) {
    UseServer(server);
    const std::string job = WriteText("damaged.txt", Text(3));
    ASSERT_EQ(Convert(job), 3);
    const std::vector<std::string> entries = Entries();
    ASSERT_EQ(entries.size(), 3u);
    const std::string damaged = env.PieceCacheDir() + "/" + entries[1];
    ::unlink(damaged.c_str());  // a hard link to a piece file: write a new file, not through it
    WriteFile(damaged, "<html>not audio</html>");

    EXPECT_EQ(Convert(job), 1);
    EXPECT_EQ(outcome.fromCache, 2);
    // The new entry passes the MP3 check that the damaged one failed.
    EXPECT_TRUE(SpeechClient::LooksLikeMp3(ReadFile(damaged))) << "stored anew";
}

// With every piece cached, StartJob must not block on joining, and the job completes without any
// piece running.
TEST_F(CachedConvertTest, CachedTextIsJoinedWithoutBlockingItsStart) {
    UseServer(server);
    const std::string job = WriteText("again.txt", Text(4));
    ASSERT_EQ(Convert(job), 4);
    server.Hold();  // a request now would hang the test
    CAudioConvert convert(Cached());
    ASSERT_TRUE(convert.StartJob(job));
    // The state has already moved past Converting when StartJob returns.
    EXPECT_NE(convert.GetJobOutcome(job).state, JobState::Converting);
    ASSERT_TRUE(testenv::WaitUntil([&] { return convert.GetJobOutcome(job).state == JobState::Complete; },
                                   std::chrono::seconds(60)));
    EXPECT_EQ(convert.RunningCount(), 0);
    server.Release();
}

}  // namespace

namespace {

class ChapteredConvertTest : public ConvertTest {
protected:
    // Turns on chapter files and subtitles for every job.
    ConvertContext WithExtras() {
        ConvertContext context = Context();
        const auto setUp = context.setUpJob;
        context.setUpJob = [setUp] {
            JobSetup setup = setUp();
            setup.chapterFiles = true;
            setup.subtitles = true;
            return setup;
        };
        return context;
    }
    // Runs ffprobe with the given section flag plus the format section as JSON. Output that does
    // not parse leaves a null value.
    Json::Value Probe(const std::string& file, const std::string& what) {
        const audioprobe::ProgramRun run = audioprobe::RunProgram(
            {"ffprobe", "-v", "error", what, "-show_format", "-of", "json", file}, env.Root());
        Json::Value value;
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        reader->parse(run.out.data(), run.out.data() + run.out.size(), &value, nullptr);
        return value;
    }

    testenv::SpeechServer server;
};

// Chapters must start where their heading's piece starts, each chapter gets its own tagged file,
// and the subtitles must parse strictly.
TEST_F(ChapteredConvertTest, ChaptersAreMarkedWhereTheirPiecesBeginAndSavedOneByOne) {
    UseServer(server);
    const std::vector<std::string> titles = {"前言", "第一章 出发", "第二章 路上", "第三章", "尾声"};
    std::string text;
    for (std::size_t i = 0; i < titles.size(); ++i) {
        text += titles[i] + "\n";
        // Chapter i gets i % 3 + 1 padded pieces; the heading and the closing line add one piece
        // each.
        for (std::size_t n = 0; n <= i % 3; ++n)
            text += Piece("Scene " + std::to_string(i) + " piece " + std::to_string(n) + ".");
        text += "这是第" + std::to_string(i + 1) + "段的结尾。它很短！\n";
    }
    CAudioConvert convert(WithExtras());
    const std::string job = WriteText("book.txt", text);
    ASSERT_TRUE(convert.StartJob(job));
    ASSERT_TRUE(Pump(convert, [&] { return JobDone(convert, job); }));
    const JobOutcome outcome = convert.GetJobOutcome(job);
    ASSERT_EQ(outcome.state, JobState::Complete) << outcome.Summary();
    EXPECT_EQ(outcome.chapterTitles, titles);

    // Where each chapter's pieces begin, by the pieces' own lengths.
    std::vector<double> pieceStarts{0};
    // Cumulative piece lengths in seconds, so pieceStarts[k] is where piece k + 1 begins in the
    // joined audio.
    for (int i = 1; i <= outcome.count; ++i)
        pieceStarts.push_back(pieceStarts.back() +
                              testenv::MediaDurationMs(outcome.folder + "/" + std::to_string(i) + ".mp3") /
                                  1000.0);
    const Json::Value probed = Probe(outcome.audioFile, "-show_chapters");
    const Json::Value& chapters = probed["chapters"];
    ASSERT_EQ(chapters.size(), titles.size());
    // Title and album tags come from the text's file name without its extension.
    EXPECT_EQ(probed["format"]["tags"]["title"].asString(), "book");
    EXPECT_EQ(probed["format"]["tags"]["album"].asString(), "book");
    int firstPiece = 0;
    for (Json::ArrayIndex i = 0; i < chapters.size(); ++i) {
        EXPECT_EQ(chapters[i]["tags"]["title"].asString(), titles[i]);
        EXPECT_NEAR(std::stod(chapters[i]["start_time"].asString()),
                    pieceStarts[static_cast<std::size_t>(firstPiece)], 0.05)
            << titles[i];
        // The heading line is a piece of its own, then the chapter's pieces, then its closing line.
        firstPiece += static_cast<int>(i % 3) + 3;
    }

    // One file per chapter, tagged, together as long as the whole.
    double sum = 0;
    for (std::size_t i = 0; i < titles.size(); ++i) {
        const std::string file =
            outcome.chapterFolder + "/" + PubUtils::ChapterFileName(static_cast<int>(i + 1), titles[i]);
        ASSERT_TRUE(testenv::Exists(file)) << file;
        // Each chapter file carries its title, the book as album, and its number as track.
        const Json::Value tags = Probe(file, "-show_streams")["format"]["tags"];
        EXPECT_EQ(tags["title"].asString(), titles[i]);
        EXPECT_EQ(tags["album"].asString(), "book");
        EXPECT_EQ(tags["track"].asString(), std::to_string(i + 1));
        sum += testenv::MediaDurationMs(file) / 1000.0;
    }
    // The chapter files together match the whole within 0.2 seconds.
    EXPECT_NEAR(sum, testenv::MediaDurationMs(outcome.audioFile) / 1000.0, 0.2);

    // Subtitles a strict reader takes: one cue per sentence, every block well formed, and ffmpeg
    // reads back every cue.
    ASSERT_FALSE(outcome.srtFile.empty());
    const std::string srt = ReadFile(outcome.srtFile);
    EXPECT_THAT(srt, ::testing::StartsWith("1\n00:00:00,000 --> 00:00:"));
    EXPECT_THAT(srt, HasSubstr("\n第一章 出发\n"));
    EXPECT_THAT(srt, HasSubstr("\n它很短！\n"));
    // A block is a number, a start and end time, one line of text and a blank line.
    const std::regex block(
        R"((\d+)\n(\d\d):([0-5]\d):([0-5]\d),(\d{3}) --> (\d\d):([0-5]\d):([0-5]\d),(\d{3})\n[^\n]+\n\n)");
    std::size_t cues = 0;
    std::ptrdiff_t next = 0;  // the blocks follow each other without a byte between
    for (auto it = std::sregex_iterator(srt.begin(), srt.end(), block); it != std::sregex_iterator(); ++it) {
        EXPECT_EQ(it->position(), next);
        next = it->position() + it->length();
        EXPECT_EQ(std::stoul((*it)[1]), ++cues);
    }
    // The last block ends at the file's end, so nothing trails the cues.
    EXPECT_EQ(next, static_cast<std::ptrdiff_t>(srt.size()));
    const audioprobe::ProgramRun read = audioprobe::RunProgram(
        {"ffmpeg", "-v", "error", "-i", outcome.srtFile, "-f", "srt", "-"}, env.Root());
    EXPECT_EQ(read.exitCode, 0) << read.err;
    // ffmpeg's SRT output has one "-->" per cue, so counting '>' gives its cue count while no cue
    // text holds that character.
    EXPECT_EQ(static_cast<std::size_t>(std::count(read.out.begin(), read.out.end(), '>')), cues);
    // The lyric file starts with the first chapter title at time zero.
    EXPECT_THAT(ReadFile(outcome.lrcFile), ::testing::StartsWith("[00:00.00]前言\n"));
}

}  // namespace

namespace {

// The true start of each sentence is the sum of the lengths of the sentences before it, each said
// on its own by the same voice; the cues must find it, not just estimate it from the text.
TEST_F(ConvertTest, SubtitlesOfTheOfflineVoiceStartWhereItsSentencesDo) {
    // The sentences alone and the text must be said by an engine in one state.
    if (!audioprobe::InFreshEngine(env.TempBase()))
        return;
    // Each of these sentences is synthesised alone below. The sum of the earlier sentences'
    // lengths is where a sentence truly starts in the whole text, and the cues must find it within
    // 0.15 seconds.
    const std::vector<std::string> sentences = {
        "今天的天气很好，还有2024年的计划。",
        "我们一起去公园散步！",
        "他说这本书非常有意思，城市的夜晚灯火通明？",
        "她在图书馆里读了一下午的书。",
        "火车缓缓地驶进了车站，孩子们在操场上快乐地奔跑，还有2024年的计划。",
        "这个问题需要仔细地想一想。",
        "今天的天气很好！",
        "城市的夜晚灯火通明，她在图书馆里读了一下午的书？"};
    std::string text;
    // truth[i] is the start of sentence i in seconds; its last entry is the end of the whole text.
    std::vector<double> truth{0};
    for (const std::string& sentence : sentences) {
        text += sentence;
        const synth::SynthResult alone = synth::SynthesizeMp3(sentence, synth::VoiceSettings());
        ASSERT_TRUE(alone.ok) << alone.error;
        // Mp3DurationUs gives microseconds, so dividing by 1e6 gives seconds.
        truth.push_back(truth.back() + static_cast<double>(PubUtils::Mp3DurationUs(alone.mp3)) / 1e6);
    }
    ConvertContext context = TestContext(window.Handle(), [] { return std::make_shared<OfflineEngine>(); });
    // This setup replaces the helper's, so the job gets an offline engine with subtitles turned
    // on.
    context.setUpJob = [] {
        JobSetup setup{std::make_shared<OfflineEngine>(), SpeechSettings()};
        setup.subtitles = true;
        return setup;
    };
    CAudioConvert convert(std::move(context));
    const std::string job = WriteText("sentences.txt", text);
    ASSERT_TRUE(convert.StartJob(job));
    ASSERT_TRUE(WaitOffline(convert, job));
    const JobOutcome outcome = convert.GetJobOutcome(job);
    ASSERT_EQ(outcome.state, JobState::Complete) << outcome.Summary();
    // The joined sentences have no line break, so the whole text is one piece and the cues must
    // come from within it.
    ASSERT_EQ(outcome.count, 1);

    const std::string srt = ReadFile(outcome.srtFile);
    // Captures hours, minutes, seconds and milliseconds of each cue's start, turned into seconds
    // below.
    const std::regex start(R"((\d\d):(\d\d):(\d\d),(\d{3}) --> )");
    std::vector<double> cues;
    for (auto it = std::sregex_iterator(srt.begin(), srt.end(), start); it != std::sregex_iterator(); ++it)
        cues.push_back(std::stoi((*it)[1]) * 3600.0 + std::stoi((*it)[2]) * 60.0 + std::stoi((*it)[3]) +
                       std::stoi((*it)[4]) / 1000.0);
    ASSERT_EQ(cues.size(), sentences.size()) << srt;
    for (std::size_t i = 0; i < cues.size(); ++i)
        EXPECT_NEAR(cues[i], truth[i], 0.15) << sentences[i];
}

}  // namespace
