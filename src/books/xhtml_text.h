#pragma once
// One XHTML or HTML document made speakable text, as a browser would show it: block elements end
// lines, <br> breaks one, headings stand on lines of their own, whitespace collapses outside <pre>,
// at most one blank line in a row, no trailing spaces. Nothing that is not read aloud: head,
// script, style, images, ruby annotations (<rt>, <rp>), footnote references and the notes
// themselves. A reference is an element typed noteref (epub:type or role doc-noteref), or a <sup>
// (or a link wrapping only a <sup>) that links to a note: an element typed footnote, endnote or
// rearnote (or role doc-footnote/doc-endnote), an <aside>, or an element that links back to the
// reference or one of its ancestors; a <sup> linking into another document is taken for a
// reference too when its text is short. Notes left out: the typed ones, every <aside>, and every
// element a dropped reference points at that links back to it (the list item holding it, when it
// is in one). A document that is not well-formed XML is read with the HTML parser.
// Pure functions of their input; safe on any thread.

#include "books/xml_document.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace books {

struct XhtmlHeading {
    int level = 1;  // 1 to 3
    std::string title;
    std::size_t offset = 0;  // of the heading's first byte in the text
};

struct XhtmlText {
    std::string text;  // valid UTF-8, "\n" line ends
    // Every element id that has text at or after it: the offset where that text starts.
    std::unordered_map<std::string, std::size_t> anchors;
    std::vector<XhtmlHeading> headings;  // h1 to h3, in order
    std::string title;                   // of <title>
    std::string author;                  // <meta name="author" content>
    std::string language;                // the root's lang or xml:lang
};

struct XhtmlResult {
    XmlStatus status = XmlStatus::Malformed;  // Malformed only when no parser made a document
    XhtmlText content;
    std::string error;
};

// encoding null: XML rules (BOM, declaration, else UTF-8) and, for the HTML fallback, the declared
// encoding. A non-UTF-8 encoding goes to the HTML parser directly; "UTF-8" tries XML first.
XhtmlResult XhtmlToText(std::string_view bytes, const char* encoding = nullptr);

// The parse XhtmlToText uses: XML first (unless the encoding is not UTF-8), else HTML.
XmlParse ParseXhtml(std::string_view bytes, const char* encoding = nullptr);

// The text of a parsed document.
XhtmlText DocumentText(const XmlDocument& document);

// "%E4%B8%AD" decoded; a malformed escape stays as it is.
std::string PercentDecode(std::string_view text);

// Self-closed non-void tags (<a id="x"/>) opened and closed, which the HTML parser would otherwise
// leave open over the text that follows.
std::string CloseSelfClosedTags(std::string_view html);

}  // namespace books
