#pragma once
// Reads any supported book by its file's format (FormatOf): refuses a file past kMaxBookFileBytes
// before reading it, hands it to its format's reader, and refuses text past kMaxBookTextBytes.
// Plain text (Format::Text) is not a book: the caller reads it as it always has. Re-entrant.

#include "books/book.h"

#include <string>

namespace books {

BookResult ReadBook(const std::string& path, const ReadOptions& options = {});

}  // namespace books
