#include "speech/audio_join.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// MPEG-1 Layer I, 32 kbit/s, 48 kHz, mono: 32-byte frames of 384 samples (8 ms).
std::string LayerOneFrame(const std::string& body = std::string(28, '\0')) {
    return std::string("\xFF\xFF\x14\xC0", 4) + body;
}

TEST(Mp3Duration, CountsThePlayedFramesOnly) {
    const std::string frame = LayerOneFrame();
    const std::string id3 = std::string("ID3\x04\x00\x00\x00\x00\x00\x05", 10) + "abcde";
    const struct {
        const char* name;
        std::string data;
        std::int64_t us;
    } cases[] = {
        {"three frames", frame + frame + frame, 24000},
        {"after an ID3v2 tag", id3 + frame + frame, 16000},
        {"before an ID3v1 tag", frame + "TAG" + std::string(125, 'x'), 8000},
        {"junk before the sync", "junk" + frame, 8000},
        {"an Info frame first is not played", LayerOneFrame("Info" + std::string(24, '\0')) + frame, 8000},
        // Shorter than the offset where a VBRI tag would sit: looked at without reading past it.
        {"one truncated frame", frame.substr(0, 14), 8000},
        {"nothing", "", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PubUtils::Mp3DurationUs(c.data), c.us) << c.name;
}

}  // namespace
