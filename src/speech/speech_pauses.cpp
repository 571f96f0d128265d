/*
 * Runs ffmpeg twice over one audio file in the given folder and turns its logs into pauses.
 * RunLogged starts ffmpeg with the caller's arguments, sends its output to a log file in the
 * folder, reads that log back and removes it, and reports a failed start, a stop or a nonzero exit
 * as an error string. FindPauses first runs astats for the overall RMS level, then runs
 * silencedetect with a threshold kPauseBelowDb under that level. The second run needs the first's
 * level, so the order is fixed, and either failing ends the search with that run's error.
 * NumberAfter pulls the figures out of both logs.
 */
#include "speech/speech_pauses.h"

#include "platform/file_ops.h"
#include "speech/audio_join.h"

#include <unistd.h>
#include <charconv>
#include <cmath>

namespace PubUtils {
namespace {

// Each pass has its own log name, so the level log and the pause log never share a file.
constexpr char kLevelLog[] = "levels.log";
constexpr char kPauseLog[] = "pauses.log";
// Longer than any audio (about 30 years).
constexpr double kMaxSeconds = 1e9;

// The number after `key` on the same line, from `from` on; npos in `next` when there is none.
std::optional<double> NumberAfter(std::string_view log, std::string_view key, std::size_t from,
                                  std::size_t* next) {
    // next is set before any parsing: past the key when the key is found, so a caller looping on
    // it still advances when no number follows; npos tells the caller the key does not occur
    // again.
    const std::size_t at = log.find(key, from);
    *next = at == std::string_view::npos ? at : at + key.size();
    if (at == std::string_view::npos)
        return std::nullopt;
    std::size_t begin = at + key.size();
    // from_chars takes no leading spaces, so they are skipped here first.
    while (begin < log.size() && log[begin] == ' ')
        ++begin;
    double value = 0;
    const auto [end, ec] = std::from_chars(log.data() + begin, log.data() + log.size(), value);
    // from_chars also reads spelled infinities and NaN; the finite check refuses them like a
    // missing number, which is how a silent file's infinite level becomes none.
    if (ec != std::errc() || !std::isfinite(value))
        return std::nullopt;
    *next = static_cast<std::size_t>(end - log.data());
    // On success next points just past the number rather than just past the key.
    return value;
}

struct Logged {
    bool ok = false;
    std::string error;
    std::string log;
};

Logged RunLogged(const std::string& folder, const std::vector<std::string>& args, const char* logName,
                 platform::ProcessStop* stop, platform::ProcessStarter& starter) {
    platform::SpawnRequest request;
    request.program = FfmpegPath();
    request.args = {"-hide_banner", "-nostats", "-v", "info"};
    request.args.insert(request.args.end(), args.begin(), args.end());
    request.workingDir = folder;
    request.output = platform::OutputRouting::ToFile;
    request.outputFile = logName;
    request.stop = stop;
    const platform::SpawnResult result = starter.RunAndWait(request);
    const std::string path = folder + "/" + logName;
    Logged logged;
    // The log is read with 64u << 20 (64 MiB) as the limit and unlinked whether or not the read
    // worked.
    if (auto text = platform::ReadWholeFile(path, 64u << 20))
        logged.log = std::move(*text);
    ::unlink(path.c_str());
    // A stop is checked before the exit code, so a run ended by the stop reports "stopped" and not
    // the exit code it was killed with.
    if (!result.started)
        logged.error = "ffmpeg could not be started";
    else if (stop && stop->Stopped())
        logged.error = "stopped";
    else if (result.exitCode != 0)
        logged.error = "ffmpeg failed with exit code " + std::to_string(result.exitCode);
    logged.ok = logged.error.empty();
    return logged;
}

}  // namespace

// Searching from the last "Overall" skips any per-channel figure before it; without that word the
// first "RMS level dB:" in the log is taken.
std::optional<double> ParseRmsLevel(std::string_view log) {
    // astats prints the channels' figures first and the overall ones after "Overall".
    const std::size_t overall = log.rfind("Overall");
    std::size_t next = 0;
    // next is required by NumberAfter but not used here.
    return NumberAfter(log, "RMS level dB:", overall == std::string_view::npos ? 0 : overall, &next);
}

std::vector<Pause> ParsePauses(std::string_view log) {
    std::vector<Pause> pauses;
    std::size_t from = 0;
    while (from != std::string_view::npos) {
        std::size_t next = 0;
        const std::optional<double> end = NumberAfter(log, "silence_end:", from, &next);
        // npos means no further "silence_end:" exists; an end with an unreadable number still
        // moves `from` past its key, so the loop cannot stall.
        if (next == std::string_view::npos)
            break;
        std::size_t after = next;
        const std::optional<double> duration = NumberAfter(log, "silence_duration:", next, &after);
        // The duration must lie on the same line as its end (after <= lineEnd), so the figure of a
        // later line is never paired with this end.
        const std::size_t lineEnd = log.find('\n', next);
        // A silence ends inside the audio; a figure outside any audio's length is a garbled line,
        // and would not fit the milliseconds either.
        if (end && duration && *end >= 0 && *end <= kMaxSeconds && *duration >= 0 &&
            (lineEnd == std::string_view::npos || after <= lineEnd)) {
            // Example: end 3.25 s and duration 0.4 s give startMs 2850 and endMs 3250; a duration
            // longer than the end clamps the start to 0.
            const auto endMs = static_cast<std::int64_t>(std::llround(*end * 1000));
            const auto startMs =
                static_cast<std::int64_t>(std::llround(std::max(0.0, *end - *duration) * 1000));
            // A pause that starts before the previous one ends is dropped, keeping the list
            // ordered and non-overlapping as MakeCues expects.
            if (pauses.empty() || startMs >= pauses.back().endMs)
                pauses.push_back({startMs, endMs});
        }
        // Continues past this end's number, so the duration just read is not searched again as a
        // key.
        from = next;
    }
    return pauses;
}

PauseSearch FindPauses(const std::string& folder, const std::string& audio, platform::ProcessStop* stop,
                       platform::ProcessStarter& starter) {
    PauseSearch search;
    const Logged levels = RunLogged(
        folder,
        {"-i", audio, "-af", "astats=measure_perchannel=none:measure_overall=RMS_level", "-f", "null", "-"},
        kLevelLog, stop, starter);
    if (!levels.ok) {
        search.error = levels.error;
        return search;
    }
    const std::optional<double> level = ParseRmsLevel(levels.log);
    if (!level) {
        search.error = "the audio has no measurable level";
        return search;
    }
    // to_chars, not printf: the decimal point must not follow the user's locale.
    char threshold[32];
    // Example: a level of -23.4 dB gives -33.4, so the filter reads
    // "silencedetect=n=-33.4dB:d=80ms".
    const auto written = std::to_chars(threshold, threshold + sizeof threshold, *level - kPauseBelowDb,
                                       std::chars_format::fixed, 1);
    const std::string filter = "silencedetect=n=" + std::string(threshold, written.ptr) +
                               "dB:d=" + std::to_string(kMinPauseMs) + "ms";
    const Logged found =
        RunLogged(folder, {"-i", audio, "-af", filter, "-f", "null", "-"}, kPauseLog, stop, starter);
    if (!found.ok) {
        search.error = found.error;
        return search;
    }
    search.ok = true;
    search.pauses = ParsePauses(found.log);
    return search;
}

}  // namespace PubUtils
