#include "speech/chapters.h"
#include "speech/text_loader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Chapters, HeadingsAndTheirFalseFriends) {
    const struct {
        std::string line;
        bool heading;
    } cases[] = {
        {"第一章", true},
        {"第一章 初遇", true},
        {"第十二回　风雪山神庙", true},
        {"  第三百零五章：归来  ", true},
        {"　　第两千节", true},
        {"第12章 数字", true},
        {"第１２卷", true},
        {"第〇集", true},
        {"第一部", true},
        {"第九篇 结语", true},
        {"序章", true},
        {"序言", true},
        {"序", true},
        {"楔子 一个开始", true},
        {"引子", true},
        {"前言", true},
        {"尾声", true},
        {"后记：写在最后", true},
        {"终章 再见", true},
        {"番外一 小时候", true},
        {"Chapter 1", true},
        {"Chapter 12: The Storm", true},
        {"CHAPTER IV", true},
        {"Part II - Home", true},
        {"PART 3", true},
        {"Chapter1", true},
        // False friends.
        {"第一次见面的时候……", false},
        {"第一", false},
        {"第章", false},
        {"第三章很长很长很长很长很长很长很长很长很长很长很长很长很长很长很长很长很长很长很长很长很长很长很长"
         "很长很长很长很长很长字",
         false},
        {"他说第一章写得好", false},
        {"Chapter", false},
        {"Chapter One", false},
        {"chapter 1", false},
        {"Partly cloudy", false},
        {"PARTIAL 2", false},
        {"Part 1st", false},
        {"", false},
        {"　　", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PubUtils::IsChapterHeading(c.line), c.heading) << c.line;
}

TEST(Chapters, FortyCharactersAtMost) {
    std::string title;
    for (int i = 0; i < 37; ++i)
        title += "字";
    EXPECT_TRUE(PubUtils::IsChapterHeading("第三章" + title));          // 40 characters
    EXPECT_FALSE(PubUtils::IsChapterHeading("第三章" + title + "字"));  // 41
}

TEST(Chapters, FoundInTextOrderWithTheOpeningAsAChapterOfItsOwn) {
    using C = std::vector<std::pair<std::string, std::size_t>>;
    const auto found = [](const std::string& text) {
        C chapters;
        for (const auto& chapter : PubUtils::FindChapters(text))
            chapters.emplace_back(chapter.title, chapter.offset);
        return chapters;
    };
    EXPECT_EQ(found("没有标题的文字。\n第二行。\n"), C{});
    EXPECT_EQ(found("第一章 开始\n正文。\n第二章\n正文。"), (C{{"第一章 开始", 0}, {"第二章", 27}}));
    EXPECT_EQ(found("前面的话。\n第一章\n正文。"), (C{{"开头", 0}, {"第一章", 16}}));
    // A blank opening (and a byte-order mark) belongs to the first chapter.
    EXPECT_EQ(found("\xEF\xBB\xBF\n　　\r\n  第一章\r\n正文。"), (C{{"第一章", 0}}));
    EXPECT_EQ(found("Intro.\r\nChapter 2\r\nText."), (C{{"开头", 0}, {"Chapter 2", 8}}));
}

TEST(Chapters, EveryChapterStartsAPieceOfItsOwn) {
    std::string body;
    while (body.size() < 2500)
        body += "这是正文的一句话，写得很长很长。";
    const std::string text = "前言\n" + body + "\n第一章 开始\n" + body + "\n第二章\n短。\n";
    const std::vector<PubUtils::Chapter> chapters = PubUtils::FindChapters(text);
    ASSERT_EQ(chapters.size(), 3u);
    std::vector<std::string> pieces;
    std::vector<int> firstPieces;
    ASSERT_TRUE(PubUtils::SplitTextByChapters(text, chapters, pieces, firstPieces));
    ASSERT_EQ(firstPieces.size(), 3u);
    EXPECT_EQ(firstPieces[0], 0);
    std::string joined;
    for (const std::string& piece : pieces) {
        joined += piece;
        EXPECT_LT(PubUtils::GbkLength(piece), 1024u);
    }
    EXPECT_EQ(joined, text);
    for (std::size_t i = 0; i < chapters.size(); ++i)
        EXPECT_TRUE(pieces[static_cast<std::size_t>(firstPieces[i])].starts_with(chapters[i].title)) << i;
    EXPECT_EQ(pieces.back(), "第二章\n短。\n");
}

}  // namespace
