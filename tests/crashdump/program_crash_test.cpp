// The shipped programs install the crash-dump handler: a SIGSEGV sent to one at work (the same
// handler a fault inside it reaches) leaves one dump in the data folder's crash-dump folder, where
// the window's next start finds it, and the program dies of the signal, as its parent must see.

#include "crashdump/dump_reading.h"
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
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

extern char** environ;

namespace {

using testenv::ReadFile;
using ::testing::HasSubstr;

// A program started with the test's environment, its output in a file; killed if still running.
class Running {
public:
    Running(const std::string& program, std::vector<std::string> args, const std::string& output) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        for (int fd : {STDOUT_FILENO, STDERR_FILENO})
            posix_spawn_file_actions_addopen(&actions, fd, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                             0600);
        args.insert(args.begin(), program);
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ), 0)
            << program;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Running() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            Wait();
        }
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

    pid_t Pid() const { return pid_; }
    bool Alive() const {
        siginfo_t info{};
        return pid_ > 0 &&
               ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == 0;
    }
    // How it ended (dumpreading::Ending).
    std::string Wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return dumpreading::Ending(status);
    }

private:
    pid_t pid_ = -1;
};

struct ProgramCase {
    const char* name;
    std::string program;
    std::vector<std::string>
        args;  // after its name; "{TEXT}": a long text's path, "{ROOT}": the test's folder
    // Whether it is at work, from its log and its output.
    std::function<bool(const std::string& log, const std::string& output)> atWork;
};

void PrintTo(const ProgramCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<ProgramCase> Programs() {
    std::vector<ProgramCase> programs;
#ifdef PARLATTO_PROGRAM
    programs.push_back({"window", PARLATTO_PROGRAM, {}, [](const std::string& log, const std::string&) {
                            return log.find("]WinMain:\t\tstart app") != std::string::npos;
                        }});
#endif
    // Killed while it speaks, with the first pieces done and most still to come.
    programs.push_back({"converter",
                        PARLATTO_CONVERT,
                        {"--engine", "local", "--out", "{ROOT}", "{TEXT}"},
                        [](const std::string&, const std::string& output) {
                            return std::regex_search(output, std::regex(R"(: [1-9][0-9]*/[0-9]+ pieces \()"));
                        }});
    return programs;
}

class ProgramCrashTest : public testenv::TempEnvTest, public ::testing::WithParamInterface<ProgramCase> {};

TEST_P(ProgramCrashTest, ASigsegvLeavesOneDumpInTheDataFolderAndEndsWith139) {
    const ProgramCase& c = GetParam();
    ASSERT_EQ(::setenv("QT_QPA_PLATFORM", "offscreen", 1), 0);
    // 200 pieces of some 45 words each: minutes of work for the offline voice.
    std::string text;
    for (int i = 0; i < 200; ++i) {
        text += "Piece " + std::to_string(i);
        for (int word = 0; word < 45; ++word)
            text += " speaking on and on";
        text += ".\n";
    }
    const std::string textPath = env.Root() + "/long.txt";
    testenv::WriteFile(textPath, text);
    std::vector<std::string> args = c.args;
    for (std::string& arg : args)
        arg = arg == "{TEXT}" ? textPath : arg == "{ROOT}" ? env.Root() : arg;
    const std::string log = env.DataDir() + "/Parlatto.log";
    const std::string output = env.Root() + "/output";

    Running program(c.program, args, output);
    ASSERT_TRUE(testenv::WaitUntil([&] { return c.atWork(ReadFile(log), ReadFile(output)); },
                                   std::chrono::seconds(60)))
        << ReadFile(output) << ReadFile(log);
    ASSERT_TRUE(program.Alive()) << "it must still be at work when the signal comes";
    ::kill(program.Pid(), SIGSEGV);
    const std::string ending = program.Wait();

    EXPECT_EQ(ending, dumpreading::DeathBy(SIGSEGV)) << "a shell shows 139";
    std::vector<std::string> dumps;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(env.DataDir() + "/crashDumps", error))
        dumps.push_back(entry.path().filename().string());
    ASSERT_EQ(dumps.size(), 1u) << ::testing::PrintToString(dumps);
    EXPECT_TRUE(std::regex_match(dumps[0], std::regex("[0-9]{14}\\.dmp"))) << dumps[0];
    const std::string dump = env.DataDir() + "/crashDumps/" + dumps[0];
    EXPECT_EQ(ReadFile(dump).substr(0, 4), "MDMP");
    const std::string report = dumpreading::Capture(
        dumpreading::Quote(dumpreading::Tool("minidump_stackwalk")) + " " + dumpreading::Quote(dump));
    EXPECT_THAT(report, HasSubstr("Crash reason:  SIGSEGV"));
    const size_t main = report.find("(main)");
    ASSERT_NE(main, std::string::npos) << report;
    const std::string mainModule =
        report.substr(report.rfind('\n', main) + 1, main - report.rfind('\n', main));
    EXPECT_THAT(mainModule, HasSubstr("  " + std::filesystem::path(c.program).filename().string() + "  "));
    EXPECT_EQ(ReadFile(log).find("日志结束"), std::string::npos)
        << "it ended at once, without its end banner";
}

INSTANTIATE_TEST_SUITE_P(Shipped, ProgramCrashTest, ::testing::ValuesIn(Programs()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
