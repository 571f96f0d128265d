#pragma once
// UTF-8 <-> wide (UTF-32 wchar_t) conversions. Never fail: every byte sequence that is not valid
// UTF-8 and every wide value that is not a Unicode scalar value becomes U+FFFD.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

std::wstring Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::wstring_view text);

// Appends one scalar value as UTF-8; surrogates and values past U+10FFFF become U+FFFD.
void AppendUtf8(std::string& out, char32_t c);

// True when every byte sequence of the text is well-formed UTF-8.
bool IsValidUtf8(std::string_view text);

// Length (1 to 4) of the well-formed UTF-8 sequence that starts at text[pos]; 0 when the bytes there
// do not form one (pos must be inside the text).
std::size_t Utf8SequenceLength(std::string_view text, std::size_t pos);

// The character at text[pos] (pos inside the text) and its length: U+FFFD and 1 for a byte that
// starts no well-formed sequence.
std::pair<char32_t, std::size_t> Utf8CharAt(std::string_view text, std::size_t pos);

}  // namespace platform
