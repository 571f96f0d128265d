/*
 * Tests CAudioTask against a loopback HTTP server that stands in for the speech service. Each test
 * starts a heap-allocated task with a CloudEngine whose token and text2audio URLs point at that
 * server, runs it, and waits on Owner until the task's callback has reported its code, error,
 * audio and piece id. The fixture clears the token cache and reopens the global logger first, so
 * each test starts with no cached token and reads only its own log. The request bodies the server
 * captures show which voice number and credential pair were sent.
 */
#include "speech/audio_task.h"
#include "speech/simple_thread.h"

#include "core/logger.h"
#include "core/paths.h"
#include "speech/speech_client.h"
#include "support/loopback_server.h"
#include "support/test_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace {

using testenv::LoopbackServer;
using ::testing::HasSubstr;

// Every token request gets this reply, so the engine always goes on to its text2audio request.
const std::string kTokenReply = R"({"access_token":"tok","expires_in":2592000})";

// Collects the outcome that a task hands to its owner, on the task's thread.
struct Owner {
    std::mutex mutex;
    std::condition_variable done;
    // Counts callbacks across every Run in one test; WaitFor compares it with the number of tasks
    // started so far.
    int calls = 0;
    // Starts at 1, which is neither the success code 0 nor the -1 that the error test expects, so
    // an Owner that never got a callback reads as neither.
    int code = 1;
    std::string error, audio;
    std::uint64_t pieceId = 0;

    // Copies every field under the mutex before deleting the task, because the task's strings are
    // gone after the delete; the notify comes only after the lock is released.
    static int Callback(CAudioTask* task, void* self) {
        auto* owner = static_cast<Owner*>(self);
        {
            std::lock_guard lock(owner->mutex);
            ++owner->calls;
            owner->code = task->code;
            owner->error = task->error;
            owner->audio = task->audio;
            owner->pieceId = task->PieceId();
        }
        delete task;  // as the conversion manager does
        owner->done.notify_all();
        return 0;
    }
    // Waits at most 20 seconds for the n-th callback and returns false on timeout, which Run turns
    // into an assertion failure.
    bool WaitFor(int n) {
        std::unique_lock lock(mutex);
        return done.wait_for(lock, std::chrono::seconds(20), [&] { return calls >= n; });
    }
};

class AudioTaskTest : public testenv::TempEnvTest {
protected:
    AudioTaskTest() {
        SpeechClient::ClearTokenCacheForTesting();
        Logger::ReopenGlobalForTesting();
        server.SetReply("/oauth/2.0/token", {200, "application/json", kTokenReply, {}});
        // 20000 bytes of audio, the size that SuccessKeepsTheAudioAndLogsBothSizes expects to come
        // back.
        server.SetReply("/text2audio", {200, "audio/mp3", std::string(20000, '\xff'), {}});
        PubUtils::GetDataDir();
    }
    ~AudioTaskTest() override { SpeechClient::ClearTokenCacheForTesting(); }

    // Blocks until this task's callback arrives; started is cumulative, so a second Run waits for
    // the second callback rather than returning on the first.
    void Run(const std::wstring& text, int voice, std::uint64_t id = 7) {
        auto* task = new CAudioTask;
        task->SetCallback(&Owner::Callback, &owner, id);
        SpeechSettings settings;
        settings.voice = voice;
        // A false from StartTask (empty text or no engine) fails the test here, before Run is ever
        // called.
        ASSERT_TRUE(task->StartTask({text, settings, engine}));
        task->Run();
        ASSERT_TRUE(owner.WaitFor(++started));
    }
    std::vector<std::string> Bodies() {
        std::vector<std::string> bodies;
        for (const auto& request : server.Requests())
            if (request.target == "/text2audio")
                bodies.push_back(request.body);
        return bodies;
    }
    std::string LogText() { return testenv::ReadFile(env.DataDir() + "/Parlatto.log"); }

    LoopbackServer server;
    Owner owner;
    int started = 0;
    std::vector<KeyPair> keys{{"keyA", "sA"}, {"keyB", "sB"}, {"keyC", "sC"}};
    int keyIndex = 0;
    // The key supplier hands out keyA, keyB and keyC in a cycle of keyIndex modulo 3, so
    // consecutive draws give consecutive pairs.
    std::shared_ptr<SpeechEngine> engine =
        std::make_shared<CloudEngine>(server.Url("/oauth/2.0/token"), server.Url("/text2audio"),
                                      [this] { return keys[static_cast<size_t>(keyIndex++ % 3)]; });
};

TEST_F(AudioTaskTest, VoiceIsMappedToTheServicesNumber) {
    const struct {
        int voice;
        const char* per;
    } cases[] = {{1, "per=0&"}, {2, "per=1&"}, {3, "per=4&"}, {4, "per=3&"}, {0, "per=0&"}, {7, "per=0&"}};
    for (const auto& c : cases) {
        Run(L"voice", c.voice);
        EXPECT_THAT(Bodies().back(), HasSubstr(c.per)) << "AudioType " << c.voice;
    }
}

TEST_F(AudioTaskTest, SuccessKeepsTheAudioAndLogsBothSizes) {
    // Each 文 is 3 bytes in UTF-8, so 100 of them give the 300 that the log line reports as the
    // text size.
    const std::wstring text(100, L'文');  // 300 bytes of UTF-8
    Run(text, 1, 42);
    EXPECT_EQ(owner.code, 0);
    EXPECT_TRUE(owner.error.empty());
    EXPECT_EQ(owner.audio.size(), 20000u);
    EXPECT_EQ(owner.pieceId, 42u);
    EXPECT_THAT(LogText(), HasSubstr("]CAudioTask::Run:\t\ttext2audio text: 300 to audio: 20000\r\n"));
}

TEST_F(AudioTaskTest, ServiceErrorGivesStyledJsonAndAWarning) {
    // A JSON body in place of audio is a service error; err_msg holds printf conversions so the
    // test can check that the message is logged as plain data.
    server.SetReply("/text2audio", {200, "application/json", R"({"err_no":501,"err_msg":"%s%s%n"})", {}});
    Run(L"text", 1);
    EXPECT_EQ(owner.code, -1);
    EXPECT_TRUE(owner.audio.empty());
    EXPECT_EQ(owner.error.rfind("{\n", 0), 0u) << owner.error;
    // Zero, because the HTTP transfer itself succeeded and the failure came from the body.
    EXPECT_THAT(owner.error, HasSubstr("\"curl_error_code\" : 0"));
    EXPECT_THAT(LogText(), HasSubstr(" warning>>> "));
    EXPECT_THAT(LogText(), HasSubstr("CAudioTask::Run:\t\ttext2audio error: {"));
    EXPECT_THAT(LogText(), HasSubstr("%s%s%n")) << "the error text is never used as a format";
}

TEST_F(AudioTaskTest, EmptyTextStartsNothing) {
    auto* task = new CAudioTask;
    task->SetCallback(&Owner::Callback, &owner, 1);
    EXPECT_FALSE(task->StartTask({L"", SpeechSettings(), engine}));
    EXPECT_FALSE(task->StartTask({L"text", SpeechSettings(), nullptr})) << "no engine";
    // The task never started, so the callback that would delete it never runs and the test deletes
    // it itself.
    delete task;
    EXPECT_EQ(owner.calls, 0);
    EXPECT_TRUE(server.Requests().empty());
}

TEST_F(AudioTaskTest, TasksTakeConsecutiveCredentialPairs) {
    Run(L"one", 1);
    Run(L"two", 1);
    const auto bodies = Bodies();
    ASSERT_EQ(bodies.size(), 2u);
    auto keyOf = [](const std::string& body) {
        for (int k = 0; k < 3; ++k)
            if (body.find(std::string("cuid=key") + static_cast<char>('A' + k) + "&") != std::string::npos)
                return k;
        return -1;
    };
    const int first = keyOf(bodies[0]);
    ASSERT_GE(first, 0) << bodies[0];
    // The second task must use the pair after the first one, wrapping from keyC back to keyA; the
    // test does not assume which pair comes first.
    EXPECT_EQ(keyOf(bodies[1]), (first + 1) % 3) << bodies[1];
}

TEST_F(AudioTaskTest, JoinWaitsForTheThreadAndLogsItsType) {
    // A thread with an empty Run ends at once, so Join must return without logging a timeout, and
    // its timing line names the thread's type.
    struct Quick : SimpleThread {
        void Run() override {}
    } quick;
    ASSERT_TRUE(quick.Start());
    quick.Join(5000);
    EXPECT_THAT(LogText(), HasSubstr("PrintTime::PrintTime:\t\t<< "));
    EXPECT_THAT(LogText(), HasSubstr("Quick >> "));
    EXPECT_THAT(LogText(), ::testing::Not(HasSubstr("wait thread exit time out")));
}

}  // namespace
