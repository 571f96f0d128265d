#include "speech/text_loader.h"

#include "core/helpers.h"
#include "core/logger.h"
#include "core/paths.h"
#include "platform/error.h"
#include "platform/file_ops.h"
#include "platform/text_codec.h"

#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace PubUtils {
namespace {

constexpr char kCopyTag[] = "PubUtils::GetCopyByFile";
constexpr char kReadTag[] = "PubUtils::GetFileContext";
constexpr char kDecodeTag[] = "PubUtils::ToUtf8Text";
constexpr char kReplacement[] = "\xEF\xBF\xBD";
constexpr std::size_t kMaxNameBytes = 255;

// Priority order: the first mark found in a window decides, however far back it lies.
constexpr std::string_view kBreakMarks[] = {"\r\n", "\n", "\r", "。", "；", "，", ".", ";"};

void Report(TextError* error, TextError reason) {
    if (error)
        *error = reason;
}

TextError OpenFailure(int code) {
    switch (code) {
        case ENOENT:
        case ENOTDIR:
            return TextError::Missing;
        case EISDIR:
            return TextError::NotAFile;
        default:
            return TextError::Unreadable;
    }
}

// O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused right after by fstat.
int OpenForReading(const std::string& path) {
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

// Copies the bytes of the open source over target, so that a reader never sees half a copy. A
// scratch copy of the work folder: not worth a flush to the disk. Leaves errno set on failure.
bool CopyInto(int in, const std::string& target) {
    errno = platform::ReplaceFileAtomic(target, [in](int out) { return platform::CopyAll(in, out); },
                                        {.mode = 0600, .keepExistingMode = false, .sync = false});
    return errno == 0;
}

std::string Utf16ToUtf8(std::string_view bytes, bool littleEndian) {
    const auto unit = [&](std::size_t k) -> std::uint32_t {
        const auto first = static_cast<unsigned char>(bytes[2 * k]);
        const auto second = static_cast<unsigned char>(bytes[2 * k + 1]);
        return littleEndian ? first | second << 8 : first << 8 | second;
    };
    const std::size_t units = bytes.size() / 2;
    std::string out;
    out.reserve(units * 3 + 3);
    for (std::size_t k = 0; k < units; ++k) {
        std::uint32_t cp = unit(k);
        if (cp >= 0xD800 && cp <= 0xDBFF && k + 1 < units && unit(k + 1) >= 0xDC00 && unit(k + 1) <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (unit(k + 1) - 0xDC00);
            ++k;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        platform::AppendUtf8(out, cp);
    }
    if (bytes.size() % 2 != 0)
        out += kReplacement;
    return out;
}

// GB18030 to UTF-8 through iconv, opened once for all the stretches of a text.
class Gb18030Decoder {
public:
    Gb18030Decoder() : cd_(::iconv_open("UTF-8", "GB18030")) {
        if (!Usable())
            Log(Warning, kDecodeTag, "iconv_open GB18030 failed");
    }
    ~Gb18030Decoder() {
        if (Usable())
            ::iconv_close(cd_);
    }
    Gb18030Decoder(const Gb18030Decoder&) = delete;
    Gb18030Decoder& operator=(const Gb18030Decoder&) = delete;

    // Appends the characters when every byte decodes; otherwise appends nothing and returns false.
    bool Strict(std::string_view in, std::string& out) {
        const std::size_t before = out.size();
        if (Usable() && Run(in, out, false))
            return true;
        out.resize(before);
        return false;
    }

    // Appends the characters; every byte that starts no GB18030 character becomes U+FFFD.
    void Lenient(std::string_view in, std::string& out) {
        if (Usable()) {
            Run(in, out, true);
            return;
        }
        // Still hand on valid UTF-8: every byte that is not becomes U+FFFD.
        out += platform::WideToUtf8(platform::Utf8ToWide(in));
    }

private:
    bool Usable() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    bool Run(std::string_view text, std::string& out, bool replaceInvalid) {
        ::iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        // Two GB18030 bytes become at most three UTF-8 bytes; E2BIG grows the rest.
        std::size_t used = out.size();
        out.resize(used + text.size() / 2 * 3 + 16);
        char* in = const_cast<char*>(text.data());
        std::size_t inLeft = text.size();
        bool ok = true;
        while (inLeft > 0) {
            char* outPtr = out.data() + used;
            std::size_t outLeft = out.size() - used;
            const std::size_t result = ::iconv(cd_, &in, &inLeft, &outPtr, &outLeft);
            used = static_cast<std::size_t>(outPtr - out.data());
            if (result != static_cast<std::size_t>(-1))
                break;
            if (errno == E2BIG) {
                out.resize(out.size() * 2);
                continue;
            }
            ok = false;
            if (!replaceInvalid)
                break;
            // An invalid or truncated sequence: its first byte becomes U+FFFD, decoding resumes after
            // it, so a stray byte never swallows the character behind it.
            if (out.size() - used < 3)
                out.resize(out.size() * 2);
            std::memcpy(out.data() + used, kReplacement, 3);
            used += 3;
            ++in;
            --inLeft;
        }
        out.resize(used);
        return ok;
    }

    iconv_t cd_;
};

std::string Gb18030ToUtf8(std::string_view text) {
    std::string out;
    Gb18030Decoder().Lenient(text, out);
    return out;
}

unsigned char ByteAt(std::string_view text, std::size_t at) {
    return static_cast<unsigned char>(text[at]);
}

bool IsBadUtf8At(std::string_view text, std::size_t at) {
    return ByteAt(text, at) >= 0x80 && platform::Utf8SequenceLength(text, at) == 0;
}

// Two bytes of a GBK character often happen to form a two-byte UTF-8 sequence (lead C2-DF, then
// 80-BF), so such a sequence touching a bad stretch is taken as part of it. Three-byte sequences,
// the form of every UTF-8 Chinese character, are left alone.
bool IsTwoByteUtf8At(std::string_view text, std::size_t at) {
    return at + 2 <= text.size() && ByteAt(text, at) >= 0xC2 && ByteAt(text, at) <= 0xDF &&
           (ByteAt(text, at + 1) & 0xC0) == 0x80;
}

// Valid UTF-8 between two bad bytes of one GBK word is at most one misread character long.
constexpr std::size_t kMaxJoinedGap = 3;
constexpr std::size_t kMaxListedStretches = 10;

// End of the bad stretch that starts at the bad byte `begin`: further bad bytes join it when only a
// short run of non-ASCII UTF-8 lies between.
std::size_t StretchEnd(std::string_view text, std::size_t begin) {
    std::size_t end = begin + 1;
    for (;;) {
        std::size_t at = end;
        while (at < text.size() && at - end <= kMaxJoinedGap && ByteAt(text, at) >= 0x80) {
            const std::size_t length = platform::Utf8SequenceLength(text, at);
            if (length == 0)
                break;
            at += length;
        }
        if (at >= text.size() || at - end > kMaxJoinedGap || !IsBadUtf8At(text, at))
            return end;
        end = at + 1;
    }
}

// The stretch's bad runs decoded leniently, the UTF-8 between them kept.
void DecodeLeniently(std::string_view stretch, Gb18030Decoder& decoder, std::string& out) {
    std::size_t at = 0;
    while (at < stretch.size()) {
        std::size_t length = platform::Utf8SequenceLength(stretch, at);
        if (length > 0) {
            out.append(stretch.substr(at, length));
            at += length;
            continue;
        }
        std::size_t end = at + 1;
        while (end < stretch.size() && platform::Utf8SequenceLength(stretch, end) == 0)
            ++end;
        decoder.Lenient(stretch.substr(at, end - at), out);
        at = end;
    }
}

// A text that is UTF-8 but for a few stretches: the UTF-8 stays, each stretch becomes what GB18030
// makes of it, and one Warning names the stretches' byte offsets.
std::string RepairMixedUtf8(std::string_view text) {
    Gb18030Decoder decoder;
    std::string out;
    out.reserve(text.size() + 64);
    std::string listed;
    std::size_t stretches = 0;
    std::size_t copied = 0;  // text before this offset is in out
    std::size_t at = 0;
    while (at < text.size()) {
        if (ByteAt(text, at) < 0x80) {
            ++at;
            continue;
        }
        if (const std::size_t length = platform::Utf8SequenceLength(text, at)) {
            at += length;
            continue;
        }
        const std::size_t coreBegin = at;
        const std::size_t coreEnd = StretchEnd(text, at);
        std::size_t begin = coreBegin;
        while (begin >= copied + 2 && IsTwoByteUtf8At(text, begin - 2))
            begin -= 2;
        std::size_t end = coreEnd;
        while (IsTwoByteUtf8At(text, end))
            end += 2;

        out.append(text.substr(copied, begin - copied));
        if (!decoder.Strict(text.substr(begin, end - begin), out)) {
            // The neighbours were real UTF-8 after all, or the stretch is no GB18030 either.
            out.append(text.substr(begin, coreBegin - begin));
            if (!decoder.Strict(text.substr(coreBegin, coreEnd - coreBegin), out))
                DecodeLeniently(text.substr(coreBegin, coreEnd - coreBegin), decoder, out);
            out.append(text.substr(coreEnd, end - coreEnd));
            begin = coreBegin;
            end = coreEnd;
        }
        if (++stretches <= kMaxListedStretches) {
            listed += listed.empty() ? "" : ", ";
            listed += std::to_string(begin);
            if (end - begin > 1)
                listed += "-" + std::to_string(end - 1);
        }
        copied = at = end;
    }
    out.append(text.substr(copied));
    if (stretches > kMaxListedStretches)
        listed += ", and " + std::to_string(stretches - kMaxListedStretches) + " more";
    Log(Warning, kDecodeTag, "text is UTF-8 with %zu %s not: bytes %s; decoded as GB18030 where possible",
        stretches, stretches == 1 ? "stretch that is" : "stretches that are", listed.c_str());
    return out;
}

// At least 90 % of the non-ASCII bytes form UTF-8: a few bad stretches are a foreign word or a damaged
// byte inside a UTF-8 text, not a text in another encoding.
bool IsMostlyUtf8(std::string_view text, bool* whollyUtf8) {
    std::size_t valid = 0;
    std::size_t bad = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        if (ByteAt(text, at) < 0x80) {
            ++at;
            continue;
        }
        const std::size_t length = platform::Utf8SequenceLength(text, at);
        if (length == 0) {
            ++bad;
            ++at;
        } else {
            valid += length;
            at += length;
        }
    }
    *whollyUtf8 = bad == 0;
    return valid * 10 >= (valid + bad) * 9;
}

// Start of the last occurrence of the mark that starts at a byte offset of at most `window`.
std::size_t LastMarkStart(std::string_view rest, std::string_view mark, std::size_t window) {
    if (rest.size() < mark.size())
        return std::string_view::npos;
    std::size_t candidates = std::min(window, rest.size() - mark.size()) + 1;
    const char* base = rest.data();
    while (candidates > 0) {
        const void* hit = ::memrchr(base, mark[0], candidates);
        if (!hit)
            break;
        const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
        if (std::memcmp(base + at + 1, mark.data() + 1, mark.size() - 1) == 0)
            return at;
        candidates = at;
    }
    return std::string_view::npos;
}

// GB18030 length (1, 2 or 4) of every code point of the Basic Multilingual Plane, found by one
// conversion of the whole plane: each output character's length shows in its own bytes (ASCII, a
// second byte in 30-39 for the four-byte form, else two bytes).
class Gb18030Widths {
public:
    Gb18030Widths() {
        widths_.fill(4);
        for (char32_t c = 0; c < 0x80; ++c)
            widths_[c] = 1;
        std::vector<char32_t> plane;
        for (char32_t c = 0x80; c < 0x10000; ++c)
            if (c < 0xD800 || c > 0xDFFF)
                plane.push_back(c);
        std::string out(plane.size() * 4, '\0');
        const iconv_t cd = ::iconv_open("GB18030", "UTF-32LE");
        if (cd == reinterpret_cast<iconv_t>(-1))
            return;
        std::size_t done = 0;
        std::size_t outAt = 0;
        // A code point the converter refuses keeps width 4 and the conversion goes on after it.
        while (done < plane.size()) {
            char* in = reinterpret_cast<char*>(plane.data() + done);
            std::size_t inLeft = (plane.size() - done) * 4;
            char* to = out.data() + outAt;
            std::size_t outLeft = out.size() - outAt;
            const std::size_t converted = ::iconv(cd, &in, &inLeft, &to, &outLeft);
            const std::size_t newDone = plane.size() - inLeft / 4;
            Measure(plane, done, newDone, std::string_view(out.data() + outAt, out.size() - outAt - outLeft));
            outAt = out.size() - outLeft;
            done = newDone;
            if (converted == static_cast<std::size_t>(-1))
                ++done;
        }
        ::iconv_close(cd);
    }
    unsigned Width(char32_t c) const { return c < 0x10000 ? widths_[c] : 4; }

private:
    void Measure(const std::vector<char32_t>& plane, std::size_t from, std::size_t to,
                 std::string_view bytes) {
        std::size_t at = 0;
        for (std::size_t i = from; i < to && at < bytes.size(); ++i) {
            const auto lead = static_cast<unsigned char>(bytes[at]);
            unsigned width = 2;
            if (lead < 0x80)
                width = 1;
            else if (at + 1 < bytes.size() && bytes[at + 1] >= '0' && bytes[at + 1] <= '9')
                width = 4;
            widths_[plane[i]] = static_cast<std::uint8_t>(width);
            at += width;
        }
    }

    std::array<std::uint8_t, 0x10000> widths_{};
};

const Gb18030Widths& Widths() {
    static const Gb18030Widths widths;
    return widths;
}

struct CharUnits {
    unsigned units;
    unsigned length;
};

// The service's measure of the character that starts the `left` bytes at p, and its length. Decoded
// here, with the bounds of platform::Utf8SequenceLength, because it runs for every character of a
// text to be cut. A byte that starts no UTF-8 sequence would reach the service as a replacement
// character: four units.
inline CharUnits UnitsAt(const Gb18030Widths& widths, const unsigned char* p, std::size_t left) {
    const unsigned lead = p[0];
    if (lead < 0x80)
        return {1, 1};
    const auto follows = [&](std::size_t i, unsigned low = 0x80, unsigned high = 0xBF) {
        return p[i] >= low && p[i] <= high;
    };
    // Three bytes first: every Chinese character and punctuation mark.
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (left < 3 || !follows(1, lead == 0xE0 ? 0xA0 : 0x80, lead == 0xED ? 0x9F : 0xBF) || !follows(2))
            return {4, 1};
        return {widths.Width((lead & 0x0F) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu)), 3};
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        if (left < 2 || !follows(1))
            return {4, 1};
        return {widths.Width((lead & 0x1F) << 6 | (p[1] & 0x3Fu)), 2};
    }
    if (lead >= 0xF0 && lead <= 0xF4 && left >= 4 &&
        follows(1, lead == 0xF0 ? 0x90 : 0x80, lead == 0xF4 ? 0x8F : 0xBF) && follows(2) && follows(3))
        return {4, 4};
    return {4, 1};
}

// Measures a text character after character. AppendPieces keeps one from window to window: a window
// starts where the previous one was cut, a little before its end, and the measure of what lies
// between is reused when the cut follows a line break that was measured on its own (the usual cut of
// a Chinese text with lines; a break among ASCII goes with its word and is measured again).
class Meter {
public:
    explicit Meter(std::string_view text)
        : p_(reinterpret_cast<const unsigned char*>(text.data())), size_(text.size()) {}

    // Measures on while at most `limit` units lie before the next character, so the last character
    // measured is the first to reach beyond the limit, if any.
    void MeasureUpTo(std::size_t limit);

    // Measures again from a character boundary, counting units from zero.
    void RestartAt(std::size_t offset) {
        last_ = end_ = offset;
        units_ = 0;
        breakEnd_ = std::string_view::npos;
    }

    std::size_t Last() const { return last_; }  // start of the last character measured
    std::size_t End() const { return end_; }
    std::size_t Units() const { return units_; }  // before End()

    // The units before `offset` when a line break measured on its own ends there, else npos.
    std::size_t UnitsAfterBreak(std::size_t offset) const {
        return offset == breakEnd_ ? breakUnits_ : std::string_view::npos;
    }

private:
    const unsigned char* p_;
    std::size_t size_;
    std::size_t last_ = 0;
    std::size_t end_ = 0;
    std::size_t units_ = 0;
    std::size_t breakEnd_ = std::string_view::npos;
    std::size_t breakUnits_ = 0;
};

// Eight bytes with the first one lowest.
std::uint64_t LoadWord(const unsigned char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    if constexpr (std::endian::native == std::endian::big)
        word = __builtin_bswap64(word);
    return word;
}

void Meter::MeasureUpTo(std::size_t limit) {
    constexpr std::uint64_t kHighBits = 0x8080808080808080;
    // Two three-byte sequences: lead bytes E0-EF, each followed by two continuation bytes.
    constexpr std::uint64_t kTwoThreeByteMask = 0x0000C0C0F0C0C0F0;
    constexpr std::uint64_t kTwoThreeByteBits = 0x00008080E08080E0;
    const Gb18030Widths& widths = Widths();
    const unsigned char* const p = p_;
    const std::size_t size = size_;
    // Locals, not members: the text's bytes might alias the members for the compiler.
    std::size_t last = last_;
    std::size_t end = end_;
    std::size_t units = units_;
    // The runs take whole groups of characters only while all of them lie within the limit (no
    // character measures more than four units); the rest goes one character at a time.
    while (end < size && units <= limit) {
        while (size - end >= 8 && units + 4 <= limit) {
            const std::uint64_t word = LoadWord(p + end);
            if ((word & kTwoThreeByteMask) != kTwoThreeByteBits)
                break;
            const char32_t first = (word & 0x0F) << 12 | (word >> 8 & 0x3F) << 6 | (word >> 16 & 0x3F);
            const char32_t second =
                (word >> 24 & 0x0F) << 12 | (word >> 32 & 0x3F) << 6 | (word >> 40 & 0x3F);
            // Overlong forms and surrogates are no characters.
            if (first < 0x800 || second < 0x800 || (first & 0xF800) == 0xD800 || (second & 0xF800) == 0xD800)
                break;
            units += widths.Width(first) + widths.Width(second);
            last = end + 3;
            end += 6;
        }
        while (size - end >= 8 && units + 7 <= limit) {
            if ((LoadWord(p + end) & kHighBits) != 0)
                break;
            last = end + 7;
            end += 8;
            units += 8;
        }
        if (end == size || units > limit)
            break;
        last = end;
        const CharUnits c = UnitsAt(widths, p + end, size - end);
        units += c.units;
        end += c.length;
        if (p[last] == '\n' || p[last] == '\r') {
            breakEnd_ = end;
            breakUnits_ = units;
        }
    }
    last_ = last;
    end_ = end;
    units_ = units;
}

// Appends the pieces of a text as SplitText cuts it; false for an empty text or a window without
// marks, with some pieces appended.
bool AppendPieces(std::string_view text, std::vector<std::string>& pieces) {
    if (text.empty())
        return false;
    Meter meter(text);
    std::size_t start = 0;       // of the rest
    std::size_t startUnits = 0;  // the meter's units before it
    while (start < text.size()) {
        // The window: the byte offsets at which fewer than kPieceBytes + 1 units lie before.
        meter.MeasureUpTo(startUnits + kPieceBytes);
        const std::string_view rest = text.substr(start);
        if (meter.End() == text.size() && meter.Units() - startUnits < kPieceBytes) {
            pieces.emplace_back(rest);
            break;
        }
        std::size_t end = std::string_view::npos;
        for (const std::string_view mark : kBreakMarks) {
            const std::size_t markStart = LastMarkStart(rest, mark, meter.Last() - start);
            if (markStart != std::string_view::npos) {
                end = markStart + mark.size();
                break;
            }
        }
        if (end == std::string_view::npos)
            return false;
        pieces.emplace_back(rest.substr(0, end));
        start += end;
        startUnits = meter.UnitsAfterBreak(start);
        if (startUnits == std::string_view::npos) {
            meter.RestartAt(start);
            startUnits = 0;
        }
    }
    return true;
}

}  // namespace

namespace {

constexpr std::pair<TextError, books::BookError> kBookErrors[] = {
    {TextError::BookTooBig, books::BookError::TooBig},
    {TextError::BookTextTooBig, books::BookError::TextTooBig},
    {TextError::BookNotZip, books::BookError::NotZip},
    {TextError::BookDamaged, books::BookError::Damaged},
    {TextError::BookNoPackage, books::BookError::NoPackage},
    {TextError::BookDrm, books::BookError::Drm},
    {TextError::BookInflated, books::BookError::Inflated},
    {TextError::BookTooDeep, books::BookError::TooDeep},
    {TextError::BookNoText, books::BookError::NoText},
    {TextError::BookNoTextLayer, books::BookError::NoTextLayer},
    {TextError::BookPassword, books::BookError::Password},
};

std::optional<books::BookError> BookErrorOf(TextError error) {
    for (const auto& [text, book] : kBookErrors)
        if (text == error)
            return book;
    return std::nullopt;
}

}  // namespace

TextError FromBookError(books::BookError error) {
    if (error == books::BookError::None)
        return TextError::None;
    if (error == books::BookError::Unreadable)
        return TextError::Unreadable;
    for (const auto& [text, book] : kBookErrors)
        if (book == error)
            return text;
    return TextError::BookDamaged;
}

const char* TextErrorText(TextError error) {
    if (const auto book = BookErrorOf(error))
        return books::BookErrorText(*book);
    switch (error) {
        case TextError::None:
            return "";
        case TextError::Missing:
            return "file not found";
        case TextError::Unreadable:
            return "cannot be read (permission denied)";
        case TextError::NotAFile:
            return "is a folder or device, not a text file";
        case TextError::TooBig:
            return "is larger than 10 MiB";
        case TextError::Empty:
            return "is empty";
        case TextError::NoBreakMark:
            return "has 1000 bytes without a line break or punctuation mark";
        case TextError::CopyFailed:
            return "could not be copied into the work folder";
        default:
            break;  // a book's, answered above
    }
    return "";
}

const wchar_t* TextErrorTextZh(TextError error) {
    if (const auto book = BookErrorOf(error))
        return books::BookErrorTextZh(*book);
    switch (error) {
        case TextError::None:
            return L"";
        case TextError::Missing:
            return L"文件不存在";
        case TextError::Unreadable:
            return L"文件无法读取（没有权限）";
        case TextError::NotAFile:
            return L"不是文本文件（是文件夹或设备）";
        case TextError::TooBig:
            return L"文件超过 10 MiB";
        case TextError::Empty:
            return L"文件是空的";
        case TextError::NoBreakMark:
            return L"有一段 1000 字节的文字没有换行或标点，无法分段";
        case TextError::CopyFailed:
            return L"无法复制到工作文件夹";
        default:
            break;  // a book's, answered above
    }
    return L"";
}

std::string GetCopyByFile(const std::string& source, TextError* error) {
    Report(error, TextError::None);
    if (source.empty()) {
        Report(error, TextError::Missing);
        return {};
    }
    const std::string folder = GetTempDir() + "/" + Md5Hex(source);
    std::string name = "input";
    const std::string_view extension = FileExtension(source);
    if (platform::IsValidUtf8(extension) && name.size() + extension.size() <= kMaxNameBytes)
        name += extension;
    const std::string copy = folder + "/" + name;

    TextError reason = TextError::CopyFailed;
    int cause = 0;
    const int in = OpenForReading(source);
    struct stat st {};
    if (in < 0) {
        cause = errno;
        reason = OpenFailure(cause);
    } else if (::fstat(in, &st) != 0) {
        cause = errno;
        reason = TextError::Unreadable;
    } else if (!S_ISREG(st.st_mode)) {
        cause = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        reason = TextError::NotAFile;
    } else if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        cause = errno;
    } else if (!platform::IsDirectory(folder)) {
        cause = ENOTDIR;
    } else if (!CopyInto(in, copy)) {
        cause = errno;
    } else {
        ::close(in);
        return copy;
    }
    if (in >= 0)
        ::close(in);
    Report(error, reason);
    const std::string why = platform::ErrorText(cause);
    errno = 0;  // the reason is in the text; the entry need not add it again
    Log(Error, kCopyTag, "cannot copy %s to %s: %s", source.c_str(), copy.c_str(), why.c_str());
    return {};
}

bool GetFileContext(const std::string& path, std::string& text, TextError* error) {
    Report(error, TextError::None);
    text.clear();
    const int fd = OpenForReading(path);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        Report(error, fd < 0 ? OpenFailure(errno) : TextError::NotAFile);
        if (fd >= 0)
            ::close(fd);
        Log(Warning, kReadTag, "fopen %s failed", path.c_str());
        return false;
    }
    if (static_cast<std::uint64_t>(st.st_size) > kMaxTextBytes) {
        ::close(fd);
        Report(error, TextError::TooBig);
        Log(Warning, kReadTag, "file %s is too big. %lld", path.c_str(), static_cast<long long>(st.st_size));
        return false;
    }
    // One byte beyond the size: a file that grew since fstat is noticed without a second pass.
    std::string data(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t got = 0;
    bool ok = true;
    while (got <= kMaxTextBytes) {
        if (got == data.size())
            data.resize(std::min(got * 2, kMaxTextBytes + 1));
        const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (!ok) {
        Report(error, TextError::Unreadable);
        Log(Warning, kReadTag, "read %s failed", path.c_str());
        return false;
    }
    if (got > kMaxTextBytes) {
        Report(error, TextError::TooBig);
        Log(Warning, kReadTag, "file %s is too big. %lld", path.c_str(), static_cast<long long>(got));
        return false;
    }
    data.resize(got);
    text = std::move(data);
    return true;
}

bool ToUtf8Text(std::string& text) {
    const std::string_view view(text);
    // FF and FE never occur in UTF-8, so a UTF-16 byte-order mark cannot start a UTF-8 text.
    if (view.starts_with("\xFF\xFE")) {
        text = Utf16ToUtf8(view.substr(2), true);
        return true;
    }
    if (view.starts_with("\xFE\xFF")) {
        text = Utf16ToUtf8(view.substr(2), false);
        return true;
    }
    bool whollyUtf8 = false;
    const bool mostlyUtf8 = IsMostlyUtf8(view, &whollyUtf8);
    if (whollyUtf8)
        return false;
    text = mostlyUtf8 ? RepairMixedUtf8(view) : Gb18030ToUtf8(view);
    return true;
}

std::size_t GbkLength(std::string_view text) {
    Meter meter(text);
    meter.MeasureUpTo(SIZE_MAX);
    return meter.Units();
}

bool SplitText(const std::string& text, std::vector<std::string>& pieces) {
    pieces.clear();
    pieces.reserve(text.size() / kPieceBytes + 1);
    if (!AppendPieces(text, pieces)) {
        pieces.clear();
        return false;
    }
    return true;
}

bool SplitTextByChapters(const std::string& text, const std::vector<Chapter>& chapters,
                         std::vector<std::string>& pieces, std::vector<int>& firstPieces) {
    pieces.clear();
    firstPieces.clear();
    if (chapters.empty()) {
        firstPieces.push_back(0);
        return SplitText(text, pieces);
    }
    pieces.reserve(text.size() / kPieceBytes + chapters.size());
    const std::string_view whole(text);
    for (std::size_t i = 0; i < chapters.size(); ++i) {
        const std::size_t begin = chapters[i].offset;
        const std::size_t end = i + 1 < chapters.size() ? chapters[i + 1].offset : text.size();
        firstPieces.push_back(static_cast<int>(pieces.size()));
        if (!AppendPieces(whole.substr(begin, end - begin), pieces)) {
            pieces.clear();
            firstPieces.clear();
            return false;
        }
    }
    return true;
}

TextError SplitFailure(const std::string& text) {
    return text.empty() ? TextError::Empty : TextError::NoBreakMark;
}

}  // namespace PubUtils
