#include "speech/pipeline_setup.h"

#include "core/paths.h"
#include "core/settings.h"
#include "speech/speech_client.h"
#include "support/loopback_server.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace {

using testenv::WriteFile;

class PipelineTest : public testenv::TempEnvTest {
protected:
    PipelineTest() {
        PubUtils::GetDataDir();
        sources.credentials = std::make_shared<CredentialPool>();
    }
    std::string Config() const { return env.DataDir() + "/config.ini"; }

    PipelineSources sources;
};

TEST_F(PipelineTest, EngineFollowsTheSettingElseTheKeysFileOrAServiceSetByHand) {
    const std::string tokenUrl = "TokenUrl=http://127.0.0.1:1/oauth/2.0/token\n";
    const struct {
        const char* stored;  // nullptr: no "Engine" line
        bool userKeys;
        std::string endpoint;  // a hand-set endpoint line, or ""
        EngineKind engine;
    } cases[] = {
        {nullptr, false, "", EngineKind::Local},
        {nullptr, true, "", EngineKind::Cloud},
        {nullptr, false, tokenUrl, EngineKind::Cloud},
        {nullptr, false, "SynthesisUrl=http://127.0.0.1:1/text2audio\n", EngineKind::Cloud},
        {"local", true, tokenUrl, EngineKind::Local},
        {"cloud", false, "", EngineKind::Cloud},
        {"bogus", false, "", EngineKind::Local},
        {"bogus", true, "", EngineKind::Cloud},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.stored ? c.stored : "(none)") +
                     (c.userKeys ? " with keys " : " without keys ") + c.endpoint);
        WriteFile(Config(), std::string("[Parlatto]\n") +
                                (c.stored ? std::string("Engine=") + c.stored + "\n" : std::string()) +
                                c.endpoint);
        sources.credentials->AddKey(c.userKeys ? std::vector<KeyPair>{{"k", "s"}} : std::vector<KeyPair>{});
        EXPECT_EQ(ChosenEngine(*sources.credentials), c.engine);
        EXPECT_EQ(SetUpJob(sources).engine->Kind(), c.engine);
    }
    SpeechOverrides cloud;
    cloud.engine = EngineKind::Cloud;
    EXPECT_EQ(ChosenEngine(*sources.credentials, cloud), EngineKind::Cloud) << "an override wins";
}

TEST_F(PipelineTest, ATextStartsWithTheStoredLevelsAndEndpoints) {
    testenv::LoopbackServer server;
    server.SetReply("/oauth/2.0/token",
                    {200, "application/json", R"({"access_token":"t","expires_in":9999999})", {}});
    server.SetReply("/text2audio", {200, "audio/mp3", "ID3 audio", {}});
    WriteFile(Config(), "[Parlatto]\nEngine=cloud\nSpeed=9\nPitch=2\nVolume=12\nTokenUrl=" +
                            server.Url("/oauth/2.0/token") + "\nSynthesisUrl=" + server.Url("/text2audio") +
                            "\n");
    SpeechClient::ClearTokenCacheForTesting();
    const JobSetup setup = SetUpJob(sources);
    EXPECT_EQ(setup.settings.speed, 9);
    EXPECT_EQ(setup.settings.pitch, 2);
    EXPECT_EQ(setup.settings.volume, 12);
    // Changed after the start: the text keeps what it started with.
    WriteFile(Config(), "[Parlatto]\nEngine=local\nSpeed=1\n");
    const EngineResult result = setup.engine->Synthesize("hello", setup.settings);
    EXPECT_EQ(result.code, 0) << result.failure.detail;
    EXPECT_NE(server.Requests().back().body.find("pit=2&spd=9&tex=hello&"), std::string::npos);
    SpeechOverrides fast;
    fast.speed = 15;
    EXPECT_EQ(SetUpJob(sources, fast).settings.speed, 15);
    EXPECT_EQ(SetUpJob(sources).settings.speed, 1);
    SpeechClient::ClearTokenCacheForTesting();
}

// The engine asks the program's own pool at every request, and keeps it alive: a text may still
// speak after its program let go of the pool (the converter's main returning under a worker).
TEST_F(PipelineTest, TheCloudEngineTakesItsPairsFromTheProgramsPool) {
    testenv::LoopbackServer server;
    server.SetReply("/oauth/2.0/token",
                    {200, "application/json", R"({"access_token":"t","expires_in":9999999})", {}});
    server.SetReply("/text2audio", {200, "audio/mp3", "ID3 audio", {}});
    WriteFile(Config(), "[Parlatto]\nEngine=cloud\nTokenUrl=" + server.Url("/oauth/2.0/token") +
                            "\nSynthesisUrl=" + server.Url("/text2audio") + "\n");
    SpeechClient::ClearTokenCacheForTesting();
    sources.credentials->AddKey({{"mine-api", "mine-secret"}});
    const JobSetup setup = SetUpJob(sources);
    sources = {};

    const EngineResult result = setup.engine->Synthesize("hello", SpeechSettings{});
    EXPECT_EQ(result.code, 0) << result.failure.detail;
    ASSERT_FALSE(server.Requests().empty());
    EXPECT_NE(server.Requests().front().target.find("client_id=mine-api"), std::string::npos)
        << server.Requests().front().target;
    SpeechClient::ClearTokenCacheForTesting();
}

TEST_F(PipelineTest, TheVoiceComesFromTheOverrideElseTheProgramElseTheSetting) {
    WriteFile(Config(), "[Parlatto]\nEngine=local\nAudioType=2\n");
    const struct {
        const char* name;
        std::optional<int> override;
        std::function<int()> program;
        int voice;
    } cases[] = {
        {"the setting", std::nullopt, nullptr, 2},
        {"the program's choice", std::nullopt, [] { return 3; }, 3},
        {"an override", 4, [] { return 3; }, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sources.voice = c.program;
        SpeechOverrides overrides;
        overrides.voice = c.override;
        EXPECT_EQ(SetUpJob(sources, overrides).settings.voice, c.voice);
    }
}

}  // namespace
