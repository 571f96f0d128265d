#pragma once
// A book read into speakable text: UTF-8 text, the book's own chapters (title and the byte offset
// where each starts in the text), and its title, author, language and cover when it has them. One
// reader per format; every reader refuses bad input with a BookError and never writes anything.
// Readers are re-entrant: no shared state, so several books can be read on several threads.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace books {

// A book file may be this large; what it gives must still fit the pipeline's 10 MiB of text.
inline constexpr std::uint64_t kMaxBookFileBytes = 300ull << 20;
inline constexpr std::size_t kMaxBookTextBytes = 10485760;
// A ZIP entry may inflate to at most this, and a book's entries together to at most kMaxBookInflated,
// counted while inflating: the sizes in the headers are the packer's claim, not a fact.
inline constexpr std::uint64_t kMaxEntryInflated = 64ull << 20;
inline constexpr std::uint64_t kMaxBookInflated = 512ull << 20;
// Elements nested deeper than this are refused, in XML and in HTML.
inline constexpr int kMaxXmlDepth = 256;

// The title a contents list of a text gets as a chapter.
inline constexpr char kContentsTitle[] = "目录";

enum class Format { Text, Epub, Docx, Pdf, Html, Markdown };

// By the file's extension, in any letter case: .epub, .docx, .pdf, .html/.htm/.xhtml, .md/.markdown;
// anything else (.txt, none) is Text.
Format FormatOf(std::string_view path);

// Whether the program takes the file at all: a .txt or a book, by its name, in any letter case.
bool IsSupportedFileName(std::string_view path);

// Every extension IsSupportedFileName takes, without the dot, in lower case.
const std::vector<std::string_view>& SupportedExtensions();

struct BookChapter {
    std::string title;
    std::size_t offset = 0;  // of the chapter's first byte in Book::text
};

struct Book {
    std::string text;  // valid UTF-8, lines ended by "\n"
    // The book's own, in text order with rising offsets; empty when the book has no structure of
    // its own, and then the heading rules of plain text find them.
    std::vector<BookChapter> chapters;
    std::string title;
    std::string author;
    std::string language;
    std::string cover;      // the image's bytes; empty: none
    std::string coverType;  // its MIME type ("image/jpeg")
};

enum class BookError {
    None,
    Unreadable,   // cannot be opened or read
    TooBig,       // the file passes kMaxBookFileBytes
    TextTooBig,   // the text it gives passes kMaxBookTextBytes
    NotZip,       // a DOCX or EPUB that is no ZIP at all
    Damaged,      // a damaged ZIP, XML or PDF
    NoPackage,    // an EPUB without container or package document
    Drm,          // encrypted content
    Inflated,     // a ZIP entry or the whole book inflates past the limits (a zip bomb)
    TooDeep,      // XML or HTML nested past kMaxXmlDepth
    NoText,       // a book with nothing to read
    NoTextLayer,  // a PDF of images only
    Password,     // a password-protected PDF
};

// A short reason for a person: English (the converter, the log) and Chinese (the window).
const char* BookErrorText(BookError error);
const wchar_t* BookErrorTextZh(BookError error);

struct ReadOptions {
    // Leave a book's contents list (a navigation document in an EPUB's reading order, say) out of
    // the text.
    bool skipContents = true;
};

// Either a book, or the reason there is none (with a detail for the log, in English).
struct BookResult {
    std::optional<Book> book;
    BookError error = BookError::None;
    std::string detail;

    static BookResult Refused(BookError error, std::string detail = {}) {
        BookResult result;
        result.error = error;
        result.detail = std::move(detail);
        return result;
    }
    static BookResult Of(Book book) {
        BookResult result;
        result.book = std::move(book);
        return result;
    }
};

}  // namespace books
