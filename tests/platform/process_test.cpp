/*
 * Tests the default process starter. RunAndWait starts a program and reports whether it started,
 * the errno of a failed start and its exit code, while StartDetached returns while the child still
 * runs. Most requests come from Shell, which runs a /bin/sh script in an optional working folder
 * with one of the OutputRouting modes. RedirectedFd temporarily points this process's stdout or
 * stderr at files, so tests can see what a child wrote there. The remaining tests check what a
 * child starts with: default signal handling, an empty signal mask, /dev/null as stdin and, when
 * detached, a session of its own.
 */
#include "platform/process.h"

#include "support/test_env.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

namespace {

using platform::OutputRouting;
using platform::SpawnRequest;
using platform::SpawnResult;
using testenv::Exists;
using testenv::ReadFile;
using testenv::WriteFile;

platform::ProcessStarter& Starter() {
    return platform::DefaultProcessStarter();
}

// Wraps a shell script into a request, the form most tests use.
SpawnRequest Shell(const std::string& script, const std::string& workingDir = {},
                   OutputRouting output = OutputRouting::Inherit) {
    return SpawnRequest{"/bin/sh", {"-c", script}, workingDir, output};
}

std::string RealPath(const std::string& path) {
    char buffer[PATH_MAX];
    // Gives an empty string when the path cannot be resolved.
    return ::realpath(path.c_str(), buffer) ? std::string(buffer) : std::string();
}

// Points one of this process's descriptors at a file until destroyed, so that a test reads what
// a child wrote there.
class RedirectedFd {
public:
    // saved_ keeps a duplicate of the original descriptor for the destructor.
    RedirectedFd(int fd, const std::string& path, int flags = O_WRONLY | O_CREAT | O_TRUNC)
        : fd_(fd), saved_(::dup(fd)) {
        // Flushes stdio buffers first, so output written before the swap still reaches the old
        // destination.
        std::fflush(nullptr);
        const int file = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
        // If the file cannot be opened, the descriptor is left as it was.
        if (file >= 0) {
            ::dup2(file, fd);
            ::close(file);
        }
    }
    // Puts the original descriptor back and closes the saved copy.
    ~RedirectedFd() {
        ::dup2(saved_, fd_);
        ::close(saved_);
    }
    // A copy would restore and close the same saved descriptor a second time.
    RedirectedFd(const RedirectedFd&) = delete;
    RedirectedFd& operator=(const RedirectedFd&) = delete;

private:
    int fd_;
    int saved_;
};

class ProcessTest : public testenv::TempEnvTest {
protected:
    std::string P(const std::string& relative) const { return env.Root() + "/" + relative; }
};

struct ExitCase {
    const char* name;
    const char* script;
    int exitCode;
};

class ProcessExitTest : public ProcessTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ProcessExitTest, ReportsExitCodeOr128PlusSignal) {
    // A bare name, so the program is also searched on PATH.
    const SpawnResult result =
        Starter().RunAndWait(SpawnRequest{"sh", {"-c", GetParam().script}, {}, OutputRouting::Inherit});
    EXPECT_TRUE(result.started);
    EXPECT_EQ(result.error, 0);
    // A script that exits normally gives its own code. One killed by a signal gives 128 plus the
    // signal number.
    EXPECT_EQ(result.exitCode, GetParam().exitCode);
}

// kill $$ sends the signal to the shell itself, so those cases end by signal: 143 for SIGTERM and
// 137 for SIGKILL.
const ExitCase kExitCases[] = {
    {"Success", "exit 0", 0},
    {"Failure", "exit 3", 3},
    {"Highest", "exit 255", 255},
    {"Terminated", "kill -TERM $$", 128 + SIGTERM},
    {"Killed", "kill -KILL $$", 128 + SIGKILL},
};

INSTANTIATE_TEST_SUITE_P(Process, ProcessExitTest, ::testing::ValuesIn(kExitCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct NotStartedCase {
    const char* name;
    const char* program;  // "@" stands for the test's root folder
    const char* workingDir;
    int error;
};

class ProcessNotStartedTest : public ProcessTest, public ::testing::WithParamInterface<NotStartedCase> {
protected:
    // Only a leading '@' is replaced, so "@/missing" becomes the root followed by "/missing"; any
    // other text, even an empty one, passes through unchanged.
    std::string Resolve(const char* text) const {
        std::string value = text;
        if (!value.empty() && value[0] == '@')
            value = env.Root() + value.substr(1);
        return value;
    }
};

TEST_P(ProcessNotStartedTest, ReportsErrorOfFailedStart) {
    // A script with a shebang line but mode 0644, so starting it fails with EACCES.
    WriteFile(P("not-executable"), "#!/bin/sh\n");
    ASSERT_EQ(::chmod(P("not-executable").c_str(), 0644), 0);
    const SpawnRequest request{Resolve(GetParam().program),
                               {"-c", "exit 0"},
                               Resolve(GetParam().workingDir),
                               OutputRouting::Inherit};

    const SpawnResult waited = Starter().RunAndWait(request);
    EXPECT_FALSE(waited.started);
    EXPECT_EQ(waited.error, GetParam().error);
    // A start that fails reports exitCode -1.
    EXPECT_EQ(waited.exitCode, -1);

    // StartDetached reports the same errno for the same failure.
    const SpawnResult detached = Starter().StartDetached(request);
    EXPECT_FALSE(detached.started);
    EXPECT_EQ(detached.error, GetParam().error);
}

const NotStartedCase kNotStartedCases[] = {
    {"BareNameNotOnPath", "parlatto-no-such-program", "", ENOENT},
    {"AbsolutePathMissing", "/nonexistent/parlatto/program", "", ENOENT},
    {"NotExecutable", "@/not-executable", "", EACCES},
    {"WorkingDirMissing", "/bin/sh", "@/missing", ENOENT},
};

INSTANTIATE_TEST_SUITE_P(Process, ProcessNotStartedTest, ::testing::ValuesIn(kNotStartedCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProcessTest, ChildRunsInWorkingDir) {
    ASSERT_EQ(::mkdir(P("work").c_str(), 0700), 0);
    // The relative output name lands in the working folder, which shows where the child ran.
    const SpawnResult result = Starter().RunAndWait(Shell("pwd -P > here.txt", P("work")));
    ASSERT_TRUE(result.started);
    EXPECT_EQ(result.exitCode, 0);
    // pwd -P prints the path with links resolved, hence RealPath, plus the newline that pwd adds.
    EXPECT_EQ(ReadFile(P("work/here.txt")), RealPath(P("work")) + "\n");
}

TEST_F(ProcessTest, OutputToAFileGoesIntoItInTheWorkingFolder) {
    ASSERT_EQ(::mkdir(P("work").c_str(), 0700), 0);
    // A longer earlier log: reading back exactly the new text shows the file was truncated and not
    // written over in place.
    WriteFile(P("work/log.txt"), "an earlier run's longer log\n");
    SpawnRequest request = Shell("echo out; echo err >&2", P("work"), OutputRouting::ToFile);
    // A relative outputFile is opened inside the working folder.
    request.outputFile = "log.txt";
    SpawnResult result;
    {
        RedirectedFd out(STDOUT_FILENO, P("stdout.txt"));
        RedirectedFd err(STDERR_FILENO, P("stderr.txt"));
        // Both of this process's streams go to files, so anything the child leaked there is
        // caught.
        result = Starter().RunAndWait(request);
    }
    EXPECT_EQ(result.exitCode, 0);
    // stdout and stderr share the one file, in the order the script wrote them.
    EXPECT_EQ(ReadFile(P("work/log.txt")), "out\nerr\n");
    EXPECT_EQ(ReadFile(P("stdout.txt")) + ReadFile(P("stderr.txt")), "");

    request.outputFile = "no such folder/log.txt";
    // An output file that cannot be opened means the child is not started.
    EXPECT_FALSE(Starter().RunAndWait(request).started);
}

struct RoutingCase {
    const char* name;
    OutputRouting output;
    const char* seenOnStdout;
    const char* seenOnStderr;
};

class ProcessRoutingTest : public ProcessTest, public ::testing::WithParamInterface<RoutingCase> {};

TEST_P(ProcessRoutingTest, SendsChildOutputWhereAsked) {
    SpawnResult result;
    {
        RedirectedFd out(STDOUT_FILENO, P("stdout.txt"));
        RedirectedFd err(STDERR_FILENO, P("stderr.txt"));
        result = Starter().RunAndWait(Shell("echo out; echo err >&2", {}, GetParam().output));
    }
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(ReadFile(P("stdout.txt")), GetParam().seenOnStdout);
    EXPECT_EQ(ReadFile(P("stderr.txt")), GetParam().seenOnStderr);
}

// ToStderr sends both lines to this process's stderr; ToNull discards both.
const RoutingCase kRoutingCases[] = {
    {"Inherit", OutputRouting::Inherit, "out\n", "err\n"},
    {"ToStderr", OutputRouting::ToStderr, "", "out\nerr\n"},
    {"ToNull", OutputRouting::ToNull, "", ""},
};

INSTANTIATE_TEST_SUITE_P(Process, ProcessRoutingTest, ::testing::ValuesIn(kRoutingCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Finds the field's hex mask in /proc status text. A missing field gives all ones, so the bit
// checks below fail.
unsigned long long StatusMask(const std::string& status, const std::string& field) {
    const size_t at = status.find(field + ":");
    if (at == std::string::npos)
        return ~0ull;
    // Parsing starts just past "field:", and strtoull skips the whitespace that follows.
    return std::strtoull(status.c_str() + at + field.size() + 1, nullptr, 16);
}

TEST_F(ProcessTest, ChildGetsDefaultSignalsAndEmptyMask) {
    struct sigaction ignore {
    }, oldPipe{};
    ignore.sa_handler = SIG_IGN;
    // This process ignores SIGPIPE and blocks SIGUSR2 on this thread; the child must inherit
    // neither.
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &oldPipe), 0);
    sigset_t block, oldMask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR2);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &oldMask), 0);

    const SpawnResult result =
        Starter().RunAndWait(Shell("grep -E '^Sig(Ign|Blk)' /proc/self/status > signals.txt", env.Root()));

    ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    ::sigaction(SIGPIPE, &oldPipe, nullptr);
    ASSERT_EQ(result.exitCode, 0);
    const std::string status = ReadFile(P("signals.txt"));
    // Signal n is bit n - 1 of the mask, so SIGPIPE, number 13, is bit 12.
    EXPECT_EQ(StatusMask(status, "SigIgn") & (1ull << (SIGPIPE - 1)), 0u) << status;
    EXPECT_EQ(StatusMask(status, "SigBlk") & (1ull << (SIGUSR2 - 1)), 0u) << status;
}

TEST_F(ProcessTest, ChildStdinIsDevNull) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    SpawnResult result;
    {
        // This process reads a pipe, which the child must not inherit.
        const int saved = ::dup(STDIN_FILENO);
        ::dup2(fds[0], STDIN_FILENO);
        // readlink on descriptor 0 names whatever the child has as stdin.
        result = Starter().RunAndWait(Shell("readlink /proc/self/fd/0 > stdin.txt", env.Root()));
        ::dup2(saved, STDIN_FILENO);
        ::close(saved);
    }
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(ReadFile(P("stdin.txt")), "/dev/null\n");
}

TEST_F(ProcessTest, DetachedChildRunsInOwnSessionAndIsReaped) {
    ASSERT_EQ(::mkdir(P("d").c_str(), 0700), 0);
    // The child waits for "go", so the start must return while it still runs.
    const char* script =
        "i=0; while [ ! -e go ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done; "
        "read -r stat < /proc/$$/stat; echo \"$$ $stat\" > stat.tmp && mv stat.tmp stat.txt";
    // The loop gives up after 600 rounds of 0.05 s, about 30 seconds. Writing stat.tmp and then
    // renaming it means the test never reads a half-written file.
    const SpawnResult result = Starter().StartDetached(Shell(script, P("d")));
    ASSERT_TRUE(result.started);
    // A detached start reports no exit code.
    EXPECT_EQ(result.exitCode, -1);
    // Nothing is written until go exists, so the start returned while the child was still running.
    EXPECT_FALSE(Exists(P("d/stat.txt")));

    WriteFile(P("d/go"), "");
    ASSERT_TRUE(testenv::WaitUntil([&] { return Exists(P("d/stat.txt")); }));

    // "<pid> <pid> (comm) state ppid pgrp session ..."; comm may hold spaces, so skip past ')'.
    const std::string line = ReadFile(P("d/stat.txt"));
    std::istringstream head(line);
    long pid = 0;
    head >> pid;
    // For a line such as "42 42 (sh) S 1 42 42 ...", the text after the last ')' gives state S,
    // ppid 1, pgrp 42 and session 42.
    std::istringstream fields(line.substr(line.rfind(')') + 1));
    std::string state;
    long ppid = 0, pgrp = 0, session = 0;
    fields >> state >> ppid >> pgrp >> session;
    ASSERT_GT(pid, 0) << line;
    // The session and the process group both equal the child's pid, so the child leads a new
    // session, one that differs from this process's.
    EXPECT_EQ(session, pid) << line;
    EXPECT_EQ(pgrp, pid) << line;
    EXPECT_NE(session, static_cast<long>(::getsid(0)));

    // Once it ends, nothing of it lingers, not even a zombie.
    EXPECT_TRUE(testenv::WaitUntil([&] { return !Exists("/proc/" + std::to_string(pid)); }));
}

}  // namespace
