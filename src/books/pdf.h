#pragma once
// A PDF book through poppler: the text layer of every page in reading order, joined into paragraphs
// by JoinPdfPages (running headers, footers and page numbers left out), the outline's entries as
// chapters, and the title and author of the document information.
//
// poppler-cpp names no page for an outline entry, so an entry's chapter starts at the first line,
// after the previous chapter's, that is its title (spaces and letter case aside), or else that
// starts with it; an entry found nowhere is left out, and so is any past the first 5000. Without an
// outline, chapters stay empty.
//
// Refusals: Unreadable, TooBig, Damaged (poppler cannot load it), Password (a user password is
// needed), NoTextLayer (no page has any text: a scan), NoText (nothing left once headers go),
// TextTooBig. Nothing poppler throws gets past ReadPdf. Re-entrant; poppler's own error printing is
// silenced for the whole process the first time a PDF is read.

#include "books/book.h"

#include <string>

namespace books {

BookResult ReadPdf(const std::string& path, const ReadOptions& options);

}  // namespace books
