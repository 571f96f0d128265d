#pragma once
// Turns a fault anywhere in the process (a fatal signal or std::terminate, on any thread) into
// one minidump named by the local time in the crash-dump folder, then ends the process as the
// signal would have ended it without a handler (std::terminate: SIGABRT), so that its parent sees
// the fault: status 139 for SIGSEGV, 134 for SIGABRT. At most one handler is active; Detach leaves
// later faults to the system.
// A dump is written under its name + kTemporarySuffix and renamed when whole, so a writer cut
// short leaves only a name that readers of the folder skip.

#include "crashdump/minidump_writer.h"

#include <signal.h>

#include <atomic>
#include <climits>
#include <string>

class CrashDumpHandler {
public:
    static constexpr char kTemporarySuffix[] = ".tmp";

    // Whether a file name in the dump folder is a dump still (or never finished) being written.
    static bool IsTemporaryDumpName(const std::string& name);

    // Installs the handler and makes it the active one. An empty folder means none: dumps then go
    // beside the executable. The folder is created (one level) when nothing of that name exists;
    // dumps a crashed writer left half-written there over a minute ago are removed. The folder
    // and a spare descriptor are held open, so that a process out of descriptors still dumps.
    CrashDumpHandler(bool showMessages, const std::wstring& dumpFolder);
    ~CrashDumpHandler();
    CrashDumpHandler(const CrashDumpHandler&) = delete;
    CrashDumpHandler& operator=(const CrashDumpHandler&) = delete;

    // From now on faults go to the system's own handling (the process dies of the signal).
    static void Detach();

    // The process's handler for fatal signals: the active handler's HandleException, or the
    // system's default action when none is active.
    static void TopLevelFilter(int signo, siginfo_t* info, void* context);

    // Writes the dump and ends the process with crash.signo. A second thread that faults
    // meanwhile waits for the end; async-signal-safe.
    [[noreturn]] void HandleException(const minidump::CrashInfo& crash);

    // Folder + "/" + time + ".dmp" when the folder exists, else beside the executable:
    // executable folder + name + "." + time + ".dmp". Sets the directory descriptor and the
    // names (final and temporary) that the file is made with.
    void MakeDumpPath();

    // Frees the spare descriptor for the dump, once, whichever faulting thread comes first.
    // Callers do so before calling HandleException, as AddressSanitizer reads /proc/self/maps
    // ahead of a call that never returns.
    void ReleaseSpareDescriptor();

private:
    static constexpr std::size_t kPathCapacity = PATH_MAX;

    bool showMessages_ = false;
    int folderFd_ = -1;  // the dump folder, opened at installation
    std::atomic<int> spareFd_{-1};
    int targetDirFd_ = -1;
    std::size_t nameOffset_ = 0;  // where in the paths the names relative to targetDirFd_ start
    char dumpFolder_[kPathCapacity] = {};
    char dumpPath_[kPathCapacity + 64] = {};
    char tempPath_[kPathCapacity + 64] = {};
    char exeFolder_[kPathCapacity] = {};
    char exeName_[NAME_MAX + 1] = {};
    char message_[kPathCapacity + 192] = {};
    minidump::CrashInfo exception_{};
};
