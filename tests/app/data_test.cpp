#include "app/data.h"

#include "core/logger.h"
#include "core/paths.h"
#include "support/test_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using testenv::ReadFile;
using testenv::WriteFile;
using ::testing::HasSubstr;

const KeyPair A{"a-api", "a-secret"}, B{"b-api", "b-secret"};

class CDataTest : public testenv::TempEnvTest {
protected:
    CDataTest() { PubUtils::GetDataDir(); }
    std::string Config() const { return env.DataDir() + "/config.ini"; }
};

TEST_F(CDataTest, VoiceIsReadOnceAndWrittenOnChange) {
    CData data;
    EXPECT_EQ(data.GetAudioType(), 1);
    data.SetAudioType(3);
    WriteFile(Config(), "[Parlatto]\nAudioType=2\n");
    EXPECT_EQ(data.GetAudioType(), 3) << "cached after the change";

    CData fresh;
    EXPECT_EQ(fresh.GetAudioType(), 2);
    fresh.SetAudioType(4);
    EXPECT_THAT(ReadFile(Config()), HasSubstr("AudioType=4"));
}

TEST_F(CDataTest, StoredZeroVoiceIsReadAtEveryCall) {
    WriteFile(Config(), "[Parlatto]\nAudioType=0\n");
    CData data;
    EXPECT_EQ(data.GetAudioType(), 0);
    WriteFile(Config(), "[Parlatto]\nAudioType=2\n");
    EXPECT_EQ(data.GetAudioType(), 2);
}

// The window's own calls and the cloud engines of its pipeline share one pool and one rotation.
TEST_F(CDataTest, KeysReachThePoolThePipelineHandsOut) {
    CData data;
    EXPECT_FALSE(data.HasUserKeys());
    EXPECT_EQ(data.GetKey(), CData::kBuiltInKey);
    data.AddKey({A, B});
    const PipelineSources sources = data.Pipeline();
    EXPECT_EQ(sources.credentials, data.Credentials());
    EXPECT_TRUE(sources.credentials->HasUserKeys());
    EXPECT_EQ(sources.credentials->GetKey(), B);
    EXPECT_EQ(data.GetKey(), A);
}

// The pipeline is made before the main window exists, and the voice changes between texts.
TEST_F(CDataTest, ThePipelinePostsToTheMainWindowOfTheMomentAndTakesTheChosenVoice) {
    CData data;
    const PipelineSources sources = data.Pipeline();
    platform::MessageQueue window;
    data.SetMainWindow(window.Handle());
    sources.postStatus("/texts/a.txt");
    auto message = window.TryTake();
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->id, WM_CONVERT_STATUS);
    ASSERT_NE(message->PayloadAs<std::string>(), nullptr);
    EXPECT_EQ(*message->PayloadAs<std::string>(), "/texts/a.txt");

    data.SetAudioType(4);
    EXPECT_EQ(sources.voice(), 4);
}

TEST_F(CDataTest, EmptyPoolIsLoggedAsAWarning) {
    Logger::ReopenGlobalForTesting();
    CData data;
    data.AddKey({});
    EXPECT_THAT(ReadFile(env.DataDir() + "/Parlatto.log"),
                HasSubstr(" warning>>> [" + std::to_string(::gettid()) +
                          "]CData::AddKey:\t\tget ServerKey size is null\r\n"));
}

TEST_F(CDataTest, PostAppExitLogsMovesTheWorkFolderAndClosesTheMainWindow) {
    Logger::ReopenGlobalForTesting();
    platform::MessageQueue window("Parlatto");
    CData data;
    data.SetMainWindow(window.Handle());
    WriteFile(PubUtils::GetTempDir() + "/文本1.txt", "converting");

    data.PostAppExit();

    EXPECT_THAT(ReadFile(env.DataDir() + "/Parlatto.log"), HasSubstr("]CData::PostAppExit:\t\tapp exit\r\n"));
    EXPECT_FALSE(testenv::Exists(env.DataDir() + "/Temp"));
    EXPECT_EQ(ReadFile(env.TempBase() + "/Parlatto-" + std::to_string(::getuid()) + "/Temp/文本1.txt"),
              "converting");
    auto message = window.TryTake();
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->id, platform::WM_SYSCOMMAND);
    EXPECT_EQ(message->wParam, platform::SC_CLOSE);
    EXPECT_FALSE(window.TryTake().has_value());
}

TEST_F(CDataTest, PostAppExitWithoutAWindowStillClearsTheWorkFolder) {
    CData data;
    PubUtils::GetTempDir();
    data.PostAppExit();
    EXPECT_FALSE(testenv::Exists(env.DataDir() + "/Temp"));
}

}  // namespace
