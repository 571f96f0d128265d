#include "speech/chapters.h"

#include "platform/text_codec.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>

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

bool IsNumberedChinese(std::string_view line) {
    if (!line.starts_with("第"))
        return false;
    line.remove_prefix(std::string_view("第").size());
    int digits = 0;
    while (TakeOneOf(line, kNumerals))
        ++digits;
    return digits > 0 && TakeOneOf(line, kChapterWords);
}

bool IsRomanDigit(char c) {
    return std::string_view("IVXLCDMivxlcdm").find(c) != std::string_view::npos;
}

bool IsNumberedLatin(std::string_view line) {
    if (!TakeOneOf(line, kLatinWords))
        return false;
    const std::size_t spaces = line.find_first_not_of(" \t");
    line.remove_prefix(std::min(spaces, line.size()));
    std::size_t length = 0;
    if (!line.empty() && line[0] >= '0' && line[0] <= '9') {
        while (length < line.size() && line[length] >= '0' && line[length] <= '9')
            ++length;
    } else {
        while (length < line.size() && IsRomanDigit(line[length]))
            ++length;
    }
    if (length == 0)
        return false;
    // The number must end there: "Part 1st" or "PARTIAL" is no heading.
    const char after = length < line.size() ? line[length] : ' ';
    return !std::isalnum(static_cast<unsigned char>(after));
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
    if (line.empty() || line.size() > kMaxHeadingChars * 4 || CharCount(line) > kMaxHeadingChars)
        return false;
    if (IsNumberedChinese(line) || IsNumberedLatin(line))
        return true;
    return TakeOneOf(line, kNamedParts);
}

std::vector<Chapter> FindChapters(std::string_view text) {
    std::vector<Chapter> chapters;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = text.substr(start, end - start);
        // Measured after trimming: blanks around a heading, however many, do not hide it.
        if (IsChapterHeading(line)) {
            if (chapters.empty() && !IsBlank(text.substr(0, start)))
                chapters.push_back({kOpening, 0});
            chapters.push_back({std::string(Trim(line)), chapters.empty() ? 0 : start});
        }
        start = end + 1;
    }
    return chapters;
}

}  // namespace PubUtils
