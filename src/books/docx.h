#pragma once
// A Word (DOCX) book: word/document.xml's paragraphs in order, one line each ("w:br" and "w:cr"
// breaking a paragraph's line, a tab a space), tables row by row and cell by cell with each cell's
// paragraphs as lines. A paragraph is a chapter when its own outline level says so, or its style's:
// a style named "heading N" (any letter case) or "Title", or with an outline level, itself or through
// the styles it is based on (WPS names its styles by number, "2" being "heading 1"). Without
// styles.xml a style id like "Heading1" still counts.
//
// Left out: deleted and moved-away text, footnote, endnote and comment marks (the notes and comments
// themselves live in other entries, which are not read; the text a comment is anchored to stays),
// field instructions (the field's result stays), hidden text, drawings and text boxes, and, with
// ReadOptions::skipContents, a table of contents (a contents block or "TOC N" styled paragraphs).
// Title and author come from docProps/core.xml.
//
// The package is read through ZipPackage (inflation limits) and its XML through XmlDocument (no
// entity expansion, no network, depth limit). Re-entrant.

#include "books/book.h"

#include <string>
#include <string_view>

namespace books {

// Refusals: Unreadable, TooBig, NotZip, Damaged (a broken ZIP or XML, no word/document.xml),
// Inflated, TooDeep, NoText, TextTooBig.
BookResult ReadDocx(const std::string& path, const ReadOptions& options);

// The text and chapters of document.xml's bytes with styles.xml's (empty when the package has none);
// refuses with Damaged, TooDeep, NoText or TextTooBig.
BookResult DocxToBook(std::string_view documentXml, std::string_view stylesXml, const ReadOptions& options);

}  // namespace books
