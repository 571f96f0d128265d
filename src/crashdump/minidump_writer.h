#pragma once
// Writes a minidump of the running process from inside a crash handler: system info and
// /proc/cpuinfo, every thread with its registers and the stack of its own frames (never the
// environment above main's), the modules by SONAME with build ids, the exception and the
// process's maps and status. Async-signal-safe after PrepareMinidumpWriter: no heap, no stdio.

#include <ucontext.h>

#include <cstdint>

namespace minidump {

struct CrashInfo {
    int signo = 0;
    int code = 0;  // si_code
    uint64_t address = 0;
    int tid = 0;  // the faulting thread
    const ucontext_t* context = nullptr;
};

// Once, outside any signal handler: the facts and handlers the writing needs.
void PrepareMinidumpWriter();

// Stops every other thread (they stay stopped: the process is about to end) and reads what the
// dump needs from /proc, with at most one descriptor open at a time, so that a process that has
// used up its descriptors can still collect with the one it frees.
void CollectCrashState(const CrashInfo& crash);

// Writes what CollectCrashState gathered to fd, opening nothing; says whether it was written whole.
bool WriteMinidump(int fd, const CrashInfo& crash);

// Makes the writer kill its own process once it has written that many bytes (0: never), the way
// a kill from outside can cut a dump short.
void StopAfterBytesForTesting(uint64_t bytes);

// For a thread that faults while another one writes: leaves its own context for the dump and
// waits for the process to end.
[[noreturn]] void ParkFaultingThread(const ucontext_t* context);

}  // namespace minidump
