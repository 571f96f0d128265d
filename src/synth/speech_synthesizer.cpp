#include "synth/speech_synthesizer.h"

#include <espeak-ng/speak_lib.h>

#include <algorithm>

namespace synth {
namespace {

struct Voice {
    const char* variant;  // an espeak-ng voice variant; "" keeps the language's own voice
    int mandarinRate;     // words per minute at speed 5; espeak-ng counts every ideograph as a word
    int englishRate;
    int pitch;  // 0..100 at pitch 5
    int range;  // pitch range 0..100: how lively the intonation is
};

// Indexed by person; 2 is not offered, as with the cloud service. The Mandarin rates give 3.7 to 4.3
// characters a second, pauses included (tests/synth measure it); the expressive voice tells itself
// from the plain male one by the quicker pace. Pitches leave the child room to rise at level 15.
constexpr Voice kVoices[] = {
    {"+f2", 280, 165, 55, 50}, {"+m3", 260, 160, 40, 45}, {"", 0, 0, 0, 0},
    {"+m7", 305, 200, 30, 95}, {"+f4", 280, 180, 82, 75},
};

struct Collected {
    std::vector<std::int16_t>* samples;
    const std::atomic<bool>* stop;
};

int Collect(short* wav, int count, espeak_EVENT* events) {
    auto* collected = static_cast<Collected*>(events->user_data);
    if (!collected)
        return 0;
    if (collected->stop && collected->stop->load())
        return 1;  // espeak-ng abandons the text
    if (wav && count > 0)
        collected->samples->insert(collected->samples->end(), wav, wav + count);
    return 0;
}

// A level of 0..15 onto a parameter, linear from 0 to 5 and from 5 to 15, so that the default sits
// where the cloud service has it.
int Map(int level, int atZero, int atFive, int atFifteen) {
    if (level <= 5)
        return atZero + (atFive - atZero) * level / 5;
    return atFive + (atFifteen - atFive) * (level - 5) / 10;
}

bool InRange(int level) {
    return level >= kMinLevel && level <= kMaxLevel;
}

}  // namespace

bool SpeechSynthesizer::Start(std::string* error) {
    sampleRate_ = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 500, nullptr, espeakINITIALIZE_DONT_EXIT);
    if (sampleRate_ <= 0) {
        *error = "espeak-ng could not be initialised (is espeak-ng-data installed?)";
        return false;
    }
    started_ = true;
    espeak_SetSynthCallback(&Collect);
    for (const char* name : {"cmn", "zh"}) {
        if (espeak_SetVoiceByName(name) == EE_OK) {
            mandarinVoice_ = name;
            break;
        }
    }
    if (mandarinVoice_.empty()) {
        *error = "espeak-ng has neither the 'cmn' nor the 'zh' voice";
        return false;
    }
    if (espeak_SetVoiceByName("en-us") != EE_OK && espeak_SetVoiceByName("en") != EE_OK) {
        *error = "espeak-ng has no English voice";
        return false;
    }
    return true;
}

SpeechSynthesizer::~SpeechSynthesizer() {
    if (started_)
        espeak_Terminate();
}

bool SpeechSynthesizer::HasIdeographs(const std::string& utf8Text) {
    for (std::size_t i = 0; i < utf8Text.size();) {
        const auto lead = static_cast<unsigned char>(utf8Text[i]);
        std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        if (i + length > utf8Text.size())
            break;
        char32_t code = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k)
            code = (code << 6) | (static_cast<unsigned char>(utf8Text[i + k]) & 0x3F);
        if ((code >= 0x3400 && code <= 0x9FFF) || (code >= 0xF900 && code <= 0xFAFF) ||
            (code >= 0x20000 && code <= 0x3FFFF))
            return true;
        i += length;
    }
    return false;
}

bool SpeechSynthesizer::Synthesize(const std::string& utf8Text, const VoiceSettings& settings,
                                   std::vector<std::int16_t>& samples, std::string* error,
                                   const std::atomic<bool>* stop) {
    if (!IsValidPerson(settings.person)) {
        *error = "no voice " + std::to_string(settings.person) + " (0, 1, 3 or 4)";
        return false;
    }
    const std::pair<const char*, int> levels[] = {
        {"speed", settings.speed}, {"pitch", settings.pitch}, {"volume", settings.volume}};
    for (const auto& [name, level] : levels) {
        if (!InRange(level)) {
            *error = std::string(name) + " must be 0 to 15";
            return false;
        }
    }
    const Voice& voice = kVoices[settings.person];
    const bool mandarin = HasIdeographs(utf8Text);
    const std::string language = mandarin ? mandarinVoice_ : std::string("en-us");
    const int rateAtFive = mandarin ? voice.mandarinRate : voice.englishRate;
    // Above espeak-ng's nominal maximum the library speeds up with its own time stretcher.
    const int rate =
        std::max(Map(settings.speed, rateAtFive / 2, rateAtFive, rateAtFive * 2), espeakRATE_MINIMUM);
    // espeak-ng's pitch doubles over 50 steps: 0 is about 0.75 times the pitch at 5, 15 about 1.4.
    const int pitch =
        std::clamp(Map(settings.pitch, voice.pitch - 20, voice.pitch, voice.pitch + 25), 0, 100);
    // Amplitude in percent: 0 is about 10 dB below the default, 15 about 6 dB above.
    const int volume = Map(settings.volume, 30, 100, 200);

    std::lock_guard lock(mutex_);
    if (stop && stop->load()) {
        *error = "stopped";
        return false;
    }
    // Choosing a voice resets the parameters, so they follow it.
    if (espeak_SetVoiceByName((language + voice.variant).c_str()) != EE_OK &&
        espeak_SetVoiceByName(language.c_str()) != EE_OK) {
        *error = "espeak-ng has no voice " + language;
        return false;
    }
    espeak_SetParameter(espeakRATE, rate, 0);
    espeak_SetParameter(espeakPITCH, pitch, 0);
    espeak_SetParameter(espeakRANGE, voice.range, 0);
    espeak_SetParameter(espeakVOLUME, volume, 0);
    samples.clear();
    Collected collected{&samples, stop};
    const espeak_ERROR result = espeak_Synth(utf8Text.c_str(), utf8Text.size() + 1, 0, POS_CHARACTER, 0,
                                             espeakCHARS_UTF8 | espeakENDPAUSE, nullptr, &collected);
    if (stop && stop->load()) {
        *error = "stopped";
        return false;
    }
    if (result != EE_OK) {
        *error = "espeak-ng could not synthesise the text (error " + std::to_string(result) + ")";
        return false;
    }
    return true;
}

}  // namespace synth
