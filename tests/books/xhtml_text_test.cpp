/*
 * Checks XhtmlToText, which turns one XHTML or HTML chapter into plain text along with heading
 * records, anchor offsets and the head's title, author and language. It also checks the two
 * helpers CloseSelfClosedTags and PercentDecode. Each rule case is read twice. The first pass uses
 * a well-formed document built by Doc. The second appends a stray "<p>" so the XML parse fails and
 * the HTML parser reads the same bytes, and both must give the same text. Further tests cover the
 * heading and anchor positions, the choice of parser and encoding for markup that is no XML, and
 * the refusal of deep or empty input.
 */
#include "books/xhtml_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using books::XhtmlToText;
using books::XmlStatus;

// Builds a whole document around a body fragment. The head holds a title, an author meta and a
// style rule, so every case also runs head parsing and shows that style content never reaches the
// text. The root declares both the XHTML and the EPUB ops namespaces and lang "zh".
std::string Doc(const std::string& body) {
    return R"(<?xml version="1.0" encoding="utf-8"?>)"
           R"(<html xmlns="http://www.w3.org/1999/xhtml" xmlns:epub="http://www.idpf.org/2007/ops" lang="zh">)"
           R"(<head><title>标题</title><meta name="author" content="作者"/><style>p { }</style></head><body>)" +
           body + "</body></html>";
}

// Each rule, read as XHTML and, from the same bytes, by the HTML parser: both must agree.
TEST(BooksXhtmlText, Rules) {
    // The label printed on failure, the fragment given to Doc, and the exact expected text. Lines
    // in the expected text are joined by a single "\n" and there is no trailing newline.
    const struct {
        const char* what;
        const char* body;
        const char* text;
    } cases[] = {
        {"blocks end lines", "<p>一</p><div>二<p>三</p></div><ul><li>四</li><li>五</li></ul>",
         "一\n二\n三\n四\n五"},
        {"inline elements join", "<p>前<b>中</b><i>后</i><span> 尾</span></p>", "前中后 尾"},
        {"br breaks, blank lines at most one", "<p>a<br/>b<br/><br/><br/><br/>c</p>", "a\nb\n\nc"},
        {"whitespace collapsed", "<p>  a \n\t b  </p>\n\n<p>\n c </p>", "a b\nc"},
        {"pre kept, trailing spaces trimmed", "<pre>  x  y  \n\n\n\n  z  </pre><p>after</p>",
         "  x  y\n\n  z\nafter"},
        {"heading on its own line", "<div>a<h2>标题</h2>b</div>", "a\n标题\nb"},
        {"table rows are lines", "<table><tr><td>1</td><td>2</td></tr><tr><th>3</th></tr></table>", "1 2\n3"},
        {"ruby annotations dropped",
         "<p><ruby>漢<rp>(</rp><rt>かん</rt><rp>)</rp>字<rt>じ</rt></ruby>です</p>", "漢字です"},
        {"script, style, images give nothing",
         "<p>x<img src=\"a.png\" alt=\"图\"/>y</p><script>var a = 1;</script>", "xy"},
        {"entities", "<p>a&nbsp;&nbsp;b&amp;c&#20013;&lt;&mdash;</p>", "a b&c中<—"},
        {"a paragraph of no-break spaces is no line", "<p>a</p><p>&nbsp;</p><p>&#160;</p><p>b</p>", "a\nb"},
        {"noteref and its aside",
         "<p>正文<a epub:type=\"noteref\" href=\"#n1\">1</a>继续</p>"
         "<aside epub:type=\"footnote\" id=\"n1\"><p>注释</p></aside><p>完</p>",
         "正文继续\n完"},
        {"typed notes without aside",
         "<p>a<a role=\"doc-noteref\" href=\"#n\">[1]</a>b</p>"
         "<div role=\"doc-endnote\" id=\"n\">note</div><section epub:type=\"rearnote\">"
         "<p>rear</p></section><p>c</p>",
         "ab\nc"},
        {"superscript link to a list item that links back",
         "<p id=\"p1\">文<sup><a id=\"r1\" href=\"#f1\">1</a></sup>字</p>"
         "<ol><li id=\"f1\"><p>注一 <a href=\"#r1\">↩</a></p></li><li id=\"f2\"><p>留下</p></li></ol>",
         "文字\n留下"},
        {"note linking back to the reference's paragraph",
         "<p id=\"p1\">文<sup><a href=\"#f1\">[1]</a></sup></p><div><p id=\"f1\"><a href=\"#p1\">[1]</a> "
         "注</p></div>"
         "<p>尾</p>",
         "文\n尾"},
        {"note marked by an empty anchor",
         "<p>文<sup><a id=\"r\" href=\"#f\">1</a></sup></p><p><a id=\"f\"></a>1. 注 <a "
         "href=\"#r\">返回</a></p><p>尾</p>",
         "文\n尾"},
        {"link wrapping a superscript",
         "<p>x<a href=\"#n1\" id=\"r\"><sup>1</sup></a>y</p><p id=\"n1\"><a href=\"#r\">1</a> note</p>",
         "xy"},
        {"superscript linking into a notes document",
         "<p>x<sup><a href=\"notes.xhtml#n1\">12</a></sup>。</p>", "x。"},
        {"plain superscripts stay", "<p>E=mc<sup>2</sup></p>", "E=mc2"},
        {"superscript link to what is no note stays",
         "<p>x<sup><a href=\"#s\">见</a></sup></p><p id=\"s\">s</p>", "x见\ns"},
        {"contents links back and forth are no notes",
         "<p><a id=\"t1\" href=\"#c1\">第一章</a></p><h2 id=\"c1\"><a "
         "href=\"#t1\">第一章</a></h2><p>正文</p>",
         "第一章\n第一章\n正文"},
        {"self-closed anchor keeps what follows", "<p><a id=\"x\"/>后面的文字</p><p>下一段</p>",
         "后面的文字\n下一段"},
    };
    // The loop goes through both parsers for each case, so a rule that holds for only one parser
    // fails under its own label. The HTML failure is marked "(HTML parser)".
    for (const auto& c : cases) {
        const std::string doc = Doc(c.body);
        const books::XhtmlResult xml = XhtmlToText(doc);
        // ASSERT stops at the first case whose XML parse is refused, and the parser's error text
        // is printed beside the label.
        ASSERT_EQ(xml.status, XmlStatus::Ok) << c.what << ": " << xml.error;
        EXPECT_EQ(xml.content.text, c.text) << c.what;
        // Not well-formed any more: the HTML parser reads it.
        const books::XhtmlResult html = XhtmlToText(doc + "<p>");
        // The appended "<p>" is empty and adds no line, so the expected text is the same as for
        // the XML read.
        ASSERT_EQ(html.status, XmlStatus::Ok) << c.what;
        EXPECT_EQ(html.content.text, c.text) << c.what << " (HTML parser)";
    }
}

// Covers heading records, anchor offsets and head metadata taken from one document.
TEST(BooksXhtmlText, AnchorsHeadingsAndHead) {
    // In the expected result only the h1 and h2 become headings, while the h4 and the h3 holding
    // only an image do not. The br inside the h2 splits the text into two lines but is folded into
    // one space in the heading title.
    const books::XhtmlResult result = XhtmlToText(
        Doc("<h1 id=\"h\">书名</h1><p>x</p><h2>  第一章 <br/> 开始 </h2><p id=\"p2\">  y</p><h4>小节</h4>"
            "<h3><img src=\"t.png\"/></h3><div id=\"empty\"></div><p><a id=\"x\"/>z</p><p id=\"end\"/>"));
    ASSERT_EQ(result.status, XmlStatus::Ok);
    const books::XhtmlText& t = result.content;
    EXPECT_EQ(t.text, "书名\nx\n第一章\n开始\ny\n小节\nz");
    ASSERT_EQ(t.headings.size(), 2u);
    EXPECT_EQ(t.headings[0].level, 1);
    EXPECT_EQ(t.headings[0].title, "书名");
    // Offsets are byte positions in the UTF-8 text, as std::string::find returns. For example,
    // "第一章" starts after "书名\nx\n", which is 6 + 1 + 1 + 1 = 9 bytes.
    EXPECT_EQ(t.headings[0].offset, 0u);
    EXPECT_EQ(t.headings[1].level, 2);
    EXPECT_EQ(t.headings[1].title, "第一章 开始");
    EXPECT_EQ(t.headings[1].offset, t.text.find("第一章"));
    EXPECT_EQ(t.anchors.at("h"), 0u);
    // The id of a paragraph whose text starts with spaces points at the first kept character, here
    // "y". It does not point at the dropped whitespace.
    EXPECT_EQ(t.anchors.at("p2"), t.text.find("y"));
    EXPECT_EQ(t.anchors.at("empty"), t.text.find("z"));  // an empty element's place is where text goes on
    EXPECT_EQ(t.anchors.at("x"), t.text.find("z"));
    // A self-closed element with nothing after it maps to text.size(), one past the last byte.
    EXPECT_EQ(t.anchors.at("end"), t.text.size());
    EXPECT_EQ(t.title, "标题");
    EXPECT_EQ(t.author, "作者");
    EXPECT_EQ(t.language, "zh");
}

// Checks that input which is no XML is parsed as HTML, that a declared encoding is honoured on
// that path, and that deep or empty input is refused.
TEST(BooksXhtmlText, ParserChoiceAndRefusals) {
    // Not XML at all: HTML with unclosed paragraphs and bare entities.
    const books::XhtmlResult html = XhtmlToText("<html><body><p>一&nbsp;二<p>三<br>四<a id=\"x\"/>五");
    ASSERT_EQ(html.status, XmlStatus::Ok);
    EXPECT_EQ(html.content.text, "一 二\n三\n四五");
    EXPECT_EQ(html.content.anchors.at("x"), html.content.text.find("五"));

    // Declared GB18030 XML that is not well-formed is read as HTML in that encoding.
    const books::XhtmlResult gb = XhtmlToText(
        "<?xml version=\"1.0\" encoding=\"GB18030\"?><html><body><p>\xD6\xD0\xCE\xC4<br></p></body></html>");
    ASSERT_EQ(gb.status, XmlStatus::Ok);
    EXPECT_EQ(gb.content.text, "中文");

    // Builds 300 unclosed "<div>" tags, which the test expects to be deeper than the parser
    // allows.
    std::string deep;
    for (int i = 0; i < 300; ++i)
        deep += "<div>";
    // The depth limit is checked on the bare HTML input and again inside Doc. Doc's divs are never
    // closed, so that second input also fails as XML and reaches the HTML parser.
    EXPECT_EQ(XhtmlToText(deep + "x").status, XmlStatus::TooDeep);
    EXPECT_EQ(XhtmlToText(Doc(deep)).status, XmlStatus::TooDeep);
    // Empty input is refused as Malformed; it does not yield an empty text.
    EXPECT_EQ(XhtmlToText("").status, XmlStatus::Malformed);
}

// CloseSelfClosedTags rewrites "<x .../>" as "<x ...></x>" for elements that are not void. An HTML
// parser ignores the slash and would otherwise leave the element open over what follows. The tag
// name's case is kept. Void tags such as br, img and hr keep their slash. A slash or "/>" inside a
// quoted attribute value, tags inside comments, and a "<" that begins no complete tag all pass
// unchanged.
TEST(BooksXhtmlText, SelfClosedTagsOpenedForTheHtmlParser) {
    const struct {
        const char* html;
        const char* fixed;
    } cases[] = {
        {"<a id=\"x\"/>t", "<a id=\"x\"></a>t"},
        {"<P class='a/b'/>", "<P class='a/b'></P>"},
        {"<br/><img src=\"a/b.png\"/><hr />", "<br/><img src=\"a/b.png\"/><hr />"},
        {"<a title=\"a/>b\"/>", "<a title=\"a/>b\"></a>"},
        {"<!-- <a/> --><span/>", "<!-- <a/> --><span></span>"},
        {"1 < 2 <a", "1 < 2 <a"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(books::CloseSelfClosedTags(c.html), c.fixed) << c.html;
}

// %XX escapes become raw bytes, so a percent-encoded UTF-8 sequence comes out as whole characters.
// A "%" that is last, followed by non-hex characters, or followed by a single digit stays literal.
TEST(BooksXhtmlText, PercentDecode) {
    EXPECT_EQ(books::PercentDecode("%E7%AC%AC%201.xhtml"), "第 1.xhtml");
    EXPECT_EQ(books::PercentDecode("100%"), "100%");
    EXPECT_EQ(books::PercentDecode("%zz%4"), "%zz%4");
}

}  // namespace
