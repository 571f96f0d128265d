#pragma once
// Judging MP3 audio with the real ffmpeg: running a program to its end with its output in files,
// decoding to 16-bit samples, and the length, level and pitch of what was decoded.

#include "support/test_env.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace audioprobe {

struct ProgramRun {
    int exitCode = -1;  // 128 + signal when killed by one
    std::string out;
    std::string err;
};

// Runs the program with stdout and stderr in files under `folder`; killed when it outlasts the
// timeout (exit code 128 + SIGKILL then). `name` keeps the files of parallel runs apart.
inline ProgramRun RunProgram(const std::vector<std::string>& command, const std::string& folder,
                             std::chrono::milliseconds timeout = std::chrono::seconds(60),
                             const std::string& name = "run") {
    const std::string outFile = folder + "/" + name + ".out";
    const std::string errFile = folder + "/" + name + ".err";
    std::vector<std::string> args = command;
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    ProgramRun run;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return run;
    int status = 0;
    if (!testenv::WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeout)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = testenv::ReadFile(outFile);
    run.err = testenv::ReadFile(errFile);
    return run;
}

struct DecodedAudio {
    bool decoded = false;  // ffmpeg ended well and reported no error
    std::string errors;
    double seconds = 0;
    double rms = 0;      // of the 16-bit samples: near 0 for silence
    double pitchHz = 0;  // median over the voiced frames, 50..500 Hz; 0 when none is voiced
};

// Voiced frames are the loud ones; in each the pitch period is the first lag at which the frame
// differs little from itself shifted (the YIN method): unlike the strongest self-similarity, it
// does not slip to a harmonic on low voices with a wide intonation. The median over the frames
// passes over the frames that still slip.
inline double MedianPitch(const std::vector<std::int16_t>& samples, int rate) {
    constexpr std::size_t kWindow = 1024;
    constexpr double kThreshold = 0.2;
    const std::size_t minLag = static_cast<std::size_t>(rate / 500);
    const std::size_t maxLag = static_cast<std::size_t>(rate / 50);
    std::vector<double> difference(maxLag + 1);
    std::vector<double> pitches;
    for (std::size_t start = 0; start + kWindow + maxLag <= samples.size(); start += kWindow) {
        const std::int16_t* frame = samples.data() + start;
        double energy = 0;
        for (std::size_t i = 0; i < kWindow; ++i)
            energy += double(frame[i]) * frame[i];
        if (energy / kWindow < 1e6)
            continue;
        // Each lag's difference over the mean of the differences up to it.
        double sum = 0;
        for (std::size_t lag = 1; lag <= maxLag; ++lag) {
            double d = 0;
            for (std::size_t i = 0; i < kWindow; ++i) {
                const double step = double(frame[i]) - frame[i + lag];
                d += step * step;
            }
            sum += d;
            difference[lag] = sum > 0 ? d * double(lag) / sum : 1;
        }
        for (std::size_t lag = minLag; lag <= maxLag; ++lag) {
            if (difference[lag] >= kThreshold)
                continue;
            while (lag < maxLag && difference[lag + 1] < difference[lag])
                ++lag;
            pitches.push_back(double(rate) / double(lag));
            break;
        }
    }
    if (pitches.empty())
        return 0;
    std::nth_element(pitches.begin(), pitches.begin() + pitches.size() / 2, pitches.end());
    return pitches[pitches.size() / 2];
}

// The files are named after `name` under `folder`, so parallel decodes need names of their own.
inline DecodedAudio Decode(const std::string& mp3, const std::string& folder, const std::string& name) {
    constexpr int kRate = 22050;
    const std::string in = folder + "/" + name + ".mp3";
    const std::string raw = folder + "/" + name + ".raw";
    testenv::WriteFile(in, mp3);
    const ProgramRun run = RunProgram({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", in, "-f", "s16le",
                                       "-ac", "1", "-ar", std::to_string(kRate), raw},
                                      folder, std::chrono::seconds(60), name);
    DecodedAudio audio;
    audio.errors = run.err;
    audio.decoded = run.exitCode == 0 && run.err.empty();
    const std::string pcm = testenv::ReadFile(raw);
    std::vector<std::int16_t> samples(pcm.size() / 2);
    std::memcpy(samples.data(), pcm.data(), samples.size() * 2);
    double sum = 0;
    for (const std::int16_t sample : samples)
        sum += double(sample) * sample;
    audio.seconds = double(samples.size()) / kRate;
    audio.rms = samples.empty() ? 0 : std::sqrt(sum / double(samples.size()));
    audio.pitchHz = MedianPitch(samples, kRate);
    return audio;
}

// espeak-ng's voice drifts with what the process has said before: the same text with the same
// settings can come out a few tones apart or a little longer. A test that compares what the
// offline engine says at different times calls this first: in a process that may have spoken
// already it runs the test again in a process of its own, expects it to pass there and returns
// false (the caller returns); in that fresh process it returns true and the test goes on.
inline bool InFreshEngine(const std::string& folder) {
    static constexpr char kFresh[] = "PARLATTO_FRESH_ENGINE";
    if (std::getenv(kFresh))
        return true;
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    ::setenv(kFresh, "1", 1);
    const ProgramRun run = RunProgram(
        {"/proc/self/exe", std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()},
        folder, std::chrono::seconds(120), "fresh");
    ::unsetenv(kFresh);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test."), std::string::npos) << run.out;
    return false;
}

}  // namespace audioprobe
