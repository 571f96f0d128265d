// Subtitles: sentences are ordered, trimmed, short ranges of the text that leave out only blanks;
// the pauses read from ffmpeg's log are ordered and never end before they start; cues follow the
// sentences, in order, each ending where the next begins; SubRip and LRC write one entry per cue
// that reads back with its times and text.
// Input: ffmpeg log \0 then duration in ms \0 piece text \0 duration \0 piece ...

#include "fuzz_input.h"
#include "platform/text_codec.h"
#include "speech/speech_pauses.h"
#include "speech/subtitles.h"

#include <cmath>
#include <cstdio>

namespace {

// ASCII white space plus U+3000, U+FEFF and U+A0 count as blank, while U+FFFD, which a stray byte
// decodes to, does not; so a gap holding a stray byte fails the check below.
bool IsBlankChar(char32_t c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == 0x3000 || c == 0xFEFF || c == 0xA0;
}

// Walks the byte ranges from Sentences in order, with covered holding the end of the previous one,
// so every byte of the text is either inside a sentence or in a blank gap.
void CheckSentences(std::string_view text) {
    const auto sentences = PubUtils::Sentences(text);
    std::size_t covered = 0;
    for (const auto& [begin, end] : sentences) {
        // Starting at or after covered keeps sentences ordered and apart, and begin < end rules
        // out an empty one.
        FUZZ_CHECK(begin >= covered && begin < end && end <= text.size());
        // Between sentences lie blanks only (and the stray bytes that decode as U+FFFD never do).
        for (std::size_t at = covered; at < begin;) {
            const auto [c, length] = platform::Utf8CharAt(text, at);
            FUZZ_CHECK(IsBlankChar(c));
            at += length;
        }
        const std::string_view sentence = text.substr(begin, end - begin);
        FUZZ_CHECK(sentence.find('\n') == std::string_view::npos);
        // A sentence starts on a non-blank character, so leading blanks always belong to the gap
        // before it.
        FUZZ_CHECK(!IsBlankChar(platform::Utf8CharAt(sentence, 0).first));
        std::size_t chars = 0;
        // Counts code points rather than bytes, stepping by the length Utf8CharAt reports, so a
        // three-byte CJK character counts once against kMaxCueChars.
        for (std::size_t at = 0; at < sentence.size(); ++chars)
            at += platform::Utf8CharAt(sentence, at).second;
        FUZZ_CHECK(chars <= PubUtils::kMaxCueChars);
        covered = end;
    }
    // The tail after the last sentence, or the whole text when there are none, must be blank as
    // well.
    for (std::size_t at = covered; at < text.size();) {
        const auto [c, length] = platform::Utf8CharAt(text, at);
        FUZZ_CHECK(IsBlankChar(c));
        at += length;
    }
}

// Reads "H:MM:SS,mmm" into milliseconds, with the hours unbounded; "01:02:03,004" gives
// ((1*60+2)*60+3)*1000+4 = 3723004. It returns -1 when any field is missing, which never equals a
// cue time, since those are checked to be non-negative first.
std::int64_t SrtMs(std::string_view clock) {
    unsigned h = 0, m = 0, s = 0, ms = 0;
    const std::string text(clock);
    if (std::sscanf(text.c_str(), "%u:%2u:%2u,%3u", &h, &m, &s, &ms) != 4)
        return -1;
    return ((static_cast<std::int64_t>(h) * 60 + m) * 60 + s) * 1000 + ms;
}

// Each writer's output is consumed entry by entry from rest, so a missing, extra or reordered byte
// anywhere makes a later check fail.
void CheckWriters(const std::vector<PubUtils::Cue>& cues) {
    const std::string srt = PubUtils::ToSrt(cues);
    std::string_view rest = srt;
    for (std::size_t i = 0; i < cues.size(); ++i) {
        // SubRip entries are numbered from 1, each on a line of its own.
        const std::string header = std::to_string(i + 1) + "\n";
        FUZZ_CHECK(rest.starts_with(header));
        rest.remove_prefix(header.size());
        // The separator " --> " is five bytes long, hence the +5 when the end time is cut out.
        const std::size_t arrow = rest.find(" --> ");
        const std::size_t nl = rest.find('\n');
        FUZZ_CHECK(arrow != std::string_view::npos && nl != std::string_view::npos && arrow < nl);
        FUZZ_CHECK(SrtMs(rest.substr(0, arrow)) == cues[i].startMs);
        FUZZ_CHECK(SrtMs(rest.substr(arrow + 5, nl - arrow - 5)) == cues[i].endMs);
        rest.remove_prefix(nl + 1);
        // The cue text is followed by a blank line that closes the entry.
        const std::string body = cues[i].text + "\n\n";
        FUZZ_CHECK(rest.starts_with(body));
        rest.remove_prefix(body.size());
    }
    FUZZ_CHECK(rest.empty());

    const std::string lrc = PubUtils::ToLrc(cues);
    rest = lrc;
    for (const PubUtils::Cue& cue : cues) {
        const std::size_t close = rest.find(']');
        FUZZ_CHECK(rest.starts_with("[") && close != std::string_view::npos);
        unsigned minutes = 0, seconds = 0, hundredths = 0;
        const std::string stamp(rest.substr(0, close + 1));
        // LRC stamps are "[mm:ss.xx]" and carry only the start time.
        FUZZ_CHECK(std::sscanf(stamp.c_str(), "[%u:%2u.%2u]", &minutes, &seconds, &hundredths) == 3);
        // Compared in hundredths with the milliseconds truncated: a start of 61234 ms gives 6123,
        // written as "[01:01.23]".
        FUZZ_CHECK((static_cast<std::int64_t>(minutes) * 60 + seconds) * 100 + hundredths ==
                   cue.startMs / 10);
        rest.remove_prefix(close + 1);
        const std::string line = cue.text + "\n";
        FUZZ_CHECK(rest.starts_with(line));
        rest.remove_prefix(line.size());
    }
    FUZZ_CHECK(rest.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    // The first part is the ffmpeg log, read both for an RMS level and for the pauses.
    const std::string_view log = input.Part();

    if (const auto level = PubUtils::ParseRmsLevel(log))
        FUZZ_CHECK(std::isfinite(*level));
    const std::vector<PubUtils::Pause> pauses = PubUtils::ParsePauses(log);
    // Pauses may touch but never overlap: each one starts no earlier than the previous one ends.
    for (std::size_t i = 0; i < pauses.size(); ++i) {
        FUZZ_CHECK(pauses[i].startMs >= 0 && pauses[i].startMs <= pauses[i].endMs);
        if (i > 0)
            FUZZ_CHECK(pauses[i].startMs >= pauses[i - 1].endMs);
    }

    std::vector<std::string> pieces;
    std::vector<std::int64_t> durationsUs;
    std::int64_t totalUs = 0;
    while (!input.Empty()) {
        // Durations as the MP3 reader gives them: up to a day a piece.
        const long long ms = input.Number(1000) % 86400000;
        durationsUs.push_back(ms * 1000);
        totalUs += std::max<std::int64_t>(0, ms * 1000);
        pieces.emplace_back(input.Part());
    }
    // Sentences are checked on each piece alone and again on the joined text, since a sentence can
    // run across a piece boundary.
    std::string text;
    for (const std::string& piece : pieces) {
        CheckSentences(piece);
        text += piece;
    }
    CheckSentences(text);

    // The same invariants must hold whether or not the parsed pauses steer the cue times.
    for (const bool withPauses : {false, true}) {
        const std::vector<PubUtils::Cue> cues =
            PubUtils::MakeCues(pieces, durationsUs, withPauses ? pauses : std::vector<PubUtils::Pause>{});
        const auto sentences = PubUtils::Sentences(text);
        // There is exactly one cue for each sentence of the joined text, carrying that sentence's
        // exact bytes.
        FUZZ_CHECK(cues.size() == sentences.size());
        for (std::size_t i = 0; i < cues.size(); ++i) {
            FUZZ_CHECK(cues[i].text ==
                       text.substr(sentences[i].first, sentences[i].second - sentences[i].first));
            FUZZ_CHECK(cues[i].startMs >= 0 && cues[i].startMs <= cues[i].endMs);
            if (i + 1 < cues.size())
                FUZZ_CHECK(cues[i].endMs == cues[i + 1].startMs);
            else
                FUZZ_CHECK(cues[i].endMs == std::max(cues[i].startMs, totalUs / 1000));
        }
        CheckWriters(cues);
    }
    return 0;
}
