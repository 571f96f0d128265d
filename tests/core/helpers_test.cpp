/*
 * Table-driven checks of the helper functions: clock-style durations, hex MD5 digests, cutting a
 * string at a delimiter, naming the output file from a source path, picking a free name in a
 * folder, and the narrow/wide text conversions. Each row streams its input into the failure
 * message, so a failing row names itself. The naming tests run in a temporary environment, where
 * files and a dangling symlink are created before names are chosen.
 */
#include "core/helpers.h"

#include "core/text_convert.h"
#include "support/test_env.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>

namespace {

// Below an hour only minutes and seconds are shown, and hours never wrap at 24. So 2147483647
// gives 596523 hours (2147483647 / 3600) with 847 seconds left, which is 14:07.
TEST(FormatDuration, ClockText) {
    const struct {
        int seconds;
        const char* text;
    } cases[] = {{0, "00:00"},          {59, "00:59"},
                 {60, "01:00"},         {75, "01:15"},
                 {3599, "59:59"},       {3600, "01:00:00"},
                 {3725, "01:02:05"},    {86399, "23:59:59"},
                 {360000, "100:00:00"}, {2147483647, "596523:14:07"}};
    for (const auto& c : cases)
        EXPECT_EQ(PubUtils::FormatDuration(c.seconds), c.text) << c.seconds;
}

// The empty text expects an empty string rather than a digest.
TEST(Md5Hex, PublishedDigests) {
    const struct {
        std::string text;
        const char* hex;
    } cases[] = {
        {"", ""},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {std::string("a\0b", 3), "70350f6027bce3713f6b76473084309b"},  // every byte counts, zeros too
    };
    for (const auto& c : cases)
        EXPECT_EQ(PubUtils::Md5Hex(c.text), c.hex) << c.text;
}

// With fromEnd the last delimiter is used. keepFront returns the part before it, otherwise the
// part after, and keepDelimiter keeps the delimiter on the returned part. With no delimiter the
// whole text comes back, and a delimiter at the very end leaves nothing after it.
TEST(CutString, FileNameAndTypeOfAPath) {
    const struct {
        const wchar_t* text;
        const wchar_t* delimiter;
        bool fromEnd, keepFront, keepDelimiter;
        const wchar_t* result;
    } cases[] = {
        {L"/home/u/b.txt", L"/", true, false, false, L"b.txt"},
        {L"/home/u/b.txt", L".", true, false, true, L".txt"},
        {L"/home/u/archive.tar.gz", L".", true, false, true, L".gz"},
        {L"/home/u/README", L".", true, false, true, L"/home/u/README"},
        {L"/home/u/b.txt", L"/", false, false, false, L"home/u/b.txt"},
        {L"/home/u/b.txt", L"/", true, true, false, L"/home/u"},
        {L"key=value=x", L"=", false, true, false, L"key"},
        {L"", L"/", true, false, false, L""},
        {L"ends/", L"/", true, false, false, L""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PubUtils::CutString(c.text, c.delimiter, c.fromEnd, c.keepFront, c.keepDelimiter), c.result)
            << WideToUtf8(c.text);
    }
}

// Only the last dot of the file name itself splits off the extension. A path ending in a slash has
// an empty stem and yields just ".mp3".
TEST(ResultFileName, DropsTheExtensionFromTheLastDot) {
    const struct {
        std::string text;
        std::string result;
    } cases[] = {
        {"/home/u/docs/story.txt", "story.mp3"},
        {"/tmp/Temp/文本3.txt", "文本3.mp3"},
        {"a.md", "a.mp3"},
        {"/x/my.story.txt", "my.story.mp3"},
        {"/x/noext", "noext.mp3"},
        {"/x/长故事", "长故事.mp3"},
        {"/x/故事集.文本", "故事集.mp3"},
        {"/x/.txt", ".txt.mp3"},  // a hidden file's name is all stem
        {"/x/.config.ini", ".config.mp3"},
        {"/x.d/readme", "readme.mp3"},  // a dot of a folder is no extension
        {"/x/y/", ".mp3"},
        {"/x/bad\xFF\xE6\x96.txt", "bad\uFFFD\uFFFD.mp3"},  // invalid bytes never reach a name
        // 254 bytes of stem: ".mp3" leaves room for 251, and the 长 goes whole.
        {"/x/" + std::string(251, 'a') + "长.txt", std::string(251, 'a') + ".mp3"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PubUtils::ResultFileName(c.text), c.result) << c.text;
}

class UniqueFileNameTest : public testenv::TempEnvTest {
protected:
    std::string Folder() const { return env.Root(); }
};

// A name is taken if anything, even a dangling symlink, sits at that path, or if it is already in
// the set. Each chosen name joins the set, so 1 preset plus 7 rows gives 8. Numbering starts at 2
// and skips taken numbers: story (2) on disk pushes story to (3).
TEST_F(UniqueFileNameTest, NumbersNamesTakenOnDiskOrInTheBatch) {
    testenv::WriteFile(Folder() + "/story.mp3", "");
    testenv::WriteFile(Folder() + "/story (2).mp3", "");
    ASSERT_EQ(::symlink("nowhere", (Folder() + "/dangling.mp3").c_str()), 0);
    std::set<std::string> taken = {"故事.mp3"};
    const struct {
        const char* name;
        const char* chosen;
    } cases[] = {
        {"free.mp3", "free.mp3"},
        {"free.mp3", "free (2).mp3"},  // taken by the row before
        {"story.mp3", "story (3).mp3"},
        {"故事.mp3", "故事 (2).mp3"},
        {"dangling.mp3", "dangling (2).mp3"},
        {".mp3", ".mp3"},
        {".mp3", ".mp3 (2)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PubUtils::UniqueFileName(Folder(), c.name, &taken), c.chosen) << c.name;
    EXPECT_EQ(taken.size(), 8u);
    // Without a set only the disk is checked, and batch names were never written, so story (3) is
    // offered again.
    EXPECT_EQ(PubUtils::UniqueFileName(Folder(), "story.mp3"), "story (3).mp3") << "without a batch";
}

TEST_F(UniqueFileNameTest, ANumberedLongNameStaysWithinTheLimit) {
    const std::string stem = std::string(249, 'a') + "长";  // 252 bytes + ".mp3" is over 255
    const std::string name = PubUtils::ResultFileName(stem + ".txt");
    ASSERT_EQ(name, std::string(249, 'a') + ".mp3");
    testenv::WriteFile(Folder() + "/" + name, "");
    // Adding " (2)" to the 249-byte stem would make 257 bytes, so the stem is cut to 247, and 247
    // + 4 + 4 is exactly 255.
    EXPECT_EQ(PubUtils::UniqueFileName(Folder(), name), std::string(247, 'a') + " (2).mp3");
}

// Conversion ends at the first zero in either direction. An undecodable byte becomes U+FFFD while
// the bytes after it still convert.
TEST(TextConvert, StopsAtAnEmbeddedZeroAndReplacesInvalidBytes) {
    EXPECT_EQ(AnsiToWide(std::string("ab\0cd", 5)), L"ab");
    EXPECT_EQ(WideToAnsi(std::wstring(L"ab\0cd", 5)), "ab");
    EXPECT_EQ(AnsiToWide("\xFF"
                         "a"),
              L"\xFFFD"
              L"a");
    EXPECT_EQ(AnsiToWide(""), L"");
    EXPECT_EQ(WideToUtf8(L"文本1.txt"), "文本1.txt");
    EXPECT_EQ(AnsiToWide("文本1.txt"), L"文本1.txt");
}

}  // namespace
