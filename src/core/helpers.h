#pragma once
// Small helpers: clock text of a duration, MD5 in hexadecimal, cutting at a delimiter, names of
// files. Re-entrant; they never log.

#include <set>
#include <string>
#include <string_view>

namespace PubUtils {

// "mm:ss", or "hh:mm:ss" from one hour on (hours take as many digits as they need).
std::string FormatDuration(int seconds);

// 32 lower-case hex digits of the MD5 of all the bytes; empty for an empty text.
std::string Md5Hex(std::string_view text);

// Cuts at the first (or, fromEnd, the last) delimiter: the front without the delimiter when
// keepFront, else the rest, with the delimiter when keepDelimiter. Not found: the whole text.
std::wstring CutString(const std::wstring& text, const std::wstring& delimiter, bool fromEnd, bool keepFront,
                       bool keepDelimiter);

// The extension of the file name of a path (the part after its last "/"): from the name's last "."
// on, that "." included (".txt"). "" when the name has no "." or its only "." is its first
// character (".profile" is a hidden file's whole name). Raw bytes of the path.
std::string_view FileExtension(std::string_view path);

// The name a text's result is saved under: the text's file name (after its last "/") without its
// FileExtension, then ".mp3": story.txt -> story.mp3, my.story.txt -> my.story.mp3, a.md -> a.mp3,
// 长故事 -> 长故事.mp3, .txt -> .txt.mp3. Always valid UTF-8 (bytes of a name that are not become
// U+FFFD, never half a character) and at most 255 bytes (a longer stem loses whole characters at its
// end). Never contains "/".
std::string ResultFileName(const std::string& textPath);

// A name in `folder` that no result has yet: `name` itself when neither folder/name exists (a
// dangling link counts as existing) nor `taken` holds it, else "stem (2).ext", "stem (3).ext", ...,
// the first that is free by both tests (stem and ext split by FileExtension; the stem shortened by
// whole characters when the name would pass 255 bytes). The chosen name is added to `taken`, so one
// batch of results never picks a name twice even before any of them is written. Reads the folder
// only; creates nothing, so a caller that writes later may still race another writer.
std::string UniqueFileName(const std::string& folder, const std::string& name,
                           std::set<std::string>* taken = nullptr);

// Copies `source` into `folder` under UniqueFileName(folder, name, &taken), never over anything: a
// name that another writer takes meanwhile moves on to the next free one. The path written (or the
// last one tried) goes to `target`; false with errno set when the copy failed.
bool CopyToFreeName(const std::string& source, const std::string& folder, const std::string& name,
                    std::set<std::string>& taken, std::string& target);
// Makes a new folder in `folder` under UniqueFileName(folder, name, &taken) and copies the regular
// files of `source` into it, never over anything. The folder made goes to `target`; false with
// errno set when a step failed (what was copied stays).
bool CopyFolderToFreeName(const std::string& source, const std::string& folder, const std::string& name,
                          std::set<std::string>& taken, std::string& target);

}  // namespace PubUtils
