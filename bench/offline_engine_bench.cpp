// Pieces per second of the offline engine: a Chinese text of 50 pieces of 300 to 500 characters
// (the size the program cuts for the cloud service's limit of 1024 GBK bytes), synthesised with
// one thread and with one thread per processor calling synth::SynthesizeMp3 at once. espeak-ng is
// serialised and LAME is not, so the gain from threads is bounded by the encoder's share, which
// is measured apart.
// Run: build/bench/offline_engine_bench [PIECES]

#include "synth/mp3_encoder.h"
#include "synth/synthesis.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const char* const kHanzi[] = {"天", "气", "很", "好", "我", "们", "去", "公", "园", "散", "步", "今",
                              "年", "的", "书", "文", "本", "语", "音", "合", "成", "说", "话", "中",
                              "山", "水", "人", "家", "看", "走", "心", "里", "风", "雨", "夜", "门"};

// Clauses of 4 to 12 characters; the last of each sentence ends with "。".
std::string Piece(std::mt19937& random) {
    const std::size_t target = 300 + random() % 201;
    std::string piece;
    std::size_t characters = 0;
    while (characters < target) {
        const int clauses = 2 + random() % 3;
        for (int c = 0; c < clauses && characters < target; ++c) {
            const std::size_t length = 4 + random() % 9;
            for (std::size_t i = 0; i < length; ++i)
                piece += kHanzi[random() % std::size(kHanzi)];
            characters += length;
            piece += c + 1 == clauses ? "。" : "，";
        }
    }
    return piece;
}

struct Run {
    double seconds = 0;
    int failed = 0;
    std::size_t mp3Bytes = 0;
};

Run SynthesizeAll(const std::vector<std::string>& pieces, unsigned threads) {
    std::atomic<std::size_t> next{0};
    std::atomic<int> failed{0};
    std::atomic<std::size_t> bytes{0};
    const auto start = Clock::now();
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (std::size_t i = next++; i < pieces.size(); i = next++) {
                const synth::SynthResult result = synth::SynthesizeMp3(pieces[i], synth::VoiceSettings());
                if (!result.ok)
                    ++failed;
                bytes += result.mp3.size();
            }
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    return {std::chrono::duration<double>(Clock::now() - start).count(), failed.load(), bytes.load()};
}

// Seconds LAME takes for `audioSeconds` of speech-like samples on one thread.
double EncodeSeconds(double audioSeconds, int sampleRate) {
    std::vector<std::int16_t> samples(static_cast<std::size_t>(audioSeconds * sampleRate));
    std::mt19937 random(7);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] =
            static_cast<std::int16_t>(3000 * std::sin(double(i) * 0.06) + int(random() % 2001) - 1000);
    const auto start = Clock::now();
    const std::string mp3 = synth::Mp3Encoder::Encode(samples, sampleRate);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return mp3.empty() ? -1 : seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    const synth::EngineInfo engine = synth::StartEngine();
    if (!engine.ok) {
        std::fprintf(stderr, "offline_engine_bench: %s\n", engine.error.c_str());
        return 1;
    }
    std::mt19937 random(2024);
    std::vector<std::string> pieces;
    std::size_t characters = 0;
    for (int i = 0; i < count; ++i) {
        pieces.push_back(Piece(random));
        characters += pieces.back().size() / 3;  // every character and mark is 3 UTF-8 bytes
    }
    std::printf(
        "offline engine: %d Chinese pieces, %zu characters with marks (%.0f a piece), voice 0, speed 5\n",
        count, characters, double(characters) / count);

    const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
    double audioSeconds = 0;
    for (const unsigned threads : {1u, processors}) {
        const Run run = SynthesizeAll(pieces, threads);
        // 48 kbit/s constant bit rate: 6000 bytes a second of audio.
        audioSeconds = double(run.mp3Bytes) / 6000;
        std::printf("  %2u thread%s: %6.1f s, %5.2f pieces/s, %5.1f s of audio per second%s\n", threads,
                    threads == 1 ? " " : "s", run.seconds, count / run.seconds, audioSeconds / run.seconds,
                    run.failed ? " (some failed)" : "");
        if (processors == 1)
            break;
    }
    const double encode = EncodeSeconds(audioSeconds, engine.sampleRate);
    std::printf("  LAME alone, one thread: %.1f s for the %.0f s of audio (the part that runs in parallel)\n",
                encode, audioSeconds);
    return 0;
}
