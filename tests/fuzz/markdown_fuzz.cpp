// Markdown to a book: the text is valid UTF-8 whatever the bytes, ends every line, and is never
// more than three times the input (a bad byte becomes a three-byte U+FFFD); each chapter starts at
// a line of the text that is its title, at rising offsets; title and author are valid UTF-8.
// Input: the file's bytes.

#include "books/markdown.h"
#include "fuzz_input.h"
#include "platform/text_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const books::Book book = books::MarkdownToBook(bytes);
    const std::string& text = book.text;
    FUZZ_CHECK(platform::IsValidUtf8(text));
    FUZZ_CHECK(platform::IsValidUtf8(book.title));
    FUZZ_CHECK(platform::IsValidUtf8(book.author));
    FUZZ_CHECK(text.size() <= 3 * size + 3);
    FUZZ_CHECK(text.empty() || text.back() == '\n');
    for (std::size_t i = 0; i < book.chapters.size(); ++i) {
        const books::BookChapter& chapter = book.chapters[i];
        FUZZ_CHECK(!chapter.title.empty());
        FUZZ_CHECK(chapter.offset < text.size());
        FUZZ_CHECK(chapter.offset == 0 || text[chapter.offset - 1] == '\n');
        FUZZ_CHECK(text.compare(chapter.offset, chapter.title.size() + 1, chapter.title + "\n") == 0);
        if (i > 0)
            FUZZ_CHECK(chapter.offset > book.chapters[i - 1].offset);
    }
    return 0;
}
