// A text file's bytes brought to UTF-8 and cut into pieces for the speech service: the result is
// always UTF-8, valid UTF-8 comes through untouched (and through UTF-16 and back), and the pieces
// give the text back, each within the service's limit, each chapter starting a piece.

#include "core/logger.h"
#include "fuzz_input.h"
#include "platform/text_codec.h"
#include "speech/chapters.h"
#include "speech/text_loader.h"

#include <vector>

namespace {

// Encodes valid UTF-8 as UTF-16 behind a byte order mark (FF FE for little-endian, FE FF for
// big-endian). Code points above U+FFFF become a surrogate pair: U+1F600 minus 0x10000 is 0xF600,
// which gives 0xD800+0x3D = 0xD83D and 0xDC00+0x200 = 0xDE00.
std::string Utf16(std::string_view utf8, bool littleEndian) {
    std::string out = littleEndian ? "\xFF\xFE" : "\xFE\xFF";
    // Writes one 16-bit unit in the chosen byte order.
    const auto unit = [&](char16_t u) {
        const char high = static_cast<char>(u >> 8);
        const char low = static_cast<char>(u & 0xFF);
        out += littleEndian ? low : high;
        out += littleEndian ? high : low;
    };
    for (std::size_t at = 0; at < utf8.size();) {
        const auto [c, length] = platform::Utf8CharAt(utf8, at);
        at += length;
        if (c >= 0x10000) {
            unit(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            unit(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            unit(static_cast<char16_t>(c));
        }
    }
    return out;
}

void CheckPieces(const std::string& text) {
    std::vector<std::string> pieces;
    const bool ok = PubUtils::SplitText(text, pieces);
    // A failed split must leave no partial pieces behind.
    if (!ok) {
        FUZZ_CHECK(pieces.empty());
        return;
    }
    std::string joined;
    for (const std::string& piece : pieces) {
        FUZZ_CHECK(!piece.empty());
        // A piece may exceed kPieceBytes, measured by GbkLength, by at most two.
        FUZZ_CHECK(PubUtils::GbkLength(piece) <= PubUtils::kPieceBytes + 2);
        // A piece of valid UTF-8 text must not be cut inside a multi-byte character; for invalid
        // input this is not required.
        if (platform::IsValidUtf8(text))
            FUZZ_CHECK(platform::IsValidUtf8(piece));
        joined += piece;
    }
    FUZZ_CHECK(joined == text);

    const std::vector<PubUtils::Chapter> chapters = PubUtils::FindChapters(text);
    std::vector<int> firstPieces;
    // When the chapter split is refused, nothing more is checked.
    if (!PubUtils::SplitTextByChapters(text, chapters, pieces, firstPieces))
        return;
    joined.clear();
    std::vector<std::size_t> offsets;
    for (const std::string& piece : pieces) {
        FUZZ_CHECK(PubUtils::GbkLength(piece) <= PubUtils::kPieceBytes + 2);
        offsets.push_back(joined.size());
        joined += piece;
    }
    FUZZ_CHECK(joined == text);
    // There is one first-piece index per chapter, and still one when no chapters are found.
    FUZZ_CHECK(firstPieces.size() == std::max<std::size_t>(1, chapters.size()));
    for (std::size_t i = 0; i < chapters.size(); ++i) {
        FUZZ_CHECK(firstPieces[i] >= 0 && static_cast<std::size_t>(firstPieces[i]) < pieces.size());
        // offsets[k] is the byte offset at which piece k starts in the joined text, so each
        // chapter must begin exactly on a piece boundary.
        FUZZ_CHECK(offsets[static_cast<std::size_t>(firstPieces[i])] == chapters[i].offset);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The static initializer runs once per process and closes the global logger before the first
    // decode.
    static const bool quiet = (Logger::Global().Close(), true);  // the decoder's warnings
    (void)quiet;
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    std::string text = bytes;
    const bool changed = PubUtils::ToUtf8Text(text);
    FUZZ_CHECK(platform::IsValidUtf8(text));
    // Valid UTF-8 comes through untouched, and its UTF-16 form with either byte order mark
    // converts back to the same bytes while being reported as changed.
    if (platform::IsValidUtf8(bytes)) {
        FUZZ_CHECK(!changed && text == bytes);
        for (const bool littleEndian : {true, false}) {
            std::string wide = Utf16(bytes, littleEndian);
            FUZZ_CHECK(PubUtils::ToUtf8Text(wide));
            FUZZ_CHECK(wide == bytes);
        }
    }
    // Decoding what was decoded changes nothing.
    std::string again = text;
    FUZZ_CHECK(!PubUtils::ToUtf8Text(again) && again == text);

    // Both the converted text and the raw bytes are split, so SplitText also meets bytes that are
    // not UTF-8.
    CheckPieces(text);
    CheckPieces(bytes);
    return 0;
}
