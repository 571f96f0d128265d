/*
 * Parses the converter's command line and runs one conversion over all given texts. Each distinct
 * text becomes a job on a single CAudioConvert, keyed by its absolute path; a loop then starts one
 * piece per tick and reads the status posts the pipeline sends through a message queue, each post
 * carrying a job key that selects its TextJob. A complete job's MP3 and extras are copied into the
 * output folder under free names drawn from one shared takenNames set. A failed job reports its
 * failed pieces and delivers any partial audio. The exit code keeps the first failure, except that
 * an unstartable text or an interrupt sets it directly.
 */
#include "convert/converter.h"

#include "core/helpers.h"
#include "core/logger.h"
#include "core/settings.h"
#include "platform/error.h"
#include "platform/file_ops.h"
#include "platform/message.h"
#include "platform/text_codec.h"
#include "speech/audio_convert.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <ostream>
#include <set>

namespace {

// One text's progress as the loop sees it: count and done are pieces, complete is set once the job
// is Complete or Failed, joining once the joining line has been printed, so that it shows only
// once per text.
struct TextJob {
    std::string path;  // the job key: the absolute path
    std::string name;  // as the user gave it
    int count = 0;
    int done = 0;
    // -1 matches no real percent, so the first report on a non-terminal stream always prints a
    // line, even at 0%.
    int shownPercent = -1;
    std::chrono::steady_clock::time_point started;
    bool complete = false;
    bool joining = false;
};

// Makes a path absolute against the working folder without resolving "..", links or repeated
// slashes: "/a" stays as it is, "" and "." become the folder itself, "./b" becomes folder + "/b",
// "c" becomes folder + "/c". If getcwd fails, the path comes back as given.
std::string Absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/')
        return path;
    char buffer[PATH_MAX];
    if (!::getcwd(buffer, sizeof buffer))
        return path;
    if (path.empty() || path == ".")
        return buffer;
    // Only one leading "./" is stripped, so "././b" gives folder + "/./b".
    return std::string(buffer) + "/" + (path.rfind("./", 0) == 0 ? path.substr(2) : path);
}

// Whole seconds since the job started (truncated), in FormatDuration's form.
std::string Elapsed(const TextJob& job) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - job.started)
            .count();
    return PubUtils::FormatDuration(static_cast<int>(seconds));
}

void ShowProgress(TextJob& job, std::ostream& out, bool tty) {
    // A text with no pieces counts as 100%. Example: 7 of 20 done gives 35%, and the bar gets 35 *
    // 30 / 100 = 10 '#' and 20 '.'.
    const int percent = job.count ? job.done * 100 / job.count : 100;
    if (tty) {
        constexpr int kWidth = 30;
        const int filled = percent * kWidth / 100;
        // On a terminal the same line is redrawn on each call: carriage return and an erase to its
        // end, then the bar; a newline is written only once the job is complete.
        out << "\r\033[K[" << std::string(static_cast<size_t>(filled), '#')
            << std::string(static_cast<size_t>(kWidth - filled), '.') << "] " << job.name << " " << job.done
            << "/" << job.count << " (" << percent << "%) " << Elapsed(job);
        if (job.complete)
            out << "\n";
        out.flush();
    } else if (percent != job.shownPercent || job.complete) {
        out << job.name << ": " << job.done << "/" << job.count << " pieces (" << percent << "%) "
            << Elapsed(job) << "\n";
        out.flush();  // a file or a pipe sees progress as it happens
    }
    // Remembered on both branches; only the non-terminal branch reads it.
    job.shownPercent = percent;
}

}  // namespace

const char* ConvertUsage() {
    return "usage: parlatto-convert [--engine local|cloud] [--voice N] [--speed N] [--pitch N] [--volume N]\n"
           "                        [--out DIR] [--keep-work] [--chapters] [--subtitles] FILE...\n"
           "       parlatto-convert --help | --version\n"
           "  FILE          a text (.txt) or a book (.epub .docx .pdf .html .htm .xhtml .md .markdown)\n"
           "  --engine E    local: offline, in this process; cloud: the speech service\n"
           "                (default: the stored choice; without one, cloud when the keys file has a pair\n"
           "                or TokenUrl/SynthesisUrl are set, else local)\n"
           "  --voice N     1 female, 2 male, 3 child, 4 expressive male (default: the stored choice)\n"
           "  --speed N     0 (slow) to 15 (fast), 5 normal (default: the stored setting)\n"
           "  --pitch N     0 (low) to 15 (high), 5 normal (default: the stored setting)\n"
           "  --volume N    0 (quiet) to 15 (loud), 5 normal (default: the stored setting)\n"
           "  none of these options is stored\n"
           "  --out DIR     where the MP3 files go (default: the current folder)\n"
           "  --keep-work   keep the work folder with the pieces and print where it is\n"
           "  --chapters    also one MP3 per chapter, in a folder named after the text\n"
           "  --subtitles   also name.srt and name.lrc beside name.mp3\n"
           "                (without these two: as the settings ChapterFiles and Subtitles say)\n"
           "  --tick-ms N   one cloud piece may start every N ms (default: the stored\n"
           "                RequestsPerSecond, 1 to 20 starts a second)\n";
}

std::optional<ConvertOptions> ParseConvertArgs(const std::vector<std::string>& args, std::string& message) {
    ConvertOptions options;
    // Consumes the value after `flag`. strtol in base 10 with a full-string check rejects "", "5x"
    // and anything outside [low, high]; an overflowing value saturates to LONG_MAX or LONG_MIN and
    // so also fails the range test. strtol skips leading white space and takes a sign, so " 5" and
    // "+5" pass.
    auto number = [&](size_t& i, const std::string& flag, int low, int high, int& value) {
        if (i + 1 >= args.size()) {
            message = flag + " needs a value";
            return false;
        }
        char* end = nullptr;
        const long parsed = std::strtol(args[++i].c_str(), &end, 10);
        if (args[i].empty() || *end != '\0' || parsed < low || parsed > high) {
            message = flag + " must be a number from " + std::to_string(low) + " to " + std::to_string(high);
            return false;
        }
        value = static_cast<int>(parsed);
        return true;
    };
    bool onlyFiles = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Anything not starting with '-', the empty string and a lone "-" are file names, and
        // after "--" every argument is one.
        if (onlyFiles || arg.empty() || arg[0] != '-' || arg == "-") {
            options.files.push_back(arg);
        } else if (arg == "--") {
            onlyFiles = true;
        } else if (arg == "--help" || arg == "-h" || arg == "--version") {
            // A fresh ConvertOptions: whatever was parsed before is dropped and later arguments
            // are never looked at, even bad ones; errors before this point have already returned.
            ConvertOptions shown;
            shown.action =
                arg == "--version" ? ConvertOptions::Action::Version : ConvertOptions::Action::Help;
            return shown;
        } else if (arg == "--voice") {
            if (!number(i, arg, 1, 4, options.voice))
                return std::nullopt;
        } else if (arg == "--engine") {
            EngineKind kind = EngineKind::Local;
            // The value is checked before it is consumed; a missing value and an unknown engine
            // give the same message.
            if (i + 1 >= args.size() || !ParseEngine(args[i + 1], kind)) {
                message = "--engine must be local or cloud";
                return std::nullopt;
            }
            ++i;
            options.speech.engine = kind;
        } else if (arg == "--speed" || arg == "--pitch" || arg == "--volume") {
            int level = 0;
            if (!number(i, arg, 0, 15, level))
                return std::nullopt;
            (arg == "--speed"   ? options.speech.speed
             : arg == "--pitch" ? options.speech.pitch
                                : options.speech.volume) = level;
        } else if (arg == "--tick-ms") {
            int ms = 0;
            if (!number(i, arg, 1, 60000, ms))
                return std::nullopt;
            options.tick = std::chrono::milliseconds(ms);
            // RunConversion reads this to switch off the RequestsPerSecond pacing.
            options.tickPaced = true;
        } else if (arg == "--out") {
            if (i + 1 >= args.size()) {
                message = "--out needs a folder";
                return std::nullopt;
            }
            options.outDir = args[++i];
        } else if (arg == "--keep-work") {
            options.keepWork = true;
        } else if (arg == "--chapters") {
            options.speech.chapterFiles = true;
        } else if (arg == "--subtitles") {
            options.speech.subtitles = true;
        } else {
            message = "unknown option " + arg;
            return std::nullopt;
        }
    }
    // Help and Version return earlier, so only a real conversion needs a file.
    if (options.files.empty()) {
        message = "no text file given";
        return std::nullopt;
    }
    return options;
}

int RunConversion(const ConvertOptions& options, std::shared_ptr<CredentialPool> credentials,
                  std::ostream& out, std::ostream& err, bool tty, const volatile bool* stop) {
    // Nothing is started if the output folder neither exists nor can be made.
    if (!platform::IsDirectory(options.outDir) && !platform::MakeDirs(options.outDir, 0755)) {
        err << "parlatto-convert: " << options.outDir << ": the output folder cannot be created\n";
        return kConvertUsage;
    }
    SpeechOverrides speech = options.speech;
    // 0 means no --voice was given, and the overrides keep their own voice value.
    if (options.voice != 0)
        speech.voice = options.voice;

    platform::MessageQueue window;
    PipelineSources sources;
    sources.credentials = std::move(credentials);
    // The engine posts a job's key through the queue's handle; the loop below matches it against
    // `jobs`.
    sources.postStatus = [handle = window.Handle()](const std::string& job) {
        PostConvertStatus(handle, job);
    };
    // Read once: a voice picked in the window meanwhile does not reach this run's texts.
    sources.voice = [stored = ReadSetting(Setting::AudioType)] { return stored; };
    int exitCode = kConvertOk;
    // Only the first failure code is kept; later failures do not replace it.
    auto worsen = [&exitCode](int code) {
        if (exitCode == kConvertOk)
            exitCode = code;
    };
    std::map<std::string, TextJob> jobs;
    const std::string outDir = Absolute(options.outDir);
    // One set for the whole run: main files, partial files and extras all draw from it, so two
    // texts named alike get "name.mp3" and "name (2).mp3".
    std::set<std::string> takenNames;  // two texts of one name must not deliver to one file
    {
        ConvertContext context = MakeConvertContext(std::move(sources), speech);
        if (options.tickPaced)
            context.requestsPerSecond = 0;
        // The per-text cache count is printed only when a cache with a positive size limit is in
        // use.
        const bool cached = context.cache && context.cache->LimitBytes() > 0;
        CAudioConvert convert(std::move(context));
        // A failed text still delivers what it has, under a name that says so.
        convert.SetJoinPartial(true);
        std::set<std::string> seen;
        for (const std::string& file : options.files) {
            const std::string path = Absolute(file);
            // Keys are absolute, so "a.txt" and "./a.txt" count once, and messages use the first
            // spelling.
            if (!seen.insert(path).second)
                continue;  // the same text twice would replace its own job
            PubUtils::TextError error = PubUtils::TextError::None;
            if (!convert.StartJob(path, &error)) {
                // The reason in English and in the window's own words.
                err << "parlatto-convert: " << file << ": " << PubUtils::TextErrorText(error) << " ("
                    << platform::WideToUtf8(PubUtils::TextErrorTextZh(error)) << ")\n";
                err.flush();
                // Set directly: up to here exitCode can only be Ok or usage, and later piece
                // failures no longer change it, so this run ends with 2.
                exitCode = kConvertUsage;
                continue;
            }
            // joining is left at its default false; count is filled right after the job starts.
            TextJob job{path, file, 0, 0, -1, std::chrono::steady_clock::now(), false};
            job.count = convert.PieceCount(path);
            if (cached)
                out << file << ": " << convert.GetJobOutcome(path).fromCache << "/" << job.count
                    << " pieces from the cache\n";
            out.flush();
            jobs.emplace(path, job);
        }
        // Jobs not yet finished; the loop ends when it reaches 0 or a stop is seen.
        size_t open = jobs.size();
        // The first piece starts one tick after the jobs.
        auto next = std::chrono::steady_clock::now() + options.tick;
        while (open > 0 && !(stop && *stop)) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= next) {
                convert.StartNextTask();
                // The next start is counted from now, not from the missed time, so a late loop
                // does not catch up with a burst of starts.
                next = now + options.tick;
                continue;
            }
            // Short waits, so that a stop request is seen promptly even with a long tick.
            auto message =
                window.Wait(std::min(std::chrono::duration_cast<std::chrono::milliseconds>(next - now) +
                                         std::chrono::milliseconds(1),
                                     std::chrono::milliseconds(200)));
            // Timeouts come back empty and are skipped like other messages.
            if (!message || message->id != WM_CONVERT_STATUS)
                continue;
            const std::string* key = message->PayloadAs<std::string>();
            auto it = key ? jobs.find(*key) : jobs.end();
            // Posts for unknown keys or finished jobs are dropped, so a late post can never lower
            // `open` twice for one job.
            if (it == jobs.end() || it->second.complete)
                continue;
            TextJob& job = it->second;
            const JobOutcome outcome = convert.GetJobOutcome(*key);
            job.done = static_cast<int>(convert.GetFinishedPieces(*key).size());
            // A quick join may be over before its post is read: it is announced all the same.
            const bool joined = outcome.state == JobState::Joining || outcome.state == JobState::Complete ||
                                !outcome.joinError.empty() || !outcome.partialFile.empty();
            if (joined && !job.joining) {
                job.joining = true;
                if (tty)
                    out << "\r\033[K";
                out << job.name << ": joining " << outcome.withAudio << " pieces (合并中)\n";
                out.flush();
            }
            // While joining there is no progress line; the next post brings the result.
            if (outcome.state == JobState::Joining)
                continue;
            job.complete = outcome.state == JobState::Complete || outcome.state == JobState::Failed;
            ShowProgress(job, out, tty);
            if (!job.complete)
                continue;
            // Reached once per job, because completed jobs are skipped above.
            --open;
            const std::string name = PubUtils::ResultFileName(job.path);
            std::string result;
            if (outcome.state == JobState::Complete) {
                // On failure `result` holds the last target tried, and errno comes from the failed
                // copy.
                if (PubUtils::CopyToFreeName(outcome.audioFile, outDir, name, takenNames, result)) {
                    out << job.name << ": " << outcome.count << " pieces, " << outcome.syntheses
                        << " syntheses, at most " << outcome.mostSyntheses << " for one piece\n";
                    out << job.name << " -> " << result << "\n";
                    const ExtrasDelivery extras = DeliverExtras(outcome, result, takenNames);
                    for (const std::string& file : extras.files)
                        out << job.name << " -> " << file << "\n";
                    if (!extras.chapterFolder.empty())
                        out << job.name << " -> " << extras.chapterFolder << "/ ("
                            << outcome.chapterTitles.size() << " chapters)\n";
                    for (const std::string& failure : extras.failed) {
                        err << "parlatto-convert: " << job.name << ": cannot write " << failure << "\n";
                        // Each extra that cannot be written marks the run as failed, though the
                        // main file is delivered.
                        worsen(kConvertPieceFailed);
                    }
                } else {
                    err << "parlatto-convert: " << job.name << ": cannot write " << result << ": "
                        << platform::ErrorText(errno) << "\n";
                    worsen(kConvertPieceFailed);
                }
                out.flush();
                err.flush();
                continue;
            }
            worsen(kConvertPieceFailed);
            // No failed pieces means every piece had audio and the join itself failed.
            if (!outcome.failedPieces.empty()) {
                std::string numbers;
                for (const FailedPiece& piece : outcome.failedPieces)
                    numbers += (numbers.empty() ? "" : ", ") + std::to_string(piece.number);
                err << "parlatto-convert: " << job.name << ": " << outcome.failedPieces.size() << " of "
                    << outcome.count << " pieces failed (" << numbers << ")\n";
                for (const FailedPiece& piece : outcome.failedPieces)
                    err << "  piece " << piece.number << ": " << piece.failure.Describe() << "\n";
            } else {
                err << "parlatto-convert: " << job.name
                    << ": the pieces could not be joined: " << outcome.joinError << "\n";
            }
            if (!outcome.partialFile.empty()) {
                // ResultFileName always ends the name in ".mp3", so four bytes come off:
                // "book.mp3" becomes "book.partial.mp3".
                const std::string partialName = name.substr(0, name.size() - 4) + ".partial.mp3";
                if (PubUtils::CopyToFreeName(outcome.partialFile, outDir, partialName, takenNames, result))
                    err << "parlatto-convert: " << job.name << ": the pieces that have audio are in "
                        << result << "\n";
            }
            err.flush();
        }
        // Jobs left open mean the stop flag ended the loop; 130 then replaces any earlier code.
        if (open > 0) {
            err << "parlatto-convert: interrupted\n";
            exitCode = kConvertInterrupted;
        }
    }
    return exitCode;
}
