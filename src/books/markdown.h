#pragma once
// A Markdown book as speakable text: the markup goes, the words stay.
//
// Blocks: "#" to "###" headings and "===" / "---" underlined ones are chapters (the heading's line in
// the text, without its marks); deeper headings are plain lines. The lines of a paragraph, a quote
// or a list item are joined into one line (without a space between Chinese or Japanese, as
// JoinLine does); a line ended by two spaces or a backslash ends its line. Quote marks, list markers
// and task boxes, horizontal rules, reference and footnote definitions and HTML comments go. A
// table's rows are lines of their own, cells separated by a space, without the line under the head. The
// lines of a fenced code block stay, each as it is, since they may be what the author meant to be
// read (a poem, a dialogue); indented blocks are ordinary paragraphs, as Chinese text is often indented.
// A YAML front matter ("---" ... "---" or "..." at the very start) goes, and its "title:" and
// "author:" become the book's.
//
// Inline: emphasis and strike-through marks (*, _, **, __, ~~) go in pairs only, "_" never inside a
// word (snake_case stays), a lone "*" stays; code spans keep their text; a link keeps its text
// (inline, reference, collapsed or shortcut), an image, an autolink and a footnote mark go
// entirely, HTML tags go, character references are decoded, backslash escapes keep their character.
//
// Encoding: UTF-8, a BOM dropped. A file of which less than nine in ten bytes past ASCII form UTF-8
// is read as GB18030 (the usual encoding of Chinese text on Windows) when it decodes whole as that;
// otherwise each bad byte becomes U+FFFD.
// Control characters become spaces.
//
// Pure except for ReadMarkdown's file read; re-entrant.

#include "books/book.h"

#include <string>
#include <string_view>

namespace books {

// Refusals: Unreadable, TooBig, NoText (nothing left to read), TextTooBig.
BookResult ReadMarkdown(const std::string& path, const ReadOptions& options);

// The book of a Markdown file's bytes; never fails (an empty text when there is nothing to read).
Book MarkdownToBook(std::string_view bytes);

}  // namespace books
