#include "books/pdf.h"

#include "books/doc_support.h"
#include "books/pdf_lines.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>
#include <poppler-toc.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <vector>

namespace books {

namespace {

void IgnorePopplerMessage(const std::string&, void*) {}

std::string Utf8Of(const poppler::ustring& text) {
    const poppler::byte_array bytes = text.to_utf8();
    return ToValidUtf8(std::string_view(bytes.data(), bytes.size()));
}

// A page's lines; control characters (the form feed that ends a page) become spaces.
PdfPageLines LinesOf(const std::string& text) {
    PdfPageLines lines;
    std::string line;
    for (const char c : text) {
        if (c == '\n') {
            lines.push_back(std::move(line));
            line.clear();
        } else {
            line += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? ' ' : c;
        }
    }
    if (!line.empty())
        lines.push_back(std::move(line));
    return lines;
}

std::string MatchKey(std::string_view text) {
    std::string key;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ' ' || c == '\t')
            continue;
        if (text.compare(i, 3, "\u3000") == 0) {
            i += 2;
            continue;
        }
        key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return key;
}

// Placing a title may search the whole text, so a hostile outline of a million entries is cut short.
constexpr std::size_t kMaxOutlineEntries = 5000;

void FlattenOutline(const poppler::toc_item& item, std::vector<std::string>& titles, int depth) {
    // An outline is a tree in the file; a loop or an absurd depth is cut short.
    if (depth > kMaxXmlDepth)
        return;
    for (const poppler::toc_item* child : item.children()) {
        if (titles.size() >= kMaxOutlineEntries)
            return;
        if (child == nullptr)
            continue;
        titles.push_back(std::string(TrimSpace(Utf8Of(child->title()))));
        FlattenOutline(*child, titles, depth + 1);
    }
}

// A heading's section number ("2.1", "3."), which outlines often leave out of the title.
std::string_view WithoutNumber(std::string_view key) {
    const std::size_t end = key.find_first_not_of("0123456789.");
    return end == 0 || end == std::string_view::npos ||
                   key.substr(0, end).find_first_of("0123456789") == std::string_view::npos
               ? key
               : key.substr(end);
}

// Each title at the first line after the previous chapter's that is the title (its section number
// aside), else that starts with it: a contents page lists the titles with page numbers after them,
// the chapter heading alone.
std::vector<BookChapter> PlaceTitles(const std::string& text, const std::vector<std::string>& titles) {
    std::vector<std::size_t> starts;
    std::vector<std::string> keys;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        starts.push_back(start);
        keys.push_back(MatchKey(std::string_view(text).substr(start, end - start)));
        start = end + 1;
    }
    std::vector<BookChapter> chapters;
    std::size_t from = 0;
    for (const std::string& title : titles) {
        const std::string key = MatchKey(title);
        if (key.empty())
            continue;
        const auto begin = keys.begin() + static_cast<long>(from);
        auto found = std::find_if(begin, keys.end(), [&](const std::string& line) {
            return line == key || WithoutNumber(line) == key;
        });
        if (found == keys.end())
            found = std::find_if(begin, keys.end(), [&](const std::string& line) {
                return line.starts_with(key) || WithoutNumber(line).starts_with(key);
            });
        if (found == keys.end())
            continue;
        const std::size_t line = static_cast<std::size_t>(found - keys.begin());
        chapters.push_back({title, starts[line]});
        from = line + 1;
    }
    return chapters;
}

BookResult Read(const std::string& path) {
    std::string bytes;
    std::string detail;
    if (const BookError error = ReadBookBytes(path, bytes, detail); error != BookError::None)
        return BookResult::Refused(error, detail);

    std::unique_ptr<poppler::document> document(
        poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
    if (!document)
        return BookResult::Refused(BookError::Damaged, path + ": poppler cannot load it");
    if (document->is_locked())
        return BookResult::Refused(BookError::Password, path + ": a password is needed");

    std::vector<PdfPageLines> pages;
    std::size_t rawBytes = 0;
    bool anyText = false;
    const int count = document->pages();
    for (int i = 0; i < count; ++i) {
        std::unique_ptr<poppler::page> page(document->create_page(i));
        if (!page) {
            pages.emplace_back();
            continue;
        }
        const std::string text = Utf8Of(page->text());
        rawBytes += text.size();
        // Headers and line ends make the raw text larger than the book's; far past it, stop early.
        if (rawBytes > 2 * kMaxBookTextBytes)
            return BookResult::Refused(BookError::TextTooBig, path);
        anyText = anyText || !TrimSpace(text).empty();
        pages.push_back(LinesOf(text));
    }
    if (!anyText)
        return BookResult::Refused(count > 0 ? BookError::NoTextLayer : BookError::NoText, path);

    Book book;
    book.text = JoinPdfPages(pages);
    if (book.text.empty())
        return BookResult::Refused(BookError::NoText, path);
    if (book.text.size() > kMaxBookTextBytes)
        return BookResult::Refused(BookError::TextTooBig, path);

    if (std::unique_ptr<poppler::toc> toc(document->create_toc()); toc && toc->root()) {
        std::vector<std::string> titles;
        FlattenOutline(*toc->root(), titles, 0);
        book.chapters = PlaceTitles(book.text, titles);
    }
    book.title = std::string(TrimSpace(Utf8Of(document->info_key("Title"))));
    book.author = std::string(TrimSpace(Utf8Of(document->info_key("Author"))));
    return BookResult::Of(std::move(book));
}

}  // namespace

BookResult ReadPdf(const std::string& path, const ReadOptions& /*options: a PDF's contents page is text*/) {
    static std::once_flag silenced;
    std::call_once(silenced, [] { poppler::set_debug_error_function(IgnorePopplerMessage, nullptr); });
    try {
        return Read(path);
    } catch (const std::bad_alloc&) {
        return BookResult::Refused(BookError::Damaged, path + ": out of memory reading it");
    } catch (const std::exception& error) {
        return BookResult::Refused(BookError::Damaged, path + ": " + error.what());
    } catch (...) {
        return BookResult::Refused(BookError::Damaged, path + ": poppler failed");
    }
}

}  // namespace books
