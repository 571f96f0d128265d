#pragma once
// The pauses of spoken audio, as ffmpeg hears them: a first pass measures the audio's mean level, a
// second lists every stretch of at least kMinPauseMs that stays kPauseBelowDb under it. Relative to
// the audio's own level, so a quiet voice and a loud one are heard alike, and the fading tails the
// offline voice leaves between sentences count as pauses as a cloud voice's digital silence does.
// Errors are results; the ffmpeg logs are written in the folder and removed. Re-entrant.

#include "platform/process.h"
#include "speech/subtitles.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace PubUtils {

inline constexpr int kMinPauseMs = 80;
inline constexpr double kPauseBelowDb = 10;

struct PauseSearch {
    bool ok = false;
    std::string error;  // for the log
    std::vector<Pause> pauses;
};

// Finds the pauses of folder/audio; `stop` ends the search early (not ok).
PauseSearch FindPauses(const std::string& folder, const std::string& audio,
                       platform::ProcessStop* stop = nullptr,
                       platform::ProcessStarter& starter = platform::DefaultProcessStarter());

// The overall RMS level in dB from the log of ffmpeg's astats filter; none when absent or silent.
std::optional<double> ParseRmsLevel(std::string_view log);
// The pauses reported in the log of ffmpeg's silencedetect filter, in order.
std::vector<Pause> ParsePauses(std::string_view log);

}  // namespace PubUtils
