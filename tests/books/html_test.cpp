/*
 * Tests the HTML book reader. Each case is written as bytes to a temporary file, read back through
 * ReadHtmlFile, and checked for its text, chapters, title and author. Charset detection is also
 * checked on its own through DetectHtmlCharset. The last test covers the error codes for a page
 * with no text, nesting that is too deep and a file that does not exist.
 */
#include "books/html.h"

#include "support/test_env.h"
#include "zip_fixture.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <stdexcept>
#include <string>

namespace {

using books::BookError;

// Converts a UTF-8 string into the named charset with one iconv call, so the tests can build byte
// forms of the same page. It throws runtime_error if the converter cannot be opened or the
// conversion stops.
std::string Encode(const std::string& utf8, const char* charset) {
    iconv_t cd = iconv_open(charset, "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1))
        throw std::runtime_error("iconv_open");
    // Leaves room for four output bytes per input byte, plus 16; the unused tail is cut off below.
    std::string out(utf8.size() * 4 + 16, '\0');
    char* in = const_cast<char*>(utf8.data());
    std::size_t inLeft = utf8.size();
    char* to = out.data();
    std::size_t outLeft = out.size();
    const std::size_t rc = iconv(cd, &in, &inLeft, &to, &outLeft);
    iconv_close(cd);
    if (rc == static_cast<std::size_t>(-1))
        throw std::runtime_error("iconv");
    out.resize(out.size() - outLeft);
    return out;
}

// In this page template, %META% marks where a case puts its charset declaration. The padded title
// should come back trimmed, h1 and h3 should become chapters and h4 should not, and
// &ldquo;/&rdquo; should decode to curly quotes.
const char kPage[] =
    "<html><head>%META%<title> 春 天 </title><meta name=\"Author\" content=\"老舍\"></head><body>"
    "<p>前言。</p><h1>第一章 开始</h1><p>中文正文，&ldquo;引号&rdquo;。</p><h3>第二节</h3><p>更多文字。</p>"
    "<h4>不是章</h4></body></html>";

// An empty meta just removes the six-character marker.
std::string Page(const std::string& meta) {
    std::string page = kPage;
    page.replace(page.find("%META%"), 6, meta);
    return page;
}

class BooksHtml : public testenv::TempEnvTest {
protected:
    // Each call overwrites the same page.html before reading it with default options.
    books::BookResult ReadFile(const std::string& bytes) {
        const std::string path = env.Root() + "/page.html";
        booktest::WriteBytes(path, bytes);
        return books::ReadHtmlFile(path, {});
    }
};

// Every encoding must give the same Book. Block elements become lines joined by "\n" with no
// trailing newline, and text before the first heading stays in the text without being a chapter.
// The GBK and GB2312 cases are encoded as GB18030.
TEST_F(BooksHtml, ChineseInEveryCharset) {
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"UTF-8, no meta", Page("")},
        {"UTF-8 with BOM", "\xEF\xBB\xBF" + Page("")},
        {"GB18030 without meta", Encode(Page(""), "GB18030")},
        {"GBK named by meta charset", Encode(Page("<meta charset=\"gbk\">"), "GB18030")},
        {"GB2312 named by http-equiv",
         Encode(Page("<meta http-equiv=\"Content-Type\" content=\"text/html; charset=gb2312\">"), "GB18030")},
        {"UTF-16LE with BOM", Encode("\xEF\xBB\xBF" + Page(""), "UTF-16LE")},
    };
    for (const auto& c : cases) {
        const books::BookResult result = ReadFile(c.bytes);
        ASSERT_TRUE(result.book) << c.what << ": " << result.detail;
        const books::Book& book = *result.book;
        EXPECT_EQ(book.text, "前言。\n第一章 开始\n中文正文，“引号”。\n第二节\n更多文字。\n不是章") << c.what;
        ASSERT_EQ(book.chapters.size(), 2u) << c.what;
        EXPECT_EQ(book.chapters[0].title, "第一章 开始") << c.what;
        // A chapter's offset is the byte position of its title in the UTF-8 text.
        EXPECT_EQ(book.chapters[0].offset, book.text.find("第一章")) << c.what;
        EXPECT_EQ(book.chapters[1].title, "第二节") << c.what;
        EXPECT_EQ(book.chapters[1].offset, book.text.find("第二节")) << c.what;
        EXPECT_EQ(book.title, "春 天") << c.what;
        EXPECT_EQ(book.author, "老舍") << c.what;
    }
}

// Each result gives a decoder name and how many BOM bytes to skip. GBK and GB2312 declarations map
// to GB18030. With no usable declaration the bytes decide: E4 B8 AD, valid UTF-8, gives UTF-8,
// while D6 D0 gives GB18030.
TEST_F(BooksHtml, CharsetDetection) {
    const struct {
        std::string bytes;
        const char* name;
        std::size_t bom;
    } cases[] = {
        {"\xEF\xBB\xBF<p>x", "UTF-8", 3},
        {"\xFF\xFE<\0p\0", "UTF-16LE", 2},
        {"\xFE\xFF\0<\0p", "UTF-16BE", 2},
        {"<meta charset='GB2312'><p>x", "GB18030", 0},
        {"<META HTTP-EQUIV=\"content-type\" CONTENT=\"text/html;charset=windows-1252\">", "windows-1252", 0},
        {"<meta charset=\"utf-16\"><p>x", "UTF-8", 0},                // no BOM: not UTF-16
        {"<meta charset=\"no-such-set\"><p>\xD6\xD0", "GB18030", 0},  // unknown: by the bytes
        {"<p>\xE4\xB8\xAD</p>", "UTF-8", 0},
        {"<p>\xD6\xD0</p>", "GB18030", 0},
    };
    for (const auto& c : cases) {
        const books::HtmlCharset charset = books::DetectHtmlCharset(c.bytes);
        EXPECT_EQ(charset.name, c.name) << c.bytes;
        EXPECT_EQ(charset.bomBytes, c.bom) << c.bytes;
    }
}

// A page without headings still gives a Book, but with no chapters and an empty title.
TEST_F(BooksHtml, WithoutHeadingsAndRefusals) {
    const books::BookResult plain = ReadFile("<p>第一段</p><p>第二段</p>");
    ASSERT_TRUE(plain.book);
    EXPECT_EQ(plain.book->text, "第一段\n第二段");
    EXPECT_TRUE(plain.book->chapters.empty());
    EXPECT_EQ(plain.book->title, "");

    // Big5 bytes would read as other characters in GB18030: only the meta gets them right.
    const books::BookResult big5 = ReadFile(Encode(
        "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=Big5\"><p>繁體中文</p>", "BIG5"));
    ASSERT_TRUE(big5.book);
    EXPECT_EQ(big5.book->text, "繁體中文");

    // An image and a lone &nbsp; leave no text, so the read fails instead of giving an empty book.
    EXPECT_EQ(ReadFile("<html><body><img src=\"a.png\"><p>&nbsp;</p></body></html>").error,
              BookError::NoText);
    // 300 unclosed nested divs must be refused as TooDeep.
    std::string deep;
    for (int i = 0; i < 300; ++i)
        deep += "<div>";
    EXPECT_EQ(ReadFile(deep + "x").error, BookError::TooDeep);
    EXPECT_EQ(books::ReadHtmlFile(env.Root() + "/missing.html", {}).error, BookError::Unreadable);
}

}  // namespace
