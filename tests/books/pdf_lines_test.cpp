/*
 * Tests JoinPdfPages, which takes each page's text lines in order and returns the book text as
 * paragraphs. Wrapped lines join with no space between Chinese characters and one space between
 * Latin words. Lines repeated at the tops or bottoms of pages drop out, and so do page numbers.
 * Blank lines, indented lines, short last lines, bullets and contents entries keep their own
 * paragraph breaks.
 */
#include "books/pdf_lines.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

// Holds one case: a test name, the pages as a PDF text layer would give them, and the exact joined
// text expected.
struct JoinCase {
    const char* name;
    // Holds one element per page, each with that page's lines from top to bottom. An empty string
    // is a blank line, and a page may have no lines.
    std::vector<books::PdfPageLines> pages;
    // Paragraphs are separated by "\n" and the last one also ends with "\n"; when nothing is left
    // the text is the empty string.
    std::string text;
};

// Lets gtest print only the case name on failure instead of every page.
void PrintTo(const JoinCase& c, std::ostream* os) {
    *os << c.name;
}

// Runs GivesTheParagraphs once for each element of kJoinCases.
class BooksPdfLines : public ::testing::TestWithParam<JoinCase> {};

// The whole joined string is compared at once. A hyphen at a line end goes before a lowercase
// continuation ("exam-" + "ple") but stays before a capital ("Jean-" + "Luc"). A paragraph runs on
// across a page break when the page's last text line is full. A header repeated on every page goes
// even when its number changes, and "Chapter 1: Away" on three of seven pages goes. "Chapter 2:
// Home" on two of seven pages stays, as does a first line that appears on only one page.
TEST_P(BooksPdfLines, GivesTheParagraphs) {
    EXPECT_EQ(books::JoinPdfPages(GetParam().pages), GetParam().text);
}

// Full lines are about twenty characters (or forty letters) wide; a paragraph's last line falls short.
const JoinCase kJoinCases[] = {
    {"ChineseWithoutSpace",
     {{"春天来了，山上的花都开了，小河里的水也慢慢",  //
       "地流动起来，孩子们跑到外面去放风筝，玩得很",  //
       "开心。",                                      //
       "第二段从这里开始，也写得和上面一样的长度，",  //
       "然后结束。"}},
     "春天来了，山上的花都开了，小河里的水也慢慢地流动起来，孩子们跑到外面去放风筝，玩得很开心。\n"
     "第二段从这里开始，也写得和上面一样的长度，然后结束。\n"},
    {"LatinWithSpaceAndHyphens",
     {{"The quick brown fox jumps over the lazy",     //
       "dog and then it runs on for an exam-",        //
       "ple of a word broken over two lines, and a",  //
       "name like Jean-Paul or Anne-Marie or Jean-",  //
       "Luc keeps its hyphen.",                       //
       "Another paragraph starts on this line and",   //
       "is done."}},
     "The quick brown fox jumps over the lazy dog and then it runs on for an example of a word broken over "
     "two lines, and a name like Jean-Paul or Anne-Marie or Jean-Luc keeps its hyphen.\n"
     "Another paragraph starts on this line and is done.\n"},
    {"RunningHeaderFooterAndPageNumbersAcrossPages",
     {{"我的书 第一卷", "", "第一章 出发", "", "他们在清晨出发了，路上没有一个人，只有风吹",
       "过树林的声音。他们走了很久很久，一直走到", "", "", "- 1 -"},
      {"我的书 第一卷", "", "中午才停下来休息。", "第二天他们又上路了，这一次走得比昨天更远",
       "也更快，很快就看见了远处的山。", "", "- 2 -"},
      {"我的书 第一卷", "第二章 山里", "山里的人都很热情，他们被请到一户人家里住", "了下来。", "",
       "第 3 页"}},
     "第一章 出发\n"
     "他们在清晨出发了，路上没有一个人，只有风吹过树林的声音。他们走了很久很久，一直走到中午才停下来休息。\n"
     "第二天他们又上路了，这一次走得比昨天更远也更快，很快就看见了远处的山。\n"
     "第二章 山里\n"
     "山里的人都很热情，他们被请到一户人家里住了下来。\n"},
    {"HeaderWithPageNumberAndTitleAbovePageNumber",
     {{"A Long Journey 7", "It was late in the evening when the two of", "them came to the river at last.",
       "Notes", "8"},
      {"A Long Journey 8", "The water was cold and fast, and nobody", "wanted to cross it in the dark.",
       "Notes", "9"}},
     "It was late in the evening when the two of them came to the river at last.\n"
     "The water was cold and fast, and nobody wanted to cross it in the dark.\n"},
    {"BothPagesOfTwoCarryTheHeader",
     {{"Header of the book", "First page text that is long enough to", "count."},
      {"Header of the book", "Second page text that is long enough to", "be read."}},
     "First page text that is long enough to count.\nSecond page text that is long enough to be read.\n"},
    {"LooksLikeAHeaderButIsNotRepeated",
     {{"Chapter 1", "Some text of the first page that is long", "enough."},
      {"Some text of the second page that is long", "as well."},
      {"Some text of the third page that is also long", "for this."}},
     "Chapter 1\nSome text of the first page that is long enough.\n"
     "Some text of the second page that is long as well.\n"
     "Some text of the third page that is also long for this.\n"},
    {"OnePageKeepsItsFirstLine",
     {{"Title line", "The only page has a body that is long enough", "to be a paragraph."}},
     "Title line\nThe only page has a body that is long enough to be a paragraph.\n"},
    {"BarePageNumberForms",
     {{"3/10", "Alpha beta gamma delta epsilon zeta eta", "theta.", "Page 3"},
      {"- 4 -", "Iota kappa lambda mu nu xi omicron pi rho", "sigma.", "第 4 页"}},
     "Alpha beta gamma delta epsilon zeta eta theta.\nIota kappa lambda mu nu xi omicron pi rho sigma.\n"},
    {"BlankAndIndentedLinesEndParagraphs",
     {{"A first line of a paragraph that runs full", "", "a second paragraph after a blank line that",
       "goes on for a long while and then it stops", "    an indented line starts the third one",
       "and the last line is full width too"}},
     "A first line of a paragraph that runs full\n"
     "a second paragraph after a blank line that goes on for a long while and then it stops\n"
     "an indented line starts the third one and the last line is full width too\n"},
    {"IndentationMarksNothingWhenEveryLineHasIt",
     {{"  Every line of this page comes indented by", "  the text layer, so indentation cannot say",
       "  where a paragraph starts."}},
     "Every line of this page comes indented by the text layer, so indentation cannot say where a paragraph "
     "starts.\n"},
    {"RomanPageNumbersButNotWordsOfTheirLetters",
     {{"Preface text that is long enough to count as", "the line.", "iv"},
      {"More preface text that is long enough to be", "a line.", "civil"}},
     "Preface text that is long enough to count as the line.\nMore preface text that is long enough to be a "
     "line.\ncivil\n"},
    {"ChapterRunningTitleWithPageNumberOnThreePages",
     {{"Chapter 1: Away 1", "Text of a page that runs the full width of", "it."},
      {"Chapter 1: Away 2", "Text of a page that runs the full width of", "that."},
      {"Chapter 1: Away 3", "Text of a page that runs the full width of", "this."},
      {"Chapter 2: Home 4", "Text of a page that runs the full width of", "one."},
      {"Chapter 2: Home 5", "Text of a page that runs the full width of", "two."},
      {"Chapter 3: Back 6", "Text of a page that runs the full width of", "three."},
      {"Chapter 3: Back 7", "Text of a page that runs the full width of", "four."}},
     "Text of a page that runs the full width of it.\nText of a page that runs the full width of that.\n"
     "Text of a page that runs the full width of this.\nChapter 2: Home 4\n"
     "Text of a page that runs the full width of one.\nChapter 2: Home 5\n"
     "Text of a page that runs the full width of two.\nChapter 3: Back 6\n"
     "Text of a page that runs the full width of three.\nChapter 3: Back 7\n"
     "Text of a page that runs the full width of four.\n"},
    {"BulletsAndAPageEndingASentence",
     {{"The list of things that the program reads:", "• plain text files;", "• books of several kinds,",
       "  and more. The page ends here on a full line."},
      {"2 The Next Heading", "Its text is long enough to be a full line", "too."}},
     "The list of things that the program reads:\n• plain text files;\n• books of several kinds, and more. "
     "The "
     "page ends here on a full line.\n2 The Next Heading\nIts text is long enough to be a full line too.\n"},
    {"QuotesBesideChineseJoinTight",
     {{"他站起来说：“我们明天一早就要出发，谁也不",  //
       "要迟到。”",                                  //
       "“好。”"}},
     "他站起来说：“我们明天一早就要出发，谁也不要迟到。”\n“好。”\n"},
    {"ContentsEntriesStandAlone",
     {{"目录", "第一章 出发 .............................. 1", "第二章 山里 ………………………… 12",
       "Preface · · · · · · · · · · · · · · · · · · · · 3",
       "This line is long enough to be a full line of 3"}},
     "目录\n第一章 出发 .............................. 1\n第二章 山里 ………………………… 12\n"
     "Preface · · · · · · · · · · · · · · · · · · · · 3\nThis line is long enough to be a full line of 3\n"},
    {"NothingLeft", {{"", "  "}, {}}, ""},
};

// Bare page numbers drop out in the forms "- 1 -", "第 3 页", "Page 3", "3/10" and a lone Roman
// numeral such as "iv". "civil", a word made only of Roman-numeral letters, stays. Indentation
// starts a paragraph only when some lines on the page lack it. Each case name becomes a test name,
// so names must be valid identifiers.
INSTANTIATE_TEST_SUITE_P(Cases, BooksPdfLines, ::testing::ValuesIn(kJoinCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
