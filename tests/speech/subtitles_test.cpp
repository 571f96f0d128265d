#include "speech/subtitles.h"

#include "speech/speech_pauses.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> SentenceTexts(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& [begin, end] : PubUtils::Sentences(text))
        out.push_back(text.substr(begin, end - begin));
    return out;
}

TEST(Subtitles, OneCuePerSentence) {
    using V = std::vector<std::string>;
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
    struct Case {
        const char* what;
        std::vector<std::int64_t> estimates;
        std::vector<Pause> pauses;
        std::vector<std::int64_t> pieceStarts;
        std::vector<std::int64_t> expected;
    };
    const Case cases[] = {
        {"each to the nearest pause's end",
         {0, 2000, 5000},
         {{1200, 1500}, {2100, 2400}, {5200, 5600}},
         {0},
         {0, 2400, 5600}},
        {"nothing within a second: the estimate stays",
         {0, 3000},
         {{1500, 1800}, {4100, 4300}},
         {0},
         {0, 3000}},
        {"a piece's first cue is exact",
         {0, 4000, 4500},
         {{3700, 3900}, {4600, 4700}},
         {0, 4000},
         {0, 4000, 4700}},
        {"never into the next piece", {0, 3800}, {{3900, 4100}}, {0, 4000}, {0, 3800}},
        {"never before the cue before", {0, 2000, 2100}, {{1900, 2050}}, {0}, {0, 2050, 2100}},
        {"no pauses heard", {0, 1234}, {}, {0}, {0, 1234}},
    };
    for (const Case& c : cases) {
        std::vector<PubUtils::Cue> cues;
        for (const std::int64_t start : c.estimates)
            cues.push_back({start, 0, "句。"});
        cues.back().endMs = 9000;
        const std::vector<PubUtils::Cue> aligned = PubUtils::AlignCuesToPauses(cues, c.pauses, c.pieceStarts);
        ASSERT_EQ(aligned.size(), c.expected.size()) << c.what;
        for (std::size_t i = 0; i < aligned.size(); ++i) {
            EXPECT_EQ(aligned[i].startMs, c.expected[i]) << c.what << ", cue " << i;
            EXPECT_EQ(aligned[i].endMs, i + 1 < aligned.size() ? c.expected[i + 1] : 9000) << c.what;
        }
    }
}

TEST(Subtitles, PausesAndLevelAreReadFromFfmpegsLog) {
    const std::string log =
        "Input #0, mp3, from 'audio.mp3':\n"
        "[silencedetect @ 0x55d] silence_start: 0\n"
        "[silencedetect @ 0x55d] silence_end: 0.0710658 | silence_duration: 0.0710658\n"
        "[silencedetect @ 0x55d] silence_start: 1.94327\n"
        "[silencedetect @ 0x55d] silence_end: 2.10263 | silence_duration: 0.1593651\n"
        "[silencedetect @ 0x55d] silence_end: nonsense | silence_duration: 1\n"
        "[silencedetect @ 0x55d] silence_end: 3.5\n"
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
    EXPECT_TRUE(PubUtils::ParsePauses("silence_end: 1 | silence_dur").empty());

    const std::string levels =
        "[Parsed_astats_0 @ 0x1] Channel: 1\n[Parsed_astats_0 @ 0x1] RMS level dB: -3.0\n"
        "[Parsed_astats_0 @ 0x1] Overall\n[Parsed_astats_0 @ 0x1] RMS level dB: -19.803437\n";
    EXPECT_DOUBLE_EQ(PubUtils::ParseRmsLevel(levels).value_or(0), -19.803437);
    EXPECT_FALSE(PubUtils::ParseRmsLevel("[Parsed_astats_0 @ 0x1] Overall\nRMS level dB: -inf\n"));
    EXPECT_FALSE(PubUtils::ParseRmsLevel(""));
}

TEST(Subtitles, SrtAndLrcForms) {
    const std::vector<PubUtils::Cue> cues = {
        {0, 1234, "第一句。"}, {3723456, 3725000, "second"}, {6000000, 6000010, "末"}};
    EXPECT_EQ(PubUtils::ToSrt(cues),
              "1\n00:00:00,000 --> 00:00:01,234\n第一句。\n\n"
              "2\n01:02:03,456 --> 01:02:05,000\nsecond\n\n"
              "3\n01:40:00,000 --> 01:40:00,010\n末\n\n");
    EXPECT_EQ(PubUtils::ToLrc(cues), "[00:00.00]第一句。\n[62:03.45]second\n[100:00.00]末\n");
}

}  // namespace
