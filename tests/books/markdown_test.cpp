/*
 * Tests the Markdown reader at three levels. First, MarkdownToBook runs on a table of
 * parameterized cases that fix the plain text and the chapter offsets. Second, front matter is
 * checked for title and author. Third, ReadMarkdown runs on real files to check decoding and
 * refusals. Each case states the whole expected text, so any change in how marks are stripped or
 * lines are joined shows up as a mismatch.
 */
#include "books/markdown.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

// Holds one parameterized case: a test name, the Markdown input, and the exact plain text it must
// give.
struct MarkdownCase {
    const char* name;
    std::string markdown;
    std::string text;
    std::vector<std::string> chapters;  // titles; each starts at the next line of the text that it is
};

// gtest calls this to print a parameter, so a failure shows only the case name rather than the
// struct's bytes.
void PrintTo(const MarkdownCase& c, std::ostream* os) {
    *os << c.name;
}

class BooksMarkdown : public ::testing::TestWithParam<MarkdownCase> {};

// Rebuilds the expected offsets from the titles. The text gets a leading "\n" so a title on the
// first line is found too. Because that adds one character, the position of "\n"+title+"\n" in
// lines equals the title's offset in text. For example, with "第一章\n正文。\n" the title is found at 0.
// Starting the next search at at + 1 makes repeated titles match in order.
TEST_P(BooksMarkdown, GivesTheTextAndChapters) {
    const MarkdownCase& c = GetParam();
    const books::Book book = books::MarkdownToBook(c.markdown);
    EXPECT_EQ(book.text, c.text);
    std::vector<std::pair<std::string, std::size_t>> expected;
    std::size_t from = 0;
    const std::string lines = "\n" + c.text;
    for (const std::string& title : c.chapters) {
        const std::size_t at = lines.find("\n" + title + "\n", from);
        ASSERT_NE(at, std::string::npos) << title;
        expected.emplace_back(title, at);
        from = at + 1;
    }
    std::vector<std::pair<std::string, std::size_t>> actual;
    for (const books::BookChapter& chapter : book.chapters)
        actual.emplace_back(chapter.title, chapter.offset);
    // Titles and offsets are compared as one ordered list, so a chapter that is missing, extra or
    // out of order fails.
    EXPECT_EQ(actual, expected);
}

// Only heading levels one to three become chapters; seven hashes, or no space after "#", is plain
// text. Emphasis marks go only in pairs and not inside words. Links keep their text, while images,
// autolinks, footnote marks and reference definitions go. Paragraph lines join with a space in
// Latin text and with nothing between Chinese lines. Two trailing spaces or a trailing backslash
// keep the line break.
const MarkdownCase kMarkdownCases[] = {
    {"HeadingsUpToThreeAreChapters",
     "# 第一章 开始 #\n正文一。\n## Section *two*\ntext\n### 三\n#### 小节\n##### deep ##\n####### "
     "seven\n#not "
     "a heading\n",
     "第一章 开始\n正文一。\nSection two\ntext\n三\n小节\ndeep\n####### seven #not a heading\n",
     {"第一章 开始", "Section two", "三"}},
    {"UnderlinedHeadings",
     "第一章\n===\n正文。\n\nSecond\n------\nbody\n\n---\nafter a rule\n",
     "第一章\n正文。\nSecond\nbody\nafter a rule\n",
     {"第一章", "Second"}},
    {"EmphasisInPairsOnly",
     "**粗体**和*斜体*、__下划__与_细_，~~删去~~。\n\n"
     "snake_case_name and __init__ stay; 5 * 3 = 15; 中文*没有成对；***both***\n\n"
     "a*b, 3~5 and _x\n",
     "粗体和斜体、下划与细，删去。\nsnake_case_name and init stay; 5 * 3 = 15; 中文*没有成对；both\n"
     "a*b, 3~5 and _x\n",
     {}},
    {"CodeSpansKeepTheirText",
     "Run `a*b*c` or ``x ` y`` now, `unclosed\n",
     "Run a*b*c or x ` y now, `unclosed\n",
     {}},
    {"LinksKeepTextImagesAndAutolinksGo",
     "见[文档](http://example.com \"标题\")和[参考][ref]、[Ref]、[空][]。![图](a.png)<http://x.org>"
     "<me@example.com>[^1] [not a link] ![alt][ref]\n\n"
     "[ref]: http://example.com/ref\n[空]: /empty\n[^1]: 一个脚注。\n",
     "见文档和参考、Ref、空。 [not a link]\n",
     {}},
    {"HtmlAndCharacterReferences",
     "<div class=\"x\">a <b>粗</b><br/>b &amp; &#20013;&#x6587; &lt;tag&gt; &bogus; x < y > z <3</div>\n"
     "<!-- a comment\n\nover lines -->kept <!-- short -->too\n",
     "a 粗b & 中文 <tag> &bogus; x < y > z <3 kept too\n",
     {}},
    {"QuotesAndListsLoseTheirMarks",
     "> 引用的第一行\n> 第二行\n> > deeper\n\n- 项目一\n* 项目二\n  接着\n+ [x] done\n1. first\n2) second\n"
     "-not a list\n",
     "引用的第一行第二行deeper\n项目一\n项目二接着\ndone\nfirst\nsecond -not a list\n",
     {}},
    {"CodeFencesKeepTheirLines",
     "Before:\n```python\nprint('*hi*')\n  # not a heading\n```\n~~~~\n[x](y)\n~~~~\nafter\n",
     "Before:\nprint('*hi*')\n# not a heading\n[x](y)\nafter\n",
     {}},
    {"TableRowsAreLines",
     "Before\n\n| 姓名 | 年龄 |\n|:---|---:|\n| **张三** | 30 |\n| a \\| b | |\nnot | a row? yes\nplain "
     "line\n\n"
     "a | b is prose\n",
     "Before\n姓名 年龄\n张三 30\na | b\nnot a row? yes\nplain line\na | b is prose\n",
     {}},
    {"RulesGo", "one\n\n***\n- - -\n___\ntwo\n", "one\ntwo\n", {}},
    {"ParagraphLinesJoin",
     "A paragraph that\nruns on.\n\n中文的段落\n接着写。\n\nhard break  \nnext\nslash\\\nend\n",
     "A paragraph that runs on.\n中文的段落接着写。\nhard break\nnext slash\nend\n",
     {}},
    {"EscapesKeepTheirCharacter",
     "\\*not emphasis\\* \\_ \\# \\[x\\](y) \\a\n",
     "*not emphasis* _ # [x](y) \\a\n",
     {}},
};

// The case name becomes the test name, so each name must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, BooksMarkdown, ::testing::ValuesIn(kMarkdownCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Front matter counts only from the very first byte and must be closed by "---" or "...". Its
// title and author, or an authors list joined with ", ", fill the Book, and its lines leave the
// text.
TEST(BooksMarkdownFrontMatter, GivesTitleAndAuthorAndGoes) {
    const struct {
        std::string markdown;
        std::string title;
        std::string author;
        std::string text;
    } cases[] = {
        {"---\ntitle: \"山中岁月\"\nauthor: 李明\ntags: [a, b]\n---\n# 一\n正文\n", "山中岁月", "李明",
         "一\n正文\n"},
        {"---\ntitle: 'Two'\nauthors:\n  - Ann\n  - Bob\n...\nbody\n", "Two", "Ann, Bob", "body\n"},
        {"---\nauthor: [\"A\", 'B']\n---\nbody\n", "", "A, B", "body\n"},
        // Not at the very start, or never closed: no front matter.
        {"\n---\ntitle: x\n---\nbody\n", "", "", "title: x\nbody\n"},
        {"---\ntitle: x\nbody\n", "", "", "title: x body\n"},
    };
    for (const auto& c : cases) {
        const books::Book book = books::MarkdownToBook(c.markdown);
        EXPECT_EQ(book.title, c.title) << c.markdown;
        EXPECT_EQ(book.author, c.author) << c.markdown;
        EXPECT_EQ(book.text, c.text) << c.markdown;
    }
}

class BooksMarkdownFile : public testenv::TempEnvTest {
protected:
    // Each call replaces book.md before reading it with default options.
    books::BookResult Read(const std::string& bytes) {
        const std::string path = env.Root() + "/book.md";
        testenv::WriteFile(path, bytes);
        return books::ReadMarkdown(path, {});
    }
};

// A UTF-8 BOM is dropped and CRLF becomes LF. Bytes that fit neither UTF-8 nor GB18030 become one
// U+FFFD each. NUL and other control characters become spaces; the six-character std::string
// constructor keeps the NUL that a plain literal would stop at.
TEST_F(BooksMarkdownFile, DecodesTheFile) {
    const struct {
        const char* name;
        std::string bytes;
        std::string text;
    } cases[] = {
        {"BOM and CRLF", "\xEF\xBB\xBF# 标题\r\n正文\r\n", "标题\n正文\n"},
        // "中文" in GB18030.
        {"GB18030", "# \xD6\xD0\xCE\xC4\n", "中文\n"},
        // Would decode as GB18030 too, into nonsense.
        {"UTF-8 with a bad pair", "中中中中中中中中中中\xB0\xA1\n", "中中中中中中中中中中\uFFFD\uFFFD\n"},
        {"neither: bad bytes replaced", "ok \xFF\xFE\x80 end\n", "ok \uFFFD\uFFFD\uFFFD end\n"},
        {"control characters",
         std::string("a\0b\x01"
                     "c\n",
                     6),
         "a b c\n"},
    };
    for (const auto& c : cases) {
        const books::BookResult result = Read(c.bytes);
        ASSERT_TRUE(result.book) << c.name;
        EXPECT_EQ(result.book->text, c.text) << c.name;
    }
}

// An empty file, and a file holding only an image, a rule and a comment, both leave no text and
// give NoText. A missing file gives Unreadable.
TEST_F(BooksMarkdownFile, Refusals) {
    EXPECT_EQ(Read("").error, books::BookError::NoText);
    EXPECT_EQ(Read("![only an image](a.png)\n\n---\n<!-- and a comment -->\n").error,
              books::BookError::NoText);
    EXPECT_EQ(books::ReadMarkdown(env.Root() + "/missing.md", {}).error, books::BookError::Unreadable);
}

}  // namespace
