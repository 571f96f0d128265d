#pragma once
// Speech from text through the espeak-ng library: Mandarin for text holding CJK ideographs,
// English otherwise, in one of four voices. espeak-ng keeps global state, so there is one
// instance per process and Synthesize is serialised; callers encode the samples in parallel.

#include "synth/synthesis.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace synth {

class SpeechSynthesizer {
public:
    // Initialises espeak-ng; false with *error set when it or both Mandarin voices are missing.
    bool Start(std::string* error);
    ~SpeechSynthesizer();

    int SampleRate() const { return sampleRate_; }
    const std::string& MandarinVoice() const { return mandarinVoice_; }

    // Mono 16-bit samples at SampleRate(); false with *error set when the settings are out of
    // range or espeak-ng reports an error. espeak-ng keeps state between calls, so equal requests
    // give slightly different samples. Once `stop` is set, the synthesis ends early as a failure.
    bool Synthesize(const std::string& utf8Text, const VoiceSettings& voice,
                    std::vector<std::int16_t>& samples, std::string* error,
                    const std::atomic<bool>* stop = nullptr);

    static bool HasIdeographs(const std::string& utf8Text);

private:
    std::mutex mutex_;
    bool started_ = false;
    int sampleRate_ = 0;
    std::string mandarinVoice_;
};

}  // namespace synth
