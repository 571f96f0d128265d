/*
 * Tests chapter detection in PubUtils. IsChapterHeading judges single lines, FindChapters returns
 * titles and byte offsets in text order, and SplitTextByChapters cuts the text into pieces so that
 * each chapter begins a piece of its own. The cases cover Chinese and English heading forms and a
 * 40-character limit. Text before the first heading is reported as a chapter titled 开头. They also
 * check that heading numbers must move forward, that sentences citing a heading are not headings,
 * that a repeated heading counts once, and that a contents list near the top is reported as a
 * single chapter.
 */
#include "speech/chapters.h"
#include "speech/text_loader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Headings may carry ASCII or full-width spaces around them, Chinese, ASCII or full-width digits,
// and a title after a space or colon. The false friends cover 第 without a unit word or number, a
// heading inside a sentence, an over-long line, lower-case chapter, spelled-out numbers and words
// that only begin with Part.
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

// 第三章 plus 37 字 makes exactly 40 characters but 120 UTF-8 bytes, so the limit counts characters,
// not bytes.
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
    // Text with no heading yields no chapters at all, not a lone 开头.
    EXPECT_EQ(found("没有标题的文字。\n第二行。\n"), C{});
    // Offsets are in bytes: the first line is 9 + 1 + 6 + 1 = 17 bytes and 正文。 plus its newline
    // adds 10, so 第二章 starts at 27.
    EXPECT_EQ(found("第一章 开始\n正文。\n第二章\n正文。"), (C{{"第一章 开始", 0}, {"第二章", 27}}));
    // The five characters 前面的话。 plus a newline take 5 × 3 + 1 = 16 bytes, so 第一章 starts at 16 and
    // the text before it becomes 开头 at 0.
    EXPECT_EQ(found("前面的话。\n第一章\n正文。"), (C{{"开头", 0}, {"第一章", 16}}));
    // A blank opening (and a byte-order mark) belongs to the first chapter.
    EXPECT_EQ(found("\xEF\xBB\xBF\n　　\r\n  第一章\r\n正文。"), (C{{"第一章", 0}}));
    // "Intro.\r\n" is 8 bytes; the \r belongs to the line ending and stays out of the title.
    EXPECT_EQ(found("Intro.\r\nChapter 2\r\nText."), (C{{"开头", 0}, {"Chapter 2", 8}}));
}

// The body repeats until it is at least 2500 bytes, so each long chapter must span several pieces.
// The test checks that the pieces rejoin into the exact text and that firstPieces[i] indexes the
// piece that opens chapter i.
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
        // The size limit per piece is measured with GbkLength, not with the piece's UTF-8 size.
        EXPECT_LT(PubUtils::GbkLength(piece), 1024u);
    }
    EXPECT_EQ(joined, text);
    for (std::size_t i = 0; i < chapters.size(); ++i)
        EXPECT_TRUE(pieces[static_cast<std::size_t>(firstPieces[i])].starts_with(chapters[i].title)) << i;
    // The short last chapter is a piece of its own and keeps its trailing newline.
    EXPECT_EQ(pieces.back(), "第二章\n短。\n");
}

}  // namespace

namespace {

using Found = std::vector<std::pair<std::string, std::size_t>>;

Found TitlesAndOffsets(const std::string& text) {
    Found chapters;
    for (const auto& chapter : PubUtils::FindChapters(text))
        chapters.emplace_back(chapter.title, chapter.offset);
    return chapters;
}

std::vector<std::string> Titles(const std::string& text) {
    std::vector<std::string> titles;
    for (const auto& chapter : PubUtils::FindChapters(text))
        titles.push_back(chapter.title);
    return titles;
}

// Every line is indented prose ending in 。, so no Body line can be taken for a heading.
std::string Body(int sentences) {
    std::string body;
    for (int i = 0; i < sentences; ++i)
        body +=
            "　　这是正文里很长的一句话，讲的是一件事情，后来又发生了另外一件事情，大家都没有想到会是这样的结"
            "局。\n";
    return body;
}

// A heading whose number is not above the last one at its level is dropped, unless a higher level
// (卷 over 章, 章 over 节) has started again. Lines ending in ！, 。 or …… are sentences, not headings.
TEST(Chapters, ANumberMustMoveForwardAndASentenceIsNoHeading) {
    const struct {
        const char* name;
        std::string text;
        std::vector<std::string> titles;
    } cases[] = {
        {"a later line that names the chapter it is in",
         "第四回 薄命女偏逢薄命郎\n" + Body(2) + "第五回 游幻境指迷十二钗\n" +
             "第四回中既将薛家母子在荣府内寄居等事略已表明，此回则暂不能写矣．\n" + Body(2),
         {"第四回 薄命女偏逢薄命郎", "第五回 游幻境指迷十二钗"}},
        {"its own heading again inside the chapter",
         "第三十七回 秋爽斋偶结海棠社\n" + Body(2) + "第三十八回 林潇湘魁夺菊花诗\n" + Body(1) +
             "第三十八回林潇湘魁夺菊花诗薛蘅芜讽和螃蟹咏——\n" + Body(1),
         {"第三十七回 秋爽斋偶结海棠社", "第三十八回 林潇湘魁夺菊花诗"}},
        {"sentence endings",
         "第一章 开始\n" + Body(1) + "第二章 他来了！\n第二章完了。\n第三章……\n" + Body(1),
         {"第一章 开始"}},
        {"numbers restart at a new volume",
         "第一卷 少年\n第一章 出山\n" + Body(1) + "第二章 下山\n" + Body(1) + "第二卷 青年\n第一章 入城\n" +
             Body(1) + "第二章 出城\n" + Body(1),
         {"第一卷 少年", "第一章 出山", "第二章 下山", "第二卷 青年", "第一章 入城", "第二章 出城"}},
        {"sections restart at every chapter",
         "第一章\n第一节\n" + Body(1) + "第二节\n" + Body(1) + "第二章\n第一节\n" + Body(1),
         {"第一章", "第一节", "第二节", "第二章", "第一节"}},
        {"Chinese numerals and digits compare by value",
         "第九章\n" + Body(1) + "第十章\n" + Body(1) + "第十一章\n" + Body(1) + "第一百零五章\n" + Body(1) +
             "第１０６章\n" + Body(1) + "第一百章 回忆\n" + Body(1),
         {"第九章", "第十章", "第十一章", "第一百零五章", "第１０６章"}},
        {"a heading repeated right after itself counts once",
         "序章 起点\n\n序章 起点\n" + Body(1) + "第一章 相遇\n　　第一章 相遇\n" + Body(1),
         {"序章 起点", "第一章 相遇"}},
        {"Roman numbers too",
         "Chapter I\nText.\nChapter II\nText.\nChapter II\nText.\nChapter IV\nText.\n",
         {"Chapter I", "Chapter II", "Chapter IV"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Titles(c.text), c.titles) << c.name;
}

// Thirty headings listed under 目录 come before the thirty real chapters. The expected result is 开头,
// then the whole list as one chapter flagged contents, then the 30 chapters: 32 in all.
TEST(Chapters, AContentsListNearTheTopIsOneChapter) {
    std::string contents = "红楼梦\n曹雪芹\n\n目录\n";
    std::string book;
    for (int i = 1; i <= 30; ++i) {
        const std::string heading = "第" + std::to_string(i) + "回 回目" + std::to_string(i);
        // A blank line after every seventh entry checks that gaps inside the list do not break it
        // up.
        contents += heading + (i % 7 == 0 ? "\n\n" : "\n");
        book += heading + "\n" + Body(12);
    }
    const std::string text = contents + book;
    const std::vector<PubUtils::Chapter> chapters = PubUtils::FindChapters(text);
    ASSERT_EQ(chapters.size(), 32u);
    EXPECT_EQ(chapters[0].title, "开头");
    EXPECT_EQ(chapters[0].offset, 0u);
    EXPECT_EQ(chapters[1].title, "目录");
    EXPECT_TRUE(chapters[1].contents);
    EXPECT_EQ(chapters[1].offset, text.find("目录"));
    EXPECT_EQ(chapters[2].title, "第1回 回目1");
    // The first real chapter begins just past the list, at contents.size().
    EXPECT_EQ(chapters[2].offset, contents.size());
    EXPECT_FALSE(chapters[2].contents);
    EXPECT_EQ(chapters[31].title, "第30回 回目30");

    // Text between the list and the first chapter is kept as a chapter of its own.
    const std::string withPreface = contents + "　　作者的话写在这里，说了很多很多的话。\n" + book;
    const Found found = TitlesAndOffsets(withPreface);
    ASSERT_EQ(found.size(), 33u);
    // The preface between the list and 第1回 becomes a second 开头 at contents.size(), making 33
    // chapters.
    EXPECT_EQ(found[2], (std::pair<std::string, std::size_t>{"开头", contents.size()}));

    // Chapters whose text is a single short line each are no contents list when the run starts
    // beyond the first tenth, nor when it is shorter than five.
    const std::string late =
        Body(40) + "第一章\n短。\n第二章\n短。\n第三章\n短。\n第四章\n短。\n第五章\n短。\n";
    // Forty body lines come first, so this run of one-line chapters starts beyond the first tenth
    // of the text.
    for (const auto& chapter : PubUtils::FindChapters(late))
        EXPECT_FALSE(chapter.contents) << chapter.title;
    // Only four one-line chapters, one fewer than the five a contents list needs.
    const std::string four = "第一章\n第二章\n第三章\n第四章\n" + Body(40);
    for (const auto& chapter : PubUtils::FindChapters(four))
        EXPECT_FALSE(chapter.contents) << chapter.title;
}

}  // namespace
