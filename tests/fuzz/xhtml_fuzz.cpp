// XHTML and HTML to text: the text is valid UTF-8 with no blank line more than one, no line ending
// in a space or tab, none at either end; anchors lie within it, headings rise, lie within it and
// start where their collapsed title starts.
// Input: encoding choice (0: by the document, 1: UTF-8, 2: GB18030) \0 the document.

#include "book_checks.h"
#include "books/xhtml_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    const long long choice = input.Number(0);
    const char* encoding = choice == 1 ? "UTF-8" : choice == 2 ? "GB18030" : nullptr;
    const books::XhtmlResult result = books::XhtmlToText(input.Rest(), encoding);
    if (result.status != books::XmlStatus::Ok) {
        FUZZ_CHECK(result.content.text.empty());
        return 0;
    }
    const std::string& text = result.content.text;
    FUZZ_CHECK(platform::IsValidUtf8(text));
    FUZZ_CHECK(text.find("\n\n\n") == std::string::npos);
    FUZZ_CHECK(text.find(" \n") == std::string::npos && text.find("\t\n") == std::string::npos);
    FUZZ_CHECK(text.empty() || (text.front() != '\n' && text.back() != '\n' && text.back() != ' '));
    for (const auto& [id, offset] : result.content.anchors)
        FUZZ_CHECK(offset <= text.size());
    std::size_t previous = 0;
    for (const books::XhtmlHeading& heading : result.content.headings) {
        FUZZ_CHECK(heading.level >= 1 && heading.level <= 3);
        FUZZ_CHECK(heading.offset >= previous && heading.offset < text.size());
        FUZZ_CHECK(!heading.title.empty());
        CheckCollapsed(heading.title);
        FUZZ_CHECK(text[heading.offset] == heading.title.front());
        previous = heading.offset;
    }
    return 0;
}
