// Crash dumps, each case in a child process (the probe) that installs the handler and fails; the
// dumps are read back with the format's reference tools (minidump_stackwalk, lldb).

#include "core/paths.h"
#include "crashdump/dump_reading.h"
#include "maintenance/log_upload_check.h"
#include "maintenance/up_load_log.h"
#include "platform/clock.h"
#include "support/loopback_server.h"
#include "support/test_env.h"
#include "support/zip_reader.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using dumpreading::Capture;
using dumpreading::DeathBy;
using dumpreading::Quote;
using dumpreading::Tool;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// A zone half an hour off any whole-hour zone, so that a wrong conversion shows in the name.
constexpr char kZone[] = "<+0530>-5:30";

std::string LocalStamp(time_t when) {
    return platform::FormatLocalTime(when, "%Y%m%d%H%M%S");
}

std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        names.push_back(entry.path().filename().string());
    return names;
}

// The part of minidump_stackwalk's report that belongs to one thread.
std::string ThreadSection(const std::string& report, const std::string& heading) {
    const size_t start = report.find(heading);
    if (start == std::string::npos)
        return {};
    size_t end = report.find("\nThread ", start + 1);
    const size_t modules = report.find("\nLoaded modules:", start + 1);
    if (end == std::string::npos || (modules != std::string::npos && modules < end))
        end = modules;
    return report.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

class CrashDumpTest : public testenv::TempEnvTest {
protected:
    CrashDumpTest() {
        fs::create_directories(env.DataDir());  // the program's data folder is there before the handler
    }

    std::string Folder() const { return env.DataDir() + "/crashDumps"; }

    // How the probe ended (dumpreading::Ending); its standard error goes to `errors` when named.
    std::string RunProbe(const std::string& mode, const std::string& program = CRASH_PROBE,
                         const std::string& errors = "/dev/null") {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::string folder = Folder();
        std::string name = mode;
        std::vector<char*> argv{const_cast<char*>(program.c_str()), name.data(), folder.data(), nullptr};
        before_ = ::time(nullptr);
        pid_t pid = -1;
        const int error = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(error, 0) << program;
        int status = 0;
        if (error == 0)
            ::waitpid(pid, &status, 0);
        // time() reads the coarse clock, which may lag behind the one the handler reads.
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        after_ = now.tv_sec;
        return error == 0 ? dumpreading::Ending(status) : "not started";
    }

    // The one dump of the folder; its name must be the local time of the crash.
    std::string OnlyDump(const std::string& folder, const std::string& prefix = "") {
        const std::vector<std::string> names = Names(folder);
        std::string escaped;
        for (char c : prefix)
            escaped += c == '.' ? std::string("\\.") : std::string(1, c);
        const std::regex pattern(escaped + "[0-9]{14}\\.dmp");
        std::vector<std::string> dumps;
        for (const std::string& name : names)
            if (std::regex_match(name, pattern))
                dumps.push_back(name);
        EXPECT_EQ(dumps.size(), 1u) << ::testing::PrintToString(names);
        if (dumps.size() != 1)
            return {};
        const std::string stamp = dumps[0].substr(prefix.size(), 14);
        EXPECT_GE(stamp, LocalStamp(before_));
        EXPECT_LE(stamp, LocalStamp(after_));
        return folder + "/" + dumps[0];
    }

    // Symbol files for the probe and the system libraries it runs on, laid out as the tools expect.
    std::string Symbols() {
        const std::string root = env.Root() + "/symbols";
        // The libraries by their links, as the loader finds them: the files are named
        // libstdc++.so.6.0.30 and libQt6Core.so.6.4.2, the symbols by the SONAME.
        for (const std::string& binary :
             {std::string(CRASH_PROBE), std::string("/lib/x86_64-linux-gnu/libc.so.6"),
              std::string("/lib/x86_64-linux-gnu/libstdc++.so.6"),
              std::string("/lib/x86_64-linux-gnu/libgcc_s.so.1"),
              std::string("/lib/x86_64-linux-gnu/libQt6Core.so.6")}) {
            const std::string text = Capture(Quote(Tool("dump_syms")) + " " + Quote(binary));
            char id[128] = {}, name[256] = {};
            if (std::sscanf(text.c_str(), "MODULE Linux x86_64 %127s %255s", id, name) != 2) {
                ADD_FAILURE() << "dump_syms gave no symbols for " << binary << " (run scripts/setup)";
                continue;
            }
            const std::string folder = root + "/" + name + "/" + id;
            fs::create_directories(folder);
            testenv::WriteFile(folder + "/" + name + ".sym", text);
        }
        return root;
    }

    std::string StackWalk(const std::string& dump) {
        return Capture(Quote(Tool("minidump_stackwalk")) + " " + Quote(dump) + " " + Quote(Symbols()));
    }

    // Runs the start-up upload check against a loopback server; the archive it would send.
    std::vector<testenv::ZipEntry> UploadCheck(size_t* requests) {
        testenv::LoopbackServer server;
        PubUtils::SetLogUploadUrlForTesting(server.Url("/upload"));
        testenv::WriteFile(env.DataDir() + "/Parlatto.log", "an earlier run\r\n");
        PubUtils::CheckLogUpload(env.DataDir(), true);
        EXPECT_TRUE(CUpLoadLog::WaitForUploadsForTesting(std::chrono::seconds(30)));
        PubUtils::SetLogUploadUrlForTesting({});
        *requests = server.Requests().size();
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(PubUtils::GetTempDir(), error))
            if (entry.path().filename().string().rfind("Parlatto", 0) == 0)
                return testenv::ReadZip(entry.path().string());
        return {};
    }

    time_t before_ = 0;
    time_t after_ = 0;

private:
    testenv::ScopedTimeZone zone_{kZone};
};

struct CrashCase {
    const char* mode;
    int signo;  // the process dies of it once the dump is written
    const char* reason;
    const char* function;
    bool onWorker;
    const char* via = nullptr;  // a library frame on the way, named by symbols found by SONAME
};

void PrintTo(const CrashCase& c, std::ostream* out) {
    *out << c.mode;
}

class CrashCaseTest : public CrashDumpTest, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(CrashCaseTest, OneDumpNamesTheCrashingFunctionAndTheProcessDiesOfTheSignal) {
    const CrashCase& c = GetParam();
    ASSERT_EQ(RunProbe(c.mode), DeathBy(c.signo));

    const std::string dump = OnlyDump(Folder());
    ASSERT_FALSE(dump.empty());
    const std::string report = StackWalk(dump);
    EXPECT_THAT(report, HasSubstr(std::string("Crash reason:  ") + c.reason));
    const std::string crashed =
        ThreadSection(report, c.onWorker ? "Thread 1 (crashed)" : "Thread 0 (crashed)");
    EXPECT_THAT(crashed, HasSubstr(std::string("crash_probe!") + c.function)) << report;
    if (c.via) {
        EXPECT_THAT(crashed, HasSubstr(c.via)) << report;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CrashCaseTest,
    ::testing::Values(CrashCase{"null-main", SIGSEGV, "SIGSEGV", "CrashProbeWriteNull", false},
                      CrashCase{"null-worker", SIGSEGV, "SIGSEGV", "CrashProbeWriteNull", true},
                      CrashCase{"abort", SIGABRT, "SIGABRT", "CrashProbeAbort", false},
                      CrashCase{"overflow-worker", SIGSEGV, "SIGSEGV", "CrashProbeRecurse", true},
                      // std::terminate ends as the abort it stands for.
                      CrashCase{"throw", SIGABRT, "SIGABRT", "CrashProbeThrow", false,
                                "libstdc++.so.6!__cxa_throw"},
                      CrashCase{"qt-slot", SIGSEGV, "SIGSEGV", "CrashProbeWriteNull", false,
                                "libQt6Core.so.6!QObject::objectNameChanged"},
                      // Every descriptor taken when the fault comes.
                      CrashCase{"no-descriptors", SIGSEGV, "SIGSEGV", "CrashProbeWriteNull", false}),
    [](const auto& info) {
        std::string name = info.param.mode;
        std::erase(name, '-');
        return name;
    });

TEST_F(CrashDumpTest, EveryThreadIsInTheDumpWithItsStack) {
    // Three threads wait on a condition, one waits in read() with every signal blocked.
    ASSERT_EQ(RunProbe("bystanders"), DeathBy(SIGSEGV));
    const std::string dump = OnlyDump(Folder());
    ASSERT_FALSE(dump.empty());
    const std::string report = StackWalk(dump);

    EXPECT_THAT(ThreadSection(report, "Thread 0 (crashed)"), HasSubstr("CrashProbeWriteNull"));
    for (const char* heading : {"Thread 1\n", "Thread 2\n", "Thread 3\n"})
        EXPECT_THAT(ThreadSection(report, heading), HasSubstr("pthread_cond_wait")) << heading << report;
    EXPECT_THAT(ThreadSection(report, "Thread 4\n"), HasSubstr("libc.so.6!read")) << report;
    EXPECT_THAT(report, Not(HasSubstr("Thread 5")));

    const std::string modules = report.substr(report.find("Loaded modules:"));
    EXPECT_THAT(modules, HasSubstr("crash_probe"));
    EXPECT_THAT(modules, HasSubstr("(main)"));
    EXPECT_THAT(modules, HasSubstr("libc.so.6"));

    // The other reference reader opens it too, with the signal and the function.
    const std::string lldb = Capture("lldb --no-lldbinit -b -c " + Quote(dump) + " -o 'thread list' -o bt");
    EXPECT_THAT(lldb, HasSubstr("stop reason = signal SIGSEGV"));
    EXPECT_THAT(lldb, HasSubstr("CrashProbeWriteNull"));
}

TEST_F(CrashDumpTest, TheEnvironmentIsNeitherInTheDumpNorInTheUpload) {
    // Made at run time, so that it is in no file the probe maps either.
    const std::string marker =
        "parlatto-secret-" + std::to_string(::getpid()) + "-" + std::to_string(::time(nullptr));
    ::setenv("PARLATTO_TEST_SECRET", marker.c_str(), 1);
    const std::string ending = RunProbe("null-main");
    ::unsetenv("PARLATTO_TEST_SECRET");
    ASSERT_EQ(ending, DeathBy(SIGSEGV));
    const std::string dump = OnlyDump(Folder());
    ASSERT_FALSE(dump.empty());
    const std::string bytes = testenv::ReadFile(dump);
    EXPECT_EQ(bytes.find(marker), std::string::npos);
    // Cut off above the program's first frame, not below it.
    EXPECT_THAT(ThreadSection(StackWalk(dump), "Thread 0 (crashed)"), HasSubstr("crash_probe!_start"));

    size_t requests = 0;
    const std::vector<testenv::ZipEntry> sent = UploadCheck(&requests);
    EXPECT_EQ(requests, 1u);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].content, bytes) << sent[0].name;
    for (const testenv::ZipEntry& entry : sent)
        EXPECT_EQ(entry.content.find(marker), std::string::npos) << entry.name;
}

TEST_F(CrashDumpTest, ADumpCutShortIsNeverSentAndGoesOnceStale) {
    EXPECT_EQ(RunProbe("interrupted"), DeathBy(SIGKILL));
    const std::vector<std::string> left = Names(Folder());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_THAT(left[0], MatchesRegex("[0-9]{14}\\.dmp\\.tmp"));
    const std::string temporary = Folder() + "/" + left[0];

    size_t requests = 0;
    EXPECT_TRUE(UploadCheck(&requests).empty());
    EXPECT_EQ(requests, 0u);
    EXPECT_TRUE(testenv::Exists(temporary));

    // The next start leaves a young one alone, as it may be another instance's dump in the
    // making, and removes an old one.
    EXPECT_EQ(RunProbe("detached"), DeathBy(SIGSEGV));
    EXPECT_TRUE(testenv::Exists(temporary));
    fs::last_write_time(temporary, fs::last_write_time(temporary) - std::chrono::minutes(5));
    EXPECT_EQ(RunProbe("detached"), DeathBy(SIGSEGV));
    EXPECT_TRUE(Names(Folder()).empty());
}

TEST_F(CrashDumpTest, TheDumpDescribesTheProcessor) {
    ASSERT_EQ(RunProbe("null-main"), DeathBy(SIGSEGV));
    const std::string dump = OnlyDump(Folder());
    ASSERT_FALSE(dump.empty());
    const std::string text = Capture(Quote(Tool("minidump_dump")) + " " + Quote(dump));

    const std::string cpuinfo = testenv::ReadFile("/proc/cpuinfo");
    const size_t model = cpuinfo.find("model name");
    ASSERT_NE(model, std::string::npos) << cpuinfo;
    EXPECT_THAT(text, HasSubstr("Stream MD_LINUX_CPU_INFO:\nprocessor\t: 0\n"));
    EXPECT_THAT(text, HasSubstr(cpuinfo.substr(model, cpuinfo.find('\n', model) - model)));
}

TEST_F(CrashDumpTest, ConcurrentFaultsWriteOneDump) {
    ASSERT_EQ(RunProbe("concurrent"), DeathBy(SIGSEGV));
    const std::string dump = OnlyDump(Folder());
    ASSERT_FALSE(dump.empty());
    EXPECT_THAT(StackWalk(dump), HasSubstr("(crashed)\n 0  crash_probe!CrashProbeWriteNull"));
}

TEST_F(CrashDumpTest, AfterDetachTheSystemHandlesTheFault) {
    EXPECT_EQ(RunProbe("detached"), DeathBy(SIGSEGV));
    EXPECT_TRUE(Names(Folder()).empty()) << "the folder is made at installation, but stays empty";
}

TEST_F(CrashDumpTest, TheShutdownSwitchesDumpsOff) {
    EXPECT_EQ(RunProbe("after-app-exit"), DeathBy(SIGSEGV));
    EXPECT_TRUE(Names(Folder()).empty());
    EXPECT_THAT(testenv::ReadFile(env.DataDir() + "/Parlatto.log"), HasSubstr("app exit"));
}

TEST_F(CrashDumpTest, WithoutItsFolderTheDumpGoesBesideTheExecutable) {
    const std::string install = env.ExeDir();
    fs::create_directories(install);
    const std::string program = install + "/crash_probe";
    fs::copy_file(CRASH_PROBE, program);

    ASSERT_EQ(RunProbe("folder-removed", program), DeathBy(SIGSEGV));

    EXPECT_FALSE(testenv::Exists(Folder()));
    const std::string dump = OnlyDump(install, "crash_probe.");
    ASSERT_FALSE(dump.empty());
    EXPECT_THAT(StackWalk(dump), HasSubstr("crash_probe!CrashProbeWriteNull"));
}

TEST_F(CrashDumpTest, AFileThatCannotBeMadeIsReportedWhenAskedAndStillEndsWithTheSignal) {
    // Folders in the way of every name the next seconds can give.
    fs::create_directories(Folder());
    const time_t now = ::time(nullptr);
    for (int i = 0; i < 30; ++i)
        fs::create_directory(Folder() + "/" + LocalStamp(now + i) + ".dmp");

    const std::string output = env.Root() + "/stderr";
    ASSERT_EQ(RunProbe("report-failure", CRASH_PROBE, output), DeathBy(SIGSEGV));

    EXPECT_THAT(testenv::ReadFile(output),
                ::testing::MatchesRegex("Failed to create the mini-dump file '" + Folder() +
                                        "/[0-9]{14}\\.dmp' \\(error 21\\)\n"));
}

}  // namespace
