/*
 * Runs the desktop program as a child process on Qt's offscreen platform and judges it by the log
 * in its data folder and by an output file that takes its stdout and stderr. Program spawns the
 * binary and reaps it, killing it first if the test has not already waited for it. Count turns log
 * text into counts of marker lines, and WaitUntil polls those counts. The environment and the
 * offscreen platform must be set before the program is spawned. Some tests also write a config
 * that points the update check at a loopback or silent server.
 */
#include "platform/file_ops.h"
#include "support/loopback_server.h"
#include "support/test_env.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

// The spawned program inherits this process's environment, including the QT_QPA_PLATFORM value
// each test sets.
extern char** environ;

namespace {

using testenv::ReadFile;
using ::testing::HasSubstr;
using ::testing::Not;

// The real desktop program on the offscreen platform.
class Program {
public:
    // stdout and stderr are both opened in append mode on the same file, so runs that share a path
    // add to its contents instead of overwriting them.
    explicit Program(const std::string& log) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        std::string program = PARLATTO_PROGRAM;
        char* argv[] = {program.data(), nullptr};
        // A failed spawn is recorded as a non-fatal test failure, not thrown.
        EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
    }
    // A program still running when the object goes out of scope is killed with SIGKILL and reaped,
    // so no child outlives its test.
    ~Program() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            Wait();
        }
    }
    // Blocks until the child ends and returns its exit code, or 128 plus the signal number if a
    // signal ended it. pid then becomes -1 so the destructor does not wait again.
    int Wait() {
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    pid_t pid = -1;
};

// Counts overlapping occurrences because each search resumes one character after the last match:
// "aa" is found twice in "aaa", at 0 and at 1.
size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1))
        ++n;
    return n;
}

TEST(ProgramTest, SecondStartGivesWayAndAKilledRunBlocksNothing) {
    testenv::ScopedEnvironment env;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const std::string log = env.DataDir() + "/Parlatto.log";
    const std::string output = env.Root() + "/output";
    {
        Program first(output);
        // The first run must have logged its start before the second is spawned, so that the
        // second finds it running.
        ASSERT_TRUE(
            testenv::WaitUntil([&] { return Count(ReadFile(log), "]WinMain:\t\tstart app v1.0.6") == 1; },
                               std::chrono::seconds(30)));
        // The second run exits with 0. The opening banner then appears twice, once for each run,
        // and the closing banner once, because only the second run has ended.
        Program second(output);
        EXPECT_EQ(second.Wait(), 0);
        const std::string text = ReadFile(log);
        EXPECT_EQ(Count(text, "start app"), 1u) << "the second start logs nothing of its own";
        EXPECT_EQ(Count(text, "日志开始"), 2u) << "but opens and closes the log";
        EXPECT_EQ(Count(text, "日志结束"), 1u);
        ::kill(first.pid, SIGKILL);
        EXPECT_EQ(first.Wait(), 128 + SIGKILL);
    }
    Program next(output);
    // Two start lines in total, the first run's and this one's; the output file is printed on
    // failure.
    EXPECT_TRUE(
        testenv::WaitUntil([&] { return Count(ReadFile(log), "start app") == 2; }, std::chrono::seconds(30)))
        << ReadFile(output);
}

// A non-blocking check: waitpid with WNOHANG returns 0 while the child exists and has not changed
// state, and anything else counts as not running.
bool Running(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == 0;
}

// A runtime folder gone with an ended session cannot hold the lock, which says nothing of another
// instance: the window comes up, with a warning.
TEST(ProgramTest, AMissingRuntimeFolderStillStartsTheWindow) {
    testenv::ScopedEnvironment env;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The runtime folder, where the lock file is made, is removed before the program starts.
    ASSERT_TRUE(platform::RemoveTree(env.RuntimeDir()));
    const std::string log = env.DataDir() + "/Parlatto.log";
    Program program(env.Root() + "/output");

    ASSERT_TRUE(
        testenv::WaitUntil([&] { return Count(ReadFile(log), "start app") == 1; }, std::chrono::seconds(30)))
        << ReadFile(log) << ReadFile(env.Root() + "/output");
    // The lock failure is logged together with the system error text, and the start then goes on.
    EXPECT_THAT(ReadFile(log), HasSubstr("]PubUtils::CheckSingleInstance:\t\tcannot make the instance lock " +
                                         env.RuntimeDir() + "/Parlatto.lock: No such file or directory\r\n"));
    EXPECT_TRUE(Running(program.pid));
}

// An update server that answers at every start must not close the window at every start: not when
// its minimum is at or below this version (no version file: the installation is this program), and
// not when no updater lies beside the program to install a newer one.
TEST(ProgramTest, AnAnsweringUpdateServerLeavesTheWindowOpen) {
    // First case: the minimum 1.0.6 equals this version, so no update is forced. Second case: the
    // minimum 1.0.7 is above it, but with no updater beside the program the window only logs a
    // warning and stays open.
    const struct {
        const char* latest;
        const char* minimum;
        bool updaterWarning;
    } cases[] = {
        {"1.0.7", "1.0.6", false},
        {"1.0.8", "1.0.7", true},
    };
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.minimum);
        // Each case gets its own environment and server, so logs and configs do not carry over
        // from one case to the next.
        testenv::ScopedEnvironment env;
        testenv::LoopbackServer server;
        server.SetReply("/version/Parlatto", {200, "application/json",
                                              std::string(R"({"latest-version":")") + c.latest +
                                                  R"(","minimum-required":")" + c.minimum + R"("})"});
        server.SetReply("/latest/Parlatto", {200, "application/json", R"({"files":[]})"});
        ASSERT_TRUE(platform::MakeDirs(env.DataDir()));
        // Points the update check at the loopback server's base URL.
        testenv::WriteFile(env.DataDir() + "/config.ini", "[Parlatto]\nUpdateUrl=" + server.Url("") + "\n");
        const std::string log = env.DataDir() + "/Parlatto.log";
        Program program(env.Root() + "/output");

        // The window has handled the answer once it logs it.
        ASSERT_TRUE(testenv::WaitUntil([&] { return Count(ReadFile(log), "update msg: 4") == 1; },
                                       std::chrono::seconds(30)))
            << ReadFile(log) << ReadFile(env.Root() + "/output");
        // Neither the forced-update path nor an exit is logged, and the process is still running.
        const std::string text = ReadFile(log);
        EXPECT_EQ(Count(text, "find must update version"), 0u);
        EXPECT_EQ(Count(text, "app exit"), 0u);
        EXPECT_EQ(Count(text, "]UpdateChecker::MustUpdate:\t\tversion 1.0.7 is required"),
                  c.updaterWarning ? 1u : 0u);
        EXPECT_TRUE(Running(program.pid));
    }
}

// An update server that takes the connection and never answers a byte.
class SilentUpdateServerTest : public ::testing::Test {
protected:
    // Runs after all members are built, so the config that names the silent server exists before
    // any test spawns the program.
    SilentUpdateServerTest() {
        EXPECT_TRUE(platform::MakeDirs(env.DataDir()));
        testenv::WriteFile(env.DataDir() + "/config.ini", "[Parlatto]\nUpdateUrl=" + server.Url("") + "\n");
    }

    // Declared first so that setenv runs before the other members are constructed and before any
    // spawn; the bool only records whether setenv succeeded.
    const bool offscreen_ = ::setenv("QT_QPA_PLATFORM", "offscreen", 1) == 0;
    testenv::ScopedEnvironment env;
    testenv::SilentServer server;
    const std::string log = env.DataDir() + "/Parlatto.log";
    const std::string output = env.Root() + "/output";
};

// No byte for 15 s ends the check (30 s at the most), as a failure the window logs; it stays open.
TEST_F(SilentUpdateServerTest, TheCheckGivesUpWithinItsTimeOutAndIsLogged) {
    // The 45-second wait leaves room for start-up beyond the check's own upper bound.
    Program program(output);
    ASSERT_TRUE(server.WaitForConnections(1, std::chrono::seconds(30))) << ReadFile(output);
    ASSERT_TRUE(testenv::WaitUntil(
        [&] {
            return Count(ReadFile(log), "]RtmpPlayer::MessageHandler:\t\tcheck update version failed") > 0;
        },
        std::chrono::seconds(45)))
        << ReadFile(log);
    // The failure reaches the window's message handler as update message 2.
    EXPECT_THAT(ReadFile(log), HasSubstr("]RtmpPlayer::MessageHandler:\t\tupdate msg: 2, \r\n"));
    EXPECT_TRUE(Running(program.pid));
    ::kill(program.pid, SIGTERM);
    // Terminating the program after a failed check still ends it with exit code 0.
    EXPECT_EQ(program.Wait(), 0);
}

// A bound a person would notice, far below the check's own time-outs.
TEST_F(SilentUpdateServerTest, TheWindowClosesWithinThreeSecondsWhileTheCheckWaits) {
    Program program(output);
    ASSERT_TRUE(
        testenv::WaitUntil([&] { return Count(ReadFile(log), "start app") == 1; }, std::chrono::seconds(30)));
    ASSERT_TRUE(server.WaitForConnections(1, std::chrono::seconds(30)));
    // Timed from the signal, while the update check is still connected and waiting on the silent
    // server.
    const auto closed = std::chrono::steady_clock::now();
    ::kill(program.pid, SIGTERM);  // the close button's road
    EXPECT_EQ(program.Wait(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::seconds(3));
    const std::string text = ReadFile(log);
    EXPECT_THAT(text, HasSubstr("RtmpPlayer::Close:\t\tmain close"));
    // Closing did not have to wait out a background transfer, and the aborted check is not
    // reported as a failure.
    EXPECT_THAT(text, Not(HasSubstr("a background transfer did not end in time")));
    EXPECT_EQ(Count(text, "check update version failed"), 0u) << "closing is no failed check";
}

// One run of the program on the offscreen platform, up and running ("start app" logged).
class RunningProgramTest : public ::testing::Test {
protected:
    // Each test starts only once the fixture's program has logged its start.
    void SetUp() override {
        ASSERT_TRUE(testenv::WaitUntil([&] { return Count(ReadFile(log), "start app") == 1; },
                                       std::chrono::seconds(30)));
    }

    const bool offscreen_ = ::setenv("QT_QPA_PLATFORM", "offscreen", 1) == 0;  // before the program starts
    testenv::ScopedEnvironment env;
    const std::string log = env.DataDir() + "/Parlatto.log";
    // Declared after env and log, so the program is spawned with the offscreen setting and the
    // environment already in place.
    Program program{env.Root() + "/output"};
};

TEST_F(RunningProgramTest, EndOfSessionClosesLikeTheCloseButtonAndExitsWithZero) {
    ::kill(program.pid, SIGTERM);
    EXPECT_EQ(program.Wait(), 0);
    const std::string text = ReadFile(log);
    // Close, exit and the closing banner must appear in that order, each found at its first
    // occurrence.
    const size_t close = text.find("RtmpPlayer::Close:\t\tmain close");
    const size_t exit = text.find("CData::PostAppExit:\t\tapp exit");
    const size_t banner = text.find("日志结束");
    ASSERT_NE(close, std::string::npos) << text;
    ASSERT_NE(exit, std::string::npos);
    ASSERT_NE(banner, std::string::npos);
    EXPECT_LT(close, exit);
    EXPECT_LT(exit, banner);
    // After a normal end, no Temp folder remains in the data folder.
    EXPECT_FALSE(testenv::Exists(env.DataDir() + "/Temp")) << "the work folder was moved away";
}

}  // namespace
