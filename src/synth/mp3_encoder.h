#pragma once
// Mono 16-bit samples to a complete MP3 file through LAME: constant bit rate, no ID3 tags, and
// the leading Info frame filled in after the flush so that decoders know the exact length.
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
