// Throughput of preparing a text for synthesis: cutting 1 MiB and 10 MiB of mixed Chinese and
// English into pieces (the two must take time in proportion to size), 10 MiB of Chinese alone and of
// ASCII alone (each cut in under 10 ms on a 2-core build machine), and converting 10 MiB of GB18030
// to UTF-8. The texts are generated from a fixed seed, so runs compare.

#include "speech/chapters.h"
#include "speech/text_loader.h"

#include <benchmark/benchmark.h>
#include <iconv.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

// Twenty-four single ideographs, each three bytes in UTF-8.
const char* const kHanzi[] = {"天", "气", "很", "好", "我", "们", "去", "公", "园", "散", "步", "今",
                              "年", "的", "书", "文", "本", "语", "音", "合", "成", "测", "试", "中"};
const char* const kWords[] = {"the",    "quick",   "brown", "fox",   "jumps", "over",  "lazy", "dog",
                              "speech", "service", "reads", "every", "piece", "aloud", "with", "care"};

// Builds 2 to 5 clauses, each of 4 to 12 random ideographs. Every clause but the last ends in a
// full-width comma two times in three (when random() % 3 is nonzero) or else a semicolon, and the
// last clause ends in a full stop.
std::string Chinese(std::mt19937& random) {
    std::string sentence;
    const int clauses = 2 + random() % 4;
    for (int c = 0; c < clauses; ++c) {
        const int chars = 4 + random() % 9;
        for (int i = 0; i < chars; ++i)
            sentence += kHanzi[random() % std::size(kHanzi)];
        sentence += c + 1 == clauses ? "。" : random() % 3 ? "，" : "；";
    }
    return sentence;
}

// Builds "A" followed by 5 to 15 random words, ending in ". " so that the sentences run on within
// a line.
std::string English(std::mt19937& random) {
    std::string sentence = "A";
    const int words = 5 + random() % 11;
    for (int i = 0; i < words; ++i) {
        sentence += ' ';
        sentence += kWords[random() % std::size(kWords)];
    }
    return sentence + ". ";
}

enum class Language { Mixed, Chinese, English };

// Texts are cached per language and size. Each one comes from its own generator seeded with 1000,
// so the same pair always yields the same bytes, and std::map keeps the returned reference valid
// as later entries are added.
const std::string& GeneratedText(Language language, std::size_t size) {
    static std::map<std::pair<Language, std::size_t>, std::string> texts;
    std::string& text = texts[{language, size}];
    if (text.empty()) {
        std::mt19937 random(1000);
        while (text.size() < size) {
            // For Mixed, each sentence's language is a coin toss from the same generator.
            const bool chinese =
                language == Language::Mixed ? random() % 2 != 0 : language == Language::Chinese;
            text += chinese ? Chinese(random) : English(random);
            // On average one sentence in eight ends its line, which breaks the text into
            // paragraphs.
            if (random() % 8 == 0)
                text += "\n";
        }
        // The last sentence overshoots, so the text is cut back to exactly size bytes.
        text.resize(size);
    }
    return text;
}

// At least `size` bytes of GB18030, cut to exactly that.
std::string Gb18030Text(std::size_t size) {
    // The UTF-8 is twice the size asked for. These ideographs take two bytes in GB18030 against
    // three in UTF-8, and ASCII stays one byte, so converting 2×size bytes still yields at least
    // size. For 10 MiB that is 20 MiB in and a 40 MiB buffer.
    const std::string& utf8 = GeneratedText(Language::Mixed, size * 2);
    // The output buffer is twice the input, and the conversion of these characters never produces
    // more bytes than it reads.
    std::string out(utf8.size() * 2, '\0');
    const iconv_t cd = ::iconv_open("GB18030", "UTF-8");
    char* in = const_cast<char*>(utf8.data());
    std::size_t inLeft = utf8.size();
    char* outPtr = out.data();
    std::size_t outLeft = out.size();
    ::iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    ::iconv_close(cd);
    // out.size() - outLeft is the number of bytes iconv wrote.
    out.resize(std::min(size, out.size() - outLeft));
    return out;
}

void BM_SplitText(benchmark::State& state, Language language) {
    // The text is made before the timed loop, so generating it is not measured; range(0) is its
    // size in bytes.
    const std::string& text = GeneratedText(language, static_cast<std::size_t>(state.range(0)));
    // Reused across iterations, so SplitText fills the same vector each time.
    std::vector<std::string> pieces;
    for (auto _ : state) {
        if (!PubUtils::SplitText(text, pieces))
            state.SkipWithError("text refused");
        benchmark::DoNotOptimize(pieces.data());
    }
    // Reports throughput as the number of iterations times the text's size in bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
// The two sizes, 1 MiB and 10 MiB, show how the time scales with size. Each case runs five
// repetitions and reports only the aggregates.
BENCHMARK_CAPTURE(BM_SplitText, mixed, Language::Mixed)
    ->Arg(1 << 20)
    ->Arg(10 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_SplitText, chinese, Language::Chinese)
    ->Arg(10 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_SplitText, ascii, Language::English)
    ->Arg(10 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// A novel's lines with a chapter heading every 200 of them.
const std::string& ChapteredText(std::size_t size) {
    // A single cached text, rebuilt whenever a different size is asked for.
    static std::string text;
    if (text.size() != size) {
        text.clear();
        for (int line = 0; text.size() < size; ++line) {
            if (line % 200 == 0)
                text += "第" + std::to_string(line / 200 + 1) + "章 标题\n";
            // Every body line also contains 第一次, so 第 appears outside the headings as well.
            text += "　　这是小说里很普通的一行文字，说了一些事情，也提到了第一次见面的时候。\n";
        }
        text.resize(size);
    }
    return text;
}

void BM_FindChapters(benchmark::State& state) {
    // Built before the timed loop; FindChapters' result goes to DoNotOptimize so the call is kept.
    const std::string& text = ChapteredText(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(PubUtils::FindChapters(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FindChapters)
    ->Arg(10 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_ToUtf8TextGb18030(benchmark::State& state) {
    // Converted once, before the timed loop.
    const std::string gb = Gb18030Text(static_cast<std::size_t>(state.range(0)));
    std::string text;
    for (auto _ : state) {
        // ToUtf8Text works on the string it is given. Each iteration therefore restores the
        // GB18030 bytes, and the copy is kept out of the timing.
        state.PauseTiming();
        text = gb;
        state.ResumeTiming();
        if (!PubUtils::ToUtf8Text(text))
            state.SkipWithError("not converted");
        benchmark::DoNotOptimize(text.data());
    }
    // Throughput is counted in the GB18030 bytes that go in.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * gb.size()));
}
BENCHMARK(BM_ToUtf8TextGb18030)
    ->Arg(10 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
