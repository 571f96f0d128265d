#pragma once
// Turning a user's text file into pieces for the speech service: copy it into its job folder, read
// the copy (at most 10 MiB), bring it to UTF-8, and cut it at line breaks or punctuation into pieces
// of about 1000 bytes of the service's measure (GBK) whose concatenation is the text, byte for
// byte. Re-entrant.

#include "speech/chapters.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace PubUtils {

inline constexpr std::size_t kMaxTextBytes = 10485760;
inline constexpr std::size_t kPieceBytes = 1000;

enum class TextError {
    None,
    Missing,
    Unreadable,
    NotAFile,
    TooBig,
    Empty,
    NoBreakMark,
    CopyFailed,
    // A book its reader refused (books::BookError says why, in the same words).
    BookTooBig,
    BookTextTooBig,
    BookNotZip,
    BookDamaged,
    BookNoPackage,
    BookDrm,
    BookInflated,
    BookTooDeep,
    BookNoText,
    BookNoTextLayer,
    BookPassword,
};

// The refusal of a book reader as a text's refusal.
TextError FromBookError(books::BookError error);

// A short reason for a person, in English and (for the window) in Chinese.
const char* TextErrorText(TextError error);
const wchar_t* TextErrorTextZh(TextError error);

// Copies the regular file into GetTempDir()/<Md5Hex(source)>/input<extension>, replacing an earlier
// copy, and returns that path. The extension is the source's FileExtension (".txt" -> input.txt, none
// -> input), dropped when it is not valid UTF-8 or would make the name too long, so the name is always
// valid UTF-8 and inside its job folder. "" on failure (an Error entry is logged).
std::string GetCopyByFile(const std::string& source, TextError* error = nullptr);

// The whole file, zero bytes included. False, with an empty text and a Warning logged, when it
// cannot be opened, is not a regular file, or is larger than kMaxTextBytes.
bool GetFileContext(const std::string& path, std::string& text, TextError* error = nullptr);

// Brings the text read from a file to UTF-8: valid UTF-8 stays byte-identical (a BOM included); text
// with a UTF-16 BOM is decoded as UTF-16 (LE or BE), without the BOM. A text of which at least 90 % of
// the non-ASCII bytes form UTF-8 stays UTF-8, and each stretch that does not is decoded as GB18030
// where that gives characters (one Warning names their byte offsets). Anything else is decoded whole
// as GB18030. Every undecodable unit becomes U+FFFD. True when it changed the text. One pass over the
// text to measure it and, when needed, one to convert.
bool ToUtf8Text(std::string& text);

// The length of the UTF-8 text once converted to GB18030, the service's measure of a request: one
// unit for ASCII, two for a character of GBK (every common Chinese character), four for any other
// character and for each byte that is not UTF-8.
std::size_t GbkLength(std::string_view text);

// Cuts the text into pieces, measured with GbkLength: a remainder shorter than kPieceBytes is the
// last piece; otherwise the piece ends after the last occurrence, starting at an offset of at most
// kPieceBytes, of the first mark in "\r\n", "\n", "\r", "。", "；", "，", ".", ";" that occurs
// there. So every piece measures at most kPieceBytes + 2 < 1024, and ASCII text is cut where its
// bytes say. False, with no pieces, for an empty text or when a window holds none of the marks.
bool SplitText(const std::string& text, std::vector<std::string>& pieces);

// Cuts each chapter (FindChapters) on its own, so that every chapter starts a piece; firstPieces[i]
// is the index of chapter i's first piece. Without chapters it is SplitText with firstPieces {0}.
bool SplitTextByChapters(const std::string& text, const std::vector<Chapter>& chapters,
                         std::vector<std::string>& pieces, std::vector<int>& firstPieces);

// Why SplitText refused this text: Empty or NoBreakMark.
TextError SplitFailure(const std::string& text);

}  // namespace PubUtils
