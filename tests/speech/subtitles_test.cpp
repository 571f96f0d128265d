#include "speech/subtitles.h"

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
