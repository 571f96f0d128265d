#pragma once
// The text of a PDF from its pages' lines, as a text layer gives them in reading order: running
// headers, footers and page numbers dropped, the lines of a paragraph joined into one line.
//
// Headers and footers: the outermost non-blank line at the top and at the bottom of every page is
// compared, digits counting as one, with those of the other pages; a line found on more than half of
// the pages with text (and on at least two), or on at least three when it holds a number (a chapter's
// running title with the page number), goes, and so does a bare page number there ("3", "- 3 -",
// "第 3 页", "3/10", "Page 3", "iv"). When an edge lost a line, its next line is tried the same way once
// more (a running title above a page number).
//
// Paragraphs: a paragraph ends at a blank line inside a page's text, before an indented line (one
// that starts further right than most lines of its page), and after a line that falls short of the
// document's usual line (the length three lines in four do not pass): shorter than 4/5 of it and
// ending a sentence (。！？… . ! ? and the closing quotes after them), or shorter than half of it
// whatever its end (a heading). A contents entry (leader dots before a page number) stands alone,
// and a bulleted line starts a paragraph (its indented next lines hanging under it belong to it). Paragraphs
// run on across pages unless the page ended a sentence; blank lines above or below a page's text say nothing.
// Lines are joined without a space where either side is Chinese or Japanese, with one space otherwise; a
// Latin word hyphenated at a line's end ("exam-" "ple") is joined whole unless the next line starts upper
// case.
//
// Pure and re-entrant; valid UTF-8 in gives valid UTF-8 out.

#include <string>
#include <vector>

namespace books {

// A page's lines, top to bottom; empty strings are blank lines.
using PdfPageLines = std::vector<std::string>;

// One paragraph per line, each ended by "\n"; empty when no page has a line left.
std::string JoinPdfPages(const std::vector<PdfPageLines>& pages);

}  // namespace books
