// How well subtitle cues follow the speech, with the offline voice: each sentence of a 40-sentence
// Chinese text is synthesised on its own to learn its true start in the whole (the sum of the
// sentences before it); the text is then cut into pieces as a conversion cuts it, each piece
// synthesised, and the cues timed from the pieces' lengths. Prints the error of every cue start,
// its median and its largest value. Every MP3 made on its own carries the encoder's delay and the
// padding of its last frame, so the sum of the sentences' lengths outgrows the pieces'; the figures
// are also given against that sum less this overhead (learnt from pairs of sentences said
// together and apart).
// Run: build/bench/subtitle_bench

#include "speech/audio_join.h"
#include "speech/subtitles.h"
#include "speech/text_loader.h"
#include "synth/synthesis.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string Sentence(int i) {
    static const char* const kParts[] = {
        "今天的天气很好",           "我们一起去公园散步",         "他说这本书非常有意思",
        "城市的夜晚灯火通明",       "她在图书馆里读了一下午的书", "火车缓缓地驶进了车站",
        "孩子们在操场上快乐地奔跑", "这个问题需要仔细地想一想"};
    std::string text = kParts[i % 8];
    if (i % 3 == 0)
        text += "，" + std::string(kParts[(i + 3) % 8]);
    if (i % 5 == 0)
        text += "，还有2024年的计划";
    static const char* const kEnds[] = {"。", "！", "？", "。"};
    return text + kEnds[i % 4];
}

std::int64_t DurationUs(const std::string& text) {
    const synth::SynthResult result = synth::SynthesizeMp3(text, synth::VoiceSettings());
    return result.ok ? PubUtils::Mp3DurationUs(result.mp3) : 0;
}

}  // namespace

int main() {
    std::vector<std::string> sentences;
    std::string text;
    for (int i = 0; i < 40; ++i) {
        sentences.push_back(Sentence(i));
        text += sentences.back();
        if (i % 6 == 5)
            text += "\n";
    }
    std::vector<double> alone;
    std::vector<double> truth{0};
    for (const std::string& sentence : sentences) {
        alone.push_back(DurationUs(sentence) / 1e6);
        truth.push_back(truth.back() + alone.back());
    }
    double overhead = 0;
    for (std::size_t i = 0; i + 1 < sentences.size(); i += 2)
        overhead += alone[i] + alone[i + 1] - DurationUs(sentences[i] + sentences[i + 1]) / 1e6;
    overhead /= static_cast<double>(sentences.size() / 2);

    std::vector<std::string> pieces;
    PubUtils::SplitText(text, pieces);
    std::vector<std::int64_t> durations;
    for (const std::string& piece : pieces)
        durations.push_back(DurationUs(piece));
    const std::vector<PubUtils::Cue> cues = PubUtils::MakeCues(pieces, durations);
    if (cues.size() != sentences.size()) {
        std::printf("%zu cues for %zu sentences\n", cues.size(), sentences.size());
        return 1;
    }
    std::vector<double> errors;
    for (std::size_t i = 0; i < cues.size(); ++i) {
        errors.push_back(std::fabs(cues[i].startMs / 1000.0 - truth[i]));
        std::printf("%2zu  cue %7.2f s  truth %7.2f s  error %.2f s  %s\n", i + 1, cues[i].startMs / 1000.0,
                    truth[i], errors.back(), cues[i].text.c_str());
    }
    std::vector<double> corrected;
    for (std::size_t i = 0; i < cues.size(); ++i)
        corrected.push_back(
            std::fabs(cues[i].startMs / 1000.0 - (truth[i] - overhead * static_cast<double>(i))));
    std::sort(corrected.begin(), corrected.end());
    std::vector<double> sorted = errors;
    std::sort(sorted.begin(), sorted.end());
    double audio = 0;
    for (const std::int64_t d : durations)
        audio += d / 1e6;
    std::printf("the pieces last %.2f s, the sentences on their own %.2f s\n", audio, truth.back());
    std::printf("%zu pieces, %zu cues: median error %.3f s, largest %.3f s, %zu over 0.5 s\n", pieces.size(),
                cues.size(), sorted[sorted.size() / 2], sorted.back(),
                static_cast<std::size_t>(
                    std::count_if(errors.begin(), errors.end(), [](double e) { return e > 0.5; })));
    std::printf(
        "less the overhead of %.3f s a sentence made on its own: median error %.3f s, largest %.3f s, "
        "%zu over 0.5 s\n",
        overhead, corrected[corrected.size() / 2], corrected.back(),
        static_cast<std::size_t>(
            std::count_if(corrected.begin(), corrected.end(), [](double e) { return e > 0.5; })));
    return 0;
}
