// Figures of a long Chinese text, a 300,000-character novel, against the local speech service with
// the latency and the per-second quota of a real account (1 s, 5 requests a second), at
// RequestsPerSecond 5:
//   - requests and wall time of the conversion, against the ideal (requests / 5 s);
//   - the same novel cut the old way (at most 1000 UTF-8 bytes a piece) started once a second;
//   - joining 600 pieces of 10 s by copying their frames against re-encoding them;
//   - the piece cache: the novel converted again, and the cost of a lookup per piece.
//   - 200 pieces at RequestsPerSecond 5 and 10 against that quota: pieces a second, refusals.
// Run: build/bench/long_text_bench [join|rate|novel|all]   (the novel takes about two minutes)

#include "app/data.h"
#include "core/logger.h"
#include "core/paths.h"
#include "platform/error.h"
#include "platform/file_ops.h"
#include "speech/audio_convert.h"
#include "speech/audio_join.h"
#include "speech/pipeline_setup.h"
#include "speech/text_loader.h"
#include "support/media_info.h"
#include "support/speech_server.h"
#include "support/test_env.h"
#include "synth/synthesis.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

SpeechOverrides CloudOverrides() {
    SpeechOverrides overrides;
    overrides.engine = EngineKind::Cloud;
    return overrides;
}

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Takes the vector by value, so the caller's order is left alone. For an even size it returns the
// upper of the two middle values.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Sentences of common characters, a comma or a full stop after each, a paragraph every few.
std::string Novel(std::size_t characters) {
    // Thirty common characters, each 3 bytes in UTF-8.
    static const char* const kCharacters[] = {"的", "一", "是", "不", "了", "人", "我", "在", "有", "他",
                                              "这", "中", "大", "来", "上", "国", "个", "到", "说", "们",
                                              "为", "子", "和", "你", "地", "出", "道", "也", "时", "年"};
    std::mt19937 random(300000);
    std::string text;
    std::size_t count = 0;
    int sentence = 0;
    while (count < characters) {
        // Each sentence has 6 to 30 characters. The count below takes in the mark and, on every
        // sixth sentence, the newline.
        const int length = 6 + static_cast<int>(random() % 25);
        for (int i = 0; i < length; ++i)
            text += kCharacters[random() % std::size(kCharacters)];
        count += static_cast<std::size_t>(length) + 1;
        text += random() % 3 == 0 ? "，" : "。";
        if (++sentence % 6 == 0) {
            text += "\n";
            ++count;
        }
    }
    return text;
}

// The former measure: pieces of at most 1000 UTF-8 bytes at the same marks, for the figures of
// before.
std::size_t Utf8PieceCount(const std::string& text) {
    // The marks are tried in this order, and the first one found in the window wins even if a
    // later mark would cut further on. In this novel, which has no carriage returns, the cut falls
    // at the last newline in the window, or else at the last full stop. The window is widened by
    // the mark's length so that a mark starting at byte 1000 still counts. Returns 0 when the
    // window holds none of the marks.
    static const char* const kMarks[] = {"\r\n", "\n", "\r", "。", "；", "，", ".", ";"};
    std::size_t pieces = 0;
    std::string_view rest(text);
    while (!rest.empty()) {
        ++pieces;
        // A rest shorter than 1000 bytes is the last piece.
        if (rest.size() < 1000)
            break;
        std::size_t end = std::string_view::npos;
        for (const char* mark : kMarks) {
            const std::size_t at = rest.substr(0, 1000 + std::strlen(mark)).rfind(mark);
            if (at != std::string_view::npos && at <= 1000) {
                end = at + std::strlen(mark);
                break;
            }
        }
        if (end == std::string_view::npos)
            return 0;
        rest.remove_prefix(end);
    }
    return pieces;
}

struct Conversion {
    double seconds = 0;
    // The other two fields: `seconds` runs from StartJob to Complete or Failed, and `joinSeconds`
    // runs from the first poll that saw Joining to the end.
    double startSeconds = 0;  // StartJob alone: copy, read, cut, cache lookups
    double joinSeconds = 0;
    JobOutcome outcome;
};

Conversion Convert(const std::string& path, bool cache) {
    Conversion run;
    ConvertContext context = MakeConvertContext(CData::Instance().Pipeline(), CloudOverrides());
    // Without the cache, every piece is sent to the service.
    if (!cache)
        context.cache.reset();
    CAudioConvert convert(std::move(context));
    const auto start = Clock::now();
    // If the job does not start, the Conversion comes back with zero times.
    if (!convert.StartJob(path))
        return run;
    run.startSeconds = Seconds(Clock::now() - start);
    Clock::time_point joinStart{};
    for (;;) {
        run.outcome = convert.GetJobOutcome(path);
        // Only the first Joining seen sets the start. With polls every 2 ms, the join time is
        // accurate to about that much.
        if (run.outcome.state == JobState::Joining && joinStart == Clock::time_point{})
            joinStart = Clock::now();
        if (run.outcome.state == JobState::Complete || run.outcome.state == JobState::Failed)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    run.seconds = Seconds(Clock::now() - start);
    run.joinSeconds = joinStart == Clock::time_point{} ? 0 : Seconds(Clock::now() - joinStart);
    return run;
}

void NovelFigures(testenv::ScopedEnvironment& env) {
    // The server answers after 1 s, allows 5 requests a second and returns stock audio, like a
    // real account.
    testenv::SpeechServer server({"--delay-ms", "1000", "--qps", "5", "--stock-audio"});
    testenv::WriteFile(env.DataDir() + "/config.ini",
                       "[Parlatto]\nEngine=cloud\nRequestsPerSecond=5\nTokenUrl=" + server.TokenUrl() +
                           "\nSynthesisUrl=" + server.SynthesisUrl() + "\n");
    const std::string text = Novel(300000);
    const std::string path = env.Root() + "/novel.txt";
    testenv::WriteFile(path, text);
    std::vector<std::string> pieces;
    // SplitText gives the service's measure of pieces. Utf8PieceCount gives the former 1000-byte
    // measure, for comparison.
    PubUtils::SplitText(text, pieces);
    const std::size_t before = Utf8PieceCount(text);
    std::printf("The novel: %zu bytes; %zu pieces by the service's measure, %zu by UTF-8 bytes\n",
                text.size(), pieces.size(), before);

    const Conversion first = Convert(path, true);
    const testenv::SpeechServerStats stats = server.Stats();
    // At 5 requests a second, N requests cannot take less than N / 5 seconds. A ratio near 1 means
    // the quota was used fully.
    const double ideal = static_cast<double>(stats.synthesisRequests) / 5;
    std::printf("Conversion at RequestsPerSecond 5 against 1 s latency and a quota of 5 a second: %s\n",
                first.outcome.state == JobState::Complete ? "complete" : "FAILED");
    std::printf(
        "  requests %ld (refused by the quota %ld), wall %.1f s, ideal %.1f s, ratio %.3f, "
        "%.2f pieces/s\n",
        stats.synthesisRequests, stats.qpsRefused, first.seconds, ideal, first.seconds / ideal,
        first.outcome.count / first.seconds);
    std::printf("  join of %d pieces: %.2f s\n", first.outcome.count, first.joinSeconds);
    // The former pace was one start a second, so `before` requests took about `before` seconds.
    std::printf("Before: %zu requests at one start a second: about %zu s (%.1f min), then a re-encode\n",
                before, before, before / 60.0);

    std::vector<double> cached, uncached, whole;
    for (int rep = 0; rep < 5; ++rep) {
        const Conversion again = Convert(path, true);
        cached.push_back(again.startSeconds);
        whole.push_back(again.seconds);
    }
    // Requests made during the five cached runs. If every piece came from the cache, this is zero.
    const long againRequests = server.Stats().synthesisRequests - stats.synthesisRequests;
    server.Hold();  // a start without the cache sends its first piece, which must not finish
    // Without the cache, StartJob does no lookups. Its time subtracted from the cached StartJob
    // leaves the lookup cost. RemoveJob drops the held job before the next run.
    for (int rep = 0; rep < 5; ++rep) {
        ConvertContext context = MakeConvertContext(CData::Instance().Pipeline(), CloudOverrides());
        context.cache.reset();
        CAudioConvert convert(std::move(context));
        const auto start = Clock::now();
        convert.StartJob(path);
        uncached.push_back(Seconds(Clock::now() - start));
        convert.RemoveJob(path);
    }
    server.Release();
    // The median difference spread over the pieces, in microseconds. For example, 0.5 s with the
    // cache against 0.2 s without, over 1000 pieces, gives 300 us a piece.
    const double lookupUs = (Median(cached) - Median(uncached)) / static_cast<double>(pieces.size()) * 1e6;
    std::printf(
        "Converted again, every piece from the cache (median of 5): %.2f s in all, %ld requests; "
        "StartJob %.3f s with the cache, %.3f s without: %.0f us a piece\n",
        Median(whole), againRequests, Median(cached), Median(uncached), lookupUs);
}

// 200 pieces against 1 s latency and a quota of 5 a second, at RequestsPerSecond 5 and 10.
void RateFigures(testenv::ScopedEnvironment& env) {
    // A fresh server and config for each rate. PieceCacheMB=0 together with Convert(path, false)
    // makes every piece a request, so refusals show when the rate exceeds the quota of 5.
    for (const int rate : {5, 10}) {
        testenv::SpeechServer server({"--delay-ms", "1000", "--qps", "5", "--stock-audio"});
        testenv::WriteFile(
            env.DataDir() + "/config.ini",
            "[Parlatto]\nEngine=cloud\nPieceCacheMB=0\nRequestsPerSecond=" + std::to_string(rate) +
                "\nTokenUrl=" + server.TokenUrl() + "\nSynthesisUrl=" + server.SynthesisUrl() + "\n");
        std::string text;
        // 200 numbered paragraphs, each padded with 900 spaces.
        for (int i = 1; i <= 200; ++i)
            text += std::string(900, ' ') + "第" + std::to_string(i) + "段。\n";
        const std::string path = env.Root() + "/rate" + std::to_string(rate) + ".txt";
        testenv::WriteFile(path, text);
        const Conversion run = Convert(path, false);
        const testenv::SpeechServerStats stats = server.Stats();
        std::printf(
            "RequestsPerSecond %2d against a quota of 5: %s, %d pieces in %.1f s: %.2f pieces/s "
            "(%.3f of 5); %ld requests, %ld refused by the quota\n",
            rate, run.outcome.state == JobState::Complete ? "complete" : "FAILED", run.outcome.count,
            run.seconds, run.outcome.count / run.seconds, run.outcome.count / run.seconds / 5,
            stats.synthesisRequests, stats.qpsRefused);
    }
}

void JoinFigures(testenv::ScopedEnvironment& env) {
    // About ten seconds of the offline voice, copied 600 times.
    std::string sentence;
    // The sentence is 16 characters of 3 bytes, 48 bytes in all. Three repeats (144 bytes) pass
    // 140.
    while (sentence.size() < 140)
        sentence += "这是一段用来测试合并速度的文字。";
    const synth::SynthResult piece = synth::SynthesizeMp3(sentence, synth::VoiceSettings());
    const std::string folder = env.Root() + "/join";
    platform::MakeDirs(folder);
    testenv::WriteFile(folder + "/1.mp3", piece.mp3);
    const double pieceMs = static_cast<double>(testenv::MediaDurationMs(folder + "/1.mp3"));
    // 600 entries with indexes 0 to 599 and files 1.mp3 to 600.mp3. File 1 already exists, so only
    // the others are written. All are copies of one encoded piece.
    PieceList pieces;
    for (int i = 1; i <= 600; ++i) {
        auto audio = std::make_shared<AudioPiece>();
        audio->index = i - 1;
        audio->file = folder + "/" + std::to_string(i) + ".mp3";
        audio->audioBytes = piece.mp3.size();
        if (i > 1)
            testenv::WriteFile(audio->file, piece.mp3);
        pieces.push_back(audio);
    }
    std::vector<double> copies;
    // The copy join is timed five times into the same output, and the median is reported.
    for (int rep = 0; rep < 5; ++rep) {
        const auto start = Clock::now();
        const PubUtils::JoinResult result = PubUtils::JoinPieces(pieces, folder, "copy.mp3");
        copies.push_back(Seconds(Clock::now() - start));
        if (!result.ok)
            std::printf("  join failed: %s\n", result.error.c_str());
    }
    const double joinedMs = static_cast<double>(testenv::MediaDurationMs(folder + "/copy.mp3"));
    const auto start = Clock::now();
    // The re-encode is timed once, in the same folder.
    PubUtils::RunFfmpeg(PubUtils::JoinArguments("encoded.mp3", false), folder, false);
    const double encode = Seconds(Clock::now() - start);
    // Drift of the joined length from 600 × the piece's length, in percent. For example, 6000.6 s
    // joined against 6000 s gives 0.010 %.
    std::printf(
        "Join of 600 pieces of %.1f s: copy %.2f s (median of 5), re-encode %.1f s, ratio %.0f; "
        "joined %.1f s against the pieces' %.1f s (%.3f %% off)\n",
        pieceMs / 1000, Median(copies), encode, encode / Median(copies), joinedMs / 1000,
        600 * pieceMs / 1000, (joinedMs - 600 * pieceMs) / (600 * pieceMs) * 100);
}

}  // namespace

int main(int argc, char** argv) {
    // Line buffering prints each result as it is ready, which matters during the novel's
    // minutes-long run.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string what = argc > 1 ? argv[1] : "all";
    testenv::ScopedEnvironment env;
    platform::SetDebugOutputEnabled(false);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    PubUtils::GetDataDir();
    Logger::OpenGlobal();
    platform::MessageQueue window;
    // Conversions post their status to this window. The window is detached again before main
    // returns.
    CData::Instance().SetMainWindow(window.Handle());
    if (what == "join" || what == "all")
        JoinFigures(env);
    if (what == "rate" || what == "all")
        RateFigures(env);
    if (what == "novel" || what == "all")
        NovelFigures(env);
    CData::Instance().SetMainWindow(platform::WindowHandle::Null);
    return 0;
}
