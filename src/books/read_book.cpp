/*
 * Sends a book file to the reader for its format, but first uses stat to confirm that the path is
 * a regular file no larger than kMaxBookFileBytes. It then refuses the reader's result when the
 * text is past kMaxBookTextBytes or holds only spaces, tabs and line breaks.
 */
#include "books/read_book.h"

#include "books/docx.h"
#include "books/epub.h"
#include "books/html.h"
#include "books/markdown.h"
#include "books/pdf.h"

#include <sys/stat.h>

namespace books {

BookResult ReadBook(const std::string& path, const ReadOptions& options) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return BookResult::Refused(BookError::Unreadable, path);
    if (static_cast<std::uint64_t>(st.st_size) > kMaxBookFileBytes)
        return BookResult::Refused(BookError::TooBig, std::to_string(st.st_size) + " bytes");
    BookResult result;
    switch (FormatOf(path)) {
        case Format::Epub:
            result = ReadEpub(path, options);
            break;
        case Format::Docx:
            result = ReadDocx(path, options);
            break;
        case Format::Pdf:
            result = ReadPdf(path, options);
            break;
        case Format::Html:
            result = ReadHtmlFile(path, options);
            break;
        case Format::Markdown:
            result = ReadMarkdown(path, options);
            break;
        case Format::Text:
            // Returns at once, so a plain text never reaches the checks below.
            return BookResult::Refused(BookError::Unreadable, "a plain text is no book");
    }
    // Both checks run only when the reader made a book, so the reader's own refusal passes through
    // unchanged. The size test comes first, so a huge blank text reports TextTooBig and not
    // NoText.
    if (result.book && result.book->text.size() > kMaxBookTextBytes)
        return BookResult::Refused(BookError::TextTooBig,
                                   std::to_string(result.book->text.size()) + " bytes");
    if (result.book && result.book->text.find_first_not_of(" \t\r\n") == std::string::npos)
        return BookResult::Refused(BookError::NoText);
    return result;
}

}  // namespace books
