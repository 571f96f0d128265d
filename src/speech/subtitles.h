#pragma once
// Subtitles that follow the speech: one cue per sentence, timed by where the sentence starts in the
// joined audio. A sentence ends at 。！？!?；… (closing quotes and brackets after them belong to it)
// or at a line end; one of more than kMaxCueChars characters is cut after the last "，" or ","
// within them, else after kMaxCueChars characters. A cue starts at its piece's start in the joined
// audio plus the share of the piece's duration that the characters before it take: a Chinese
// character weighs 1, a Latin letter or digit 0.3, punctuation 0.5 and spaces 0. Where the pauses
// of the audio are known, each estimate moves to where the speech resumes after the pause nearest
// it, which the audio knows better than any weighting. Re-entrant.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace PubUtils {

inline constexpr std::size_t kMaxCueChars = 40;

struct Cue {
    std::int64_t startMs = 0;
    std::int64_t endMs = 0;
    std::string text;  // as written, without the spaces and line breaks around it
};

// The sentences of a text as [begin, end) byte ranges, blanks left out, cut as above.
std::vector<std::pair<std::size_t, std::size_t>> Sentences(std::string_view text);

// How long a text takes to speak, in the weights above.
double SpeechWeight(std::string_view text);

// A pause in the joined audio.
struct Pause {
    std::int64_t startMs = 0;
    std::int64_t endMs = 0;  // where the speech resumes
};

// How far from its estimate a cue looks for the pause that starts it.
inline constexpr std::int64_t kPauseSearchMs = 1000;

// The cues of the pieces (in order, their concatenation being the text) whose audio lasts
// durationsUs each, heard to pause where `pauses` says (in order, not overlapping; none for the
// estimate alone). A cue that opens its piece starts with it. Each other cue is first estimated as
// the share of the piece's remaining time, after the last cue placed, that the text up to it
// takes; it then moves to the end of the pause nearest that estimate, within kPauseSearchMs,
// inside its piece and after the cue before, so that one misjudged sentence does not shift those
// after it. A cue ends where the next begins; the last where the audio ends.
std::vector<Cue> MakeCues(const std::vector<std::string>& pieces,
                          const std::vector<std::int64_t>& durationsUs,
                          const std::vector<Pause>& pauses = {});

// SubRip: numbered from 1, times as HH:MM:SS,mmm.
std::string ToSrt(const std::vector<Cue>& cues);
// LRC: one line per cue, [mm:ss.xx] (minutes may pass 59).
std::string ToLrc(const std::vector<Cue>& cues);

}  // namespace PubUtils
