// The PDF line joiner: valid UTF-8 in gives valid UTF-8 out, one paragraph per line with no blank
// line and no space at a line's ends, never much more text than went in, the same every time.
// Input: pages separated by a zero byte, lines by "\n".

#include "books/pdf_lines.h"
#include "fuzz_input.h"
#include "platform/text_codec.h"

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    std::vector<books::PdfPageLines> pages;
    std::size_t lines = 0;
    while (!input.Empty()) {
        const std::string_view page = input.Part();
        books::PdfPageLines& current = pages.emplace_back();
        for (std::size_t start = 0; start <= page.size();) {
            const std::size_t end = std::min(page.find('\n', start), page.size());
            current.emplace_back(page.substr(start, end - start));
            ++lines;
            start = end + 1;
        }
    }
    const std::string text = books::JoinPdfPages(pages);
    if (platform::IsValidUtf8(std::string_view(reinterpret_cast<const char*>(data), size)))
        FUZZ_CHECK(platform::IsValidUtf8(text));
    // Joins add at most a space and a line end per line.
    FUZZ_CHECK(text.size() <= size + 2 * lines);
    FUZZ_CHECK(text.empty() || text.back() == '\n');
    FUZZ_CHECK(text.find("\n\n") == std::string::npos);
    FUZZ_CHECK(!text.starts_with('\n'));
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\n', start);
        FUZZ_CHECK(end > start);
        FUZZ_CHECK(text[start] != ' ' && text[end - 1] != ' ');
        start = end + 1;
    }
    FUZZ_CHECK(books::JoinPdfPages(pages) == text);
    return 0;
}
