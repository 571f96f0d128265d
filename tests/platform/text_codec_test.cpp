/*
 * Tests the platform UTF-8 codec with table-driven gtest cases. The cases cover decoding to wide
 * strings, with replacement characters for ill-formed input, and round trips both ways for
 * well-formed text. They also cover encoding wide values that are not Unicode scalars, validity
 * checks, and the length of the sequence at a byte offset. Each parameterized suite draws its
 * cases from a constant array and names every instance after the case's name field, so a failure
 * points straight at the input that broke.
 */
#include "platform/text_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using platform::IsValidUtf8;
using platform::Utf8ToWide;
using platform::WideToUtf8;

// U+FFFD, the replacement character; the decoder emits one for each ill-formed stretch, and this
// short name keeps the expected wide strings in the tables readable.
constexpr wchar_t R = 0xFFFD;

// One decoding case: the bytes are a view so that explicit sizes and embedded NULs survive, and
// the wide string is exactly what the decoder must return.
struct DecodeCase {
    const char* name;
    std::string_view utf8;
    std::wstring wide;
};

class Utf8DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

// Only decoding is checked, because ill-formed input cannot round-trip: encoding the replacement
// characters back gives different bytes from the input.
TEST_P(Utf8DecodeTest, DecodesWithOneReplacementPerMaximalSubpart) {
    EXPECT_EQ(Utf8ToWide(GetParam().utf8), GetParam().wide);
}

// The sizes of the views are explicit so that embedded NUL bytes count.
const DecodeCase kDecodeCases[] = {
    {"Empty", "", L""},
    {"EmbeddedNul", std::string_view("a\0b", 3), std::wstring(L"a\0b", 3)},
    {"LoneContinuation", "a\x80z", {L'a', R, L'z'}},
    {"TwoContinuations", "\x80\xBF", {R, R}},
    {"TruncatedTwoByteAtEnd", "a\xC3", {L'a', R}},
    {"TruncatedThreeByteAtEnd", "\xE6\x96", {R}},
    {"TruncatedFourByteAtEnd", "\xF0\x9F\x98", {R}},
    {"TruncatedBeforeAscii", "\xE6\x96z", {R, L'z'}},
    {"TruncatedBeforeLead", "\xF0\x9F\xE6\x96\x87", {R, 0x6587}},
    {"OverlongTwoByte", "\xC0\x80", {R, R}},
    {"OverlongC1", "\xC1\xBF", {R, R}},
    {"OverlongThreeByte", "\xE0\x80\x80", {R, R, R}},
    {"OverlongFourByte", "\xF0\x80\x80\x80", {R, R, R, R}},
    {"EncodedHighSurrogate", "\xED\xA0\x80", {R, R, R}},
    {"EncodedLowSurrogate", "\xED\xBF\xBF", {R, R, R}},
    {"AboveMaximum", "\xF4\x90\x80\x80", {R, R, R, R}},
    {"LeadF5", "\xF5\x80", {R, R}},
    {"LeadsF8ToFF", "\xF8\xFC\xFE\xFF", {R, R, R, R}},
    // The example of the Unicode standard for the maximal subpart rule.
    {"UnicodeExample",
     "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
     {L'a', R, R, R, L'b', R, L'c', R, R, L'd'}},
};

// The generator turns each case's name into the instance suffix; gtest needs suffixes that are
// unique and made of letters, digits and underscores, which every name in both tables is.
INSTANTIATE_TEST_SUITE_P(Utf8, Utf8DecodeTest, ::testing::ValuesIn(kDecodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct RoundTripCase {
    const char* name;
    std::string_view utf8;
    std::wstring wide;
};

class Utf8RoundTripTest : public ::testing::TestWithParam<RoundTripCase> {};

// All three checks run on every case, so the decoder, the encoder and the validator must agree
// exactly on well-formed text; a case that decodes fine but is rejected by IsValidUtf8 still
// fails.
TEST_P(Utf8RoundTripTest, ConvertsBothWays) {
    EXPECT_EQ(Utf8ToWide(GetParam().utf8), GetParam().wide);
    EXPECT_EQ(WideToUtf8(GetParam().wide), GetParam().utf8);
    EXPECT_TRUE(IsValidUtf8(GetParam().utf8));
}

// LengthBoundaries lists the lowest and highest value of each encoded length, 0x7F and 0x80, 0x7FF
// and 0x800, then 0xFFFF and 0x10FFFF. AroundSurrogates takes the scalars just outside the
// surrogate range, so an off-by-one in a range check breaks a round trip.
const RoundTripCase kRoundTripCases[] = {
    {"Ascii", "Hello, world!", L"Hello, world!"},
    {"Cjk", "\xE6\x96\x87\xE6\x9C\xAC", {0x6587, 0x672C}},
    {"FourByte", "\xF0\x9F\x98\x80x\xF0\x90\x80\x80", {0x1F600, L'x', 0x10000}},
    {"LengthBoundaries",
     "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF",
     {0x7F, 0x80, 0x7FF, 0x800, 0xFFFF, 0x10FFFF}},
    {"AroundSurrogates", "\xED\x9F\xBF\xEE\x80\x80", {0xD7FF, 0xE000}},
    {"LiteralReplacement", "\xEF\xBF\xBD", {R}},
};

INSTANTIATE_TEST_SUITE_P(Utf8, Utf8RoundTripTest, ::testing::ValuesIn(kRoundTripCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Each value that is not a Unicode scalar, whether a surrogate, past 0x10FFFF or negative, must be
// encoded as the bytes of U+FFFD, as in the LiteralReplacement case, while the characters on
// either side are kept.
TEST(TextCodecTest, WideValuesThatAreNotScalarsBecomeReplacement) {
    const struct {
        const char* name;
        wchar_t value;
    } cases[] = {
        {"high surrogate", static_cast<wchar_t>(0xD800)},
        {"low surrogate", static_cast<wchar_t>(0xDFFF)},
        {"just above maximum", static_cast<wchar_t>(0x110000)},
        {"negative", static_cast<wchar_t>(-1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const wchar_t text[] = {L'a', c.value, L'b'};
        // The literal is split in two because a hex escape takes every hex digit after it, and 'b'
        // is one; joined, the escape would swallow it.
        EXPECT_EQ(WideToUtf8(std::wstring_view(text, 3)),
                  "a\xEF\xBF\xBD"
                  "b");
    }
}

// A literal U+FFFD is valid text, so a validator that treats replacement characters as errors
// fails the fifth case, while a truncated copy of the same bytes must still be rejected.
TEST(TextCodecTest, IsValidUtf8Table) {
    const struct {
        const char* name;
        std::string_view text;
        bool valid;
    } cases[] = {
        {"empty", "", true},
        {"ascii", "plain text", true},
        {"cjk", "\xE6\x96\x87\xE6\x9C\xAC", true},
        {"four byte", "\xF0\x9F\x98\x80", true},
        {"literal U+FFFD",
         "a\xEF\xBF\xBD"
         "b",
         true},
        {"lone continuation", "a\x80", false},
        {"truncated at end", "\xE6\x96", false},
        {"truncated U+FFFD", "\xEF\xBF", false},
        {"truncated four byte of three bytes", "\xF0\x9F\x98", false},
        {"overlong C0 80", "\xC0\x80", false},
        {"overlong E0 80 80", "\xE0\x80\x80", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"above maximum", "\xF4\x90\x80\x80", false},
        {"byte F5", "\xF5", false},
        {"byte FF", "ok\xFF", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsValidUtf8(c.text), c.valid);
    }
}

// Utf8SequenceLength answers the byte length of a complete, well-formed sequence starting at pos,
// and 0 when pos is inside a sequence or starts a truncated or invalid one. The two cases marked
// for GBK show that such bytes are accepted exactly when they also form well-formed UTF-8.
TEST(TextCodecTest, SequenceLengthAtAPosition) {
    const struct {
        std::string_view text;
        std::size_t pos;
        std::size_t length;
    } cases[] = {
        {"a\xE6\x96\x87", 0, 1},    {"a\xE6\x96\x87", 1, 3}, {"\xC3\xA9", 0, 2},
        {"\xF0\x9F\x98\x80", 0, 4}, {"\xEF\xBF\xBD", 0, 3},  // a literal U+FFFD is a character
        {"\xE6\x96", 0, 0},         {"\xE6\x96\x87", 1, 0},  // inside a character
        {"\xCE\xC4", 0, 0},         {"\xC4\xB1", 0, 2},      // GBK bytes may look like UTF-8
        {"\xED\xA0\x80", 0, 0},     {"\xFF", 0, 0},
    };
    // The rows have no names, so the message prints the bytes and the position instead.
    for (const auto& c : cases)
        EXPECT_EQ(platform::Utf8SequenceLength(c.text, c.pos), c.length)
            << testing::PrintToString(std::string(c.text)) << " at " << c.pos;
}

}  // namespace
