#pragma once
// Chapters of a plain text: a chapter begins at a heading line, a line of at most kMaxHeadingChars
// characters (after trimming spaces and full-width spaces) that is "第" + a number (Chinese numerals
// or digits, full-width ones too) + one of 章回节卷集部篇 with an optional title; or starts with
// 序章, 序言, 序, 楔子, 引子, 前言, 尾声, 后记, 终章 or 番外; or is "Chapter", "CHAPTER", "Part" or "PART"
// + a number (digits or Roman numerals) with an optional title. Text before the first heading is a
// chapter of its own, kOpening, unless it is blank. One pass over the text. Re-entrant.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace PubUtils {

inline constexpr std::size_t kMaxHeadingChars = 40;
inline constexpr char kOpening[] = "开头";

struct Chapter {
    std::string title;       // the heading as trimmed, or kOpening
    std::size_t offset = 0;  // of the chapter's first byte (its heading line's start) in the text
};

inline constexpr std::size_t kMaxChapterFileBytes = 120;

// "001 第一章 标题.mp3": the number and the title made safe for a file name ("/" and control
// characters become "_"), cut at a character so that the name takes at most kMaxChapterFileBytes.
std::string ChapterFileName(int number, std::string_view title);

// Whether the line (without its line break) is a chapter heading.
bool IsChapterHeading(std::string_view line);

// The chapters in text order; none when the text has no heading.
std::vector<Chapter> FindChapters(std::string_view text);

}  // namespace PubUtils
