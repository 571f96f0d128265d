#include "books/pdf_lines.h"

#include "books/doc_support.h"
#include "platform/text_codec.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <map>
#include <string_view>

namespace books {

namespace {

constexpr std::string_view kIdeographicSpace = "\u3000";

bool IsAsciiSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

bool IsWide(char32_t c) {
    return JoinsWithoutSpace(c) || (c >= 0x1100 && c <= 0x115F) || (c >= 0x3130 && c <= 0x318F) ||
           (c >= 0xAC00 && c <= 0xD7A3);
}

std::size_t Width(std::string_view text) {
    std::size_t width = 0;
    for (const char32_t c : CharsOf(text))
        width += IsWide(c) ? 2 : 1;
    return width;
}

bool EndsSentence(std::string_view line) {
    static constexpr std::u32string_view kClosing = U"”’」』）)\"'】》〉］]";
    static constexpr std::u32string_view kEnds = U"。！？….!?．;；";
    std::vector<char32_t> chars = CharsOf(line);
    while (!chars.empty() && kClosing.find(chars.back()) != std::u32string_view::npos)
        chars.pop_back();
    return !chars.empty() && kEnds.find(chars.back()) != std::u32string_view::npos;
}

// A contents entry: leader dots before a page number ("第一章 …… 5", "Preface ....... iii" not).
bool IsContentsEntry(std::string_view line) {
    std::size_t end = line.size();
    while (end > 0 && line[end - 1] >= '0' && line[end - 1] <= '9')
        --end;
    if (end == line.size())
        return false;
    int dots = 0;
    for (;;) {
        const std::string_view before = line.substr(0, end);
        if (before.ends_with(' ')) {
            end -= 1;
        } else if (before.ends_with('.') || before.ends_with('_')) {
            ++dots;
            end -= 1;
        } else if (before.ends_with("\u00B7")) {
            ++dots;
            end -= 2;
        } else if (before.ends_with("\u2026")) {
            dots += 3;
            end -= 3;
        } else {
            break;
        }
    }
    return dots >= 3;
}

// A list item's bullet starts a paragraph of its own.
bool StartsWithBullet(std::string_view line) {
    static constexpr std::u32string_view kBullets = U"•◦▪▫●○■□◆◇★☆➢➤✓✔";
    return !line.empty() && kBullets.find(platform::Utf8CharAt(line, 0).first) != std::u32string_view::npos;
}

bool IsAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Digits count as one so that "书名 12" and "书名 13" are the same running header; spaces and
// letter case do not count at all.
std::string EdgeKey(std::string_view line) {
    static constexpr std::string_view kFullwidthDigit = "\uFF10";  // EF BC 90..99
    std::string key;
    for (std::size_t i = 0; i < line.size();) {
        const char c = line[i];
        bool digit = c >= '0' && c <= '9';
        std::size_t length = 1;
        if (!digit && i + 2 < line.size() && line.compare(i, 2, kFullwidthDigit.substr(0, 2)) == 0 &&
            static_cast<unsigned char>(line[i + 2]) >= 0x90 &&
            static_cast<unsigned char>(line[i + 2]) <= 0x99) {
            digit = true;
            length = 3;
        }
        if (digit) {
            if (!key.ends_with('#'))
                key += '#';
        } else if (IsAsciiSpace(c)) {
        } else if (line.compare(i, kIdeographicSpace.size(), kIdeographicSpace) == 0) {
            length = kIdeographicSpace.size();
        } else {
            key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
        i += length;
    }
    return key;
}

// Front matter counts its pages in Roman numerals: i to lxxxix, well-formed only ("civil" is a word).
bool IsRomanNumeral(std::string_view key) {
    static constexpr std::array<std::string_view, 9> kTens = {"lxxx", "lxx", "lx", "xc", "xl",
                                                              "xxx",  "xx",  "l",  "x"};
    static constexpr std::array<std::string_view, 9> kUnits = {"viii", "vii", "iii", "vi", "iv",
                                                               "ix",   "ii",  "v",   "i"};
    if (key.empty())
        return false;
    for (const std::string_view tens : kTens)
        if (key.starts_with(tens)) {
            key.remove_prefix(tens.size());
            break;
        }
    if (key.empty())
        return true;
    return std::find(kUnits.begin(), kUnits.end(), key) != kUnits.end();
}

bool IsPageNumber(const std::string& key) {
    static constexpr std::array<std::string_view, 19> kForms = {
        "#",     "-#-",   "\u2014#\u2014", "\u2013#\u2013", "\u00B7#\u00B7", "~#~", "第#页",
        "第#頁", "#/#",   "-#/#-",         "page#",         "page#of#",      "p.#", "[#]",
        "(#)",   "（#）", "第#页共#页",    "#of#",          "共#页第#页",
    };
    return std::find(kForms.begin(), kForms.end(), key) != kForms.end() || IsRomanNumeral(key);
}

struct PageLine {
    std::string_view text;  // trimmed; empty: blank
    std::size_t lead = 0;   // width of the spaces before the text
    bool indented = false;
    bool dropped = false;
};

using Page = std::vector<PageLine>;

// Index of the first (top) or last kept non-blank line of a page, or -1.
long EdgeOf(const Page& page, bool top) {
    const long count = static_cast<long>(page.size());
    for (long k = 0; k < count; ++k) {
        const long i = top ? k : count - 1 - k;
        if (!page[static_cast<std::size_t>(i)].dropped && !page[static_cast<std::size_t>(i)].text.empty())
            return i;
    }
    return -1;
}

// One pass over the edges marked active; marks the edges that lost a line.
void DropEdges(std::vector<Page>& pages, std::size_t pagesWithText,
               std::vector<std::array<bool, 2>>& active) {
    std::map<std::string, std::size_t> pagesOf;
    std::vector<std::array<long, 2>> edges(pages.size(), {-1, -1});
    std::vector<std::array<std::string, 2>> keys(pages.size());
    for (std::size_t p = 0; p < pages.size(); ++p) {
        for (int side = 0; side < 2; ++side) {
            if (!active[p][side])
                continue;
            edges[p][side] = EdgeOf(pages[p], side == 0);
            if (edges[p][side] >= 0)
                keys[p][side] = EdgeKey(pages[p][static_cast<std::size_t>(edges[p][side])].text);
        }
        // A page counts once for a line, even when it is its top and its bottom.
        if (edges[p][0] >= 0)
            ++pagesOf[keys[p][0]];
        if (edges[p][1] >= 0 && (edges[p][0] < 0 || keys[p][1] != keys[p][0]))
            ++pagesOf[keys[p][1]];
    }
    for (std::size_t p = 0; p < pages.size(); ++p) {
        for (int side = 0; side < 2; ++side) {
            active[p][side] = false;
            if (edges[p][side] < 0)
                continue;
            const std::size_t seen = pagesOf[keys[p][side]];
            // A running title with its page number is often the chapter's, on that chapter's pages
            // only; a number in it makes three pages enough.
            const bool numbered = keys[p][side].find('#') != std::string::npos;
            if ((seen >= 2 && seen * 2 > pagesWithText) || (numbered && seen >= 3) ||
                IsPageNumber(keys[p][side])) {
                pages[p][static_cast<std::size_t>(edges[p][side])].dropped = true;
                active[p][side] = true;
            }
        }
    }
}

// A text layer places a page's lines from its leftmost text, so the body itself may come indented:
// a line is indented when it starts further right than most lines of its page.
void MarkIndented(std::vector<Page>& pages) {
    for (Page& page : pages) {
        std::map<std::size_t, std::size_t> counts;
        for (const PageLine& line : page)
            if (!line.dropped && !line.text.empty())
                ++counts[line.lead];
        std::size_t usual = 0;
        std::size_t most = 0;
        for (const auto& [lead, count] : counts)
            if (count > most) {
                usual = lead;
                most = count;
            }
        for (PageLine& line : page)
            line.indented = line.lead > usual;
    }
}

std::size_t UsualWidth(const std::vector<Page>& pages) {
    std::vector<std::size_t> widths;
    for (const Page& page : pages)
        for (const PageLine& line : page)
            if (!line.dropped && !line.text.empty())
                widths.push_back(Width(line.text));
    if (widths.empty())
        return 0;
    std::sort(widths.begin(), widths.end());
    return widths[(3 * widths.size() + 3) / 4 - 1];
}

void Join(std::string& paragraph, std::string_view next) {
    const std::size_t size = paragraph.size();
    if (size >= 2 && paragraph.back() == '-' && IsAsciiLetter(paragraph[size - 2]) && !next.empty() &&
        IsAsciiLetter(next.front())) {
        if (next.front() >= 'a' && next.front() <= 'z')
            paragraph.pop_back();
        paragraph += next;
        return;
    }
    JoinLine(paragraph, next);
}

}  // namespace

std::string JoinPdfPages(const std::vector<PdfPageLines>& pages) {
    std::vector<Page> lines(pages.size());
    std::size_t pagesWithText = 0;
    for (std::size_t p = 0; p < pages.size(); ++p) {
        bool text = false;
        for (const std::string& raw : pages[p]) {
            PageLine line;
            line.text = TrimSpace(raw);
            if (!line.text.empty()) {
                line.lead = Width(
                    std::string_view(raw).substr(0, static_cast<std::size_t>(line.text.data() - raw.data())));
                text = true;
            }
            lines[p].push_back(line);
        }
        pagesWithText += text ? 1 : 0;
    }

    std::vector<std::array<bool, 2>> active(pages.size(), {true, true});
    DropEdges(lines, pagesWithText, active);
    DropEdges(lines, pagesWithText, active);

    MarkIndented(lines);
    const std::size_t usual = UsualWidth(lines);
    std::string text;
    std::string paragraph;
    bool breakAfter = false;
    auto flush = [&] {
        if (!paragraph.empty()) {
            text += paragraph;
            text += '\n';
            paragraph.clear();
        }
        breakAfter = false;
    };
    for (const Page& page : lines) {
        // Blank lines between the text and a header or footer say nothing of paragraphs.
        const long first = EdgeOf(page, true);
        const long last = EdgeOf(page, false);
        // A sentence ending a page may end its paragraph though the line is full: breaking there costs
        // a pause, joining could swallow the heading that opens the next page.
        if (!paragraph.empty() && first >= 0 &&
            EndsSentence(std::string_view(paragraph).substr(paragraph.size() -
                                                            std::min<std::size_t>(paragraph.size(), 64))))
            breakAfter = true;
        for (long i = std::max(first, 0L); i <= last; ++i) {
            const PageLine& line = page[static_cast<std::size_t>(i)];
            if (line.dropped)
                continue;
            if (line.text.empty()) {
                flush();
                continue;
            }
            const bool entry = IsContentsEntry(line.text);
            const bool bullet = StartsWithBullet(line.text);
            // A bulleted item's next lines hang under its text, indented.
            const bool hanging = line.indented && !bullet && StartsWithBullet(paragraph);
            if (breakAfter || entry || bullet || (line.indented && !hanging))
                flush();
            if (paragraph.empty())
                paragraph = line.text;
            else
                Join(paragraph, line.text);
            const std::size_t width = Width(line.text);
            breakAfter = entry || (width * 5 < usual * 4 && EndsSentence(line.text)) || width * 2 < usual;
        }
    }
    flush();
    return text;
}

}  // namespace books
