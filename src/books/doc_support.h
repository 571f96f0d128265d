#pragma once
// Small pieces the PDF, Markdown and DOCX readers share: reading a book file within the size limit,
// making text safe to hand on, joining the lines of a paragraph. Pure except for the file read; re-entrant.

#include "books/book.h"

#include <string>
#include <string_view>
#include <vector>

namespace books {

// The whole file into bytes; Unreadable or TooBig (past kMaxBookFileBytes) with a detail otherwise.
BookError ReadBookBytes(const std::string& path, std::string& bytes, std::string& detail);

// The text with every sequence that is not well-formed UTF-8 replaced by U+FFFD.
std::string ToValidUtf8(std::string_view text);

// Without spaces, tabs, line ends, no-break and ideographic spaces at either end.
std::string_view TrimSpace(std::string_view text);

// Chinese and Japanese run their words together: a line break between them is no space.
bool JoinsWithoutSpace(char32_t c);

// ASCII letters in lower case, every other byte as it is, whatever the locale.
std::string AsciiLower(std::string_view text);

// The code points of UTF-8 text; a byte that starts no sequence counts as one.
std::vector<char32_t> CharsOf(std::string_view text);

// Appends the next line of a paragraph: without a space where the letter on either side (quotes,
// dashes and brackets looked past) is Chinese or Japanese, after one space otherwise.
void JoinLine(std::string& paragraph, std::string_view next);

}  // namespace books
