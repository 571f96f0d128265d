#pragma once
// Starting other programs with an argument vector (posix_spawn, no shell). ProcessStarter is the
// seam: production code takes one, the default starts real processes, tests may substitute.

#include <sys/types.h>

#include <mutex>
#include <string>
#include <vector>

namespace platform {

enum class OutputRouting {
    Inherit,   // the child writes where this process writes
    ToStderr,  // the child's stdout and stderr both go to this process's stderr
    ToNull,    // both are discarded
    ToFile,    // both go to SpawnRequest::outputFile, created or emptied
};

// Lets another thread end what RunAndWait waits for: Stop kills the running process at once
// (SIGKILL) and every later start with this handle. Thread-safe; outlives the wait.
class ProcessStop {
public:
    void Stop();
    bool Stopped() const;

    // For starters: false when stopped already (the caller ends the process itself).
    bool Attach(pid_t pid);
    // Called before the process is reaped, so that Stop never signals a reused process id.
    void Detach();

private:
    mutable std::mutex mutex_;
    pid_t pid_ = -1;
    bool stopped_ = false;
};

struct SpawnRequest {
    std::string program;            // a path, or a bare name looked up on PATH
    std::vector<std::string> args;  // arguments after the program name
    std::string workingDir;         // empty: this process's current folder
    OutputRouting output = OutputRouting::Inherit;
    std::string outputFile{};     // for ToFile; relative to the working folder
    ProcessStop* stop = nullptr;  // RunAndWait only
};

struct SpawnResult {
    bool started = false;
    int error = 0;      // errno of a failed start
    int exitCode = -1;  // exit status, or 128 + signal number; -1 when not waited for
};

class ProcessStarter {
public:
    virtual ~ProcessStarter() = default;
    // Starts the program and waits for it to end.
    virtual SpawnResult RunAndWait(const SpawnRequest& request) = 0;
    // Starts the program in a session of its own and does not wait; it outlives this process.
    virtual SpawnResult StartDetached(const SpawnRequest& request) = 0;
};

// The starter of real processes.
ProcessStarter& DefaultProcessStarter();

}  // namespace platform
