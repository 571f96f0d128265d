/*
 * Helpers shared by the book readers. They read a file within the book size limit, force text into
 * valid UTF-8, trim ASCII and wide spaces, lower-case ASCII, decode UTF-8 into code points and
 * join wrapped lines into a paragraph. JoinLine decodes only the ends of the two pieces with
 * CharsOf, steps past neutral punctuation and asks JoinsWithoutSpace whether a space belongs at
 * the join.
 */
#include "books/doc_support.h"

#include "platform/file_ops.h"
#include "platform/text_codec.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace books {

BookError ReadBookBytes(const std::string& path, std::string& bytes, std::string& detail) {
    // errno is cleared first, so a value left by an earlier call is not taken as the reason for
    // this failure.
    errno = 0;
    std::optional<std::string> data = platform::ReadWholeFile(path, kMaxBookFileBytes);
    if (!data) {
        const int error = errno;
        detail = path + ": " + std::strerror(error);
        // EFBIG is taken to mean the file passed kMaxBookFileBytes; any other failure is
        // Unreadable. bytes is left unchanged when the read fails.
        return error == EFBIG ? BookError::TooBig : BookError::Unreadable;
    }
    bytes = std::move(*data);
    return BookError::None;
}

std::string ToValidUtf8(std::string_view text) {
    // Valid input is copied as it is, with no per-character scan.
    if (platform::IsValidUtf8(text))
        return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = platform::Utf8SequenceLength(text, i);
        // A length of 0 marks a byte that starts no valid sequence. Only that byte is replaced and
        // the scan goes on at the next one, so "a\xFF\xFEb" becomes a, U+FFFD, U+FFFD, b.
        if (length == 0) {
            out += "\uFFFD";
            ++i;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out;
}

std::string_view TrimSpace(std::string_view text) {
    // U+3000 and U+00A0, which are three and two bytes in UTF-8.
    static constexpr std::string_view kWide[] = {"\u3000", "\u00A0"};
    auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
    };
    for (bool changed = true; changed && !text.empty();) {
        changed = false;
        if (space(text.front())) {
            text.remove_prefix(1);
            changed = true;
        }
        if (!text.empty() && space(text.back())) {
            text.remove_suffix(1);
            changed = true;
        }
        for (const std::string_view wide : kWide) {
            if (text.starts_with(wide)) {
                text.remove_prefix(wide.size());
                changed = true;
            }
            if (text.ends_with(wide)) {
                text.remove_suffix(wide.size());
                changed = true;
            }
        }
    }
    // The result is a view into the caller's text and is valid only while that text lives.
    return text;
}

bool JoinsWithoutSpace(char32_t c) {
    // Covers CJK radicals and punctuation, kana and Bopomofo, the ideographs and their extensions,
    // compatibility ideographs, and vertical and full-width forms. These are scripts written
    // without spaces between words.
    return (c >= 0x2E80 && c <= 0x303F) || (c >= 0x3040 && c <= 0x31FF) || (c >= 0x3400 && c <= 0x4DBF) ||
           (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
           (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
}

namespace {

bool IsNeutral(char32_t c) {
    // Covers general punctuation (dashes, curly quotes), the middle dot and ASCII quotes and
    // brackets. They are stepped over so that a quote next to a CJK character does not hide that
    // character.
    return (c >= 0x2010 && c <= 0x206F) || c == 0x00B7 || c == '"' || c == '\'' || c == '(' || c == ')' ||
           c == '[' || c == ']';
}

}  // namespace

std::string AsciiLower(std::string_view text) {
    // Only A to Z change, so the bytes of multibyte UTF-8 characters, all 0x80 or above, pass
    // through untouched.
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

std::vector<char32_t> CharsOf(std::string_view text) {
    std::vector<char32_t> chars;
    for (std::size_t i = 0; i < text.size();) {
        const auto [c, length] = platform::Utf8CharAt(text, i);
        chars.push_back(c);
        i += length;
    }
    return chars;
}

namespace {}  // namespace

void JoinLine(std::string& paragraph, std::string_view next) {
    // The ends are enough; a sequence split at the cut only gives a U+FFFD far from the join.
    const std::size_t size = paragraph.size();
    // Only the last 64 bytes of the paragraph and the first 64 bytes of next are decoded, so each
    // join costs the same however long the paragraph grows.
    const std::vector<char32_t> before =
        CharsOf(std::string_view(paragraph).substr(size - std::min<std::size_t>(size, 64)));
    const std::vector<char32_t> after = CharsOf(next.substr(0, 64));
    // The last non-neutral character before the join and the first one after it decide. In "他说“"
    // plus "好", 说 is the last such character, so the pieces join tight as "他说“好"; "hello" plus
    // "world" gives "hello world".
    const auto last = std::find_if_not(before.rbegin(), before.rend(), IsNeutral);
    const auto first = std::find_if_not(after.begin(), after.end(), IsNeutral);
    const bool tight = (last != before.rend() && JoinsWithoutSpace(*last)) ||
                       (first != after.end() && JoinsWithoutSpace(*first));
    // No space is added when the paragraph is empty or next is empty.
    if (!tight && !paragraph.empty() && !next.empty())
        paragraph += ' ';
    paragraph += next;
}

}  // namespace books
