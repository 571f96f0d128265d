#pragma once
// A source made ready for conversion: copied into its job folder (GetCopyByFile); a plain text read
// and decoded to UTF-8, a book (EPUB, DOCX, PDF, HTML, Markdown) read by its reader, whose text is
// kept in the job folder as kBookTextName; stripped of zero bytes (they cannot be spoken and would
// cut a piece's text short); its chapters found (a book's own, else the heading rules), blank ones
// merged into the one before, a contents list left out when asked, and every chapter cut into
// pieces of its own. The one road from a file to pieces, so that a new kind of source changes only
// this step. Re-entrant.

#include "speech/chapters.h"
#include "speech/text_loader.h"

#include <optional>
#include <string>
#include <vector>

inline constexpr char kBookTextName[] = "text.txt";

struct TextOptions {
    bool skipContents = true;
};

// What a book says of itself, for the result's tags; empty for a plain text.
struct TextInfo {
    std::string title;
    std::string author;
    std::string cover;      // image bytes
    std::string coverType;  // MIME type
};

struct JobText {
    std::string copy;  // the copy in the job folder
    std::vector<std::string> pieces;
    std::vector<PubUtils::Chapter> chapters;  // none: the text is one chapter
    std::vector<int> firstPieces;             // of each chapter
    TextInfo info;
};

// Nothing, with the reason when asked, when the text cannot be copied, read or cut.
std::optional<JobText> PrepareJobText(const std::string& source, const TextOptions& options = {},
                                      PubUtils::TextError* error = nullptr);

// A book whose chapters come from its outline (a PDF's bookmarks) still prints its contents list
// into its text: when the plain-text rules find one that ends before the book's first chapter, it
// joins the chapters as the contents (and what follows it up to that chapter as kOpening), so that
// SettleChapters can leave it out. Exposed for its tests.
void MarkPrintedContents(std::string_view text, std::vector<PubUtils::Chapter>& chapters);

// The chapters made fit to cut: the first at 0 (text before a book's first chapter becomes
// kOpening unless blank), offsets rising, a chapter of blank text merged into the one before; and,
// when skipContents, the contents list's text removed from the text. Exposed for its tests.
void SettleChapters(std::string& text, std::vector<PubUtils::Chapter>& chapters, bool skipContents);
