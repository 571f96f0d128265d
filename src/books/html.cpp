/*
 * Turns one HTML file into a Book. ReadHtmlFile loads the bytes through ReadWhole and passes them
 * to ReadHtml. ReadHtml asks DetectHtmlCharset for an encoding, drops any byte order mark and
 * hands the rest to XhtmlToText, whose status becomes a refusal and whose headings become
 * chapters. DetectHtmlCharset tries, in order, a byte order mark, a <meta> charset that
 * MetaCharset finds and KnownToIconv confirms libxml2 has a handler for, and plain UTF-8 validity,
 * and falls back to GB18030.
 */
#include "books/html.h"

#include "books/doc_support.h"
#include "books/xhtml_text.h"
#include "platform/text_codec.h"

#include <libxml/encoding.h>

#include <sys/stat.h>
#include <algorithm>
#include <cctype>
#include <cstdio>

namespace books {

namespace {

constexpr std::size_t kMetaScanBytes = 8192;

// The charset a <meta> names in the head of the file, "" when none.
std::string MetaCharset(std::string_view bytes) {
    // Lowercased so "<META" and "CHARSET" match too; the name found is therefore lowercase, which
    // the comparisons in DetectHtmlCharset rely on.
    const std::string head = AsciiLower(bytes.substr(0, kMetaScanBytes));
    for (std::size_t at = head.find("<meta"); at != std::string::npos; at = head.find("<meta", at + 5)) {
        const std::size_t end = head.find('>', at);
        const std::string_view tag =
            std::string_view(head).substr(at, end == std::string::npos ? end : end - at);
        // Any "charset" in the tag serves, so content="text/html; charset=gbk" yields "gbk": the
        // "=" is skipped and the name stops at the closing quote.
        std::size_t p = tag.find("charset");
        if (p == std::string_view::npos)
            continue;
        p += 7;
        while (p < tag.size() && (tag[p] == ' ' || tag[p] == '='))
            ++p;
        while (p < tag.size() && (tag[p] == '"' || tag[p] == '\''))
            ++p;
        std::size_t q = p;
        while (q < tag.size() && (std::isalnum(static_cast<unsigned char>(tag[q])) || tag[q] == '-' ||
                                  tag[q] == '_' || tag[q] == '.' || tag[q] == ':'))
            ++q;
        // A charset with no name after it moves on to the next <meta>.
        if (q > p)
            return std::string(tag.substr(p, q - p));
    }
    return {};
}

// A name counts only when libxml2 has a handler for it; the handler is released at once.
bool KnownToIconv(const std::string& name) {
    EnsureXmlInitialized();
    xmlCharEncodingHandlerPtr handler = xmlFindCharEncodingHandler(name.c_str());
    if (handler == nullptr)
        return false;
    xmlCharEncCloseFunc(handler);
    return true;
}

std::string ReadWhole(const std::string& path, BookError& error) {
    struct stat info {};
    // Directories and other non-regular files, and files over kMaxBookFileBytes, are refused
    // before anything is allocated.
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        error = BookError::Unreadable;
        return {};
    }
    if (static_cast<std::uint64_t>(info.st_size) > kMaxBookFileBytes) {
        error = BookError::TooBig;
        return {};
    }
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        error = BookError::Unreadable;
        return {};
    }
    std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
    // Shrinks to what was read, so a file that got shorter after stat leaves no trailing zero
    // bytes.
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file));
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed)
        error = BookError::Unreadable;
    return bytes;
}

}  // namespace

HtmlCharset DetectHtmlCharset(std::string_view bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF"))
        return {"UTF-8", 3};
    if (bytes.starts_with("\xFF\xFE"))
        return {"UTF-16LE", 2};
    if (bytes.starts_with("\xFE\xFF"))
        return {"UTF-16BE", 2};
    // The name is lowercase here: GB2312-family labels widen to GB18030 and "utf8" becomes
    // "UTF-8"; any UTF-16 label, or a name libxml2 has no handler for, falls through to the guess
    // below.
    std::string meta = MetaCharset(bytes);
    if (meta == "gb2312" || meta == "gbk" || meta == "x-gbk" || meta == "cp936")
        meta = "GB18030";  // files labelled GB2312 hold GBK characters often enough
    else if (meta == "utf8")
        meta = "UTF-8";
    // Without a byte order mark the bytes are ASCII-compatible, whatever a meta says of UTF-16.
    if (!meta.empty() && !meta.starts_with("utf-16") && meta != "unicode" && KnownToIconv(meta))
        return {meta == "utf-8" ? "UTF-8" : meta, 0};
    return {platform::IsValidUtf8(bytes) ? "UTF-8" : "GB18030", 0};
}

BookResult ReadHtml(std::string_view bytes, const ReadOptions&) {
    const HtmlCharset charset = DetectHtmlCharset(bytes);
    bytes.remove_prefix(charset.bomBytes);
    XhtmlResult result = XhtmlToText(bytes, charset.name.c_str());
    if (result.status == XmlStatus::TooDeep)
        return BookResult::Refused(BookError::TooDeep, "elements nested too deep");
    if (result.status != XmlStatus::Ok)
        return BookResult::Refused(BookError::Damaged, result.error);
    XhtmlText& content = result.content;
    if (content.text.size() > kMaxBookTextBytes)
        return BookResult::Refused(BookError::TextTooBig);
    // Text of nothing but spaces and newlines counts as none.
    if (content.text.find_first_not_of(" \n") == std::string::npos)
        return BookResult::Refused(BookError::NoText);
    // A heading becomes a chapter only when its offset lies past the previous chapter's, so of two
    // headings at the same offset the first one wins.
    Book book;
    for (XhtmlHeading& heading : content.headings)
        if (book.chapters.empty() || heading.offset > book.chapters.back().offset)
            book.chapters.push_back({std::move(heading.title), heading.offset});
    book.text = std::move(content.text);
    book.title = std::move(content.title);
    book.author = std::move(content.author);
    book.language = std::move(content.language);
    return BookResult::Of(std::move(book));
}

BookResult ReadHtmlFile(const std::string& path, const ReadOptions& options) {
    BookError error = BookError::None;
    const std::string bytes = ReadWhole(path, error);
    if (error != BookError::None)
        return BookResult::Refused(error, path);
    return ReadHtml(bytes, options);
}

}  // namespace books
