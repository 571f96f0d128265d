/*
 * Splits a text into sentence cues and times them against the joined audio of its pieces.
 * Sentences walks the UTF-8 text, closes a range at a line break or at a run of end marks with
 * their closing quotes, and hands each range to AddSentence, which cuts long ones and trims blanks
 * through AddTrimmed. MakeCues concatenates the pieces, runs Sentences over the whole,
 * interpolates each start from SpeechWeight within its piece, snaps it to a nearby pause end and
 * anchors later estimates there. ToSrt and ToLrc only format finished cues through Clock.
 */
#include "speech/subtitles.h"

#include "platform/text_codec.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>

namespace PubUtils {
namespace {

// Besides the ASCII blanks, three further code points count as blanks; they are trimmed from cues
// and weigh nothing.
bool IsSpace(char32_t c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == 0x3000 || c == 0xFEFF || c == 0xA0;
}

bool IsSentenceEnd(char32_t c) {
    return c == 0x3002 || c == 0xFF01 || c == 0xFF1F || c == '!' || c == '?' || c == 0xFF1B || c == 0x2026;
}

bool IsClosing(char32_t c) {
    return c == 0x201D || c == 0x2019 || c == 0x300D || c == 0x300F || c == 0xFF09 || c == 0x3011 ||
           c == 0x300B || c == '"' || c == '\'' || c == ')';
}

bool IsComma(char32_t c) {
    return c == 0xFF0C || c == ',';
}

// Covers full-width digits and letters and the Latin letters with diacritics up to 0x24F as well
// as ASCII; all weigh 0.3.
bool IsLatinOrDigit(char32_t c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= 0xFF10 && c <= 0xFF19) || (c >= 0xFF21 && c <= 0xFF3A) || (c >= 0xFF41 && c <= 0xFF5A) ||
           (c >= 0xC0 && c <= 0x24F);
}

// Every ASCII non-alphanumeric counts, blanks included; WeightOf tests IsSpace first, so blanks
// still weigh 0.
bool IsPunctuation(char32_t c) {
    return (c < 0x80 && !IsLatinOrDigit(c)) || (c >= 0x2000 && c <= 0x206F) || (c >= 0x3000 && c <= 0x303F) ||
           (c >= 0xFF00 && c <= 0xFFEF && !IsLatinOrDigit(c)) || (c >= 0xFE30 && c <= 0xFE4F) || c == 0xB7 ||
           c == 0xFFFD;
}

// Example: "ab，中" weighs 0.3 + 0.3 + 0.5 + 1 = 2.1, the full-width comma counting as punctuation.
double WeightOf(char32_t c) {
    if (IsSpace(c))
        return 0;
    if (IsLatinOrDigit(c))
        return 0.3;
    if (IsPunctuation(c))
        return 0.5;
    return 1;
}

// Where the character that ends at `end` starts: a stray byte is a character of its own, as
// Utf8CharAt reads it, so a run of them is never taken for one long character.
std::size_t LastCharStart(std::string_view text, std::size_t begin, std::size_t end) {
    // Tries lengths 2 to 4 backwards, never before begin, and takes the first position whose lead
    // byte announces exactly that length; otherwise the last byte stands alone. Callers only call
    // it with end > begin.
    for (std::size_t length = 2; length <= 4 && length <= end - begin; ++length)
        if (platform::Utf8SequenceLength(text, end - length) == length)
            return end - length;
    return end - 1;
}

// Adds [begin, end) without the blanks around it, when anything is left.
void AddTrimmed(std::string_view text, std::size_t begin, std::size_t end,
                std::vector<std::pair<std::size_t, std::size_t>>& out) {
    // Leading blanks are stripped forward, trailing ones backward through LastCharStart; a range
    // of only blanks adds nothing.
    while (begin < end) {
        const auto [c, length] = platform::Utf8CharAt(text, begin);
        if (!IsSpace(c))
            break;
        begin += length;
    }
    while (end > begin) {
        const std::size_t start = LastCharStart(text, begin, end);
        if (!IsSpace(platform::Utf8CharAt(text, start).first))
            break;
        end = start;
    }
    if (begin < end)
        out.emplace_back(begin, end);
}

// Cuts a sentence of more than kMaxCueChars characters.
void AddSentence(std::string_view text, std::size_t begin, std::size_t end,
                 std::vector<std::pair<std::size_t, std::size_t>>& out) {
    // Each round counts up to kMaxCueChars characters, leading blanks not counted, and remembers
    // the byte after the last comma; when the sentence ends within that count it goes out whole.
    while (begin < end) {
        std::size_t at = begin;
        std::size_t chars = 0;
        std::size_t lastComma = std::string_view::npos;
        while (at < end && chars < kMaxCueChars) {
            const auto [c, length] = platform::Utf8CharAt(text, at);
            at += length;
            if (!IsSpace(c) || chars > 0)
                ++chars;
            if (IsComma(c))
                lastComma = at;
        }
        if (at >= end) {
            AddTrimmed(text, begin, end, out);
            return;
        }
        // The cut lies after the last comma seen, else after the 40th character; it is always past
        // begin, so each round makes progress. Example: 50 characters with a comma as the 30th go
        // out as 30, the comma kept, and then 20.
        const std::size_t cut = lastComma != std::string_view::npos ? lastComma : at;
        AddTrimmed(text, begin, cut, out);
        begin = cut;
    }
}

// Negative times clamp to 0. Example: 3723456 ms gives 01:02:03,456 in SRT and [62:03.45] in LRC,
// whose minutes are not wrapped into hours and whose hundredths are truncated.
std::string Clock(std::int64_t ms, bool srt) {
    ms = std::max<std::int64_t>(0, ms);
    char buffer[48];
    if (srt)
        std::snprintf(buffer, sizeof buffer, "%02lld:%02lld:%02lld,%03lld",
                      static_cast<long long>(ms / 3600000), static_cast<long long>(ms / 60000 % 60),
                      static_cast<long long>(ms / 1000 % 60), static_cast<long long>(ms % 1000));
    else
        std::snprintf(buffer, sizeof buffer, "[%02lld:%02lld.%02lld]", static_cast<long long>(ms / 60000),
                      static_cast<long long>(ms / 1000 % 60), static_cast<long long>(ms % 1000 / 10));
    return buffer;
}

}  // namespace

// Both a line break and a sentence end flush [begin, at) to AddSentence; the break character lies
// inside the range and is trimmed away there. Text after the last mark is flushed at the end, and
// an empty range adds nothing.
std::vector<std::pair<std::size_t, std::size_t>> Sentences(std::string_view text) {
    std::vector<std::pair<std::size_t, std::size_t>> sentences;
    std::size_t begin = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto [c, length] = platform::Utf8CharAt(text, at);
        at += length;
        if (c == '\n' || c == '\r') {
            AddSentence(text, begin, at, sentences);
            begin = at;
        } else if (IsSentenceEnd(c)) {
            // A run of end marks, then closing quotes and brackets, ends the sentence.
            while (at < text.size()) {
                // Example: in `Why?!") Next` the run takes "!", the quote and ")" after "?", so
                // the sentence ends before the space.
                const auto [next, nextLength] = platform::Utf8CharAt(text, at);
                if (!IsSentenceEnd(next) && !IsClosing(next))
                    break;
                at += nextLength;
            }
            AddSentence(text, begin, at, sentences);
            begin = at;
        }
    }
    AddSentence(text, begin, text.size(), sentences);
    return sentences;
}

// Sums WeightOf over each decoded character; an empty text weighs 0.
double SpeechWeight(std::string_view text) {
    double weight = 0;
    for (std::size_t at = 0; at < text.size();) {
        const auto [c, length] = platform::Utf8CharAt(text, at);
        weight += WeightOf(c);
        at += length;
    }
    return weight;
}

// First concatenates the pieces, recording where each begins in bytes and in microseconds of the
// joined audio.
std::vector<Cue> MakeCues(const std::vector<std::string>& pieces,
                          const std::vector<std::int64_t>& durationsUs, const std::vector<Pause>& pauses) {
    std::string text;
    std::vector<std::size_t> offsets;  // of each piece in the text
    std::vector<std::int64_t> startsUs;
    std::int64_t totalUs = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        offsets.push_back(text.size());
        startsUs.push_back(totalUs);
        text += pieces[i];
        // A missing or negative duration counts as 0, so pieces beyond durationsUs take no time.
        totalUs += i < durationsUs.size() ? std::max<std::int64_t>(0, durationsUs[i]) : 0;
    }
    std::vector<Cue> cues;
    // pieces.size() stands for no piece yet, so the first sentence always loads its piece.
    std::size_t piece = pieces.size();
    double total = 0;           // the weight of the piece
    double anchorWeight = 0;    // of the text before the last cue placed in the piece
    std::int64_t anchorUs = 0;  // and where that cue starts
    std::int64_t endUs = 0;     // of the piece
    for (const auto& [begin, end] : Sentences(text)) {
        // Advances to the last piece whose offset is at or before the sentence's begin; searching
        // on from the current piece suffices because sentences come in order. A sentence spanning
        // pieces is timed in the piece it starts in.
        std::size_t at = piece == pieces.size() ? 0 : piece;
        while (at + 1 < pieces.size() && offsets[at + 1] <= begin)
            ++at;
        // Entering a new piece resets the anchor to the piece's start and its weight to 0.
        if (at != piece) {
            piece = at;
            total = SpeechWeight(pieces[piece]);
            anchorWeight = 0;
            anchorUs = startsUs[piece];
            endUs =
                anchorUs + (piece < durationsUs.size() ? std::max<std::int64_t>(0, durationsUs[piece]) : 0);
        }
        const double before = SpeechWeight(std::string_view(pieces[piece]).substr(0, begin - offsets[piece]));
        // The share of what remains after the last cue placed: a pause found there ends the drift of
        // the estimates before it.
        std::int64_t startUs = anchorUs;
        // Example: a piece of 10,000,000 µs weighing 20 with a sentence after weight 5 starts at
        // 2,500,000 µs; if it snapped to 2,800,000, a sentence after weight 12 gets 2,800,000 +
        // 7,200,000 × 7/15 = 6,160,000.
        if (before > anchorWeight && total > anchorWeight)
            startUs += static_cast<std::int64_t>(static_cast<double>(endUs - anchorUs) *
                                                 (before - anchorWeight) / (total - anchorWeight));
        // With nothing spoken before it in its piece the cue keeps the anchor, the piece's start
        // when no cue there was placed yet, and sets no new anchor.
        if (before > 0) {
            const std::int64_t estimateMs = startUs / 1000;
            // Only pause ends after the anchor and after the previous cue's start qualify, so a
            // snap never moves a cue backwards; with no cue yet only the anchor bounds it.
            const std::int64_t lowMs = std::max(anchorUs / 1000, cues.empty() ? -1 : cues.back().startMs);
            // Pauses are ordered by end, so lower_bound finds the first ending at or after
            // estimate − 1000 ms and the loop stops past estimate + 1000 ms.
            auto it = std::lower_bound(pauses.begin(), pauses.end(), estimateMs - kPauseSearchMs,
                                       [](const Pause& pause, std::int64_t ms) { return pause.endMs < ms; });
            std::int64_t bestMs = -1;
            for (; it != pauses.end() && it->endMs <= estimateMs + kPauseSearchMs; ++it) {
                // A pause end must also lie before the piece's end; on equal distance the earlier
                // pause is kept, since only a strictly nearer one replaces it.
                if (it->endMs > lowMs && it->endMs * 1000 < endUs &&
                    (bestMs < 0 || std::llabs(it->endMs - estimateMs) < std::llabs(bestMs - estimateMs)))
                    bestMs = it->endMs;
            }
            if (bestMs >= 0)
                startUs = bestMs * 1000;
            // A snapped or an unsnapped estimate alike becomes the anchor, so later shares are
            // taken of the time left after this cue.
            anchorWeight = before;
            anchorUs = startUs;
        }
        // Clamping to the previous start keeps the cues in order even when an estimate falls
        // behind it.
        const std::int64_t startMs = std::max(startUs / 1000, cues.empty() ? 0 : cues.back().startMs);
        cues.push_back({startMs, 0, std::string(text.substr(begin, end - begin))});
    }
    // Each cue ends where the next starts and the last at the total duration; the max keeps an end
    // from falling before its start.
    for (std::size_t i = 0; i < cues.size(); ++i)
        cues[i].endMs = std::max(cues[i].startMs, i + 1 < cues.size() ? cues[i + 1].startMs : totalUs / 1000);
    return cues;
}

// Each entry is its number, its time line and its text, followed by a blank line.
std::string ToSrt(const std::vector<Cue>& cues) {
    std::string out;
    for (std::size_t i = 0; i < cues.size(); ++i)
        out += std::to_string(i + 1) + "\n" + Clock(cues[i].startMs, true) + " --> " +
               Clock(cues[i].endMs, true) + "\n" + cues[i].text + "\n\n";
    return out;
}

std::string ToLrc(const std::vector<Cue>& cues) {
    std::string out;
    for (const Cue& cue : cues)
        out += Clock(cue.startMs, false) + cue.text + "\n";
    return out;
}

}  // namespace PubUtils
