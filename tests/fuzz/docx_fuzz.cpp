// DOCX document.xml with styles.xml to a book: either a refusal, or valid UTF-8 text with every
// line ended, no blank line, no control character, and chapters at rising offsets, each at a line
// of the text that is its title.
// Input: document.xml \0 styles.xml.

#include "books/docx.h"
#include "fuzz_input.h"
#include "platform/text_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    const std::string_view document = input.Part();
    const std::string_view styles = input.Rest();
    for (const bool skipContents : {true, false}) {
        books::ReadOptions options;
        options.skipContents = skipContents;
        const books::BookResult result = books::DocxToBook(document, styles, options);
        FUZZ_CHECK(result.book.has_value() == (result.error == books::BookError::None));
        if (!result.book)
            continue;
        const std::string& text = result.book->text;
        FUZZ_CHECK(!text.empty() && text.back() == '\n');
        FUZZ_CHECK(platform::IsValidUtf8(text));
        FUZZ_CHECK(text.find("\n\n") == std::string::npos && !text.starts_with('\n'));
        for (const char c : text)
            FUZZ_CHECK(c == '\n' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F));
        const auto& chapters = result.book->chapters;
        for (std::size_t i = 0; i < chapters.size(); ++i) {
            FUZZ_CHECK(!chapters[i].title.empty());
            FUZZ_CHECK(chapters[i].offset < text.size());
            FUZZ_CHECK(chapters[i].offset == 0 || text[chapters[i].offset - 1] == '\n');
            FUZZ_CHECK(text.compare(chapters[i].offset, chapters[i].title.size() + 1,
                                    chapters[i].title + "\n") == 0);
            if (i > 0)
                FUZZ_CHECK(chapters[i].offset > chapters[i - 1].offset);
        }
    }
    return 0;
}
