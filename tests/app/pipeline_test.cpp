#include "app/pipeline.h"

#include "app/data.h"
#include "core/paths.h"
#include "core/settings.h"
#include "speech/speech_client.h"
#include "support/loopback_server.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

namespace {

using testenv::WriteFile;

class PipelineTest : public testenv::TempEnvTest {
protected:
    PipelineTest() { PubUtils::GetDataDir(); }
    ~PipelineTest() override { CData::Instance().AddKey({}); }
    std::string Config() const { return env.DataDir() + "/config.ini"; }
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
        CData::Instance().AddKey(c.userKeys ? std::vector<KeyPair>{{"k", "s"}} : std::vector<KeyPair>{});
        EXPECT_EQ(ChosenEngine(), c.engine);
        EXPECT_EQ(SetUpJob().engine->Kind(), c.engine);
    }
    SpeechOverrides cloud;
    cloud.engine = EngineKind::Cloud;
    EXPECT_EQ(ChosenEngine(cloud), EngineKind::Cloud) << "an override wins";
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
    const JobSetup setup = SetUpJob();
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
    EXPECT_EQ(SetUpJob(fast).settings.speed, 15);
    EXPECT_EQ(SetUpJob().settings.speed, 1);
    SpeechClient::ClearTokenCacheForTesting();
}

}  // namespace
