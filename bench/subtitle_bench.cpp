// How well subtitle cues follow the speech, with the offline voice: each sentence of a 40-sentence
// Chinese text is synthesised on its own to learn its true start in the whole (the sum of the
// sentences before it). The text is then converted as a conversion does it: cut into pieces, each
// piece synthesised, the pieces joined, the cues estimated from the pieces' lengths and the text's
// weights, then moved to the pauses ffmpeg hears in the joined audio. Prints the error of every cue
// start, with the median and the largest, for the estimates and for the cues as delivered.
// Run: build/bench/subtitle_bench [TEXT-FILE]   (UTF-8; without one, a text of its own;
//      bench/texts/subtitle_*.txt are a story with dialogue and a text with digits and Latin words)

#include "platform/file_ops.h"
#include "speech/audio_join.h"
#include "speech/speech_pauses.h"
#include "speech/subtitles.h"
#include "speech/text_loader.h"
#include "synth/synthesis.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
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

std::string Speak(const std::string& text) {
    const synth::SynthResult result = synth::SynthesizeMp3(text, synth::VoiceSettings());
    if (!result.ok) {
        std::fprintf(stderr, "the offline engine failed: %s\n", result.error.c_str());
        std::exit(1);
    }
    return result.mp3;
}

struct Errors {
    double median = 0;
    double largest = 0;
    std::size_t over = 0;
};

Errors Measure(const std::vector<PubUtils::Cue>& cues, const std::vector<double>& truth) {
    std::vector<double> errors;
    for (std::size_t i = 0; i < cues.size(); ++i)
        errors.push_back(std::fabs(static_cast<double>(cues[i].startMs) / 1000.0 - truth[i]));
    std::sort(errors.begin(), errors.end());
    return {errors[errors.size() / 2], errors.back(),
            static_cast<std::size_t>(
                std::count_if(errors.begin(), errors.end(), [](double e) { return e > 0.5; }))};
}

}  // namespace

int main(int argc, char** argv) {
    std::string text;
    if (argc > 1) {
        const auto read = platform::ReadWholeFile(argv[1]);
        if (!read) {
            std::fprintf(stderr, "cannot read %s\n", argv[1]);
            return 1;
        }
        text = *read;
    } else {
        for (int i = 0; i < 40; ++i) {
            text += Sentence(i);
            if (i % 6 == 5)
                text += "\n";
        }
    }
    std::vector<std::string> sentences;
    for (const auto& [begin, end] : PubUtils::Sentences(text))
        sentences.push_back(text.substr(begin, end - begin));
    std::vector<double> truth{0};
    for (const std::string& sentence : sentences)
        truth.push_back(truth.back() + static_cast<double>(PubUtils::Mp3DurationUs(Speak(sentence))) / 1e6);

    char folderTemplate[] = "/tmp/subtitle_bench.XXXXXX";
    if (!::mkdtemp(folderTemplate))
        return 1;
    const std::string folder = folderTemplate;
    std::vector<std::string> pieces;
    PubUtils::SplitText(text, pieces);
    std::vector<std::int64_t> durations;
    PieceList list;
    std::int64_t total = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const std::string mp3 = Speak(pieces[i]);
        auto piece = std::make_shared<AudioPiece>();
        piece->index = static_cast<int>(i);
        piece->file = folder + "/" + std::to_string(i + 1) + ".mp3";
        platform::WriteFileAtomic(piece->file, mp3, 0644);
        list.push_back(piece);
        durations.push_back(PubUtils::Mp3DurationUs(mp3));
        total += durations.back();
    }
    const PubUtils::JoinResult joined = PubUtils::JoinPieces(list, folder, "audio.mp3");
    const PubUtils::PauseSearch search = PubUtils::FindPauses(folder, "audio.mp3");
    platform::RemoveTree(folder);
    if (!joined.ok || !search.ok) {
        std::printf("the join or the pause search failed: %s%s\n", joined.error.c_str(),
                    search.error.c_str());
        return 1;
    }

    const std::vector<PubUtils::Cue> estimates = PubUtils::MakeCues(pieces, durations);
    if (estimates.size() != sentences.size()) {
        std::printf("%zu cues for %zu sentences\n", estimates.size(), sentences.size());
        return 1;
    }
    const std::vector<PubUtils::Cue> cues = PubUtils::MakeCues(pieces, durations, search.pauses);
    std::printf(" #  truth      estimate  error   cue       error\n");
    for (std::size_t i = 0; i < cues.size(); ++i) {
        const double estimate = static_cast<double>(estimates[i].startMs) / 1000.0;
        const double cue = static_cast<double>(cues[i].startMs) / 1000.0;
        std::printf("%2zu  %7.2f s  %7.2f s %5.2f s  %7.2f s %5.2f s  %s\n", i + 1, truth[i], estimate,
                    std::fabs(estimate - truth[i]), cue, std::fabs(cue - truth[i]), cues[i].text.c_str());
    }
    std::printf("the pieces last %.2f s, the sentences on their own %.2f s; %zu pauses heard\n",
                static_cast<double>(total) / 1e6, truth.back(), search.pauses.size());
    const Errors before = Measure(estimates, truth);
    const Errors after = Measure(cues, truth);
    std::printf("%zu pieces, %zu cues\n", pieces.size(), cues.size());
    std::printf("estimated from the weights: median error %.3f s, largest %.3f s, %zu over 0.5 s\n",
                before.median, before.largest, before.over);
    std::printf("moved to the pauses:        median error %.3f s, largest %.3f s, %zu over 0.5 s\n",
                after.median, after.largest, after.over);
    return 0;
}
