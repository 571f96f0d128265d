#pragma once
// What the crash tests share: the format's reference tools (minidump_stackwalk, minidump_dump,
// dump_syms), running a command for its output, and how a process ended as its parent sees it.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace dumpreading {

inline bool HasTools(const std::string& folder) {
    for (const char* tool : {"minidump_stackwalk", "minidump_dump", "dump_syms"})
        if (folder.empty() || ::access((folder + "/" + tool).c_str(), X_OK) != 0)
            return false;
    return true;
}

// The folder named by PARLATTO_MINIDUMP_TOOLS (at run time, then at build time); else one on
// PATH; else that of any build folder of the source tree, so that every build folder's tests
// find what scripts/setup installed once.
inline std::string FindTools() {
    std::vector<std::string> candidates;
    if (const char* named = std::getenv("PARLATTO_MINIDUMP_TOOLS"))
        candidates.push_back(named);
    candidates.push_back(PARLATTO_MINIDUMP_TOOLS);
    if (const char* path = std::getenv("PATH")) {
        std::istringstream entries(path);
        for (std::string entry; std::getline(entries, entry, ':');)
            candidates.push_back(entry);
    }
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(PARLATTO_SOURCE_DIR, error))
        if (entry.path().filename().string().rfind("build", 0) == 0)
            candidates.push_back(entry.path().string() + "/tools/minidump/bin");
    for (const std::string& candidate : candidates)
        if (HasTools(candidate))
            return candidate;
    return {};
}

inline std::string Tool(const char* name) {
    static const std::string tools = FindTools();
    if (tools.empty())
        ADD_FAILURE() << "minidump_stackwalk, minidump_dump and dump_syms are nowhere: run scripts/setup";
    return tools + "/" + name;
}

inline std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

inline std::string Capture(const std::string& command) {
    std::string output;
    if (FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            output.append(buffer, n);
        ::pclose(pipe);
    }
    return output;
}

// A wait status as words, "exit 0" or "signal SEGV", so that an exit(139) never passes for a
// death by SIGSEGV.
inline std::string Ending(int status) {
    if (WIFSIGNALED(status))
        return std::string("signal ") + ::sigabbrev_np(WTERMSIG(status));
    return "exit " + std::to_string(WEXITSTATUS(status));
}

inline std::string DeathBy(int signo) {
    return std::string("signal ") + ::sigabbrev_np(signo);
}

}  // namespace dumpreading
