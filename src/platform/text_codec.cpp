/*
 * Converts between UTF-8 bytes and UTF-32 wide strings. DecodeOne is the one strict decoder behind
 * decoding, validation and the per-character length. It rejects overlong forms, surrogates and
 * values past U+10FFFF, and reports every failure as U+FFFD. Callers that must tell a literal
 * U+FFFD from an error therefore re-check the bytes EF BF BD. AppendUtf8 is the encoder used by
 * WideToUtf8.
 */
#include "platform/text_codec.h"

#include <cstdint>

namespace platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one scalar value at text[pos], advancing pos past it. An ill-formed sequence yields
// U+FFFD and consumes its maximal valid prefix (at least one byte), as Unicode recommends.
char32_t DecodeOne(std::string_view text, size_t& pos) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b0 = byte(pos);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    int length = 0;
    char32_t value = 0;
    // Limiting only the second byte is enough: E0 needs A0..BF (no overlong forms), ED 80..9F (no
    // surrogates), F0 90..BF (no overlong forms), F4 80..8F (nothing above U+10FFFF).
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
        value = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        value = b0 & 0x0F;
        if (b0 == 0xE0)
            lo = 0xA0;
        if (b0 == 0xED)
            hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        value = b0 & 0x07;
        if (b0 == 0xF0)
            lo = 0x90;
        if (b0 == 0xF4)
            hi = 0x8F;
    } else {
        // C0, C1, F5..FF and stray continuation bytes 80..BF end here, each consuming one byte.
        ++pos;
        return kReplacement;
    }
    size_t i = pos + 1;
    for (int n = 1; n < length; ++n, ++i) {
        // A sequence cut short by the end of the text consumes all its bytes. A bad continuation
        // byte is not consumed, so E2 41 yields U+FFFD and then "A".
        if (i >= text.size()) {
            pos = i;
            return kReplacement;
        }
        const unsigned char b = byte(i);
        const unsigned char min = n == 1 ? lo : 0x80;
        const unsigned char max = n == 1 ? hi : 0xBF;
        if (b < min || b > max) {
            pos = i;
            return kReplacement;
        }
        // For E2 82 AC the value goes 2, then 0x82, then 0x20AC.
        value = (value << 6) | (b & 0x3F);
    }
    pos = i;
    return value;
}

}  // namespace

void AppendUtf8(std::string& out, char32_t c) {
    // Out-of-range values become U+FFFD before encoding, so the output is always well-formed.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        c = kReplacement;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::wstring Utf8ToWide(std::string_view text) {
    static_assert(sizeof(wchar_t) == 4, "wide strings are UTF-32 on this platform");
    std::wstring out;
    // Each input byte yields at most one wide character, so the byte count is an upper bound.
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size())
        out.push_back(static_cast<wchar_t>(DecodeOne(text, pos)));
    return out;
}

std::string WideToUtf8(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t c : text)
        AppendUtf8(out, static_cast<char32_t>(static_cast<std::uint32_t>(c)));
    return out;
}

std::size_t Utf8SequenceLength(std::string_view text, std::size_t pos) {
    if (static_cast<unsigned char>(text[pos]) < 0x80)
        return 1;
    size_t end = pos;
    const char32_t c = DecodeOne(text, end);
    // A literal U+FFFD (EF BF BD) is well-formed; a decoding failure is not.
    if (c == kReplacement && (end - pos != 3 || text.compare(pos, 3, "\xEF\xBF\xBD") != 0))
        return 0;
    return end - pos;
}

std::pair<char32_t, std::size_t> Utf8CharAt(std::string_view text, std::size_t pos) {
    // The length is validated first, so the switch only puts together bits from checked bytes; a
    // failure reaches default as U+FFFD with length 1.
    const std::size_t length = Utf8SequenceLength(text, pos);
    const auto byte = [&](std::size_t i) {
        return static_cast<char32_t>(static_cast<unsigned char>(text[pos + i]));
    };
    switch (length) {
        case 1:
            return {byte(0), 1};
        case 2:
            return {(byte(0) & 0x1F) << 6 | (byte(1) & 0x3F), 2};
        case 3:
            return {(byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F), 3};
        case 4:
            return {
                (byte(0) & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F),
                4};
        default:
            return {0xFFFD, 1};
    }
}

bool IsValidUtf8(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t start = pos;
        // DecodeOne always advances pos by at least one byte, so the loop ends.
        if (DecodeOne(text, pos) == kReplacement) {
            // A literal U+FFFD (EF BF BD) is valid; a decoding failure is not.
            if (pos - start != 3 || text.compare(start, 3, "\xEF\xBF\xBD") != 0)
                return false;
        }
    }
    return true;
}

}  // namespace platform
