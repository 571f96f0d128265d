// EPUB contents: the navigation document and the NCX give entries with a trimmed, collapsed,
// non-empty title and a target inside the archive, whatever the bytes.
// Input: the document's path \0 its bytes (read both ways).

#include "book_checks.h"
#include "books/epub.h"

namespace {

void CheckEntries(const std::vector<books::EpubTocEntry>& entries) {
    for (const books::EpubTocEntry& entry : entries) {
        FUZZ_CHECK(!entry.title.empty());
        CheckCollapsed(entry.title);
        CheckArchivePath(entry.target.path);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    const std::string path(input.Part());
    const std::string_view bytes = input.Rest();
    CheckEntries(books::ParseNavDocument(bytes, path));
    CheckEntries(books::ParseNcx(bytes, path));
    return 0;
}
