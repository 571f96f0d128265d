#include "synth/mp3_encoder.h"

#include <lame/lame.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace {

struct LameCloser {
    void operator()(lame_global_flags* flags) const { lame_close(flags); }
};

// LAME fills shared tables on its first set-up; only the set-up is serialised.
std::mutex& SetupMutex() {
    static std::mutex mutex;
    return mutex;
}

// The closing quiet of espeak-ng's speech is not zeros but a fading tail some 30 dB under the voice.
std::size_t QuietTail(const std::vector<std::int16_t>& samples) {
    int peak = 0;
    for (const std::int16_t sample : samples)
        peak = std::max(peak, std::abs(static_cast<int>(sample)));
    const int quiet = std::max(16, peak / 16);
    std::size_t count = 0;
    for (auto it = samples.rbegin(); it != samples.rend() && std::abs(static_cast<int>(*it)) <= quiet; ++it)
        ++count;
    return count;
}

// LAME puts its delay of one frame before the samples and closes with between one and two frames,
// so an MP3 outlasts what it holds by 52 to 78 ms at 22 kHz. Said sentence by sentence, a text would
// then last seconds longer than said at once, and cues timed from either would drift apart. Taking
// that overhead out of the quiet tail makes the file last as long as its samples, to the nearest
// frame; a text that ends without one keeps every sample and is that much longer.
std::size_t SamplesToKeep(const std::vector<std::int16_t>& samples, int delay, int frameSize) {
    if (samples.empty() || delay < 0 || frameSize <= 0)
        return samples.size();
    const auto frame = static_cast<std::size_t>(frameSize);
    const std::size_t wanted = (samples.size() + frame / 2) / frame * frame;
    // The encoded length for n samples is frameSize * (ceil((n + delay) / frameSize) + 1).
    const std::size_t overhead = frame + static_cast<std::size_t>(delay);
    const std::size_t reachable = wanted > overhead ? wanted - overhead : 1;
    const std::size_t lowest = samples.size() - std::min(samples.size() - 1, QuietTail(samples));
    return std::clamp(reachable, lowest, samples.size());
}

// A tail cut short ends in a fade of a few milliseconds rather than a click.
void FadeOut(std::vector<std::int16_t>& samples, std::size_t length) {
    length = std::min(length, samples.size());
    const std::size_t start = samples.size() - length;
    for (std::size_t i = 0; i < length; ++i)
        samples[start + i] = static_cast<std::int16_t>(samples[start + i] * static_cast<double>(length - i) /
                                                       static_cast<double>(length + 1));
}

}  // namespace

namespace synth {

std::string Mp3Encoder::Encode(const std::vector<std::int16_t>& samples, int sampleRate) {
    std::unique_ptr<lame_global_flags, LameCloser> lame;
    {
        std::lock_guard lock(SetupMutex());
        lame.reset(lame_init());
        if (!lame)
            return {};
        lame_set_num_channels(lame.get(), 1);
        lame_set_mode(lame.get(), MONO);
        lame_set_in_samplerate(lame.get(), sampleRate);
        lame_set_out_samplerate(lame.get(), sampleRate);
        lame_set_VBR(lame.get(), vbr_off);
        lame_set_brate(lame.get(), kBitrateKbps);
        lame_set_quality(lame.get(), 5);
        lame_set_bWriteVbrTag(lame.get(), 0);
        lame_set_write_id3tag_automatic(lame.get(), 0);
        if (lame_init_params(lame.get()) < 0)
            return {};
    }
    // An empty text still gives a playable file: a tenth of a second of silence.
    std::vector<std::int16_t> kept;
    const std::vector<std::int16_t>* input = &samples;
    if (samples.empty()) {
        kept.assign(static_cast<std::size_t>(sampleRate / 10), 0);
        input = &kept;
    }
    const std::size_t keep =
        SamplesToKeep(*input, lame_get_encoder_delay(lame.get()), lame_get_framesize(lame.get()));
    if (keep < input->size()) {
        if (input != &kept)
            kept.assign(input->begin(), input->begin() + static_cast<std::ptrdiff_t>(keep));
        kept.resize(keep);
        FadeOut(kept, static_cast<std::size_t>(sampleRate / 200));
        input = &kept;
    }

    constexpr std::size_t kChunk = 8192;
    std::vector<unsigned char> buffer(kChunk * 5 / 4 + 7200);
    std::string out;
    for (std::size_t offset = 0; offset < input->size(); offset += kChunk) {
        const auto count = static_cast<int>(std::min(kChunk, input->size() - offset));
        // Mono: LAME reads the left channel only.
        const short* pcm = input->data() + offset;
        const int written =
            lame_encode_buffer(lame.get(), pcm, pcm, count, buffer.data(), static_cast<int>(buffer.size()));
        if (written < 0)
            return {};
        out.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(written));
    }
    const int flushed = lame_encode_flush(lame.get(), buffer.data(), static_cast<int>(buffer.size()));
    if (flushed < 0)
        return {};
    out.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(flushed));

    return out;
}

}  // namespace synth
