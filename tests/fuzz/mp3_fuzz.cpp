// The MP3 frame walker reads bytes from the network: any bytes give a duration that is not
// negative and no longer than the bytes could hold; an ID3v2 tag before the audio changes
// nothing; and frames built from the input's first bytes last exactly their samples.
// Input: the MP3 bytes (the first four also serve as a frame header).

#include "fuzz_input.h"
#include "speech/audio_join.h"

#include <cmath>

namespace {

struct Header {
    std::size_t bytes = 0;
    unsigned samples = 0;
    unsigned rate = 0;
};

// The frame that four bytes describe, worked out from the MPEG tables independently.
std::optional<Header> Describe(const unsigned char* h) {
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0)
        return std::nullopt;
    const unsigned version = (h[1] >> 3) & 3, layer = (h[1] >> 1) & 3;
    const unsigned bitrateIndex = h[2] >> 4, rateIndex = (h[2] >> 2) & 3, padding = (h[2] >> 1) & 1;
    if (version == 1 || layer == 0 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3)
        return std::nullopt;
    static const unsigned kV1[3][15] = {
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},       // layer III
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},      // layer II
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448}};  // layer I
    static const unsigned kV2[2][15] = {
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},        // layers II, III
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256}};  // layer I
    const bool mpeg1 = version == 3;
    const unsigned kbps = mpeg1 ? kV1[layer - 1][bitrateIndex] : kV2[layer == 3 ? 1 : 0][bitrateIndex];
    static const unsigned kRates[3] = {44100, 48000, 32000};
    Header frame;
    frame.rate = kRates[rateIndex] / (mpeg1 ? 1 : version == 2 ? 2 : 4);
    if (layer == 3) {
        frame.samples = 384;
        frame.bytes = (12000 * kbps / frame.rate + padding) * 4;
    } else {
        frame.samples = (layer == 1 && !mpeg1) ? 576 : 1152;
        frame.bytes = frame.samples / 8 * 1000 * kbps / frame.rate + padding;
    }
    return frame;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::int64_t us = PubUtils::Mp3DurationUs(bytes);
    FUZZ_CHECK(us >= 0);
    // The densest frames (8 kbit/s at 11025 Hz) hold a little over 1 ms a byte; one cut-off frame at
    // the end may count whole.
    FUZZ_CHECK(us <= static_cast<std::int64_t>(size) * 1010 + 144000);

    // An ID3v2 tag of any content before the audio is skipped whole.
    std::string tagged = "ID3\x04";
    tagged += '\0';
    tagged += '\0';
    const std::size_t tagSize = std::min<std::size_t>(size, 0x0FFFFFFF);
    for (const int shift : {21, 14, 7, 0})
        tagged += static_cast<char>((tagSize >> shift) & 0x7F);
    tagged += std::string(bytes.substr(0, tagSize));
    if (!bytes.starts_with("ID3"))
        FUZZ_CHECK(PubUtils::Mp3DurationUs(tagged + std::string(bytes)) == us);

    // Frames of the header the first bytes make, filled with zeros: their samples over their rate.
    if (size >= 4) {
        unsigned char head[4] = {0xFF, static_cast<unsigned char>(data[1] | 0xE0), data[2], data[3]};
        if (const auto frame = Describe(head); frame && frame->bytes >= 4) {
            const std::size_t count = 1 + data[0] % 8;
            std::string stream;
            for (std::size_t i = 0; i < count; ++i) {
                stream.append(reinterpret_cast<const char*>(head), 4);
                stream.append(frame->bytes - 4, '\0');
            }
            const double seconds = static_cast<double>(count * frame->samples) / frame->rate;
            FUZZ_CHECK(std::llabs(PubUtils::Mp3DurationUs(stream) - std::llround(seconds * 1e6)) <= 1);
            // An ID3v1 tag after them is no audio.
            std::string withTag = stream + "TAG" + std::string(125, ' ');
            FUZZ_CHECK(PubUtils::Mp3DurationUs(withTag) == PubUtils::Mp3DurationUs(stream));
        }
    }
    return 0;
}
