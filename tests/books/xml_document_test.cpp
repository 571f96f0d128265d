/*
 * Tests XmlDocument's two entry points, ParseXml and ParseHtml, and the free helpers that read
 * libxml2 nodes. Each parse returns an XmlParse: a status, a document that is truthy only when the
 * status is Ok, and an error text when the input is malformed. The cases pin down several rules.
 * HTML named entities are known without a DTD. Declared and external entities are dropped, not
 * expanded. Depth is refused just past kMaxXmlDepth, and a nested entity bomb finishes quickly.
 * Parse errors never reach stderr, even from two threads at once. For HTML, the caller's encoding
 * outranks any meta charset.
 */
#include "books/xml_document.h"

#include "books/book.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using books::XmlDocument;
using books::XmlStatus;

// Wraps "x" in depth levels of the named element. For example, Nested("d", 2) gives
// "<d><d>x</d></d>".
std::string Nested(const char* name, int depth) {
    std::string open, close;
    for (int i = 0; i < depth; ++i) {
        open += std::string("<") + name + ">";
        close += std::string("</") + name + ">";
    }
    return open + "x" + close;
}

// Each lolN entity holds ten references to the one before it. Expanding lol9 would give ten to the
// ninth copies of "lol", about three billion bytes, in the text and again in the attribute.
const char kBillionLaughs[] = R"(<?xml version="1.0"?>
<!DOCTYPE lolz [
 <!ENTITY lol "lol">
 <!ENTITY lol1 "&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;">
 <!ENTITY lol2 "&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;">
 <!ENTITY lol3 "&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;">
 <!ENTITY lol4 "&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;">
 <!ENTITY lol5 "&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;">
 <!ENTITY lol6 "&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;">
 <!ENTITY lol7 "&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;">
 <!ENTITY lol8 "&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;">
 <!ENTITY lol9 "&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;">
]>
<lolz a="&lol9;">&lol9;</lolz>)";

TEST(BooksXml, TextEntitiesAndRefusals) {
    // The last case keeps only the first 300000 bytes of a 100000-deep nesting. That is exactly
    // the 100000 three-byte opening tags, so depth must stop the parse before the missing closing
    // tags are noticed.
    const struct {
        const char* what;
        std::string xml;
        XmlStatus status;
        const char* text;  // of the root, when Ok
    } cases[] = {
        {"plain", "<a>一<b>二</b>三</a>", XmlStatus::Ok, "一二三"},
        {"predefined and character entities", "<a>&lt;&amp;&#x4E2D;&#25991;</a>", XmlStatus::Ok, "<&中文"},
        {"HTML entities without a DTD", "<a>x&nbsp;y&mdash;z&hellip;</a>", XmlStatus::Ok, "x y—z…"},
        {"CDATA is text", "<a><![CDATA[<p>]]></a>", XmlStatus::Ok, "<p>"},
        {"declared entity is not expanded", "<!DOCTYPE a [<!ENTITY e \"EXPANDED\">]><a>x&e;y</a>",
         XmlStatus::Ok, "xy"},
        {"external entity is not loaded",
         "<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><a>x&e;y</a>", XmlStatus::Ok, "xy"},
        {"unknown entity", "<a>&nosuchentity;</a>", XmlStatus::Malformed, ""},
        {"unclosed", "<a><b></a>", XmlStatus::Malformed, ""},
        {"no root", "", XmlStatus::Malformed, ""},
        {"text only", "just text", XmlStatus::Malformed, ""},
        {"depth at the limit", Nested("d", books::kMaxXmlDepth), XmlStatus::Ok, "x"},
        {"one deeper", Nested("d", books::kMaxXmlDepth + 1), XmlStatus::TooDeep, ""},
        {"far deeper, and not closed", Nested("d", 100000).substr(0, 300000), XmlStatus::TooDeep, ""},
    };
    for (const auto& c : cases) {
        const books::XmlParse parse = XmlDocument::ParseXml(c.xml);
        EXPECT_EQ(parse.status, c.status) << c.what;
        // The document must be present exactly when the status is Ok, so a refused parse never
        // hands out a partial tree.
        EXPECT_EQ(static_cast<bool>(parse.document), c.status == XmlStatus::Ok) << c.what;
        if (parse.status == XmlStatus::Ok) {
            EXPECT_EQ(books::TextContent(parse.document.Root()), c.text) << c.what;
        } else if (c.status == XmlStatus::Malformed) {
            // Only Malformed promises an error message; TooDeep is checked by its status alone.
            EXPECT_FALSE(parse.error.empty()) << c.what;
        }
    }
}

TEST(BooksXml, BillionLaughsGivesNoExpansionQuickly) {
    const auto start = std::chrono::steady_clock::now();
    const books::XmlParse parse = XmlDocument::ParseXml(kBillionLaughs);
    // Two seconds is far below what expanding a few billion bytes would take, so passing shows
    // that no expansion happened.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // The parser may refuse the input or accept it. If it accepts, the text must be empty and the
    // attribute under 100 bytes.
    if (parse.status == XmlStatus::Ok) {
        EXPECT_EQ(books::TextContent(parse.document.Root()), "");
        EXPECT_LT(books::Attribute(parse.document.Root(), "a").size(), 100u);
    }
}

// One thread parses broken XML while this one parses broken XML and broken HTML. The combined
// stderr captured across both threads must stay empty. The HTML parse still returns a document
// despite its errors.
TEST(BooksXml, ErrorsStayOffStderrOnEveryThread) {
    testing::internal::CaptureStderr();
    std::thread other([] {
        for (int i = 0; i < 50; ++i)
            EXPECT_EQ(XmlDocument::ParseXml("<a><b></a>").status, XmlStatus::Malformed);
    });
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(XmlDocument::ParseXml("<a>&bad;</a>").status, XmlStatus::Malformed);
        EXPECT_TRUE(XmlDocument::ParseHtml("<p><b>unclosed <<< </i>", "UTF-8").document);
    }
    other.join();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(BooksXml, Helpers) {
    const books::XmlParse parse = XmlDocument::ParseXml(
        R"(<html xmlns="http://www.w3.org/1999/xhtml" xmlns:epub="http://www.idpf.org/2007/ops">)"
        R"(<body><a epub:type="noteref" href="#n1" id=" r1 ">1</a><p>  a  b&nbsp; c  </p></body></html>)");
    ASSERT_EQ(parse.status, XmlStatus::Ok);
    // The element is found by local name even though it sits in the XHTML default namespace.
    xmlNode* body = books::FirstChildElement(parse.document.Root(), "body");
    ASSERT_NE(body, nullptr);
    EXPECT_TRUE(books::IsElement(body, books::kXhtmlNs, "body"));
    const std::vector<xmlNode*> children = books::ChildElements(body);
    ASSERT_EQ(children.size(), 2u);
    // The epub:type attribute is found when asked for with its namespace or with "*". Without a
    // namespace argument, only attributes that have no namespace match.
    EXPECT_EQ(books::Attribute(children[0], "type", books::kOpsNs), "noteref");
    EXPECT_EQ(books::Attribute(children[0], "type", "*"), "noteref");
    EXPECT_EQ(books::Attribute(children[0], "type"), "");  // it has a namespace
    // Attribute values come back untrimmed.
    EXPECT_EQ(books::Attribute(children[0], "id"), " r1 ");
    EXPECT_FALSE(books::HasAttribute(children[0], "class"));
    // The no-break space from &nbsp; is folded with the ordinary spaces around it, giving single
    // spaces between words.
    EXPECT_EQ(books::CollapseWhitespace(books::TextContent(children[1])), "a b c");
}

// Checks that ParseHtml decodes with the encoding the caller names, and that HTML depth counts the
// elements the parser implies.
TEST(BooksHtmlParse, EncodingIsTheCallersAndDepthIsLimited) {
    // "中文" in GB18030, and a meta that claims otherwise.
    const std::string gb =
        "<html><head><meta charset=\"iso-8859-1\"></head><body><p>\xD6\xD0\xCE\xC4</p></body></html>";
    // The caller's GB18030 wins over the document's meta, which names a different charset.
    const books::XmlParse parse = XmlDocument::ParseHtml(gb, "GB18030");
    ASSERT_EQ(parse.status, XmlStatus::Ok);
    EXPECT_EQ(books::TextContent(parse.document.Root()), "中文");

    // The parser adds html and body around the divs, so kMaxXmlDepth - 2 divs reach exactly the
    // limit and one more is refused.
    EXPECT_EQ(XmlDocument::ParseHtml(Nested("div", books::kMaxXmlDepth - 2), "UTF-8").status, XmlStatus::Ok);
    // html and body are implied around the divs.
    EXPECT_EQ(XmlDocument::ParseHtml(Nested("div", books::kMaxXmlDepth - 1), "UTF-8").status,
              XmlStatus::TooDeep);
    // An encoding name that cannot be used is reported as Malformed; the bytes are not decoded in
    // some other encoding.
    EXPECT_EQ(XmlDocument::ParseHtml("<p>x</p>", "NO-SUCH-CHARSET").status, XmlStatus::Malformed);
}

}  // namespace
