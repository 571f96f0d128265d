// The offline engine called from several threads at once, as the worker threads of a conversion
// call it: every call gets its own text in its own voice and speed, none of another's.

#include "support/test_env.h"
#include "synth/audio_probe.h"
#include "synth/synthesis.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using synth::SynthResult;
using synth::VoiceSettings;

class SynthConcurrency : public testenv::TempEnvTest {};

TEST_F(SynthConcurrency, ParallelCallsKeepTheirOwnSettings) {
    // Speeds 0 and 15 differ fourfold in length, so settings that leaked between calls would show.
    const std::vector<VoiceSettings> voices = {
        {.person = 0, .speed = 0},
        {.person = 1, .speed = 15},
        {.person = 3, .speed = 5, .volume = 15},
        {.person = 4, .speed = 15, .pitch = 0},
        {.person = 0, .speed = 15},
        {.person = 1, .speed = 0},
    };
    const std::string text = "我们一起去公园散步，然后回家吃饭。";
    std::vector<double> alone;
    for (std::size_t i = 0; i < voices.size(); ++i) {
        const SynthResult result = synth::SynthesizeMp3(text, voices[i]);
        ASSERT_TRUE(result.ok) << result.error;
        alone.push_back(audioprobe::Decode(result.mp3, env.TempBase(), "alone" + std::to_string(i)).seconds);
    }

    constexpr int kRounds = 2;
    std::vector<SynthResult> results(voices.size() * kRounds);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&, i] { results[i] = synth::SynthesizeMp3(text, voices[i % voices.size()]); });
    for (std::thread& thread : threads)
        thread.join();

    for (std::size_t i = 0; i < results.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(results[i].ok) << results[i].error;
        const audioprobe::DecodedAudio audio =
            audioprobe::Decode(results[i].mp3, env.TempBase(), "together" + std::to_string(i));
        EXPECT_TRUE(audio.decoded) << audio.errors;
        EXPECT_GT(audio.rms, 100);
        EXPECT_NEAR(audio.seconds, alone[i % voices.size()], 0.1 * alone[i % voices.size()]);
    }
}

}  // namespace
