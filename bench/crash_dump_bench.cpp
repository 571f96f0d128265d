// What a crash costs: from the fault to the end of the process, with the dump written, for a
// process with a number of waiting threads; against the same child ending without a fault.
//   build/bench/crash_dump_bench

#include "core/text_convert.h"
#include "crashdump/crash_dump_handler.h"
#include "platform/signal_stack.h"

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Stored through a volatile pointer, so the write in Child happens at run time and raises the
// fault.
int* volatile g_null = nullptr;

// Runs only in the forked child and never returns. It installs the dump handler, then parks
// `threads` threads forever on a predicate that is always false, so the dump must cover them. It
// then either faults or calls _exit. _exit skips destructors, so the still-joinable threads are
// never destroyed.
[[noreturn]] void Child(int threads, bool fault, const std::string& folder) {
    CrashDumpHandler handler(false, AnsiToWide(folder));
    std::mutex mutex;
    std::condition_variable never;
    std::vector<std::thread> waiting;
    for (int i = 0; i < threads; ++i)
        waiting.emplace_back([&] {
            platform::EnsureSignalStack();
            std::unique_lock lock(mutex);
            never.wait(lock, [] { return false; });
        });
    if (fault)
        *g_null = 1;
    ::_exit(0);
}

void Run(benchmark::State& state, bool fault) {
    const int threads = static_cast<int>(state.range(0));
    // A folder named after the parent's pid, shared by every iteration and removed at the end.
    const std::string folder =
        std::filesystem::temp_directory_path() / ("crash_dump_bench." + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    double bytes = 0;
    for (auto _ : state) {
        // Each iteration forks a fresh child. Child is [[noreturn]], so only the parent carries on
        // past this branch.
        const pid_t pid = ::fork();
        if (pid == 0)
            Child(threads, fault, folder);
        int status = 0;
        ::waitpid(pid, &status, 0);
        const bool expected = fault ? WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV
                                    : WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (!expected)
            state.SkipWithError(fault ? "the child did not die of SIGSEGV"
                                      : "the child did not end with exit code 0");
        // Clearing the dump files is left out of the timing. `bytes` keeps the size of the last
        // file seen, so the counter reports one dump, or 0 if no file was ever written.
        state.PauseTiming();
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            bytes = static_cast<double>(entry.file_size());
            std::filesystem::remove(entry.path());
        }
        state.ResumeTiming();
    }
    state.counters["dump_bytes"] = bytes;
    std::filesystem::remove_all(folder);
}

void BM_CrashWithDump(benchmark::State& state) {
    Run(state, true);
}
void BM_ExitWithoutFault(benchmark::State& state) {
    Run(state, false);
}

// Each benchmark runs with 0, 8 and 64 waiting threads. Real time is used because the work happens
// in the child, which the parent's CPU time would not include.
BENCHMARK(BM_CrashWithDump)->Arg(0)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExitWithoutFault)->Arg(0)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
