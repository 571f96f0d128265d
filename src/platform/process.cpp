/*
 * Launches programs through posix_spawn or posix_spawnp with an argument vector, standard
 * descriptors set by file actions, and default signal state. RunAndWait spawns and can register
 * the pid with a ProcessStop. It then waits for the end without reaping, detaches, and only after
 * that reaps to get the exit code. StartDetached spawns in a new session and leaves reaping to a
 * detached thread. ProcessStop's mutex orders Stop against Attach and Detach, so a kill reaches
 * only a process that has not been reaped.
 */
#include "platform/process.h"

#include "platform/signal_stack.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace platform {
namespace {

// Spawns the request; the child starts with default signal dispositions and an empty mask, so an
// ignored SIGPIPE in this process does not leak into it, and with stdin on /dev/null.
pid_t Spawn(const SpawnRequest& request, bool newSession, int* error) {
    // argvStore owns the strings and must outlive the spawn call, since argv holds pointers into
    // their buffers; program becomes argv[0].
    std::vector<std::string> argvStore;
    argvStore.reserve(request.args.size() + 1);
    argvStore.push_back(request.program);
    for (const std::string& arg : request.args)
        argvStore.push_back(arg);
    std::vector<char*> argv;
    for (std::string& arg : argvStore)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);

    // The child runs file actions in the order they are added: stdin first, then the output
    // routing.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (request.output == OutputRouting::ToNull) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    } else if (request.output == OutputRouting::ToStderr) {
        // ToStderr makes stdout a copy of this process's stderr; Inherit adds no action.
        posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    }
    // The folder first, so that a relative output file is opened in it.
    if (!request.workingDir.empty())
        posix_spawn_file_actions_addchdir_np(&actions, request.workingDir.c_str());
    if (request.output == OutputRouting::ToFile) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, request.outputFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }

    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    // In the child, every signal is reset to its default action and the mask is emptied.
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (newSession)
        flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr, flags);

    pid_t pid = -1;
    // A name without a slash goes through posix_spawnp and the PATH search; any name with a slash
    // is used as given.
    const bool search = request.program.find('/') == std::string::npos;
    const int rc = search ? posix_spawnp(&pid, request.program.c_str(), &actions, &attr, argv.data(), environ)
                          : posix_spawn(&pid, request.program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number instead of setting errno, so rc itself is stored.
    if (rc != 0) {
        *error = rc;
        return -1;
    }
    return pid;
}

int WaitFor(pid_t pid) {
    int status = 0;
    // Retries on EINTR; for example exit(3) gives 3, and death by SIGKILL (9) gives 128 + 9 = 137.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

// Waits for the end without reaping it, so the process id stays ours until Detach.
void WaitWithoutReaping(pid_t pid) {
    siginfo_t info{};
    // WNOWAIT leaves the child a zombie, so its pid cannot pass to a new process while ProcessStop
    // may still signal it.
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
}

class RealProcessStarter final : public ProcessStarter {
public:
    SpawnResult RunAndWait(const SpawnRequest& request) override {
        SpawnResult result;
        const pid_t pid = Spawn(request, false, &result.error);
        if (pid < 0)
            return result;
        result.started = true;
        if (ProcessStop* stop = request.stop) {
            // Attach fails only when Stop came first and found no pid, so the process is killed
            // here instead.
            if (!stop->Attach(pid))
                ::kill(pid, SIGKILL);
            WaitWithoutReaping(pid);
            // Detach must come before WaitFor reaps: once the process is reaped, its pid may be
            // reused.
            stop->Detach();
        }
        result.exitCode = WaitFor(pid);
        return result;
    }

    SpawnResult StartDetached(const SpawnRequest& request) override {
        SpawnResult result;
        const pid_t pid = Spawn(request, true, &result.error);
        if (pid < 0)
            return result;
        result.started = true;
        // Reap the child when it ends so that it never lingers as a zombie of a long run.
        std::thread([pid] {
            EnsureSignalStack();
            WaitFor(pid);
        }).detach();
        return result;
    }
};

}  // namespace

void ProcessStop::Stop() {
    std::lock_guard lock(mutex_);
    // The flag is set under the same lock as Attach, so a start either sees stopped_ or has its
    // pid killed here.
    stopped_ = true;
    if (pid_ > 0)
        ::kill(pid_, SIGKILL);
}

bool ProcessStop::Stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

bool ProcessStop::Attach(pid_t pid) {
    std::lock_guard lock(mutex_);
    if (stopped_)
        return false;
    pid_ = pid;
    return true;
}

void ProcessStop::Detach() {
    std::lock_guard lock(mutex_);
    pid_ = -1;
}

ProcessStarter& DefaultProcessStarter() {
    // Created on first call and never deleted, so the reference stays valid for the rest of the
    // process.
    static RealProcessStarter* starter = new RealProcessStarter;
    return *starter;
}

}  // namespace platform
