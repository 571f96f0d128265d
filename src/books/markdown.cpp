/*
 * Turns Markdown into a Book of plain text with chapters. MarkdownToBook decodes the bytes to
 * UTF-8 with "\n" line ends, reads title and author from a YAML front matter, and collects every
 * reference label in a first pass, since a definition may follow its use. A second pass feeds each
 * line, with the line after it, to Blocks, which keeps the open fence, comment, table and
 * paragraph across lines and writes one output line per block. Inline strips each line's markup
 * (emphasis, links, code spans, tags, entities), with Marks finding up front where things close.
 * ATX headings of levels 1-3 and setext headings become chapters.
 */
#include "books/markdown.h"

#include "books/doc_support.h"
#include "platform/text_codec.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace books {

namespace {

// Link text is rendered again inside itself up to this depth; deeper, it is kept as written.
constexpr int kMaxNesting = 8;
// CommonMark's limit; it also keeps a label's lookup short.
constexpr std::size_t kMaxLabel = 999;
// How many tokens back Emphasis looks for an opener, so a line of many unmatched delimiters stays
// cheap.
constexpr std::size_t kMaxOpenerSearch = 256;

// The whole input must convert: a bad or truncated sequence (iconv failing, or input left over)
// gives nullopt, and so does output that is not valid UTF-8.
std::optional<std::string> FromGb18030(std::string_view bytes) {
    const iconv_t cd = ::iconv_open("UTF-8", "GB18030");
    if (cd == reinterpret_cast<iconv_t>(-1))
        return std::nullopt;
    // A GB18030 unit of n bytes never needs more than 2n bytes of UTF-8.
    std::string out(bytes.size() * 2 + 4, '\0');
    // POSIX iconv takes char**; the input is only read.
    char* in = const_cast<char*>(bytes.data());
    std::size_t inLeft = bytes.size();
    char* outPtr = out.data();
    std::size_t outLeft = out.size();
    const std::size_t result = ::iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    ::iconv_close(cd);
    if (result == static_cast<std::size_t>(-1) || inLeft != 0)
        return std::nullopt;
    // Cut to the bytes written.
    out.resize(out.size() - outLeft);
    if (!platform::IsValidUtf8(out))
        return std::nullopt;
    return out;
}

// Whether nine in ten of the bytes past ASCII form UTF-8: then a few bad bytes are damage in a UTF-8
// file, and reading it all as GB18030 (which pairs up almost any bytes) would garble the rest.
bool MostlyUtf8(std::string_view bytes) {
    std::size_t high = 0;
    std::size_t good = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        // A length of 0 marks a byte that starts no valid sequence; it counts as one bad byte and
        // the scan moves on by one.
        const std::size_t length = platform::Utf8SequenceLength(bytes, i);
        high += std::max<std::size_t>(length, 1);
        good += length;
        i += std::max<std::size_t>(length, 1);
    }
    // For example 30 three-byte characters and 10 stray bytes give good 90 and high 100: 900 >=
    // 900, so the text counts as mostly UTF-8.
    return good * 10 >= high * 9;
}

// Tries, in order: valid UTF-8 as it is, mostly-UTF-8 repaired by ToValidUtf8, a full GB18030
// conversion, and repaired UTF-8 when that fails too. Then CRLF and a lone CR become "\n", and
// control bytes other than tab and newline, and DEL, become a space, so later steps see only "\n"
// line ends.
std::string Decode(std::string_view bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF"))
        bytes.remove_prefix(3);
    std::string text;
    if (platform::IsValidUtf8(bytes))
        text = bytes;
    else if (MostlyUtf8(bytes))
        text = ToValidUtf8(bytes);
    else if (std::optional<std::string> decoded = FromGb18030(bytes))
        text = std::move(*decoded);
    else
        text = ToValidUtf8(bytes);
    std::string clean;
    clean.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r') {
            clean += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else if ((static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') || c == 0x7F) {
            clean += ' ';
        } else {
            clean += c;
        }
    }
    return clean;
}

// The views point into text, which must outlive them. A final newline adds no empty line and empty
// text gives none: "a\n\nb\n" gives "a", "", "b".
std::vector<std::string_view> SplitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view TrimLeft(std::string_view text) {
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    return text;
}

std::string_view TrimRight(std::string_view text) {
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

// Tabs advance to the next multiple of 4: " \t" is 1 and then 3 more, 4 in all; the "more than 3"
// tests below count in these columns.
std::size_t IndentOf(std::string_view line) {
    std::size_t indent = 0;
    for (const char c : line) {
        if (c == ' ')
            ++indent;
        else if (c == '\t')
            indent += 4 - indent % 4;
        else
            break;
    }
    return indent;
}

// A reference label as CommonMark compares them: letter case and runs of spaces do not count.
std::string LabelKey(std::string_view label) {
    // Lowercased, trimmed and each run of blanks or newlines made one space: "Foo \t Bar" gives
    // "foo bar". Definitions and links both go through it, so they match.
    std::string key;
    const std::string lower = AsciiLower(label);
    for (const char c : TrimSpace(lower)) {
        if (IsBlank(c) || c == '\n') {
            if (!key.empty() && key.back() != ' ')
                key += ' ';
        } else {
            key += c;
        }
    }
    return key;
}

// "[label]: destination" (a footnote's "[^1]: text" too): the label, or nullopt.
std::optional<std::string> ReferenceDefinition(std::string_view line) {
    // Only a definition's first line is seen: a label of 1 to 999 characters without brackets, and
    // something after "]:" on the same line.
    if (IndentOf(line) > 3)
        return std::nullopt;
    line = TrimLeft(line);
    if (!line.starts_with('['))
        return std::nullopt;
    const std::size_t close = line.find("]:");
    if (close == std::string_view::npos || close < 2 || close > 1000)
        return std::nullopt;
    const std::string_view label = line.substr(1, close - 1);
    if (label.find_first_of("[]") != std::string_view::npos || TrimSpace(label).empty())
        return std::nullopt;
    if (TrimSpace(line.substr(close + 2)).empty())
        return std::nullopt;
    return LabelKey(label);
}

// c is "`" or "~"; a closing fence must use the same character, be at least as long and carry no
// info string: "````" closes "```js", while "``` x" closes nothing.
struct FenceMark {
    char c = 0;  // none
    std::size_t length = 0;
    bool tail = false;  // more than the fence on the line (an info string)

    explicit operator bool() const { return c != 0; }
    // Whether this closes the block the other opened.
    bool Closes(const FenceMark& open) const { return c == open.c && length >= open.length && !tail; }
};

// The fence when the line opens (or closes) a fenced code block.
FenceMark Fence(std::string_view line) {
    // At most 3 columns of indent and a run of at least 3; a backtick fence whose info string
    // holds a backtick is no fence.
    if (IndentOf(line) > 3)
        return {};
    line = TrimLeft(line);
    if (line.empty() || (line.front() != '`' && line.front() != '~'))
        return {};
    const char c = line.front();
    const std::size_t run = std::min(line.find_first_not_of(c), line.size());
    if (run < 3)
        return {};
    const std::string_view rest = line.substr(run);
    if (c == '`' && rest.find('`') != std::string_view::npos)
        return {};
    return {c, run, !TrimSpace(rest).empty()};
}

// Three or more of one of "-", "*" or "_", with only blanks between: "- - -" is a rule, "--x" is
// not.
bool IsRule(std::string_view line) {
    if (IndentOf(line) > 3)
        return false;
    line = TrimSpace(line);
    if (line.empty() || (line.front() != '-' && line.front() != '*' && line.front() != '_'))
        return false;
    const char c = line.front();
    std::size_t count = 0;
    for (const char d : line) {
        if (d == c)
            ++count;
        else if (!IsBlank(d))
            return false;
    }
    return count >= 3;
}

// The level of a "=" (1) or "-" (2) underline.
int SetextLevel(std::string_view line) {
    // Any run of "=" is level 1; "-" needs two or more, so a lone "-" stays a list item.
    if (IndentOf(line) > 3)
        return 0;
    line = TrimSpace(line);
    if (line.empty())
        return 0;
    if (line.find_first_not_of('=') == std::string_view::npos)
        return 1;
    if (line.size() >= 2 && line.find_first_not_of('-') == std::string_view::npos)
        return 2;
    return 0;
}

// The content of a list item, without its marker and task box, or nullopt.
std::optional<std::string_view> ListItem(std::string_view line) {
    // Bullets "-", "*", "+", or 1 to 9 digits then "." or ")"; the marker must be followed by a
    // blank or end the line, so "**bold**" and "3.5" are no items. "12) [x] done" gives "done".
    // Indent is not limited here.
    std::string_view rest = TrimLeft(line);
    std::size_t marker = 0;
    if (!rest.empty() && (rest.front() == '-' || rest.front() == '*' || rest.front() == '+')) {
        marker = 1;
    } else {
        while (marker < rest.size() && marker < 9 && rest[marker] >= '0' && rest[marker] <= '9')
            ++marker;
        if (marker == 0 || marker >= rest.size() || (rest[marker] != '.' && rest[marker] != ')'))
            return std::nullopt;
        ++marker;
    }
    if (marker < rest.size() && !IsBlank(rest[marker]))
        return std::nullopt;
    rest = TrimLeft(rest.substr(marker));
    for (const std::string_view box : {"[ ]", "[x]", "[X]"})
        if (rest.starts_with(box) && (rest.size() == 3 || IsBlank(rest[3])))
            rest = TrimLeft(rest.substr(3));
    return rest;
}

bool IsAsciiPunctuation(char32_t c) {
    return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
           (c >= '{' && c <= '~');
}

// Adds the Unicode ranges of general and CJK punctuation, fullwidth marks and a few Latin-1 marks,
// so the flanking rules below also work on non-ASCII text.
bool IsPunctuation(char32_t c) {
    return IsAsciiPunctuation(c) || (c >= 0x2000 && c <= 0x206F) || (c >= 0x3000 && c <= 0x303F) ||
           (c >= 0xFF01 && c <= 0xFF0F) || (c >= 0xFF1A && c <= 0xFF20) || (c >= 0xFF3B && c <= 0xFF40) ||
           (c >= 0xFF5B && c <= 0xFF65) || c == 0x00A1 || c == 0x00A7 || c == 0x00AB || c == 0x00B7 ||
           c == 0x00BB || c == 0x00BF;
}

bool IsWhitespace(char32_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == 0x00A0 || c == 0x3000 || (c >= 0x2000 && c <= 0x200A);
}

// The start of the text counts as a space. Steps back over at most three continuation bytes to the
// lead byte of the character that ends before pos.
char32_t CharBefore(std::string_view text, std::size_t pos) {
    if (pos == 0)
        return ' ';
    std::size_t start = pos - 1;
    while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
        --start;
    return platform::Utf8CharAt(text, start).first;
}

// Past the end counts as a space.
char32_t CharAt(std::string_view text, std::size_t pos) {
    return pos >= text.size() ? U' ' : platform::Utf8CharAt(text, pos).first;
}

// A literal piece (delimiter 0) or a run of delimiters; count is how many of the run are still
// unpaired, and canOpen and canClose say which way it may pair.
struct Token {
    std::string text;
    char delimiter = 0;  // '*', '_' or '~' for a run of them
    std::size_t count = 0;
    bool canOpen = false;
    bool canClose = false;
};

// Where the brackets, parentheses and backtick runs of a line close, found in one pass, and the next
// "<", ">" and "-->" from a point, remembered as the line is read left to right: a line of a million
// unclosed "[", "`" or "<" then costs linear time, not quadratic.
class Marks {
public:
    // Brackets and parentheses are paired with a stack each; a backslash skips the next byte, so
    // "\[" opens nothing, and a closer with no open partner is ignored. Inner pairs are recorded
    // first, hence the sorts by opening index that Closing's binary search needs.
    explicit Marks(std::string_view text) : text_(text) {
        std::vector<std::size_t> brackets;
        std::vector<std::size_t> parens;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            if (c == '\\') {
                ++i;
            } else if (c == '[') {
                brackets.push_back(i);
            } else if (c == ']' && !brackets.empty()) {
                brackets_.emplace_back(brackets.back(), i);
                brackets.pop_back();
            } else if (c == '(') {
                parens.push_back(i);
            } else if (c == ')' && !parens.empty()) {
                parens_.emplace_back(parens.back(), i);
                parens.pop_back();
            }
        }
        std::sort(brackets_.begin(), brackets_.end());
        std::sort(parens_.begin(), parens_.end());
        // Backslashes do not escape inside code, so runs are counted on the raw text.
        for (std::size_t i = 0; i < text.size();) {
            if (text[i] != '`') {
                ++i;
                continue;
            }
            // Positions go in left to right, so each length's list is ascending, as the
            // lower_bound in Run needs.
            const std::size_t run = std::min(text.find_first_not_of('`', i), text.size()) - i;
            runs_[run].push_back(i);
            i += run;
        }
    }

    // The index of what closes the bracket or parenthesis at open, or npos.
    std::size_t Bracket(std::size_t open) const { return Closing(brackets_, open); }
    std::size_t Parenthesis(std::size_t open) const { return Closing(parens_, open); }

    // The first run of exactly `length` backticks starting at or after from, or npos.
    std::size_t Run(std::size_t length, std::size_t from) const {
        // Only exact lengths count: "``" never closes a run of one backtick.
        const auto found = runs_.find(length);
        if (found == runs_.end())
            return std::string_view::npos;
        const auto next = std::lower_bound(found->second.begin(), found->second.end(), from);
        return next == found->second.end() ? std::string_view::npos : *next;
    }

    // Reuses the last answer for the same string while it still lies at or after from, and keeps a
    // npos answer for good; this holds only while from never goes back between calls, as Render's
    // left-to-right scan ensures. Any string other than "<" and ">" shares the "-->" slot.
    std::size_t Next(std::string_view what, std::size_t from) {
        Cached& cached = what == "<" ? lt_ : what == ">" ? gt_ : commentEnd_;
        if (!cached.known || (cached.at != std::string_view::npos && cached.at < from)) {
            cached.at = text_.find(what, from);
            cached.known = true;
        }
        return cached.at;
    }

private:
    using Pairs = std::vector<std::pair<std::size_t, std::size_t>>;
    struct Cached {
        bool known = false;
        std::size_t at = 0;
    };

    // Finds the pair whose opening index equals open, if there is one.
    static std::size_t Closing(const Pairs& pairs, std::size_t open) {
        const auto found = std::lower_bound(pairs.begin(), pairs.end(), std::make_pair(open, std::size_t{0}));
        return found != pairs.end() && found->first == open ? found->second : std::string_view::npos;
    }

    std::string_view text_;
    Pairs brackets_;
    Pairs parens_;
    std::map<std::size_t, std::vector<std::size_t>> runs_;
    Cached lt_;
    Cached gt_;
    Cached commentEnd_;
};

class Inline {
public:
    // Holds a reference to labels, which must outlive the renderer.
    explicit Inline(const std::set<std::string>& labels) : labels_(labels) {}

    // Tokenizes the line into literal pieces and delimiter runs, dropping markup as it goes, then
    // lets Emphasis pair the runs. Each call builds its own Marks for the text it is given.
    std::string Render(std::string_view text, int depth) const {
        Marks marks(text);
        std::vector<Token> tokens;
        // Appends to the last literal token, or starts a new one after a delimiter token, so each
        // delimiter run stays a token of its own.
        auto literal = [&tokens](std::string_view piece) {
            if (tokens.empty() || tokens.back().delimiter != 0)
                tokens.emplace_back();
            tokens.back().text += piece;
        };
        for (std::size_t i = 0; i < text.size();) {
            const char c = text[i];
            // An escaped ASCII punctuation mark is kept without its backslash; any other backslash
            // is plain text.
            if (c == '\\' && i + 1 < text.size() &&
                IsAsciiPunctuation(static_cast<unsigned char>(text[i + 1]))) {
                literal(text.substr(i + 1, 1));
                i += 2;
            } else if (c == '`') {
                i = CodeSpan(text, i, marks, literal);
            } else if (c == '!' && i + 1 < text.size() && text[i + 1] == '[') {
                // An image leaves no text: its alt text is rendered into a string that is thrown
                // away. When "![" starts no link, the "!" is text and the "[" is tried on the next
                // turn.
                std::string ignored;
                const std::size_t end = Link(text, i + 1, depth, marks, ignored);
                if (end == 0) {
                    literal("!");
                    ++i;
                } else {
                    i = end;
                }
            } else if (c == '[') {
                std::string linkText;
                const std::size_t end = Link(text, i, depth, marks, linkText);
                if (end == 0) {
                    literal("[");
                    ++i;
                } else {
                    literal(linkText);
                    i = end;
                }
            } else if (c == '<') {
                // Tags, comments and autolinks vanish whole; a "<" that starts none of them stays.
                const std::size_t end = Tag(text, i, marks);
                if (end == 0) {
                    literal("<");
                    ++i;
                } else {
                    i = end;
                }
            } else if (c == '&') {
                i = Entity(text, i, literal);
            } else if (c == '*' || c == '_' || c == '~') {
                const std::size_t run = std::min(text.find_first_not_of(c, i), text.size()) - i;
                const char32_t before = CharBefore(text, i);
                const char32_t after = CharAt(text, i + run);
                // Left-flanking: not followed by whitespace, and either not followed by
                // punctuation or preceded by whitespace or punctuation; right-flanking mirrors it.
                // In "a *b* c" the first "*" may only open and the second may only close.
                const bool left = !IsWhitespace(after) &&
                                  (!IsPunctuation(after) || IsWhitespace(before) || IsPunctuation(before));
                const bool right = !IsWhitespace(before) &&
                                   (!IsPunctuation(before) || IsWhitespace(after) || IsPunctuation(after));
                Token token;
                token.delimiter = c;
                token.count = run;
                if (c == '_') {
                    // Never inside a word: snake_case stays as it is. Chinese has no spaces between
                    // words, so a Chinese letter beside it counts as a word's edge.
                    token.canOpen = left && (!right || IsPunctuation(before) || JoinsWithoutSpace(before));
                    token.canClose = right && (!left || IsPunctuation(after) || JoinsWithoutSpace(after));
                } else {
                    token.canOpen = left;
                    token.canClose = right;
                }
                // A single "~" marks a range ("3~5"), not a deletion.
                if (c == '~' && run < 2)
                    literal(text.substr(i, run));
                else
                    tokens.push_back(std::move(token));
                i += run;
            } else {
                // Anything else is copied one UTF-8 sequence at a time; a byte that starts none is
                // copied alone.
                const std::size_t length = std::max<std::size_t>(1, platform::Utf8SequenceLength(text, i));
                literal(text.substr(i, length));
                i += length;
            }
        }
        return Emphasis(tokens);
    }

private:
    // The closer is the next run of exactly the same length after the opener; without one the
    // backticks are text and what follows is read as usual. One space is stripped from each side
    // when both have one and the code is not all spaces: "`` `a` ``" gives "`a`".
    template <typename Literal>
    static std::size_t CodeSpan(std::string_view text, std::size_t i, const Marks& marks, Literal& literal) {
        const std::size_t run = std::min(text.find_first_not_of('`', i), text.size()) - i;
        const std::size_t close = marks.Run(run, i + run);
        if (close == std::string_view::npos) {
            literal(text.substr(i, run));
            return i + run;
        }
        std::string_view code = text.substr(i + run, close - i - run);
        if (code.size() >= 2 && code.front() == ' ' && code.back() == ' ' &&
            code.find_first_not_of(' ') != std::string_view::npos)
            code = code.substr(1, code.size() - 2);
        literal(code);
        return close + run;
    }

    // A link (or, after "!", an image) starting at its "[": the index after it and its text; 0 when
    // this is no link.
    std::size_t Link(std::string_view text, std::size_t open, int depth, const Marks& marks,
                     std::string& linkText) const {
        // Three forms: "[text](...)", whose destination is skipped, "[text][label]", and "[label]"
        // alone, only when that label is defined. The result is the rendered text; a footnote mark
        // such as "[^1]", with "[^1]: note" defined, leaves nothing.
        const std::size_t close = marks.Bracket(open);
        if (close == std::string_view::npos)
            return 0;
        const std::string_view inner = text.substr(open + 1, close - open - 1);
        std::size_t end = 0;
        std::string_view label = inner;
        if (close + 1 < text.size() && text[close + 1] == '(') {
            const std::size_t paren = marks.Parenthesis(close + 1);
            if (paren == std::string_view::npos)
                return 0;
            end = paren + 1;
            label = {};
        } else if (close + 1 < text.size() && text[close + 1] == '[') {
            const std::size_t second = marks.Bracket(close + 1);
            if (second == std::string_view::npos)
                return 0;
            end = second + 1;
            const std::string_view named = text.substr(close + 2, second - close - 2);
            if (!TrimSpace(named).empty())
                label = named;
        } else if (inner.size() <= kMaxLabel && labels_.count(LabelKey(inner)) != 0) {
            end = close + 1;
        } else {
            return 0;
        }
        // A footnote's mark is no word of the text.
        if (!label.empty() && label.front() == '^') {
            linkText.clear();
            return end;
        }
        // Rendered again (emphasis, code, nested links) up to kMaxNesting levels; past that the
        // raw text is kept.
        linkText = depth < kMaxNesting ? Render(inner, depth + 1) : std::string(inner);
        return end;
    }

    // An autolink, an e-mail link or an HTML tag or comment at text[open]: the index after it, or 0.
    static std::size_t Tag(std::string_view text, std::size_t open, Marks& marks) {
        // An unclosed "<!--" is no comment: 0 is returned and the "<" stays as text.
        if (text.substr(open).starts_with("<!--")) {
            const std::size_t end = marks.Next("-->", open + 4);
            return end == std::string_view::npos ? 0 : end + 3;
        }
        // Up to the next ">", with no "<" before it: the insides looked at never overlap.
        const std::size_t end = marks.Next(">", open + 1);
        // At least one character inside, and no other "<" before the ">".
        if (end == std::string_view::npos || end < open + 2 || marks.Next("<", open + 1) < end)
            return 0;
        const std::size_t close = end - open;
        const std::string_view inside = text.substr(open + 1, close - 1);
        auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
        auto isNameChar = [&](char c) { return isLetter(c) || (c >= '0' && c <= '9') || c == '-'; };
        // <scheme:...> and <name@host>: no spaces inside.
        if (inside.find_first_of(" \t") == std::string_view::npos) {
            // A scheme of two or more letters, digits, "+", "." or "-" that starts with a letter,
            // then ":", or a name with "@" and a dot after it: the whole span is dropped, address
            // included.
            const std::size_t colon = inside.find(':');
            if (colon >= 2 && colon != std::string_view::npos && isLetter(inside.front()) &&
                std::all_of(inside.begin(), inside.begin() + static_cast<long>(colon),
                            [&](char c) { return isNameChar(c) || c == '+' || c == '.'; }))
                return open + close + 1;
            const std::size_t at = inside.find('@');
            if (at != std::string_view::npos && at > 0 && inside.find('.', at) != std::string_view::npos)
                return open + close + 1;
        }
        std::string_view name = inside;
        if (name.starts_with('/'))
            name.remove_prefix(1);
        // A tag: an optional "/", a letter, then letters, digits or "-", ended by a blank, "/" or
        // the ">": "<br/>" and "</p>" go, while in "a < b > c" nothing does.
        if (name.empty() || !isLetter(name.front()))
            return 0;
        std::size_t k = 0;
        while (k < name.size() && isNameChar(name[k]))
            ++k;
        if (k < name.size() && !IsBlank(name[k]) && name[k] != '/')
            return 0;
        return open + close + 1;
    }

    template <typename Literal>
    static std::size_t Entity(std::string_view text, std::size_t i, Literal& literal) {
        static constexpr std::array<std::pair<std::string_view, char32_t>, 16> kNamed = {{
            {"amp", U'&'},
            {"lt", U'<'},
            {"gt", U'>'},
            {"quot", U'"'},
            {"apos", U'\''},
            {"nbsp", U' '},
            {"mdash", U'—'},
            {"ndash", U'–'},
            {"hellip", U'…'},
            {"copy", U'©'},
            {"reg", U'®'},
            {"ldquo", U'“'},
            {"rdquo", U'”'},
            {"lsquo", U'‘'},
            {"rsquo", U'’'},
            {"middot", U'·'},
        }};
        // The ";" must come within 12 bytes after "&" and the name must be at least two
        // characters; otherwise, as for an unknown name, only the "&" becomes text and scanning
        // goes on right after it.
        const std::size_t semicolon = text.substr(0, i + 13).find(';', i);
        if (semicolon == std::string_view::npos || semicolon - i < 3) {
            literal("&");
            return i + 1;
        }
        const std::string_view name = text.substr(i + 1, semicolon - i - 1);
        std::optional<char32_t> value;
        if (name.front() == '#') {
            const bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
            const std::string_view digits = name.substr(hex ? 2 : 1);
            char32_t number = 0;
            // Up to 7 decimal or 6 hex digits; "&#65;" gives "A", and 0 or a control code below
            // 0x20 gives U+FFFD.
            bool ok = !digits.empty() && digits.size() <= (hex ? 6u : 7u);
            for (const char d : digits) {
                int v = -1;
                if (d >= '0' && d <= '9')
                    v = d - '0';
                else if (hex && d >= 'a' && d <= 'f')
                    v = d - 'a' + 10;
                else if (hex && d >= 'A' && d <= 'F')
                    v = d - 'A' + 10;
                if (v < 0) {
                    ok = false;
                    break;
                }
                number = number * (hex ? 16 : 10) + static_cast<char32_t>(v);
            }
            if (ok)
                value = number == 0 || number < 0x20 ? U'\uFFFD' : number;
        } else {
            for (const auto& [known, c] : kNamed)
                if (name == known)
                    value = c;
        }
        if (!value) {
            literal("&");
            return i + 1;
        }
        std::string decoded;
        platform::AppendUtf8(decoded, *value);
        literal(decoded);
        return semicolon + 1;
    }

    // Each closing run looks back for the nearest opener of the same character with marks left, no
    // further than bottom or kMaxOpenerSearch tokens. A pair uses two marks when both runs have
    // two or more (strike-through always two), else one, and paired marks are not written:
    // "**bold** and *x" gives "bold and *x", since the last "*" finds no closer.
    static std::string Emphasis(std::vector<Token>& tokens) {
        std::array<std::size_t, 3> bottom{};  // per delimiter: no opener below this token
        auto slot = [](char c) { return c == '*' ? 0 : c == '_' ? 1 : 2; };
        for (std::size_t c = 0; c < tokens.size(); ++c) {
            Token& closer = tokens[c];
            if (closer.delimiter == 0 || !closer.canClose)
                continue;
            while (closer.count > 0) {
                std::size_t opener = c;
                const std::size_t floor = bottom[static_cast<std::size_t>(slot(closer.delimiter))];
                for (std::size_t k = c; k > floor && c - k < kMaxOpenerSearch; --k) {
                    const Token& candidate = tokens[k - 1];
                    if (candidate.delimiter == closer.delimiter && candidate.canOpen && candidate.count > 0 &&
                        (closer.delimiter != '~' || candidate.count >= 2)) {
                        opener = k - 1;
                        break;
                    }
                }
                // With no opener found, later closers of this character stop searching at this
                // token; a "~" closer with a single mark left pairs nothing.
                if (opener == c || (closer.delimiter == '~' && closer.count < 2)) {
                    if (opener == c)
                        bottom[static_cast<std::size_t>(slot(closer.delimiter))] = c;
                    break;
                }
                const std::size_t used =
                    closer.delimiter == '~' || (tokens[opener].count >= 2 && closer.count >= 2) ? 2 : 1;
                tokens[opener].count -= used;
                closer.count -= used;
                // Marks between a pair can pair no more: they are text.
                for (std::size_t k = opener + 1; k < c; ++k)
                    tokens[k].canOpen = tokens[k].canClose = false;
            }
        }
        // Unpaired marks are written back as they were.
        std::string out;
        for (const Token& token : tokens)
            out += token.delimiter == 0 ? token.text : std::string(token.count, token.delimiter);
        return out;
    }

    const std::set<std::string>& labels_;
};

// Matching outer quotes go: "'Ann'" gives "Ann".
std::string Unquote(std::string_view value) {
    value = TrimSpace(value);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return std::string(TrimSpace(value));
}

// "title:" and "author:" of a YAML front matter; an author list gives its names, joined.
void ReadFrontMatter(const std::vector<std::string_view>& lines, std::size_t end, Book& book) {
    // Reads the lines between the opening "---" and end. Keys are lowercased and lines starting
    // with a blank are skipped; a value "[a, 'b']" gives "a, b", an empty value takes the "- name"
    // lines below it, and only the first non-empty title and author are kept.
    for (std::size_t i = 1; i < end; ++i) {
        const std::string_view line = lines[i];
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || IsBlank(line.front()))
            continue;
        const std::string key = AsciiLower(TrimSpace(line.substr(0, colon)));
        std::string_view value = TrimSpace(line.substr(colon + 1));
        std::vector<std::string> values;
        if (value.starts_with('[') && value.ends_with(']')) {
            value = value.substr(1, value.size() - 2);
            for (std::size_t start = 0; start <= value.size();) {
                const std::size_t comma = std::min(value.find(',', start), value.size());
                values.push_back(Unquote(value.substr(start, comma - start)));
                start = comma + 1;
            }
        } else if (value.empty()) {
            for (std::size_t k = i + 1; k < end && TrimLeft(lines[k]).starts_with('-'); ++k)
                values.push_back(Unquote(TrimLeft(lines[k]).substr(1)));
        } else {
            values.push_back(Unquote(value));
        }
        std::string joined;
        for (const std::string& v : values) {
            if (v.empty())
                continue;
            if (!joined.empty())
                joined += ", ";
            joined += v;
        }
        if (key == "title" && book.title.empty())
            book.title = joined;
        else if ((key == "author" || key == "authors") && book.author.empty())
            book.author = joined;
    }
}

// Turns lines into the book's text, one output line per paragraph, heading, list item, table row
// or code line, and records a chapter at the text's current length when a heading is written. Line
// must be called for every line in order, then Finish once. The checks in Line run in a fixed
// order, and the first that applies ends the line's handling.
class Blocks {
public:
    Blocks(Book& book, const Inline& renderer) : book_(book), inline_(renderer) {}

    // next: the line after this one ("" at the end), which tells a table's head from a paragraph.
    void Line(std::string_view line, std::string_view next) {
        // Inside a fence each line is written trimmed, with no markup or comment removal, until a
        // fence that closes it.
        if (fence_) {
            if (Fence(line).Closes(fence_))
                fence_ = {};
            else
                Emit(TrimSpace(line));
            return;
        }
        // Comments go before anything else, so a line that holds only a comment becomes blank.
        const std::string uncommented = WithoutComments(line);
        line = uncommented;
        if (TrimSpace(line).empty()) {
            // A line that is blank only because of a comment, or that lies inside one, ends
            // neither the paragraph nor the table.
            if (!inComment_ && !hadComment_) {
                Flush();
                inTable_ = false;
            }
            return;
        }
        // Definitions write nothing.
        if (ReferenceDefinition(line))
            return;
        // A table starts at a line with "|" whose next line is a delimiter row, and goes on while
        // lines hold "|"; each row is a line of its own, and the delimiter row writes nothing.
        if (inTable_ && line.find('|') == std::string_view::npos)
            inTable_ = false;
        if (inTable_ || (line.find('|') != std::string_view::npos && IsDelimiterRow(next))) {
            Flush();
            inTable_ = true;
            if (!IsDelimiterRow(line))
                Row(line);
            return;
        }

        // Strips every ">" level, each with one blank after it: "> > text" is read as "text",
        // quoted.
        bool quoted = false;
        for (std::string_view rest = TrimLeft(line); IndentOf(line) <= 3 && rest.starts_with('>');
             rest = TrimLeft(line)) {
            line = rest.substr(1);
            if (!line.empty() && IsBlank(line.front()))
                line.remove_prefix(1);
            quoted = true;
        }
        // A quote line with nothing after its markers ends the quoted paragraph.
        if (quoted && TrimSpace(line).empty()) {
            Flush();
            return;
        }
        if (const FenceMark fence = Fence(line)) {
            Flush();
            fence_ = fence;
            return;
        }
        // All levels are written as text; only levels 1-3 outside a quote with a non-empty title
        // become chapters, at the offset where the title's line starts.
        if (const auto heading = Heading(line)) {
            Flush();
            const std::string title(TrimSpace(inline_.Render(heading->second, 0)));
            if (heading->first <= 3 && !quoted && !title.empty())
                book_.chapters.push_back({title, book_.text.size()});
            Emit(title);
            return;
        }
        // An "=" or "-" underline under a plain paragraph makes that paragraph, level 1 or 2
        // alike, a chapter at its line. Checked before IsRule, so "---" under text is a heading
        // rather than a rule; the underline itself writes nothing.
        if (!quoted && kind_ == Kind::Plain && !paragraph_.empty() && SetextLevel(line) > 0) {
            const std::string title(TrimSpace(paragraph_));
            book_.chapters.push_back({title, book_.text.size()});
            Flush();
            return;
        }
        if (IsRule(line)) {
            Flush();
            return;
        }

        // A list item always starts a block of its own.
        std::string_view content = TrimLeft(line);
        Kind kind = quoted ? Kind::Quote : Kind::Plain;
        if (const auto item = ListItem(content)) {
            Flush();
            content = *item;
            kind = Kind::Item;
        }
        // A hard line break: two spaces or a backslash at the end.
        const bool hardBreak =
            content.ends_with("  ") || (content.ends_with('\\') && !content.ends_with("\\\\"));
        // The break is seen before trimming; a line ending in two backslashes ends in an escaped
        // backslash, not a break.
        content = TrimRight(content);
        if (hardBreak && content.ends_with('\\'))
            content.remove_suffix(1);
        const std::string text(TrimSpace(inline_.Render(content, 0)));
        // A quote starts a block of its own; plain lines continue whatever is open (lazily).
        if (kind == Kind::Quote && kind_ != Kind::Quote)
            Flush();
        // A new block takes the kind of its first line.
        if (kind_ == Kind::None)
            kind_ = kind;
        if (!text.empty()) {
            if (paragraph_.empty())
                paragraph_ = text;
            else
                JoinLine(paragraph_, text);
        }
        // The gathered text is written as a line, but the kind stays, so an item or quote carries
        // on with the next line.
        if (hardBreak)
            Flush(kind_);
    }

    void Finish() { Flush(); }

private:
    enum class Kind { None, Plain, Quote, Item };

    // The level and the text of a "#" heading.
    static std::optional<std::pair<int, std::string_view>> Heading(std::string_view line) {
        // One to six "#" followed by a blank or the end. A closing run of "#" goes only after a
        // blank: "# Title ##" gives "Title", "# C#" keeps "C#", and "#" alone gives an empty
        // title.
        if (IndentOf(line) > 3)
            return std::nullopt;
        line = TrimLeft(line);
        const std::size_t level = std::min(line.find_first_not_of('#'), line.size());
        if (level == 0 || level > 6 || (level < line.size() && !IsBlank(line[level])))
            return std::nullopt;
        std::string_view text = TrimSpace(line.substr(level));
        // A closing run of "#" goes when a space stands before it (or it is all there is).
        const std::size_t last = text.find_last_not_of('#');
        if (last == std::string_view::npos)
            text = {};
        else if (last + 1 < text.size() && IsBlank(text[last]))
            text = TrimSpace(text.substr(0, last + 1));
        return std::make_pair(static_cast<int>(level), text);
    }

    // A table's "| --- | :-: |" line under its head.
    static bool IsDelimiterRow(std::string_view line) {
        // Needs "|" and "-" and nothing but "|", ":", "-" and blanks: "|---|:-:|" is one, "a|b" is
        // not.
        line = TrimSpace(line);
        return line.find('|') != std::string_view::npos && line.find('-') != std::string_view::npos &&
               line.find_first_not_of("|:- \t") == std::string_view::npos;
    }

    // A table row as one line, its cells separated by a space.
    void Row(std::string_view line) {
        // Outer pipes are dropped, "\|" is a pipe inside a cell, each cell is rendered, and empty
        // cells are skipped: "| a | | b |" gives "a b".
        line = TrimSpace(line);
        if (line.starts_with('|'))
            line.remove_prefix(1);
        if (line.ends_with('|') && !line.ends_with("\\|"))
            line.remove_suffix(1);
        std::string row;
        std::string cell;
        auto endCell = [&] {
            const std::string text(TrimSpace(inline_.Render(cell, 0)));
            if (!text.empty()) {
                if (!row.empty())
                    row += ' ';
                row += text;
            }
            cell.clear();
        };
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '|') {
                cell += '|';
                ++i;
            } else if (line[i] == '|') {
                endCell();
            } else {
                cell += line[i];
            }
        }
        endCell();
        Emit(row);
    }

    // inComment_ carries an open comment over to the next lines; hadComment_ says whether this
    // line touched one. "a <!-- x" keeps "a " and leaves the comment open; a next line "y --> b"
    // then keeps " b".
    std::string WithoutComments(std::string_view line) {
        std::string kept;
        hadComment_ = false;
        for (std::size_t i = 0; i < line.size();) {
            if (inComment_) {
                hadComment_ = true;
                const std::size_t end = line.find("-->", i);
                if (end == std::string_view::npos)
                    return kept;
                inComment_ = false;
                i = end + 3;
            } else {
                const std::size_t start = line.find("<!--", i);
                if (start == std::string_view::npos) {
                    kept += line.substr(i);
                    break;
                }
                kept += line.substr(i, start - i);
                inComment_ = true;
                hadComment_ = true;
                i = start + 4;
            }
        }
        return kept;
    }

    // Blank lines are never written, so blocks follow each other with no empty line between.
    void Emit(std::string_view line) {
        line = TrimSpace(line);
        if (line.empty())
            return;
        book_.text += line;
        book_.text += '\n';
    }

    // Ends the paragraph; the next line may keep its kind (a list item's next line after a break).
    void Flush(Kind next = Kind::None) {
        Emit(paragraph_);
        paragraph_.clear();
        kind_ = next;
    }

    Book& book_;
    const Inline& inline_;
    // The fence of the open code block, or none (c is 0).
    FenceMark fence_;
    bool inComment_ = false;
    bool hadComment_ = false;
    bool inTable_ = false;
    // Rendered text of the open block, its lines joined by JoinLine.
    std::string paragraph_;
    // None between blocks.
    Kind kind_ = Kind::None;
};

}  // namespace

Book MarkdownToBook(std::string_view bytes) {
    Book book;
    // text must outlive lines, which are views into it.
    const std::string text = Decode(bytes);
    const std::vector<std::string_view> lines = SplitLines(text);

    // Front matter only when the first line is "---" and a later "---" or "..." closes it;
    // otherwise the first line is read as body.
    std::size_t first = 0;
    if (!lines.empty() && TrimRight(lines[0]) == "---") {
        for (std::size_t i = 1; i < lines.size(); ++i) {
            const std::string_view end = TrimRight(lines[i]);
            if (end == "---" || end == "...") {
                ReadFrontMatter(lines, i, book);
                first = i + 1;
                break;
            }
        }
    }

    // References may be defined after their use: all labels first (outside code blocks).
    std::set<std::string> labels;
    FenceMark fence;
    // Fences are followed so that a definition shown in a code block defines nothing; a fence line
    // that does not close the open one is ignored.
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (const FenceMark f = Fence(lines[i])) {
            if (!fence)
                fence = f;
            else if (f.Closes(fence))
                fence = {};
        } else if (!fence) {
            if (std::optional<std::string> label = ReferenceDefinition(lines[i]))
                labels.insert(std::move(*label));
        }
    }

    const Inline renderer(labels);
    Blocks blocks(book, renderer);
    // Each line gets the one after it for table detection; the last gets an empty one.
    for (std::size_t i = first; i < lines.size(); ++i)
        blocks.Line(lines[i], i + 1 < lines.size() ? lines[i + 1] : std::string_view());
    blocks.Finish();
    return book;
}

// The text limit is checked after conversion; running out of memory while converting becomes an
// Unreadable refusal rather than an exception.
BookResult ReadMarkdown(const std::string& path, const ReadOptions& /*options: no contents list*/) {
    std::string bytes;
    std::string detail;
    if (const BookError error = ReadBookBytes(path, bytes, detail); error != BookError::None)
        return BookResult::Refused(error, detail);
    try {
        Book book = MarkdownToBook(bytes);
        if (book.text.size() > kMaxBookTextBytes)
            return BookResult::Refused(BookError::TextTooBig, path);
        if (book.text.empty())
            return BookResult::Refused(BookError::NoText, path);
        return BookResult::Of(std::move(book));
    } catch (const std::bad_alloc&) {
        return BookResult::Refused(BookError::Unreadable, path + ": out of memory reading it");
    }
}

}  // namespace books
