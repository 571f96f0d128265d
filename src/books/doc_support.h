#pragma once
// Small pieces the PDF, Markdown and DOCX readers share: reading a book file within the size limit,
// and making text safe to hand on. Pure apart from the file read; re-entrant.

#include "books/book.h"

#include <string>
#include <string_view>

namespace books {

// The whole file into bytes; Unreadable or TooBig (past kMaxBookFileBytes) with a detail otherwise.
BookError ReadBookBytes(const std::string& path, std::string& bytes, std::string& detail);

// The text with every sequence that is not well-formed UTF-8 replaced by U+FFFD.
std::string ToValidUtf8(std::string_view text);

// Without spaces, tabs, line ends, no-break and ideographic spaces at either end.
std::string_view TrimSpace(std::string_view text);

}  // namespace books
