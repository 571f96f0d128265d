#pragma once
// A book from one .html/.htm/.xhtml file. The character set is the byte order mark's, else the
// <meta charset> or <meta http-equiv content="...; charset=..."> in the first 8 KiB, else UTF-8 when
// the bytes are valid UTF-8, else GB18030 (which covers GBK and GB2312). Text by XHTML rules
// (xhtml_text.h); chapters from the h1-h3 headings (none: empty, and the caller's heading rules
// apply); title from <title>, author from <meta name="author">, language from the root's lang.
// Re-entrant.

#include "books/book.h"

#include <string>
#include <string_view>

namespace books {

BookResult ReadHtmlFile(const std::string& path, const ReadOptions& options);

// The same from the file's bytes.
BookResult ReadHtml(std::string_view bytes, const ReadOptions& options);

// The character set the bytes are read in (an iconv name), and how many bytes of byte order mark
// to skip.
struct HtmlCharset {
    std::string name;
    std::size_t bomBytes = 0;
};
HtmlCharset DetectHtmlCharset(std::string_view bytes);

}  // namespace books
