/*
 * Keeps one process-wide engine, an espeak-ng synthesizer plus its start-up outcome, and turns
 * text into an MP3 by synthesising samples and then encoding them with Mp3Encoder.
 */
#include "synth/synthesis.h"

#include "synth/mp3_encoder.h"
#include "synth/speech_synthesizer.h"

#include <cstdint>
#include <vector>

namespace synth {
namespace {

struct Engine {
    SpeechSynthesizer synthesizer;
    EngineInfo info;
};

// Never destroyed: worker threads may still be synthesising while the process exits.
Engine& TheEngine() {
    // The function-local static is initialised once even under concurrent first calls, so exactly
    // one caller starts espeak-ng and the rest wait for it; a failed start stays recorded in info
    // and is returned again.
    static Engine* engine = [] {
        auto* made = new Engine;
        made->info.ok = made->synthesizer.Start(&made->info.error);
        made->info.mandarinVoice = made->synthesizer.MandarinVoice();
        made->info.sampleRate = made->synthesizer.SampleRate();
        return made;
    }();
    return *engine;
}

}  // namespace

EngineInfo StartEngine() {
    return TheEngine().info;
}

SynthResult SynthesizeMp3(const std::string& utf8Text, const VoiceSettings& voice,
                          const std::atomic<bool>* stop) {
    SynthResult result;
    Engine& engine = TheEngine();
    if (!engine.info.ok) {
        result.error = engine.info.error;
        return result;
    }
    std::vector<std::int16_t> samples;
    if (!engine.synthesizer.Synthesize(utf8Text, voice, samples, &result.error, stop))
        return result;
    // Only the synthesis is serialised; encoding runs on the calling thread, and an empty result
    // stands for LAME's refusal.
    result.mp3 = Mp3Encoder::Encode(samples, engine.info.sampleRate);
    if (result.mp3.empty()) {
        result.error = "LAME could not encode the audio";
        return result;
    }
    result.ok = true;
    return result;
}

}  // namespace synth
