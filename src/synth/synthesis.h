#pragma once
// Offline speech for the whole process: text to a complete MP3 with espeak-ng and LAME, no
// network, no Qt.
//
// Contract:
// - SynthesizeMp3 may be called from any number of threads at once. There is one engine per
//   process; espeak-ng is started on the first call (or by StartEngine) and never stopped.
// - espeak-ng keeps global state, so only the calls into it are serialised, by one lock; the MP3
//   encoding (one LAME encoder per call) runs on the caller's thread, in parallel with the others.
// - Errors are results, never exceptions: `ok` false with a short English reason in `error`.
// - Text holding CJK ideographs is spoken as Mandarin, any other text as English. An empty text
//   gives a tenth of a second of silence.
// - The levels are the cloud speech service's: 0 to 15, 5 its default. Speed 0 speaks at half the
//   pace of 5, speed 15 at twice; pitch and volume lower and raise in the same way. At speed 5
//   every voice speaks Chinese at about four characters a second, pauses included.

#include <atomic>
#include <string>

namespace synth {

struct VoiceSettings {
    int person = 0;  // the cloud service's "per": 0 female, 1 male, 3 expressive male, 4 child
    int speed = 5;   // 0..15
    int pitch = 5;   // 0..15
    int volume = 5;  // 0..15
};

constexpr int kMinLevel = 0;
constexpr int kMaxLevel = 15;

inline bool IsValidPerson(int person) {
    return person == 0 || person == 1 || person == 3 || person == 4;
}

struct SynthResult {
    bool ok = false;
    std::string mp3;    // a whole MP3 file: constant bit rate, mono, no ID3 tag
    std::string error;  // a short English reason when not ok
};

// Once `stop` is set, a synthesis that waits or runs ends early with the error "stopped".
SynthResult SynthesizeMp3(const std::string& utf8Text, const VoiceSettings& voice,
                          const std::atomic<bool>* stop = nullptr);

struct EngineInfo {
    bool ok = false;
    std::string error;          // why espeak-ng cannot speak, when not ok
    std::string mandarinVoice;  // the espeak-ng voice used for Chinese, "cmn" or "zh"
    int sampleRate = 0;         // of the synthesised samples, before encoding
};

// Starts the engine when it has not been; a failed start is not tried again.
EngineInfo StartEngine();

}  // namespace synth
