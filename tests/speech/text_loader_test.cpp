/*
 * Checks the text loader. SplitText cuts text into pieces measured in GB18030 units by GbkLength.
 * ToUtf8Text turns GB18030 and UTF-16 input, or the stray stretches of mostly-UTF-8 input, into
 * UTF-8 and logs what it decoded. GetFileContext reads files of up to 10 MiB, and GetCopyByFile
 * copies a source into a job folder named from its path. Splitting is checked against fixed cases,
 * against iconv's own GB18030 output, and against ReferencePieces, which measures one character at
 * a time. File tests run in a temporary environment and read its log back.
 */
#include "speech/text_loader.h"

#include "core/helpers.h"
#include "core/logger.h"
#include "core/paths.h"
#include "platform/text_codec.h"
#include "support/test_env.h"

#include <dirent.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using PubUtils::TextError;
using testenv::ReadFile;
using testenv::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// These are the three-byte UTF-8 forms of the full-width marks, so the size arithmetic in the
// cases counts each mark as three bytes.
const std::string kFullStop = "\xE3\x80\x82";   // 。
const std::string kSemicolon = "\xEF\xBC\x9B";  // ；
const std::string kComma = "\xEF\xBC\x8C";      // ，

std::string Fill(std::size_t count, char c = 'a') {
    return std::string(count, c);
}

std::string Repeat(const std::string& unit, int times) {
    std::string text;
    for (int i = 0; i < times; ++i)
        text += unit;
    return text;
}

std::string Join(const std::vector<std::string>& pieces) {
    std::string text;
    for (const std::string& piece : pieces)
        text += piece;
    return text;
}

// "CE C4" -> the two bytes.
std::string Hex(const std::string& digits) {
    // Reads two hex digits every three characters, so pairs need exactly one separator between
    // them; a lone last digit is dropped.
    std::string bytes;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 3)
        bytes.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::vector<std::size_t> Sizes(const std::vector<std::string>& pieces) {
    std::vector<std::size_t> sizes;
    for (const std::string& piece : pieces)
        sizes.push_back(piece.size());
    return sizes;
}

// The cases show that a rest under 1000 bytes is kept whole; otherwise the cut falls after a mark
// that starts no later than byte 1000 of the rest. Each window picks the first mark kind present
// in the order CRLF, LF, CR, 。, ；, ，, '.', ';', then cuts after that kind's last occurrence. A
// window with no mark refuses the whole text.
TEST(SplitText, CutsAtTheFirstMarkInPriorityOrderWithinEachWindow) {
    const struct {
        const char* name;
        std::string text;
        std::vector<std::size_t> sizes;  // empty: the text is refused
    } cases[] = {
        {"empty", "", {}},
        {"999 bytes without marks", Fill(999), {999}},
        {"1000 bytes without marks", Fill(1000), {}},
        {"CRLF lines of 100 bytes", Repeat(Fill(98) + "\r\n", 25), {1000, 1000, 500}},
        // "\n" at 10 gives 11; 。 then starts at 990 - 11 = 979 and ends at 979 + 3 = 982; 1500 - 993.
        {"newline before a 3-byte full stop",
         Fill(10) + "\n" + Fill(979) + kFullStop + Fill(507),
         {11, 982, 507}},
        {"CRLF starting at 1000", Fill(1000) + "\r\n" + Fill(10), {1002, 10}},
        {"3-byte mark starting at 1000", Fill(1000) + kComma + Fill(10), {1003, 10}},
        {"mark starting at 1001 is outside", Fill(1001) + "\n" + Fill(10), {}},
        {"mark ending exactly at the end of the rest", Fill(998) + kSemicolon, {1001}},
        {"truncated mark at the end", Fill(1000) + kFullStop.substr(0, 2), {}},
        // The "." of 3.14 is the last one in the window, after an earlier full stop.
        {"decimal point as the cut", Fill(500) + "." + Fill(494) + "3.14" + Fill(600), {997, 602}},
        {"English sentences", Repeat(Fill(99, 'w') + ".", 15), {1000, 500}},
        {"a lone line break is a piece", "\n" + Fill(1000) + "\n" + Fill(5), {1, 1001, 5}},
        {"newline near the start beats full stops near the end",
         Fill(5) + "\n" + Repeat(Fill(9) + ".", 150),
         {6, 1000, 500}},
        // Every window holds all the marks still ahead; the one of highest priority cuts, not the latest.
        {"。 before ； before ， before . before ;",
         Fill(100) + kFullStop + Fill(100) + kSemicolon + Fill(100) + kComma + Fill(100) + "." + Fill(100) +
             ";" + Fill(900),
         {103, 103, 103, 101, 101, 900}},
        {"later window without marks refuses the whole text", Fill(10) + "\n" + Fill(1000), {}},
        {"semicolon is the last resort", Fill(600) + ";" + Fill(600), {601, 600}},
        {"UTF-8 BOM counts as bytes of the first piece",
         "\xEF\xBB\xBF" + Repeat(Fill(99) + "\n", 15),
         {903, 600}},
    };
    for (const auto& c : cases) {
        // The stale entry checks that SplitText replaces the output, leaving it empty on refusal.
        std::vector<std::string> pieces{"stale"};
        const bool accepted = PubUtils::SplitText(c.text, pieces);
        EXPECT_EQ(accepted, !c.sizes.empty()) << c.name;
        EXPECT_EQ(Sizes(pieces), c.sizes) << c.name;
        if (accepted) {
            // Accepted pieces must rebuild the text byte for byte, so no mark or BOM may be
            // dropped.
            EXPECT_EQ(Join(pieces), c.text) << c.name;
        }
    }
}

// What the service measures: the text converted to GB18030.
std::size_t Gb18030Size(const std::string& text) {
    // Four output bytes per input byte, plus slack, cover the longest GB18030 sequence. Text that
    // iconv refuses, such as bytes that are not UTF-8, yields npos.
    const iconv_t cd = ::iconv_open("GB18030", "UTF-8");
    std::string out(text.size() * 4 + 4, '\0');
    char* in = const_cast<char*>(text.data());
    std::size_t inLeft = text.size();
    char* to = out.data();
    std::size_t outLeft = out.size();
    const std::size_t converted = ::iconv(cd, &in, &inLeft, &to, &outLeft);
    ::iconv_close(cd);
    return converted == static_cast<std::size_t>(-1) ? std::string::npos : out.size() - outLeft;
}

TEST(SplitText, MeasuresInTheServicesUnitsSoChinesePiecesHoldFiveHundredCharacters) {
    // With the full stop also two units, 499 characters and a full stop make exactly 1000 units in
    // 1500 UTF-8 bytes, and 500 characters alone reach the 1000 that is refused.
    const std::string han = "\xE5\xAD\x97";     // 字: two units
    const std::string hangul = "\xED\x95\x9C";  // 한: outside GBK, four units
    const std::string emoji = "\xF0\x9F\x98\x80";
    const struct {
        const char* name;
        std::string text;
        std::vector<std::size_t> sizes;  // in UTF-8 bytes; empty: refused
    } cases[] = {
        {"sentences of 500 characters", Repeat(Repeat(han, 499) + kFullStop, 3), {1500, 1500, 1500}},
        {"499 characters without a mark are one piece", Repeat(han, 499), {1497}},
        {"500 characters without a mark are refused", Repeat(han, 500), {}},
        {"a full stop starting at unit 1000 is taken", Repeat(han, 500) + kFullStop + "abc", {1503, 3}},
        // Counted as two units, 한 would put the full stop at 1000, inside the window.
        {"a character outside GBK counts four",
         Repeat(han, 10) + kComma + Repeat(han, 488) + hangul + kFullStop + Fill(10),
         {33, 1480}},
        {"emoji count four as in UTF-8", Repeat(emoji, 249) + Fill(3), {999}},
        {"mixed: Latin letters count one", Fill(600) + Repeat(han, 199) + kFullStop + Fill(600), {1200, 600}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> pieces;
        EXPECT_EQ(PubUtils::SplitText(c.text, pieces), !c.sizes.empty()) << c.name;
        EXPECT_EQ(Sizes(pieces), c.sizes) << c.name;
        // Whatever the cut, no piece may reach 1024 units.
        for (const std::string& piece : pieces)
            EXPECT_LT(PubUtils::GbkLength(piece), 1024u) << c.name;
    }
}

// Each byte that starts no valid UTF-8 character counts four, so "a" followed by the two bytes of
// a cut-off character gives 1 + 4 + 4 = 9.
TEST(SplitText, GbkLengthIsTheSizeOfTheTextInGb18030) {
    const struct {
        std::string text;
        std::size_t units;
    } cases[] = {
        {"", 0},
        {"abc", 3},
        {"\xE4\xB8\xAD\xE6\x96\x87", 4},
        {kFullStop + kComma, 4},
        {"\xED\x95\x9C", 4},
        {"\xF0\x9F\x98\x80", 4},
        {"\xFF", 4},
        {"a\xE4\xB8", 9},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PubUtils::GbkLength(c.text), c.units) << c.text;
}

TEST(SplitText, RandomMixedTextsAreCutIntoPiecesUnderTheServicesLimitThatRebuildThem) {
    const std::vector<std::string> marks = {"\r\n", "\n", "\r", kFullStop, kSemicolon, kComma, ".", ";"};
    std::vector<std::string> words = {"你好",
                                      "世界",
                                      "文本",
                                      "hello",
                                      "world",
                                      "3.14",
                                      " ",
                                      "\xED\x95\x9C\xEA\xB8\x80",
                                      "\xF0\x9F\x98\x80",
                                      "\xC3\xA9t\xC3\xA9"};
    words.insert(words.end(), marks.begin(), marks.end());
    // A fixed seed makes every run of the test build the same texts.
    std::mt19937 random(20240611);
    std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
    std::uniform_int_distribution<std::size_t> length(1, 30000);
    for (int round = 0; round < 400; ++round) {
        std::string text;
        // Round 0 is a 300000-byte text; the other rounds vary from 1 to 30000 bytes.
        const std::size_t size = round == 0 ? 300000 : length(random);
        std::size_t sinceMark = 0;
        while (text.size() < size) {
            const std::string& word = words[pick(random)];
            // Long stretches without marks, so that cuts land far back in their windows too, but
            // never a whole window without one.
            const bool isMark = std::find(marks.begin(), marks.end(), word) != marks.end();
            // Words over three bytes are sometimes repeated to about 120 units, which gives long
            // stretches without marks.
            const std::string stretch = word.size() > 3 && random() % 2
                                            ? Repeat(word, 120 / static_cast<int>(PubUtils::GbkLength(word)))
                                            : word;
            sinceMark = isMark ? 0 : sinceMark + PubUtils::GbkLength(stretch);
            text += stretch;
            // Adding a mark once more than 800 units have passed keeps a mark in every window, so
            // SplitText must accept each text.
            if (sinceMark > 800) {
                text += marks[random() % marks.size()];
                sinceMark = 0;
            }
        }
        // For valid UTF-8 the count must equal the size iconv produces in GB18030.
        ASSERT_EQ(PubUtils::GbkLength(text), Gb18030Size(text)) << round;
        std::vector<std::string> pieces;
        ASSERT_TRUE(PubUtils::SplitText(text, pieces)) << round;
        ASSERT_EQ(Join(pieces), text) << round;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            ASSERT_LT(PubUtils::GbkLength(pieces[i]), 1024u) << round << " " << i;
            if (i + 1 == pieces.size()) {
                // The last piece may end without a mark only when it is under kPieceBytes; every
                // other piece must end on a mark.
                const bool whole = PubUtils::GbkLength(pieces[i]) < PubUtils::kPieceBytes;
                ASSERT_TRUE(whole ||
                            std::any_of(marks.begin(), marks.end(),
                                        [&](const std::string& mark) { return pieces[i].ends_with(mark); }))
                    << round;
                continue;
            }
            const auto endsWithMark = [&](const std::string& mark) { return pieces[i].ends_with(mark); };
            ASSERT_TRUE(std::any_of(marks.begin(), marks.end(), endsWithMark)) << round << " " << i;
        }
    }
}

// The service's measure of one character, or four for a byte that starts no UTF-8 sequence.
std::size_t ReferenceUnits(const std::string& text, std::size_t at, std::size_t* length) {
    *length = platform::Utf8SequenceLength(text, at);
    // Utf8SequenceLength gives 0 for a byte that begins no valid character; that byte is stepped
    // over alone and counted four, like iconv's failures.
    if (*length == 0) {
        *length = 1;
        return 4;
    }
    // The cache limits iconv to one call per distinct character, and it lives for the whole test
    // run.
    static std::map<std::string, std::size_t> known;
    const std::string character = text.substr(at, *length);
    auto found = known.find(character);
    if (found == known.end())
        found = known.emplace(character, Gb18030Size(character)).first;
    return found->second == std::string::npos ? 4 : found->second;
}

std::size_t ReferenceLength(const std::string& text) {
    std::size_t units = 0;
    for (std::size_t at = 0, length = 0; at < text.size(); at += length)
        units += ReferenceUnits(text, at, &length);
    return units;
}

// The cut as text_loader.h describes it, measured one character at a time; empty when refused.
std::vector<std::string> ReferencePieces(const std::string& text) {
    // The marks are in priority order: the first kind found in the window cuts, however early in
    // the window it lies.
    const std::string marks[] = {"\r\n", "\n", "\r", kFullStop, kSemicolon, kComma, ".", ";"};
    std::vector<std::string> pieces;
    std::string rest = text;
    while (!rest.empty()) {
        std::size_t units = 0;
        std::size_t window = 0;  // start of the last character measured
        std::size_t at = 0;
        // The loop stops after the character that takes units past kPieceBytes, leaving window at
        // that character's start. Take 1000 'a' bytes then CRLF, with 1000 as the size at which
        // the byte cases stop keeping a rest whole: window is the CR at byte 1000, and rfind still
        // finds the CRLF there, as in the {1002, 10} case.
        while (at < rest.size() && units <= PubUtils::kPieceBytes) {
            window = at;
            std::size_t length = 0;
            units += ReferenceUnits(rest, at, &length);
            at += length;
        }
        // A rest measured entirely under the limit is the last piece; a rest that reaches the
        // limit exactly still needs a mark.
        if (at == rest.size() && units < PubUtils::kPieceBytes) {
            pieces.push_back(rest);
            break;
        }
        std::size_t end = std::string::npos;
        for (const std::string& mark : marks) {
            // rfind from window finds marks that start at or before it, so a mark may run past the
            // limit.
            const std::size_t start = rest.rfind(mark, window);
            if (start != std::string::npos) {
                end = start + mark.size();
                break;
            }
        }
        // A window without a mark refuses the whole text, not just the rest.
        if (end == std::string::npos)
            return {};
        pieces.push_back(rest.substr(0, end));
        rest.erase(0, end);
    }
    return pieces;
}

TEST(SplitText, CutsWhereAReferenceMeasuringEachCharacterCuts) {
    const std::string han = "\xE5\xAD\x97";
    const std::vector<std::string> marks = {"\r\n", "\n", "\r", kFullStop, kSemicolon, kComma, ".", ";"};
    const std::vector<std::string> fillers = {
        "a",
        han,
        "\xED\x95\x9C",                          // outside GBK
        "\xF0\x9F\x98\x80",                      // four bytes
        "\xC3\xA9",                              // two bytes, in GBK
        "\xC2\xA9",                              // two bytes, outside GBK
        "\xFF",                                  // never UTF-8
        "\xE4\xB8",                              // truncated
        "\x80",                                  // stray continuation byte
        "\xE0\x80\x80",                          // overlong
        "\xED\xA0\x80",                          // surrogate
        "\xF4\x90\x80\x80",                      // beyond U+10FFFF
        "\xF0\x8F\xBF\xBF",                      // overlong four bytes
        "\xEF\xBF\xBD",                          // U+FFFD itself
        "\xE9\xBE\xA5\xE9\xBE\xA6",              // the last GBK ideograph and the one after
        "\xE3\x80",                              // a full stop's first two bytes
        "abcdefghijk",                           // longer than a word
        "\xE6\x96\x87\xE5\xAD\x97\xE8\xAF\xAD",  // Chinese run
    };
    // Each text must split as the reference does, be refused exactly when the reference refuses
    // it, and measure the same number of units.
    const auto check = [](const std::string& text, const std::string& what) {
        std::vector<std::string> pieces;
        const std::vector<std::string> expected = ReferencePieces(text);
        EXPECT_EQ(PubUtils::SplitText(text, pieces), !expected.empty()) << what;
        EXPECT_EQ(pieces, expected) << what;
        EXPECT_EQ(PubUtils::GbkLength(text), ReferenceLength(text)) << what;
    };

    // A mark starting at every offset around the end of the first window, after runs of each filler
    // that begin at every offset modulo eight, as runs are taken in groups.
    for (std::size_t f = 0; f < fillers.size(); ++f) {
        const std::string& filler = fillers[f];
        // The width is taken from two copies and halved, so it is the units one copy adds when
        // copies follow each other.
        const std::size_t width = ReferenceLength(filler + filler) / 2;
        for (std::size_t shift = 0; shift < 8; ++shift) {
            const std::string lead = han + Fill(shift);
            for (std::size_t units = 996; units <= 1004; ++units) {
                // The run fills what the lead leaves, and Fill pads the remainder with one-unit
                // 'a' bytes, so the mark starts at unit 996 through 1004, on both sides of where
                // the first window ends.
                const std::size_t run = units - ReferenceLength(lead);
                const std::string head =
                    lead + Repeat(filler, static_cast<int>(run / width)) + Fill(run % width);
                for (const std::string& mark : marks)
                    check(head + mark + Repeat(filler, 3), "filler " + std::to_string(f) + " after " +
                                                               std::to_string(shift) + ", mark " + mark +
                                                               " at " + std::to_string(units));
            }
        }
    }

    // Random texts of every kind of character: runs long and short, marks dense and sparse, line
    // breaks among ASCII and among Chinese.
    std::mt19937 random(7);
    for (int round = 0; round < 300; ++round) {
        // Sizes stay under 8000 bytes. A mark is picked about once in markEvery atoms, between 1
        // and 200, so density ranges from every run to rare; each atom repeats 1 to 40 times.
        const std::size_t size = random() % 8000;
        const std::size_t markEvery = 1 + random() % 200;
        std::string text;
        while (text.size() < size) {
            const std::string& atom = random() % markEvery == 0 ? marks[random() % marks.size()]
                                                                : fillers[random() % fillers.size()];
            text += Repeat(atom, 1 + static_cast<int>(random() % 40));
        }
        check(text, "round " + std::to_string(round));
    }
}

// UTF-8 text, with or without a BOM, is left alone and reported as not converted. UTF-16 is
// recognised by its BOM, which the output drops, and other text is read as GB18030. Bad bytes,
// unpaired surrogates and an odd last byte each become U+FFFD; in the lead-byte case the space
// after 81 survives as its own character.
TEST(ToUtf8Text, KeepsUtf8AndConvertsUtf16AndGb18030) {
    const struct {
        const char* name;
        std::string in;
        std::string out;
        bool converted;
    } cases[] = {
        {"ASCII", "plain text.\r\n", "plain text.\r\n", false},
        {"UTF-8", "文本。测试", "文本。测试", false},
        {"UTF-8 with BOM", "\xEF\xBB\xBF文本", "\xEF\xBB\xBF文本", false},
        {"GB18030", Hex("CE C4 B1 BE A1 A3 B2 E2 CA D4"), "文本。测试", true},
        {"GB18030 with ASCII and a zero byte", Hex("61 00 CE C4"), std::string("a\0文", 5), true},
        {"invalid GB18030 bytes", Hex("61 62 80 CE C4 FF 63 64"), "ab\uFFFD文\uFFFDcd", true},
        {"lead byte before a space keeps the space", Hex("81 20 78 CE C4"), "\uFFFD x文", true},
        {"truncated GB18030 at the end", Hex("CE C4 B1"), "文\uFFFD", true},
        {"UTF-16LE with surrogate pair", Hex("FF FE 61 00 3D D8 00 DE"), "a\U0001F600", true},
        {"UTF-16BE with surrogate pair", Hex("FE FF 00 61 D8 3D DE 00"), "a\U0001F600", true},
        {"UTF-16LE Chinese", Hex("FF FE 87 65 2C 67"), "文本", true},
        {"UTF-16LE unpaired surrogates", Hex("FF FE 3D D8 3D D8 00 DE 61 00 00 DE"),
         "\uFFFD\U0001F600a\uFFFD", true},
        {"UTF-16LE odd last byte", Hex("FF FE 61 00 62"), "a\uFFFD", true},
    };
    for (const auto& c : cases) {
        std::string text = c.in;
        EXPECT_EQ(PubUtils::ToUtf8Text(text), c.converted) << c.name;
        EXPECT_EQ(text, c.out) << c.name;
    }
}

class TextFileTest : public testenv::TempEnvTest {
protected:
    // The logger is reopened for each test after GetDataDir, and LogText reads the log file from
    // the environment's data folder.
    TextFileTest() {
        PubUtils::GetDataDir();
        Logger::ReopenGlobalForTesting();
    }
    std::string LogText() const { return ReadFile(env.DataDir() + "/Parlatto.log"); }
    std::string Path(const std::string& name) const { return env.Root() + "/" + name; }
};

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    // Searching again from one past each hit also counts overlapping occurrences.
    for (std::size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1))
        ++n;
    return n;
}

// This is the prefix of each ToUtf8Text log entry; counting it before and after a call shows
// whether that call logged.
constexpr char kDecodeEntry[] = "]PubUtils::ToUtf8Text:\t\t";

TEST_F(TextFileTest, MostlyUtf8StaysUtf8AndItsOtherStretchesAreDecodedOnTheirOwn) {
    const struct {
        const char* name;
        std::string in;
        std::string out;
        std::string warning;  // empty: nothing logged
    } cases[] = {
        {"pure UTF-8", "文本。测试", "文本。测试", ""},
        {"pure GB18030", Hex("CE C4 B1 BE A1 A3 B2 E2 CA D4"), "文本。测试", ""},
        {"UTF-16LE", Hex("FF FE 87 65 2C 67"), "文本", ""},
        {"UTF-16BE", Hex("FE FF 65 87 67 2C"), "文本", ""},
        // C4 B1 inside the GBK word happens to be UTF-8 (ı); the word is decoded whole.
        {"a GBK word", "这是一个" + Hex("CE C4 B1 BE") + "测试，内容很长。", "这是一个文本测试，内容很长。",
         "text is UTF-8 with 1 stretch that is not: bytes 12-15; decoded as GB18030 where possible\r\n"},
        // 说 (CB B5) and 学 (D1 A7) look like UTF-8 themselves; only 文 between them does not.
        {"a GBK word whose ends look like UTF-8", "这是《" + Hex("CB B5 CE C4 D1 A7") + "》一书，内容很长。",
         "这是《说文学》一书，内容很长。", "1 stretch that is not: bytes 9-14;"},
        {"a stray byte", "文本" + Hex("80") + "测试，内容很长。", "文本\uFFFD测试，内容很长。",
         "1 stretch that is not: bytes 6;"},
        {"two stretches", "文本" + Hex("80") + "测试" + Hex("CE C4") + "，内容很长，内容很长。",
         "文本\uFFFD测试文，内容很长，内容很长。", "2 stretches that are not: bytes 6, 13-14;"},
        {"exactly 90 % UTF-8", "文本测" + Hex("80"), "文本测\uFFFD", "bytes 9;"},
        {"under 90 % UTF-8 is GB18030 throughout", "文本" + Hex("A3"), "鏂囨湰\uFFFD", ""},
    };
    // Warning offsets count input bytes from zero: 这是一个 is 12 bytes, so the four GBK bytes are
    // 12-15. The cases put the line at 90 %. In the exactly-90 case 9 of 10 bytes are UTF-8 and
    // the text stays UTF-8. With 6 of 7 the whole input is decoded as GB18030, with no warning.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = Count(LogText(), kDecodeEntry);
        std::string text = c.in;
        // In these cases the result is true just when the text changed.
        EXPECT_EQ(PubUtils::ToUtf8Text(text), c.in != c.out);
        EXPECT_EQ(text, c.out);
        const std::string log = LogText();
        ASSERT_EQ(Count(log, kDecodeEntry), before + (c.warning.empty() ? 0 : 1));
        if (!c.warning.empty()) {
            EXPECT_THAT(log.substr(log.rfind(kDecodeEntry)), HasSubstr(c.warning));
        }
    }
}

TEST_F(TextFileTest, ALargeMixedTextNamesItsFirstTenStretchesOnOneLine) {
    const std::string unit = "文本测试，";  // 15 bytes
    // Each block is 30000 × 15 = 450000 bytes, so stretch i starts at 450004 × i, which puts the
    // tenth at 4500036.
    const std::string block = Repeat(unit, 30000);
    std::string in, out;
    for (int i = 0; i < 12; ++i) {
        in += block + Hex("CE C4 B1 BE");
        out += block + "文本";
    }
    // The tail brings the whole text to about 10 MiB, the largest file GetFileContext reads.
    const std::string tail = Repeat(unit, 10485760 / 15 - 12 * 30000);  // about 10 MiB in all
    in += tail;
    out += tail;

    std::string text = in;
    EXPECT_TRUE(PubUtils::ToUtf8Text(text));
    // EXPECT_TRUE is used rather than EXPECT_EQ so that a failure does not print megabytes of
    // text.
    EXPECT_TRUE(text == out);
    const std::string log = LogText();
    ASSERT_EQ(Count(log, kDecodeEntry), 1u);
    const std::string line = log.substr(log.find(kDecodeEntry));
    EXPECT_THAT(
        line,
        HasSubstr("text is UTF-8 with 12 stretches that are not: bytes 450000-450003, 900004-900007, "));
    // Only the first ten stretches are named; the other two are counted, all on one line.
    EXPECT_THAT(line, HasSubstr(", 4500036-4500039, and 2 more; decoded as GB18030 where possible\r\n"));
    EXPECT_EQ(Count(line, "\n"), 1u);
}

TEST_F(TextFileTest, ReadsTheWholeFileUpTo10MiB) {
    const std::string limit = Path("limit.txt");
    const std::string over = Path("over.txt");
    // 10485760 bytes is exactly 10 MiB and is accepted; one byte more is refused.
    WriteFile(limit, Fill(10485760, 'x'));
    WriteFile(over, Fill(10485761, 'x'));
    std::string text;
    EXPECT_TRUE(PubUtils::GetFileContext(limit, text));
    EXPECT_EQ(text.size(), 10485760u);

    TextError error = TextError::None;
    // On TooBig the text is emptied, and the log names the path and the size.
    EXPECT_FALSE(PubUtils::GetFileContext(over, text, &error));
    EXPECT_EQ(error, TextError::TooBig);
    EXPECT_TRUE(text.empty());
    EXPECT_THAT(LogText(),
                HasSubstr("]PubUtils::GetFileContext:\t\tfile " + over + " is too big. 10485761\r\n"));
}

TEST_F(TextFileTest, KeepsZeroBytesAndAcceptsAnEmptyFile) {
    // Zero bytes must survive, so the read cannot stop at the first one; the empty file must still
    // clear the stale text.
    const std::string content("a\0b\0\r\n", 6);
    WriteFile(Path("zeros.txt"), content);
    WriteFile(Path("empty.txt"), "");
    std::string text = "stale";
    EXPECT_TRUE(PubUtils::GetFileContext(Path("zeros.txt"), text));
    EXPECT_EQ(text, content);
    EXPECT_TRUE(PubUtils::GetFileContext(Path("empty.txt"), text));
    EXPECT_EQ(text, "");
}

TEST_F(TextFileTest, RefusesWhatIsNotAReadableFile) {
    ASSERT_EQ(::mkdir(Path("folder").c_str(), 0700), 0);
    ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
    const struct {
        std::string path;
        TextError error;
    } cases[] = {
        {Path("missing.txt"), TextError::Missing},
        {Path("missing/below.txt"), TextError::Missing},
        {Path("folder"), TextError::NotAFile},
        {Path("fifo"), TextError::NotAFile},  // must not wait for a writer
        {"/dev/zero", TextError::NotAFile},
    };
    // Every refusal is logged as a failed fopen, whatever its cause.
    for (const auto& c : cases) {
        std::string text;
        TextError error = TextError::None;
        EXPECT_FALSE(PubUtils::GetFileContext(c.path, text, &error)) << c.path;
        EXPECT_EQ(error, c.error) << c.path;
        EXPECT_THAT(LogText(), HasSubstr("]PubUtils::GetFileContext:\t\tfopen " + c.path + " failed\r\n"));
    }
}

TEST_F(TextFileTest, UnreadableFileIsReportedAsSuch) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads every file";
    WriteFile(Path("secret.txt"), "text");
    ::chmod(Path("secret.txt").c_str(), 0);
    std::string text;
    TextError error = TextError::None;
    EXPECT_FALSE(PubUtils::GetFileContext(Path("secret.txt"), text, &error));
    // A file that exists but cannot be opened is Unreadable, not Missing.
    EXPECT_EQ(error, TextError::Unreadable);
}

class CopyByFileTest : public TextFileTest {
protected:
    // The job folder is named by the MD5 hex of the whole source path, under the data folder's
    // Temp.
    std::string JobFolder(const std::string& source) const {
        return env.DataDir() + "/Temp/" + PubUtils::Md5Hex(source);
    }
    static std::vector<std::string> Entries(const std::string& folder) {
        std::vector<std::string> names;
        if (DIR* dir = ::opendir(folder.c_str())) {
            // readdir also lists . and .., which are left out so tests compare real entries only.
            while (dirent* entry = ::readdir(dir)) {
                const std::string name = entry->d_name;
                if (name != "." && name != "..")
                    names.push_back(name);
            }
            ::closedir(dir);
        }
        return names;
    }
};

TEST_F(CopyByFileTest, CopiesIntoAPrivateJobFolderOfTheSourcePath) {
    const std::string source = Path("book.txt");
    WriteFile(source, "第一章\r\n");
    const std::string copy = PubUtils::GetCopyByFile(source);
    EXPECT_EQ(copy, JobFolder(source) + "/input.txt");
    EXPECT_EQ(ReadFile(copy), "第一章\r\n");
    struct stat st {};
    ASSERT_EQ(::stat(JobFolder(source).c_str(), &st), 0);
    // The job folder must be accessible to its owner only, with mode 0700.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(PubUtils::GetCopyByFile(source), copy) << "same source, same job folder";
}

TEST_F(CopyByFileTest, SameFileNameInAnotherFolderGetsAnotherJobFolder) {
    ASSERT_EQ(::mkdir(Path("other").c_str(), 0700), 0);
    WriteFile(Path("book.txt"), "one");
    WriteFile(Path("other/book.txt"), "two");
    const std::string first = PubUtils::GetCopyByFile(Path("book.txt"));
    const std::string second = PubUtils::GetCopyByFile(Path("other/book.txt"));
    // Because the folder is keyed by the whole path, the two book.txt copies do not overwrite each
    // other.
    EXPECT_NE(first, second);
    EXPECT_EQ(ReadFile(first), "one");
    EXPECT_EQ(ReadFile(second), "two");
}

TEST_F(CopyByFileTest, ReplacesAnEarlierCopyAndLeavesNoTemporaryFile) {
    const std::string source = Path("book.txt");
    WriteFile(source, "a longer first version");
    const std::string copy = PubUtils::GetCopyByFile(source);
    WriteFile(source, "second");
    EXPECT_EQ(PubUtils::GetCopyByFile(source), copy);
    // The shorter second version must leave no tail of the first, and no other file may remain in
    // the folder.
    EXPECT_EQ(ReadFile(copy), "second");
    EXPECT_THAT(Entries(JobFolder(source)), ElementsAre("input.txt"));
}

TEST_F(CopyByFileTest, NamesTheCopyByTheSourcesExtension) {
    ASSERT_EQ(::mkdir(Path("notes.d").c_str(), 0700), 0);
    const struct {
        std::string name;
        std::string copy;
    } cases[] = {
        {"book.md", "input.md"},
        {"my.story.txt", "input.txt"},
        {"长故事", "input"},
        {"a.c", "input.c"},
        {"x", "input"},
        {".profile", "input"},  // a hidden file's name is no extension
        {"故事.文本", "input.文本"},
        {"notes.d/readme", "input"},
        {"bad.t\xE6", "input"},                                 // an extension that is not UTF-8 is left off
        {"long." + Fill(250, 'e'), "input"},                    // input + the extension would be 256 bytes
        {"long." + Fill(249, 'e'), "input." + Fill(249, 'e')},  // a name as long as a name may be
    };
    // The extension is whatever follows the last dot of the last path component, unless that dot
    // starts the name. It is dropped when it is not UTF-8, or when "input." plus it would pass 255
    // bytes: 6 + 250 = 256 is too long, while 6 + 249 = 255 fits.
    for (const auto& c : cases) {
        const std::string source = Path(c.name);
        WriteFile(source, c.name);
        const std::string copy = PubUtils::GetCopyByFile(source);
        EXPECT_EQ(copy, JobFolder(source) + "/" + c.copy) << c.name;
        EXPECT_EQ(ReadFile(copy), c.name);
    }
    EXPECT_EQ(PubUtils::GetCopyByFile(""), "");
}

TEST_F(CopyByFileTest, MissingSourceLogsTheCauseWithThePathsAsText) {
    // A path is an argument of the entry, never its format.
    const std::string source = Path("%s%n%d.txt");
    TextError error = TextError::None;
    EXPECT_EQ(PubUtils::GetCopyByFile(source, &error), "");
    EXPECT_EQ(error, TextError::Missing);
    // The cause is the system's error text, and the % signs in the path appear literally.
    EXPECT_THAT(LogText(), HasSubstr("]PubUtils::GetCopyByFile:\t\tcannot copy " + source + " to " +
                                     JobFolder(source) + "/input.txt: No such file or directory"));
}

TEST_F(CopyByFileTest, RefusesFoldersAndDevicesWithoutReadingThem) {
    ASSERT_EQ(::mkdir(Path("folder").c_str(), 0700), 0);
    ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
    const struct {
        std::string source;
        const char* cause;
    } cases[] = {
        {Path("folder"), "Is a directory"},
        {Path("fifo"), "Invalid argument"},
        {"/dev/zero", "Invalid argument"},
    };
    // Folders, FIFOs and devices here have no extension, so the logged target ends in input. The
    // cause is the system's text, either "Is a directory" or "Invalid argument", and the error is
    // NotAFile.
    for (const auto& c : cases) {
        TextError error = TextError::None;
        EXPECT_EQ(PubUtils::GetCopyByFile(c.source, &error), "") << c.source;
        EXPECT_EQ(error, TextError::NotAFile) << c.source;
        EXPECT_THAT(LogText(), HasSubstr("cannot copy " + c.source + " to " + JobFolder(c.source) +
                                         "/input: " + c.cause));
    }
}

}  // namespace
