#include "speech/job_text.h"

#include "support/test_env.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Titled = std::vector<std::pair<std::string, std::size_t>>;

Titled Of(const std::vector<PubUtils::Chapter>& chapters) {
    Titled titled;
    for (const auto& chapter : chapters)
        titled.emplace_back(chapter.title, chapter.offset);
    return titled;
}

TEST(SettleChapters, MakesABooksChaptersFitToCut) {
    const struct {
        const char* name;
        std::string text;
        std::vector<PubUtils::Chapter> chapters;
        bool skipContents;
        std::string settledText;
        Titled settled;
    } cases[] = {
        {"text before the first chapter becomes the opening",
         "书名\n一\n二\n",
         {{"一", 7}, {"二", 11}},
         true,
         "书名\n一\n二\n",
         {{"开头", 0}, {"一", 7}, {"二", 11}}},
        {"blank text before the first chapter joins it",
         "\n　\n一\n二\n",
         {{"一", 5}, {"二", 9}},
         true,
         "\n　\n一\n二\n",
         {{"一", 0}, {"二", 9}}},
        {"a chapter of blank text joins the one before",
         "一\n\n\n二\n",
         {{"一", 0}, {"空", 4}, {"二", 6}},
         true,
         "一\n\n\n二\n",
         {{"一", 0}, {"二", 6}}},
        {"a blank first chapter gives way to the next",
         "\n\n二\n",
         {{"空", 0}, {"二", 2}},
         true,
         "\n\n二\n",
         {{"二", 0}}},
        {"offsets that go back or lie past the text are dropped",
         "一\n二\n三\n",
         {{"一", 0}, {"三", 8}, {"二", 4}, {"远", 99}},
         true,
         "一\n二\n三\n",
         {{"一", 0}, {"三", 8}}},
        {"a contents list left out",
         "书\n目录\n一\n二\n一\n正文\n二\n正文\n",
         {{"开头", 0}, {"目录", 4, true}, {"一", 19}, {"二", 30}},
         true,
         "书\n一\n正文\n二\n正文\n",
         {{"开头", 0}, {"一", 4}, {"二", 15}}},
        {"or kept",
         "目录\n一\n二\n一\n正文\n",
         {{"目录", 0, true}, {"一", 15}},
         false,
         "目录\n一\n二\n一\n正文\n",
         {{"目录", 0}, {"一", 15}}},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        std::vector<PubUtils::Chapter> chapters = c.chapters;
        SettleChapters(text, chapters, c.skipContents);
        EXPECT_EQ(text, c.settledText) << c.name;
        EXPECT_EQ(Of(chapters), c.settled) << c.name;
    }
}

TEST(MarkPrintedContents, APrintedContentsListBeforeTheOutlinesChaptersIsLeftOut) {
    std::string contents = "目录\n";
    std::string body;
    std::vector<PubUtils::Chapter> outline;
    const std::string numbers[] = {"一", "二", "三", "四", "五", "六"};
    for (const std::string& number : numbers) {
        contents += "第" + number + "章 标题 ........ 3\n";
        outline.push_back({"第" + number + "章 标题", 0, false});
    }
    const std::string title = "书名\n\n";
    const std::string preface = "写在前面的话，写得很长很长，长到不会被当成标题或者目录里的一行字。\n";
    std::string text = title + contents + preface;
    for (auto& chapter : outline) {
        chapter.offset = text.size();
        text += chapter.title + "\n这一章的正文写在这里，写得很长很长，长到不会被当成标题的一行字。\n";
    }

    std::vector<PubUtils::Chapter> chapters = outline;
    MarkPrintedContents(text, chapters);
    ASSERT_EQ(chapters.size(), outline.size() + 2);
    EXPECT_TRUE(chapters[0].contents);
    EXPECT_EQ(chapters[0].offset, title.size());
    EXPECT_EQ(chapters[1].title, "开头");
    EXPECT_EQ(chapters[1].offset, title.size() + contents.size());
    std::string spoken = text;
    SettleChapters(spoken, chapters, true);
    EXPECT_EQ(spoken, title + text.substr(title.size() + contents.size()));
    EXPECT_EQ(chapters.front().title, "开头");

    // An outline whose first chapter lies inside what looks like a list: nothing is marked.
    std::vector<PubUtils::Chapter> early = outline;
    early.front().offset = title.size() + 10;
    MarkPrintedContents(text, early);
    EXPECT_EQ(early.size(), outline.size());
}

class JobTextTest : public testenv::TempEnvTest {
protected:
    std::string Write(const std::string& name, const std::string& content) {
        const std::string path = env.Root() + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
};

TEST_F(JobTextTest, ATextsContentsListIsLeftOutOfTheAudioUnlessAsked) {
    std::string contents = "某某传\n\n目录\n";
    std::string body;
    for (int i = 1; i <= 30; ++i) {
        const std::string heading = "第" + std::to_string(i) + "章 标题" + std::to_string(i);
        contents += heading + "\n";
        body += heading + "\n";
        for (int line = 0; line < 6; ++line)
            body += "　　这一章的正文写在这里，足够长，不会被当成目录里的一行，也不会被当成标题。\n";
    }
    const std::string source = Write("novel.txt", contents + body);

    PubUtils::TextError error = PubUtils::TextError::Unreadable;
    const std::optional<JobText> skipped = PrepareJobText(source, {.skipContents = true}, &error);
    ASSERT_TRUE(skipped) << PubUtils::TextErrorText(error);
    EXPECT_EQ(error, PubUtils::TextError::None);
    ASSERT_EQ(skipped->chapters.size(), 31u);
    EXPECT_EQ(skipped->chapters[0].title, "开头");
    EXPECT_EQ(skipped->chapters[1].title, "第1章 标题1");
    std::string spoken;
    for (const std::string& piece : skipped->pieces)
        spoken += piece;
    EXPECT_EQ(spoken, "某某传\n\n" + body);
    EXPECT_TRUE(
        skipped->pieces[static_cast<std::size_t>(skipped->firstPieces[1])].starts_with("第1章 标题1\n　　"));

    const std::optional<JobText> kept = PrepareJobText(source, {.skipContents = false}, &error);
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->chapters.size(), 32u);
    EXPECT_EQ(kept->chapters[1].title, "目录");
    spoken.clear();
    for (const std::string& piece : kept->pieces)
        spoken += piece;
    EXPECT_EQ(spoken, contents + body);
}

TEST_F(JobTextTest, ABookKeepsItsTextInTheJobFolderAndGivesItsChaptersAndNames) {
    const std::string source =
        Write("story.md",
              "---\ntitle: 小城故事\nauthor: 某人\n---\n\n前言的话。\n\n# 第一章 **起**\n\n"
              "正文一。\n\n# 第二章\n\n正文二。\n");
    PubUtils::TextError error = PubUtils::TextError::Unreadable;
    const std::optional<JobText> job = PrepareJobText(source, {}, &error);
    ASSERT_TRUE(job) << PubUtils::TextErrorText(error);
    EXPECT_EQ(job->info.title, "小城故事");
    EXPECT_EQ(job->info.author, "某人");
    std::vector<std::string> titles;
    for (const auto& chapter : job->chapters)
        titles.push_back(chapter.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"开头", "第一章 起", "第二章"}));
    std::string spoken;
    for (const std::string& piece : job->pieces)
        spoken += piece;
    const std::string folder = job->copy.substr(0, job->copy.rfind('/'));
    EXPECT_EQ(job->copy, folder + "/input.md");
    std::ifstream kept(folder + "/" + kBookTextName, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), spoken)
        << "what a retry and the cache see";
    EXPECT_EQ(spoken.find("**"), std::string::npos);
}

TEST_F(JobTextTest, ARefusedBookSaysWhyInTheTextsTerms) {
    const struct {
        const char* name;
        std::string content;
        PubUtils::TextError error;
    } cases[] = {
        {"paper.docx", "not a zip at all", PubUtils::TextError::BookNotZip},
        {"empty.md", "---\ntitle: 空\n---\n\n![图](a.png)\n", PubUtils::TextError::BookNoText},
        {"scan.pdf", "%PDF-1.4 broken", PubUtils::TextError::BookDamaged},
    };
    for (const auto& c : cases) {
        PubUtils::TextError error = PubUtils::TextError::None;
        EXPECT_FALSE(PrepareJobText(Write(c.name, c.content), {}, &error)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_NE(std::wstring(PubUtils::TextErrorTextZh(error)), L"") << c.name;
    }
}

}  // namespace
