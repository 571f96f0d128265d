#include "books/docx.h"
#include "books/zip_fixture.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

std::string Document(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
           "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
           "xmlns:v=\"urn:schemas-microsoft-com:vml\"><w:body>" +
           body + "<w:sectPr/></w:body></w:document>";
}

std::string Para(const std::string& text, const std::string& style = "") {
    return "<w:p>" + (style.empty() ? "" : "<w:pPr><w:pStyle w:val=\"" + style + "\"/></w:pPr>") +
           "<w:r><w:t>" + text + "</w:t></w:r></w:p>";
}

const char kStyles[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<w:styles xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">
  <w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/></w:style>
  <w:style w:type="paragraph" w:styleId="Heading1"><w:name w:val="heading 1"/><w:basedOn w:val="Normal"/></w:style>
  <w:style w:type="paragraph" w:styleId="2"><w:name w:val="Heading 1"/><w:basedOn w:val="1"/></w:style>
  <w:style w:type="paragraph" w:styleId="1"><w:name w:val="Normal"/></w:style>
  <w:style w:type="paragraph" w:styleId="a3"><w:name w:val="章节"/><w:pPr><w:outlineLvl w:val="0"/></w:pPr></w:style>
  <w:style w:type="paragraph" w:styleId="a4"><w:name w:val="小节"/><w:basedOn w:val="a3"/></w:style>
  <w:style w:type="paragraph" w:styleId="Title"><w:name w:val="Title"/></w:style>
  <w:style w:type="paragraph" w:styleId="Body"><w:name w:val="Body"/><w:basedOn w:val="Heading1"/>
    <w:pPr><w:outlineLvl w:val="9"/></w:pPr></w:style>
  <w:style w:type="paragraph" w:styleId="TOC1"><w:name w:val="toc 1"/></w:style>
  <w:style w:type="paragraph" w:styleId="Loop1"><w:name w:val="Loop"/><w:basedOn w:val="Loop2"/></w:style>
  <w:style w:type="paragraph" w:styleId="Loop2"><w:name w:val="Loop"/><w:basedOn w:val="Loop1"/></w:style>
</w:styles>)";

// The paragraphs of the book below, with what each shows.
const std::string kBody =
    Para("山中岁月", "Title") +
    // A contents block and a contents entry.
    "<w:sdt><w:sdtPr><w:docPartObj><w:docPartGallery w:val=\"Table of Contents\"/></w:docPartObj></w:sdtPr>"
    "<w:sdtContent>" +
    Para("目录") + "</w:sdtContent></w:sdt>" + Para("第一章 出发 ...... 1", "TOC1") +
    Para("第一章 出发", "Heading1") +
    // Runs, a tab, a footnote mark, a comment's range and mark.
    "<w:p><w:r><w:t>他们在清晨</w:t></w:r><w:r><w:tab/><w:t xml:space=\"preserve\">出发了</w:t></w:r>"
    "<w:r><w:footnoteReference w:id=\"1\"/></w:r><w:commentRangeStart "
    "w:id=\"0\"/><w:r><w:t>，路很远</w:t></w:r>"
    "<w:commentRangeEnd w:id=\"0\"/><w:r><w:commentReference w:id=\"0\"/></w:r><w:r><w:t>。</w:t></w:r></w:p>"
    // Tracked changes, a field, hidden text, a link, a text box.
    "<w:p><w:r><w:t>原来</w:t></w:r><w:del><w:r><w:delText>错误的</w:delText></w:r></w:del>"
    "<w:ins><w:r><w:t>正确的</w:t></w:r></w:ins><w:r><w:t>文字在第</w:t></w:r>"
    "<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText> PAGE </w:instrText></w:r>"
    "<w:r><w:fldChar w:fldCharType=\"separate\"/></w:r><w:r><w:t>7</w:t></w:r>"
    "<w:r><w:fldChar w:fldCharType=\"end\"/></w:r><w:r><w:t>页</w:t></w:r>"
    "<w:r><w:rPr><w:vanish/></w:rPr><w:t>隐藏的</w:t></w:r>"
    "<w:hyperlink><w:r><w:t>，见链接</w:t></w:r></w:hyperlink>"
    "<w:r><w:pict><v:shape><v:textbox><w:txbxContent><w:p><w:r><w:t>图中文字</w:t></w:r></w:p></"
    "w:txbxContent>"
    "</v:textbox></v:shape></w:pict></w:r><w:r><w:endnoteReference w:id=\"2\"/></w:r></w:p>"
    // Line breaks.
    "<w:p><w:r><w:t>第一行</w:t><w:br/><w:t>第二行</w:t><w:cr/><w:t>第三行</w:t></w:r></w:p>"
    // Headings by the paragraph's outline level, a WPS numeric style, a style's inherited outline
    // level; a heading's style with body-text level is no heading.
    "<w:p><w:pPr><w:outlineLvl w:val=\"1\"/></w:pPr><w:r><w:t>按大纲级别</w:t></w:r></w:p>" +
    Para("第二章 山里", "2") + Para("继承的标题", "a4") + Para("不是标题", "Body") +
    Para("样式成环", "Loop1") +
    // A table: row by row, cell by cell.
    "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>甲</w:t></w:r></w:p></w:tc><w:tc>" + Para("乙") +
    "</w:tc></w:tr><w:tr><w:tc>" + Para("丙") + "</w:tc><w:tc>" + Para("丁一") + Para("丁二") +
    "</w:tc></w:tr></w:tbl>" + Para("  ") + Para("完。");

const char kBookText[] =
    "山中岁月\n"
    "第一章 出发\n"
    "他们在清晨 出发了，路很远。\n"
    "原来正确的文字在第7页，见链接\n"
    "第一行\n第二行\n第三行\n"
    "按大纲级别\n"
    "第二章 山里\n"
    "继承的标题\n"
    "不是标题\n"
    "样式成环\n"
    "甲\n乙\n丙\n丁一\n丁二\n"
    "完。\n";

std::vector<std::pair<std::string, std::size_t>> ChaptersOf(const books::Book& book) {
    std::vector<std::pair<std::string, std::size_t>> chapters;
    for (const books::BookChapter& chapter : book.chapters)
        chapters.emplace_back(chapter.title, chapter.offset);
    return chapters;
}

std::size_t OffsetOf(const std::string& text, const std::string& line) {
    const std::size_t at = ("\n" + text).find("\n" + line + "\n");
    EXPECT_NE(at, std::string::npos) << line;
    return at;
}

class BooksDocx : public testenv::TempEnvTest {
protected:
    std::string Save(const std::vector<booktest::Entry>& entries) {
        return SaveBytes(booktest::MakeZip(entries));
    }
    std::string SaveBytes(const std::string& bytes) {
        const std::string path = env.Root() + "/book.docx";
        booktest::WriteBytes(path, bytes);
        return path;
    }
};

TEST_F(BooksDocx, ReadsTextChaptersTitleAndAuthor) {
    const std::string core =
        "<cp:coreProperties "
        "xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title> 山中岁月 </dc:title>"
        "<dc:creator>李明</dc:creator></cp:coreProperties>";
    const std::string path = Save({{"[Content_Types].xml", "<Types/>"},
                                   {"word/document.xml", Document(kBody)},
                                   {"word/styles.xml", kStyles},
                                   {"word/footnotes.xml", Document(Para("脚注内容"))},
                                   {"word/comments.xml", Document(Para("批注内容"))},
                                   {"docProps/core.xml", core}});
    const books::BookResult result = books::ReadDocx(path, {});
    ASSERT_TRUE(result.book) << result.detail;
    const books::Book& book = *result.book;
    EXPECT_EQ(book.text, kBookText);
    const std::string text = kBookText;
    const std::vector<std::pair<std::string, std::size_t>> expected = {
        {"山中岁月", 0},
        {"第一章 出发", OffsetOf(text, "第一章 出发")},
        {"按大纲级别", OffsetOf(text, "按大纲级别")},
        {"第二章 山里", OffsetOf(text, "第二章 山里")},
        {"继承的标题", OffsetOf(text, "继承的标题")},
    };
    EXPECT_EQ(ChaptersOf(book), expected);
    EXPECT_EQ(book.title, "山中岁月");
    EXPECT_EQ(book.author, "李明");
}

TEST_F(BooksDocx, ContentsStayWhenAsked) {
    books::ReadOptions options;
    options.skipContents = false;
    const books::BookResult result = books::DocxToBook(Document(kBody), kStyles, options);
    ASSERT_TRUE(result.book) << result.detail;
    EXPECT_TRUE(result.book->text.starts_with("山中岁月\n目录\n第一章 出发 ...... 1\n第一章 出发\n"));
}

TEST_F(BooksDocx, WithoutStylesTheUsualIdsStillCount) {
    const books::BookResult result =
        books::DocxToBook(Document(Para("Chapter", "Heading2") + Para("Text") + Para("Not", "Heading") +
                                   Para("Sub", "heading 3")),
                          "", {});
    ASSERT_TRUE(result.book) << result.detail;
    EXPECT_EQ(result.book->text, "Chapter\nText\nNot\nSub\n");
    const std::vector<std::pair<std::string, std::size_t>> expected = {{"Chapter", 0}, {"Sub", 17}};
    EXPECT_EQ(ChaptersOf(*result.book), expected);
}

TEST_F(BooksDocx, Refusals) {
    std::string deep;
    for (int i = 0; i < 300; ++i)
        deep += "<w:customXml>";
    for (int i = 0; i < 300; ++i)
        deep += "</w:customXml>";
    const struct {
        const char* name;
        std::string bytes;
        books::BookError error;
    } cases[] = {
        {"no ZIP", "PK? not really a ZIP, just text", books::BookError::NotZip},
        {"no document", booktest::MakeZip({{"word/styles.xml", kStyles}}), books::BookError::Damaged},
        {"broken document", booktest::MakeZip({{"word/document.xml", "<w:document><w:body>"}}),
         books::BookError::Damaged},
        {"other root", booktest::MakeZip({{"word/document.xml", "<document><body/></document>"}}),
         books::BookError::Damaged},
        {"broken styles",
         booktest::MakeZip({{"word/document.xml", Document(Para("x"))}, {"word/styles.xml", "<w:styles"}}),
         books::BookError::Damaged},
        {"empty", booktest::MakeZip({{"word/document.xml", Document(Para(" ") + "<w:p/>")}}),
         books::BookError::NoText},
        {"only deleted text",
         booktest::MakeZip({{"word/document.xml",
                             Document("<w:p><w:del><w:r><w:delText>gone</w:delText></w:r></w:del></w:p>")}}),
         books::BookError::NoText},
        {"too deep", booktest::MakeZip({{"word/document.xml", Document(deep)}}), books::BookError::TooDeep},
    };
    for (const auto& c : cases) {
        const books::BookResult result = books::ReadDocx(SaveBytes(c.bytes), {});
        EXPECT_FALSE(result.book) << c.name;
        EXPECT_EQ(result.error, c.error) << c.name << ": " << result.detail;
    }
    EXPECT_EQ(books::ReadDocx(env.Root() + "/missing.docx", {}).error, books::BookError::Unreadable);
}

}  // namespace
