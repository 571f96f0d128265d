#pragma once
// Mono 16-bit samples to a complete MP3 file through LAME: constant bit rate, no ID3 tags and no
// Info frame (a 48 kbps frame at 22 kHz has no room for one), so every reader takes the same length
// from the frames. The file lasts as long as the samples, to the nearest frame, when they end in a
// pause long enough to give up the encoder's delay and padding (espeak-ng's closing pause is); else
// it keeps every sample and is up to 78 ms longer.
// Every call has an encoder of its own, so calls run in parallel.

#include <cstdint>
#include <string>
#include <vector>

namespace synth {

class Mp3Encoder {
public:
    static constexpr int kBitrateKbps = 48;

    // Empty when LAME refuses the sample rate.
    static std::string Encode(const std::vector<std::int16_t>& samples, int sampleRate);
};

}  // namespace synth
