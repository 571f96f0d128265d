#pragma once
// The headless converter: turns text files into MP3 files with the real conversion manager, a
// steady tick and the platform message layer, shows progress per text (flushed line by line), and
// delivers each complete result as <name without its extension>.mp3 into the output folder, never
// over an existing file ("name (2).mp3"). A failed text names its failed pieces and their last
// errors on the error stream and delivers what audio it has as <name>.partial.mp3; the exit status
// is then 1.

#include "speech/pipeline_setup.h"

#include <chrono>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct ConvertOptions {
    enum class Action { Convert, Help, Version };
    Action action = Action::Convert;  // Help and Version: print and exit 0, nothing is converted
    int voice = 0;                    // 0: the stored "AudioType"
    SpeechOverrides speech;           // engine, speed, pitch, volume for this run; none is stored
    std::string outDir = ".";
    bool keepWork = false;
    std::chrono::milliseconds tick{1000};
    bool tickPaced = false;  // --tick-ms: one cloud start per tick instead of "RequestsPerSecond"
    std::vector<std::string> files;
};

enum ConvertExit { kConvertOk = 0, kConvertPieceFailed = 1, kConvertUsage = 2, kConvertInterrupted = 130 };

// Parses the command line; nullopt with a message on a usage error. Reached before any error,
// --help or --version ends the parsing with options whose action says so.
std::optional<ConvertOptions> ParseConvertArgs(const std::vector<std::string>& args, std::string& message);
const char* ConvertUsage();

// Runs the conversion of options.files in the current work folder, the cloud engine taking its
// pairs from `credentials`. `stop` is polled once per tick.
int RunConversion(const ConvertOptions& options, std::shared_ptr<CredentialPool> credentials,
                  std::ostream& out, std::ostream& err, bool tty, const volatile bool* stop = nullptr);
