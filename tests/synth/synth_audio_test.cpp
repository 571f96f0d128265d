// The audio of the offline engine, judged by the real ffmpeg: complete MP3 that decodes without
// complaint, holds sound rather than silence, lasts longer for longer text, has the pitch and pace
// of each of the four voices, and follows the speed, pitch and volume levels.

#include "support/media_info.h"
#include "support/test_env.h"
#include "synth/audio_probe.h"
#include "synth/mp3_encoder.h"
#include "synth/synthesis.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <ostream>
#include <string>
#include <tuple>

namespace {

using audioprobe::DecodedAudio;
using synth::SynthResult;
using synth::VoiceSettings;

constexpr int kPersons[] = {0, 1, 3, 4};
// Speech at a normal level is well above this; silence and near-silence are not.
constexpr double kSoundRms = 500;

struct TextPair {
    const char* name;
    const char* shorter;
    const char* longer;
};

class SynthAudio : public testenv::TempEnvTest, public ::testing::WithParamInterface<TextPair> {};

TEST_P(SynthAudio, DecodesAndLastsLongerForLongerText) {
    const SynthResult shorter = synth::SynthesizeMp3(GetParam().shorter, VoiceSettings());
    const SynthResult longer = synth::SynthesizeMp3(GetParam().longer, VoiceSettings());
    ASSERT_TRUE(shorter.ok) << shorter.error;
    ASSERT_TRUE(longer.ok) << longer.error;

    const DecodedAudio a = audioprobe::Decode(shorter.mp3, env.TempBase(), "shorter");
    const DecodedAudio b = audioprobe::Decode(longer.mp3, env.TempBase(), "longer");
    EXPECT_TRUE(a.decoded) << a.errors;
    EXPECT_TRUE(b.decoded) << b.errors;
    EXPECT_GT(a.seconds, 0.3);
    EXPECT_GT(b.seconds, 2 * a.seconds);
    EXPECT_GT(a.rms, kSoundRms);
    EXPECT_GT(b.rms, kSoundRms);
}

INSTANTIATE_TEST_SUITE_P(
    Languages, SynthAudio,
    ::testing::Values(TextPair{"English", "Hello.",
                               "Hello. This sentence is a good deal longer than the first one, so it takes "
                               "a good deal longer to say out loud."},
                      TextPair{"Chinese", "你好。",
                               "你好。今天天气很好，我们一起去公园散步，然后回家吃饭吧。"}),
    [](const auto& info) { return std::string(info.param.name); });

class SynthVoices : public testenv::TempEnvTest {};

TEST_F(SynthVoices, FourPersonsSoundDifferent) {
    std::map<int, DecodedAudio> voices;
    for (const int person : kPersons) {
        const SynthResult result = synth::SynthesizeMp3("欢迎使用语音合成。", {.person = person});
        ASSERT_TRUE(result.ok) << person << ": " << result.error;
        voices[person] = audioprobe::Decode(result.mp3, env.TempBase(), "voice" + std::to_string(person));
        EXPECT_TRUE(voices[person].decoded) << person << ": " << voices[person].errors;
    }
    const double female = voices[0].pitchHz, male = voices[1].pitchHz, expressive = voices[3].pitchHz,
                 child = voices[4].pitchHz;
    EXPECT_GT(female, 1.5 * male);
    EXPECT_GT(female, 1.5 * expressive);
    EXPECT_GT(child, 1.2 * female);
    // The expressive voice tells itself from the plain male one by its pace.
    EXPECT_LT(voices[3].seconds, 0.9 * voices[1].seconds);
}

TEST_F(SynthVoices, EmptyTextIsAShortSilence) {
    const SynthResult result = synth::SynthesizeMp3("", VoiceSettings());
    ASSERT_TRUE(result.ok) << result.error;
    const DecodedAudio audio = audioprobe::Decode(result.mp3, env.TempBase(), "empty");
    EXPECT_TRUE(audio.decoded) << audio.errors;
    EXPECT_LT(audio.seconds, 0.5);
    EXPECT_LT(audio.rms, 1);
}

// Settings the engine refuses, and the word its reason must hold.
struct RefusedCase {
    const char* name;
    VoiceSettings voice;
    const char* reason;
};

TEST(SynthRefusals, OutOfRangeSettingsAreErrorsNotAudio) {
    const RefusedCase cases[] = {
        {"Person2", {.person = 2}, "voice"},          {"Person5", {.person = 5}, "voice"},
        {"PersonNegative", {.person = -1}, "voice"},  {"Speed16", {.speed = 16}, "speed"},
        {"SpeedNegative", {.speed = -1}, "speed"},    {"Pitch16", {.pitch = 16}, "pitch"},
        {"VolumeNegative", {.volume = -1}, "volume"},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.name);
        const SynthResult result = synth::SynthesizeMp3("你好。", c.voice);
        EXPECT_FALSE(result.ok);
        EXPECT_TRUE(result.mp3.empty());
        EXPECT_NE(result.error.find(c.reason), std::string::npos) << result.error;
    }
}

// One level and what it moves in the audio: speed shortens it, pitch raises it, volume makes it
// louder. `span` is how far apart levels 0 and 15 must be, as a ratio.
struct LevelCase {
    const char* name;
    int VoiceSettings::*level;
    double DecodedAudio::*measure;
    bool rises;
    double span;
};

void PrintTo(const LevelCase& c, std::ostream* out) {
    *out << c.name;
}

constexpr LevelCase kLevels[] = {
    {"Speed", &VoiceSettings::speed, &DecodedAudio::seconds, false, 2.0},
    {"Pitch", &VoiceSettings::pitch, &DecodedAudio::pitchHz, true, 1.25},
    {"Volume", &VoiceSettings::volume, &DecodedAudio::rms, true, 3.0},
};

class SynthLevels : public testenv::TempEnvTest,
                    public ::testing::WithParamInterface<std::tuple<int, LevelCase>> {};

TEST_P(SynthLevels, ZeroFiveFifteenAreAudibleAndOrdered) {
    // Levels are compared as a fresh engine speaks them.
    if (!audioprobe::InFreshEngine(env.TempBase()))
        return;
    const auto& [person, c] = GetParam();
    std::map<int, DecodedAudio> audio;
    for (const int value : {0, 5, 15}) {
        VoiceSettings voice{.person = person};
        voice.*c.level = value;
        const SynthResult result = synth::SynthesizeMp3("今天天气很好，我们一起去公园散步。", voice);
        ASSERT_TRUE(result.ok) << value << ": " << result.error;
        audio[value] = audioprobe::Decode(result.mp3, env.TempBase(), "level" + std::to_string(value));
        EXPECT_TRUE(audio[value].decoded) << value << ": " << audio[value].errors;
        // Even the quietest level is sound, not silence.
        EXPECT_GT(audio[value].rms, kSoundRms / 4) << value;
    }
    const double at0 = audio[0].*c.measure, at5 = audio[5].*c.measure, at15 = audio[15].*c.measure;
    if (c.rises) {
        EXPECT_LT(at0, at5);
        EXPECT_LT(at5, at15);
        EXPECT_GE(at15, c.span * at0) << at0 << " " << at5 << " " << at15;
    } else {
        EXPECT_GT(at0, at5);
        EXPECT_GT(at5, at15);
        EXPECT_GE(at0, c.span * at15) << at0 << " " << at5 << " " << at15;
    }
}

INSTANTIATE_TEST_SUITE_P(VoicesAndLevels, SynthLevels,
                         ::testing::Combine(::testing::ValuesIn(kPersons), ::testing::ValuesIn(kLevels)),
                         [](const auto& info) {
                             return std::string(std::get<1>(info.param).name) + "Person" +
                                    std::to_string(std::get<0>(info.param));
                         });

// Chinese at speed 5 at a natural pace, the pauses of the sentence ends and commas included: short
// sentences of ten characters each, and a paragraph of a story.
const char kShortSentences[] =
    "今天早上我去公园散步。天气很好阳光也很温暖。小鸟在树上快乐地唱歌。孩子们都在草地上玩耍。"
    "老人们坐在长椅上聊天。湖边有很多的人在钓鱼。我买了一杯热乎乎咖啡。然后我去图书馆看了书。"
    "中午我和朋友一起吃饭。下午我们一起去看电影。这部电影的故事很感人。晚上回家自己做了晚饭。"
    "饭后我给妈妈打了电话。她说家里的一切都很好。我早早地就上床睡觉了。";
const char kStory[] =
    "那年冬天来得特别早，镇上的河还没有结冰，北风就已经吹了整整三天。林秀站在药铺门口，望着街对面那扇"
    "紧闭的木门，心里一阵发慌。她记得父亲临走前说过，只要门上的灯笼还亮着，就说明一切平安。可是今晚，"
    "灯笼熄了。她把围巾往上拉了拉，咬着嘴唇穿过空荡荡的街道，脚下的石板又湿又滑。门没有锁，轻轻一推就"
    "开了，屋里黑得看不见手指。她摸到桌边，点燃了一根火柴，微弱的光照出墙上一行歪歪扭扭的字：“别找我，"
    "天亮以前离开这里。”";

// Ideographs only: punctuation is spoken as a pause, not as a character.
int Ideographs(const std::string& utf8) {
    int count = 0;
    for (std::size_t i = 0; i + 2 < utf8.size(); ++i) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        if (lead >= 0xE4 && lead <= 0xE9) {
            ++count;
            i += 2;
        }
    }
    return count;
}

struct PaceText {
    const char* name;
    const char* text;
};

void PrintTo(const PaceText& text, std::ostream* out) {
    *out << text.name;
}

class SynthPace : public testenv::TempEnvTest,
                  public ::testing::WithParamInterface<std::tuple<int, PaceText>> {};

TEST_P(SynthPace, ChineseAtSpeedFiveSpeaksAboutFourCharactersASecond) {
    const auto& [person, text] = GetParam();
    const SynthResult result = synth::SynthesizeMp3(text.text, {.person = person});
    ASSERT_TRUE(result.ok) << result.error;
    const std::string file = env.TempBase() + "/pace.mp3";
    testenv::WriteFile(file, result.mp3);
    const long long ms = testenv::MediaDurationMs(file);
    ASSERT_GT(ms, 0);
    const double pace = Ideographs(text.text) * 1000.0 / double(ms);
    RecordProperty("chars_per_second", std::to_string(pace));
    EXPECT_GE(pace, 3.5) << ms << " ms";
    EXPECT_LE(pace, 4.5) << ms << " ms";
}

INSTANTIATE_TEST_SUITE_P(VoicesAndTexts, SynthPace,
                         ::testing::Combine(::testing::ValuesIn(kPersons),
                                            ::testing::Values(PaceText{"ShortSentences", kShortSentences},
                                                              PaceText{"Story", kStory})),
                         [](const auto& info) {
                             return std::string(std::get<1>(info.param).name) + "Person" +
                                    std::to_string(std::get<0>(info.param));
                         });

}  // namespace

namespace {

// LAME adds a frame before the samples and up to two after; taken out of the closing pause, a text
// said sentence by sentence lasts as long as said at once, and a sound that ends loud loses nothing.
TEST_F(SynthVoices, AnMp3LastsAsLongAsItsSamplesWhereTheyEndInQuiet) {
    // The sentences apart and together must be said by an engine in one state.
    if (!audioprobe::InFreshEngine(env.TempBase()))
        return;
    constexpr int kRate = 22050;
    constexpr double kHalfFrame = 576.0 / 2 / kRate;
    struct Case {
        const char* what;
        int tailAmplitude;  // of the 0.2 s after a second of a loud tone; -1 for no tail
        double seconds;     // the least the decoded audio may last
        double slack;       // and how much longer it may be
    };
    const Case cases[] = {
        {"a silent tail gives up the overhead", 0, 1.2, kHalfFrame},
        {"so does a tail 30 dB under the tone", 500, 1.2, kHalfFrame},
        {"a tone that ends loud keeps every sample", -1, 1.0 + 1152.0 / kRate, 576.0 / kRate},
    };
    for (const Case& c : cases) {
        std::vector<std::int16_t> samples;
        for (int i = 0; i < kRate; ++i)
            samples.push_back(static_cast<std::int16_t>(16000 * std::sin(i * 2 * M_PI * 220 / kRate)));
        for (int i = 0; c.tailAmplitude >= 0 && i < kRate / 5; ++i)
            samples.push_back(
                static_cast<std::int16_t>(c.tailAmplitude * std::sin(i * 2 * M_PI * 180 / kRate)));
        const DecodedAudio audio =
            audioprobe::Decode(synth::Mp3Encoder::Encode(samples, kRate), env.TempBase(), "tone");
        ASSERT_TRUE(audio.decoded) << c.what << ": " << audio.errors;
        EXPECT_GE(audio.seconds, c.seconds - kHalfFrame) << c.what;
        EXPECT_LE(audio.seconds, c.seconds + c.slack) << c.what;
    }

    const std::vector<std::string> sentences = {"今天的天气很好。",
                                                "我们一起去公园散步！",
                                                "他说这本书非常有意思？",
                                                "城市的夜晚灯火通明，还有2024年的计划。",
                                                "她在图书馆里读了一下午的书。",
                                                "火车缓缓地驶进了车站。"};
    std::string whole;
    double apart = 0;
    for (const std::string& sentence : sentences) {
        whole += sentence;
        const SynthResult alone = synth::SynthesizeMp3(sentence, VoiceSettings());
        ASSERT_TRUE(alone.ok) << alone.error;
        apart += audioprobe::Decode(alone.mp3, env.TempBase(), "alone").seconds;
    }
    const SynthResult together = synth::SynthesizeMp3(whole, VoiceSettings());
    ASSERT_TRUE(together.ok) << together.error;
    EXPECT_NEAR(apart, audioprobe::Decode(together.mp3, env.TempBase(), "together").seconds, 0.1);
}

}  // namespace
