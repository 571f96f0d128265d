#include "speech/chapters.h"

#include "platform/text_codec.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

namespace PubUtils {
namespace {

constexpr std::string_view kFullWidthSpace = "\xE3\x80\x80";  // U+3000

std::string_view Trim(std::string_view line) {
    for (;;) {
        if (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == '\r'))
            line.remove_prefix(1);
        else if (line.starts_with(kFullWidthSpace))
            line.remove_prefix(kFullWidthSpace.size());
        else
            break;
    }
    for (;;) {
        if (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
            line.remove_suffix(1);
        else if (line.ends_with(kFullWidthSpace))
            line.remove_suffix(kFullWidthSpace.size());
        else
            break;
    }
    return line;
}

// Nothing but spaces, line breaks, full-width spaces and a byte-order mark.
bool IsBlank(std::string_view text) {
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    while (!text.empty()) {
        if (std::string_view(" \t\r\n").find(text.front()) != std::string_view::npos)
            text.remove_prefix(1);
        else if (text.starts_with(kFullWidthSpace))
            text.remove_prefix(kFullWidthSpace.size());
        else if (text.starts_with(kBom))
            text.remove_prefix(kBom.size());
        else
            return false;
    }
    return true;
}

// Characters (code points) of valid UTF-8; a stray byte counts as one.
std::size_t CharCount(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size(); ++count)
        at += std::max<std::size_t>(1, platform::Utf8SequenceLength(text, at));
    return count;
}

// Removes the first of the words the text starts with; true when one did.
template <std::size_t N>
bool TakeOneOf(std::string_view& text, const std::array<std::string_view, N>& words) {
    for (const std::string_view word : words)
        if (text.starts_with(word)) {
            text.remove_prefix(word.size());
            return true;
        }
    return false;
}

constexpr std::array<std::string_view, 36> kNumerals = {"〇", "零", "一", "二", "两", "三", "四", "五", "六",
                                                        "七", "八", "九", "十", "百", "千", "万", "０", "１",
                                                        "２", "３", "４", "５", "６", "７", "８", "９", "0",
                                                        "1",  "2",  "3",  "4",  "5",  "6",  "7",  "8",  "9"};
constexpr std::array<std::string_view, 7> kChapterWords = {"章", "回", "节", "卷", "集", "部", "篇"};
// Longer words first: 序章 and 序言 before 序.
constexpr std::array<std::string_view, 10> kNamedParts = {"序章", "序言", "楔子", "引子", "前言",
                                                          "尾声", "后记", "终章", "番外", "序"};
constexpr std::array<std::string_view, 4> kLatinWords = {"Chapter", "CHAPTER", "Part", "PART"};

// What a numbered heading says: its level (a volume outranks a chapter, a chapter a section) and
// its number.
struct HeadingNumber {
    int level = 0;
    long long value = 0;
};

constexpr long long kNumberCap = 1'000'000'000'000LL;  // beyond any book; keeps sums from overflowing

int NumeralValue(std::string_view numeral) {
    constexpr std::array<std::pair<std::string_view, int>, 36> kValues = {{
        {"〇", 0}, {"零", 0}, {"一", 1}, {"二", 2}, {"两", 2},   {"三", 3},    {"四", 4},     {"五", 5},
        {"六", 6}, {"七", 7}, {"八", 8}, {"九", 9}, {"十", -10}, {"百", -100}, {"千", -1000}, {"万", -10000},
        {"０", 0}, {"１", 1}, {"２", 2}, {"３", 3}, {"４", 4},   {"５", 5},    {"６", 6},     {"７", 7},
        {"８", 8}, {"９", 9}, {"0", 0},  {"1", 1},  {"2", 2},    {"3", 3},     {"4", 4},      {"5", 5},
        {"6", 6},  {"7", 7},  {"8", 8},  {"9", 9},
    }};
    for (const auto& [text, value] : kValues)
        if (numeral == text)
            return value;
    return 0;
}

// "第十二", "第一百零五", "第两千", "第一〇五", "第１２": digits alone are read one after another,
// with units (十百千万, negative in NumeralValue) as a Chinese number is spoken.
long long ParseNumber(const std::vector<int>& values) {
    const bool units = std::any_of(values.begin(), values.end(), [](int v) { return v < 0; });
    long long total = 0;
    if (!units) {
        for (const int v : values)
            total = std::min(kNumberCap, total * 10 + v);
        return total;
    }
    long long section = 0;
    long long current = -1;  // none yet: "十二" is 1 × 10 + 2
    for (const int v : values) {
        if (v >= 0) {
            current = v;
        } else if (v == -10000) {
            total = std::min(kNumberCap, (total + section + std::max(0LL, current)) * 10000);
            section = 0;
            current = -1;
        } else {
            section += (current < 0 ? 1 : current) * -v;
            current = -1;
        }
    }
    return std::min(kNumberCap, total + section + std::max(0LL, current));
}

int ChineseLevel(std::string_view word) {
    if (word == "部" || word == "卷")
        return 0;
    if (word == "集" || word == "篇")
        return 1;
    if (word == "节")
        return 3;
    return 2;  // 章, 回
}

std::optional<HeadingNumber> NumberedChinese(std::string_view line) {
    if (!line.starts_with("第"))
        return std::nullopt;
    line.remove_prefix(std::string_view("第").size());
    std::vector<int> values;
    for (;;) {
        const std::string_view before = line;
        if (!TakeOneOf(line, kNumerals))
            break;
        values.push_back(NumeralValue(before.substr(0, before.size() - line.size())));
    }
    const std::string_view before = line;
    if (values.empty() || !TakeOneOf(line, kChapterWords))
        return std::nullopt;
    return HeadingNumber{ChineseLevel(before.substr(0, before.size() - line.size())), ParseNumber(values)};
}

bool IsRomanDigit(char c) {
    return std::string_view("IVXLCDMivxlcdm").find(c) != std::string_view::npos;
}

long long RomanValue(std::string_view roman) {
    const auto digit = [](char c) {
        switch (std::toupper(static_cast<unsigned char>(c))) {
            case 'I':
                return 1;
            case 'V':
                return 5;
            case 'X':
                return 10;
            case 'L':
                return 50;
            case 'C':
                return 100;
            case 'D':
                return 500;
            default:
                return 1000;
        }
    };
    long long value = 0;
    for (std::size_t i = 0; i < roman.size() && value < kNumberCap; ++i) {
        const int here = digit(roman[i]);
        value += i + 1 < roman.size() && digit(roman[i + 1]) > here ? -here : here;
    }
    return std::max(0LL, value);
}

std::optional<HeadingNumber> NumberedLatin(std::string_view line) {
    const bool part = line.starts_with("Part") || line.starts_with("PART");
    if (!TakeOneOf(line, kLatinWords))
        return std::nullopt;
    const std::size_t spaces = line.find_first_not_of(" \t");
    line.remove_prefix(std::min(spaces, line.size()));
    std::size_t length = 0;
    long long value = 0;
    if (!line.empty() && line[0] >= '0' && line[0] <= '9') {
        while (length < line.size() && line[length] >= '0' && line[length] <= '9')
            value = std::min(kNumberCap, value * 10 + (line[length++] - '0'));
    } else {
        while (length < line.size() && IsRomanDigit(line[length]))
            ++length;
        value = RomanValue(line.substr(0, length));
    }
    if (length == 0)
        return std::nullopt;
    // The number must end there: "Part 1st" or "PARTIAL" is no heading.
    const char after = length < line.size() ? line[length] : ' ';
    if (std::isalnum(static_cast<unsigned char>(after)))
        return std::nullopt;
    return HeadingNumber{part ? 0 : 2, value};
}

// A line that ends like a sentence is prose that happens to start like a heading.
bool EndsLikeASentence(std::string_view line) {
    constexpr std::array<std::string_view, 5> kEnds = {"。", "．", "！", "？", "…"};
    return std::any_of(kEnds.begin(), kEnds.end(),
                       [line](std::string_view end) { return line.ends_with(end); });
}

// The number of a heading line (already trimmed and known to be one); none for 序章 and the like.
std::optional<HeadingNumber> NumberOf(std::string_view line) {
    if (auto number = NumberedChinese(line))
        return number;
    return NumberedLatin(line);
}

}  // namespace

std::string ChapterFileName(int number, std::string_view title) {
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "%03d ", number);
    constexpr std::string_view kExtension = ".mp3";
    std::string name = prefix;
    const std::size_t room = kMaxChapterFileBytes - kExtension.size();
    for (std::size_t at = 0; at < title.size();) {
        const std::size_t length = std::max<std::size_t>(1, platform::Utf8SequenceLength(title, at));
        const auto byte = static_cast<unsigned char>(title[at]);
        const bool valid = platform::Utf8SequenceLength(title, at) != 0;
        const bool unsafe = !valid || byte < 0x20 || byte == 0x7F || byte == '/';
        const std::size_t adds = unsafe ? 1 : length;
        if (name.size() + adds > room)
            break;
        name += unsafe ? std::string_view("_") : title.substr(at, length);
        at += length;
    }
    return name + std::string(kExtension);
}

bool IsChapterHeading(std::string_view line) {
    line = Trim(line);
    if (line.empty() || line.size() > kMaxHeadingChars * 4 || CharCount(line) > kMaxHeadingChars ||
        EndsLikeASentence(line))
        return false;
    if (NumberOf(line))
        return true;
    return TakeOneOf(line, kNamedParts);
}

namespace {

struct Line {
    std::size_t start = 0;
    std::size_t end = 0;  // without the line break
    std::string_view trimmed;
    bool heading = false;
};

std::vector<Line> SplitLines(std::string_view text) {
    std::vector<Line> lines;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = text.substr(start, end - start);
        lines.push_back({start, end, Trim(line), IsChapterHeading(line)});
        start = end + 1;
    }
    return lines;
}

bool IsShort(std::string_view trimmed) {
    return trimmed.size() <= kMaxHeadingChars * 4 && CharCount(trimmed) <= kMaxHeadingChars;
}

bool IsContentsWord(std::string_view trimmed) {
    constexpr std::array<std::string_view, 6> kWords = {"目录",     "目 录",    "目　录",
                                                        "Contents", "CONTENTS", "Table of Contents"};
    return std::find(kWords.begin(), kWords.end(), trimmed) != kWords.end();
}

// Numbers must move forward at their level; a heading resets the levels below its own, so that
// chapters restart at every 卷 and sections at every chapter.
class Numbering {
public:
    bool MovesForward(std::string_view trimmed) const {
        const auto number = NumberOf(trimmed);
        return !number || number->value > last_[static_cast<std::size_t>(number->level)];
    }
    void Take(std::string_view trimmed) {
        const auto number = NumberOf(trimmed);
        if (!number)
            return;
        const auto level = static_cast<std::size_t>(number->level);
        last_[level] = number->value;
        std::fill(last_.begin() + static_cast<std::ptrdiff_t>(level) + 1, last_.end(), -1);
    }
    void Reset() { last_.fill(-1); }

private:
    std::array<long long, 4> last_{-1, -1, -1, -1};
};

constexpr std::size_t kMinContentsLines = 5;

// The contents list near the top: lines [first, last] of at least kMinContentsLines headings with
// at most one short line between two of them, starting in the first tenth of the text, numbered
// forward. The line "目录" right above it belongs to it. None: {0, 0}.
std::pair<std::size_t, std::size_t> FindContents(const std::vector<Line>& lines, std::size_t textSize) {
    for (std::size_t first = 0; first < lines.size() && lines[first].start * 10 < textSize; ++first) {
        if (!lines[first].heading)
            continue;
        Numbering numbering;
        numbering.Take(lines[first].trimmed);
        std::size_t last = first;
        std::size_t count = 1;
        std::size_t between = 0;
        for (std::size_t i = first + 1; i < lines.size(); ++i) {
            const Line& line = lines[i];
            if (line.trimmed.empty())
                continue;
            if (line.heading && numbering.MovesForward(line.trimmed)) {
                numbering.Take(line.trimmed);
                last = i;
                ++count;
                between = 0;
                continue;
            }
            if (line.heading || !IsShort(line.trimmed) || ++between > 1)
                break;
        }
        if (count >= kMinContentsLines) {
            std::size_t top = first;
            for (std::size_t i = first; i-- > 0;) {
                if (lines[i].trimmed.empty())
                    continue;
                if (IsContentsWord(lines[i].trimmed))
                    top = i;
                break;
            }
            return {top, last + 1};
        }
        first = last;  // a shorter run is no contents list, and neither is any run inside it
    }
    return {0, 0};
}

}  // namespace

std::vector<Chapter> FindChapters(std::string_view text) {
    const std::vector<Line> lines = SplitLines(text);
    // Named, not bound: lambdas below use them, which clang allows only of variables.
    const std::pair<std::size_t, std::size_t> contents = FindContents(lines, text.size());
    const std::size_t contentsFirst = contents.first;
    const std::size_t contentsEnd = contents.second;
    const bool hasContents = contentsEnd > contentsFirst;
    std::vector<Chapter> chapters;
    // Text after the contents list and before the next heading is nobody's yet.
    const auto claimAfterContents = [&](std::size_t until) {
        const std::size_t from = contentsEnd < lines.size() ? lines[contentsEnd].start : text.size();
        if (!chapters.empty() && chapters.back().contents && from < until &&
            !IsBlank(text.substr(from, until - from)))
            chapters.push_back({kOpening, from});
    };
    const auto add = [&](std::string title, std::size_t start, bool contents) {
        if (chapters.empty() && !IsBlank(text.substr(0, start)))
            chapters.push_back({kOpening, 0});
        claimAfterContents(start);
        chapters.push_back({std::move(title), chapters.empty() ? 0 : start, contents});
    };
    Numbering numbering;
    std::string_view previousHeading;  // with nothing but blank lines since
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Line& line = lines[i];
        if (hasContents && i == contentsFirst) {
            add(kContentsTitle, line.start, true);
            i = contentsEnd - 1;
            // Its numbers are the book's, read ahead of time.
            numbering.Reset();
            previousHeading = {};
            continue;
        }
        const bool repeated = !previousHeading.empty() && line.trimmed == previousHeading;
        if (line.heading && !repeated && numbering.MovesForward(line.trimmed)) {
            add(std::string(line.trimmed), line.start, false);
            numbering.Take(line.trimmed);
            previousHeading = line.trimmed;
        } else if (!line.trimmed.empty()) {
            previousHeading = {};
        }
    }
    claimAfterContents(text.size());
    return chapters;
}

}  // namespace PubUtils
