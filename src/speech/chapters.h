#pragma once
// Chapters of a plain text: a chapter begins at a heading line, a line of at most kMaxHeadingChars
// characters (after trimming spaces and full-width spaces) that is "第" + a number (Chinese numerals
// or digits, full-width ones too) + one of 章回节卷集部篇 with an optional title; or starts with
// 序章, 序言, 序, 楔子, 引子, 前言, 尾声, 后记, 终章 or 番外; or is "Chapter", "CHAPTER", "Part" or "PART"
// + a number (digits or Roman numerals) with an optional title; and it does not end like a sentence
// (。．！？…). In a text, a heading line starts a chapter only when its number moves forward at its
// level (卷/部 above 集/篇 above 章/回 above 节, Part above Chapter; a heading restarts the numbers
// below it) and it is not the heading line just before it again. A contents list near the top, a
// run of at least five heading lines with at most one short line between two of them that starts
// in the first tenth of the text, is one chapter, kContentsTitle, and its numbers do not count.
// Text before the first heading is a chapter of its own, kOpening, unless it is blank; so is text
// between a contents list and the next heading. Linear in the text. Re-entrant.

#include "books/book.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace PubUtils {

inline constexpr std::size_t kMaxHeadingChars = 40;
inline constexpr char kOpening[] = "开头";
inline constexpr const char* kContentsTitle = books::kContentsTitle;

struct Chapter {
    std::string title;       // the heading as trimmed, or kOpening
    std::size_t offset = 0;  // of the chapter's first byte (its heading line's start) in the text
    bool contents = false;   // the text's contents list, which a listener may want left out
};

inline constexpr std::size_t kMaxChapterFileBytes = 120;

// "001 第一章 标题.mp3": the number and the title made safe for a file name ("/" and control
// characters become "_"), cut at a character so that the name takes at most kMaxChapterFileBytes.
std::string ChapterFileName(int number, std::string_view title);

// Whether the line (without its line break) has the shape of a chapter heading.
bool IsChapterHeading(std::string_view line);

// The chapters in text order; none when the text has no heading.
std::vector<Chapter> FindChapters(std::string_view text);

}  // namespace PubUtils
