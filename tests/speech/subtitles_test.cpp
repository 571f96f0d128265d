/*
 * Checks how spoken pieces of text become timed subtitles. PubUtils::Sentences cuts text into
 * sentence ranges, SpeechWeight estimates how long a stretch takes to say, and MakeCues spreads
 * each piece's duration over its sentences by weight, then moves cue starts onto the ends of
 * nearby pauses. ParsePauses and ParseRmsLevel read pauses and loudness from ffmpeg's log, and
 * ToSrt and ToLrc write cues out. Durations go into MakeCues in microseconds; cues come out in
 * milliseconds.
 */
#include "speech/subtitles.h"

#include "speech/speech_pauses.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Turns the [begin, end) byte ranges from Sentences into their text, so cases can list the
// sentences as written.
std::vector<std::string> SentenceTexts(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& [begin, end] : PubUtils::Sentences(text))
        out.push_back(text.substr(begin, end - begin));
    return out;
}

TEST(Subtitles, OneCuePerSentence) {
    using V = std::vector<std::string>;
    // Forty characters are the most one cue holds: with a full stop after them, the stop becomes a
    // cue of its own.
    const std::string forty =
        "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十";
    const struct {
        const char* name;
        std::string text;
        V sentences;
    } cases[] = {
        {"marks", "你好。真的吗？太好了！好;不好", V{"你好。", "真的吗？", "太好了！", "好;不好"}},
        {"full-width semicolon ends one", "第一；第二", V{"第一；", "第二"}},
        {"ellipsis and runs of marks", "等等……什么？！走吧", V{"等等……", "什么？！", "走吧"}},
        {"closing quotes stay with their sentence", "他说：“走吧。”她没动。",
         V{"他说：“走吧。”", "她没动。"}},
        {"line ends, blanks left out", "  标题  \n\n　　正文，没有句号\r\n", V{"标题", "正文，没有句号"}},
        {"English", "Hello there! How are you? Fine.", V{"Hello there!", "How are you?", "Fine."}},
        {"forty characters are one cue", forty + "。", V{forty, "。"}},
        {"a long one is cut after its last comma within forty",
         "一二三四五六七八九十，一二三四五六七八九十，一二三四五六七八九十，一二三四五六七八九十。",
         V{"一二三四五六七八九十，一二三四五六七八九十，一二三四五六七八九十，", "一二三四五六七八九十。"}},
        {"without a comma after forty characters", forty + "多", V{forty, "多"}},
        {"inner punctuation is kept as written", "“啊”——是的（真的）。", V{"“啊”——是的（真的）。"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SentenceTexts(c.text), c.sentences) << c.name;
}

// The cases show that a Han character weighs 1, a Latin letter or digit 0.3, a punctuation mark
// 0.5 and whitespace nothing, so 中a， weighs 1 + 0.3 + 0.5 = 1.8.
TEST(Subtitles, WeightsFollowHowLongCharactersTakeToSay) {
    const struct {
        std::string text;
        double weight;
    } cases[] = {
        {"中文", 2}, {"abc", 0.9}, {"123", 0.9}, {"，。", 1}, {",.", 1}, {" \t\n　", 0}, {"中a，", 1.8},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(PubUtils::SpeechWeight(c.text), c.weight) << c.text;
}

TEST(Subtitles, CuesStartWhereTheirPieceStartsPlusTheirShareOfIt) {
    // Two pieces of 4 and 10 seconds: "一二。三四。" weighs 5, and "一二。" before the second cue 2.5.
    const std::vector<std::string> pieces = {"一二。三四。", "五六七八九十。"};
    // The durations are microseconds: 4000000 is the first piece's 4 s. Its second sentence starts
    // at 2.5 / 5 × 4000 = 2000 ms, and the second piece runs from 4000 to 14000 ms.
    const std::vector<PubUtils::Cue> cues = PubUtils::MakeCues(pieces, {4000000, 10000000});
    ASSERT_EQ(cues.size(), 3u);
    EXPECT_EQ(cues[0].startMs, 0);
    EXPECT_EQ(cues[0].endMs, 2000);
    EXPECT_EQ(cues[1].startMs, 2000);
    EXPECT_EQ(cues[2].startMs, 4000);
    EXPECT_EQ(cues[2].endMs, 14000);
    EXPECT_EQ(cues[2].text, "五六七八九十。");
}

TEST(Subtitles, CuesMoveToWhereTheSpeechResumesAfterTheNearestPause) {
    using PubUtils::Pause;
    // Each sentence of four characters and a full stop weighs 4.5: in a piece of 9 s they are
    // estimated 3 s apart.
    const std::vector<std::string> three = {"一二三四。五六七八。九十一二。"};
    struct Case {
        const char* what;
        std::vector<std::string> pieces;
        std::vector<std::int64_t> durationsMs;
        std::vector<Pause> pauses;
        std::vector<std::int64_t> expected;
    };
    // In the second case the estimate 3000 is 350 ms from the pause ending at 3350 and 400 from
    // the one ending at 2600, so 3350 wins; the third estimate becomes 3350 + 5650 / 2 = 6175,
    // nearest to 5900. With two pieces, the second sentence is estimated at 8.5 / 11 × 4000 =
    // 3090, and the pause ending at 4100 lies in the next piece. In the last case the third cue
    // keeps 900 + 2100 / 2 = 1950.
    const Case cases[] = {
        {"no pauses heard: the estimates", three, {9000}, {}, {0, 3000, 6000}},
        {"each to the nearest pause's end",
         three,
         {9000},
         {{2300, 2600}, {3100, 3350}, {5800, 5900}},
         {0, 3350, 5900}},
        {"nothing within a second: the estimate",
         three,
         {9000},
         {{1500, 1800}, {4100, 4300}},
         {0, 3000, 6000}},
        // Moved to 2.1 s, the second cue leaves 6.9 s for the two sentences left.
        {"the estimates after a moved cue start from it", three, {9000}, {{1900, 2100}}, {0, 2100, 5550}},
        {"a piece's first cue is its start",
         {"一二三四。", "五六七八。"},
         {4000, 4000},
         {{3600, 3900}},
         {0, 4000}},
        {"never into the next piece",
         {"一二三四五六七八。一二。", "九十。"},
         {4000, 2000},
         {{4000, 4100}},
         {0, 3090, 4000}},
        {"a pause serves one cue", {"一二。三四。五六。"}, {3000}, {{700, 900}}, {0, 900, 1950}},
    };
    for (const Case& c : cases) {
        std::vector<std::int64_t> durationsUs;
        std::int64_t totalMs = 0;
        // MakeCues takes durations in microseconds, while the expectations are in milliseconds.
        for (const std::int64_t ms : c.durationsMs) {
            durationsUs.push_back(ms * 1000);
            totalMs += ms;
        }
        const std::vector<PubUtils::Cue> cues = PubUtils::MakeCues(c.pieces, durationsUs, c.pauses);
        ASSERT_EQ(cues.size(), c.expected.size()) << c.what;
        for (std::size_t i = 0; i < cues.size(); ++i) {
            EXPECT_EQ(cues[i].startMs, c.expected[i]) << c.what << ", cue " << i;
            // Each cue ends where the next begins, and the last one ends at the end of all the
            // audio.
            EXPECT_EQ(cues[i].endMs, i + 1 < cues.size() ? c.expected[i + 1] : totalMs) << c.what;
        }
    }
}

// Seconds become rounded milliseconds, so 2.10263 gives 2103. A silence_end with its duration
// makes a pause even without a silence_start before it: 4.25 − 0.25 gives a start of 4000. Lines
// whose numbers do not parse, that lack the duration, or that give a negative or huge end add
// nothing, and the progress line is skipped.
TEST(Subtitles, PausesAndLevelAreReadFromFfmpegsLog) {
    const std::string log =
        "Input #0, mp3, from 'audio.mp3':\n"
        "[silencedetect @ 0x55d] silence_start: 0\n"
        "[silencedetect @ 0x55d] silence_end: 0.0710658 | silence_duration: 0.0710658\n"
        "[silencedetect @ 0x55d] silence_start: 1.94327\n"
        "[silencedetect @ 0x55d] silence_end: 2.10263 | silence_duration: 0.1593651\n"
        "[silencedetect @ 0x55d] silence_end: nonsense | silence_duration: 1\n"
        "[silencedetect @ 0x55d] silence_end: 3.5\n"
        "[silencedetect @ 0x55d] silence_end: -5 | silence_duration: 9\n"
        "[silencedetect @ 0x55d] silence_end: 1e300 | silence_duration: 1\n"
        "size=N/A time=00:02:37.62 bitrate=N/A speed=1.45e+03x\n"
        "[silencedetect @ 0x55d] silence_end: 4.25 | silence_duration: 0.25";
    const std::vector<PubUtils::Pause> pauses = PubUtils::ParsePauses(log);
    ASSERT_EQ(pauses.size(), 3u);
    EXPECT_EQ(pauses[0].startMs, 0);
    EXPECT_EQ(pauses[0].endMs, 71);
    EXPECT_EQ(pauses[1].startMs, 1943);
    EXPECT_EQ(pauses[1].endMs, 2103);
    EXPECT_EQ(pauses[2].startMs, 4000);
    EXPECT_EQ(pauses[2].endMs, 4250);
    // Garbled lines give no pause rather than one that ends before it starts.
    for (const char* garbled : {"silence_end: 1 | silence_dur", "silence_end: -5 | silence_duration: 9",
                                "silence_end: 1e300 | silence_duration: 1"})
        EXPECT_TRUE(PubUtils::ParsePauses(garbled).empty()) << garbled;

    // The level comes from the RMS line after Overall, not from the per-channel one before it; an
    // -inf level or no line at all gives no value.
    const std::string levels =
        "[Parsed_astats_0 @ 0x1] Channel: 1\n[Parsed_astats_0 @ 0x1] RMS level dB: -3.0\n"
        "[Parsed_astats_0 @ 0x1] Overall\n[Parsed_astats_0 @ 0x1] RMS level dB: -19.803437\n";
    EXPECT_DOUBLE_EQ(PubUtils::ParseRmsLevel(levels).value_or(0), -19.803437);
    EXPECT_FALSE(PubUtils::ParseRmsLevel("[Parsed_astats_0 @ 0x1] Overall\nRMS level dB: -inf\n"));
    EXPECT_FALSE(PubUtils::ParseRmsLevel(""));
}

TEST(Subtitles, SrtAndLrcForms) {
    // 3723456 ms is 1 h 2 min 3.456 s. SRT writes it as 01:02:03,456, while LRC counts minutes
    // past 59 and keeps only hundredths, so 456 becomes 45 and 6000000 ms becomes 100:00.00.
    const std::vector<PubUtils::Cue> cues = {
        {0, 1234, "第一句。"}, {3723456, 3725000, "second"}, {6000000, 6000010, "末"}};
    EXPECT_EQ(PubUtils::ToSrt(cues),
              "1\n00:00:00,000 --> 00:00:01,234\n第一句。\n\n"
              "2\n01:02:03,456 --> 01:02:05,000\nsecond\n\n"
              "3\n01:40:00,000 --> 01:40:00,010\n末\n\n");
    EXPECT_EQ(PubUtils::ToLrc(cues), "[00:00.00]第一句。\n[62:03.45]second\n[100:00.00]末\n");
}

}  // namespace
