/*
 * Writes a minidump of this x86-64 Linux process from inside a fault handler, using system calls
 * and static buffers only. PrepareMinidumpWriter runs at installation: it records CPU and OS
 * facts, the executable path and the main stack's end, and installs the suspend-signal handler. At
 * crash time CollectCrashState reads /proc/self/maps, lists the threads, stops every other thread
 * it can in a handler that copies its registers and then waits forever, and reads the /proc files.
 * WriteMinidump then writes contexts, stacks, code around the faulting instruction and the streams
 * through DumpFile's single buffer, and patches the directory last. ParkFaultingThread lets a
 * second faulting thread hand over its registers and wait.
 */
#include "crashdump/minidump_writer.h"

#include "crashdump/minidump_format.h"

#include <cpuid.h>
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>

// Where the kernel put argc at the start: above it lie the arguments, the environment and auxv.
extern "C" void* __libc_stack_end;

#if !defined(__x86_64__)
#error "The minidump writer records x86-64 thread contexts only."
#endif

namespace minidump {
namespace {

// Everything the writer touches lives here, reserved before any crash (zero pages until used).
constexpr int kMaxThreads = 1024;
constexpr int kMaxMappings = 16384;
constexpr int kMaxModules = 2048;
constexpr int kMaxFaultSlots = 16;
// Maps text past 4 MiB is dropped, together with the mappings it describes.
constexpr std::size_t kMapsCapacity = 4 << 20;
constexpr std::size_t kSmallFileCapacity = 64 << 10;
constexpr std::size_t kCpuInfoCapacity = 1 << 20;
constexpr std::size_t kIoBufferSize = 64 << 10;
// Each thread's stack is cut to 512 KiB above its start.
constexpr uint64_t kMaxStackBytes = 512 << 10;
constexpr uint64_t kRedZone = 128;  // below the stack pointer, still the function's own
constexpr uint64_t kCodeAroundIp = 256;
// How long SuspendOtherThreads waits in total for the signalled threads to answer.
constexpr long kResponseTimeoutMs = 2000;

// Reserved real-time signal that asks a thread to leave its registers and wait.
int SuspendSignal() {
    return SIGRTMAX - 4;
}

// gregs copies the signal frame's general registers. fpstate holds the 512-byte FXSAVE area that
// uc_mcontext.fpregs points to.
struct ThreadContext {
    greg_t gregs[NGREG];
    unsigned char fpstate[512];
    bool hasFp;
    bool hasIntegers;  // false: only the stack and instruction pointers are known
};

// captured is set once, by whichever fills context first: the suspend handler, a parked fault slot
// or WriteMinidump for the crashing thread. The RVA fields are offsets in the dump, which
// WriteMinidump fills.
struct ThreadSlot {
    int tid;
    std::atomic<int> captured;
    ThreadContext context;
    uint64_t stackStart;
    uint32_t stackSize;
    uint32_t stackRva;
    uint32_t contextRva;
};

// tid is claimed from 0 by compare-exchange, and ready is set only after context is copied.
// SuspendOtherThreads therefore reads context only when ready is 1.
struct FaultSlot {
    std::atomic<int> tid;
    std::atomic<int> ready;
    ThreadContext context;
};

// path points into g_maps and is not NUL-terminated: it is pathLength bytes long, and 0 for
// anonymous mappings.
struct Mapping {
    uint64_t start;
    uint64_t end;
    uint64_t offset;
    bool readable;
    bool executable;
    const char* path;
    uint32_t pathLength;
};

// base..end spans every mapping of one file. nameRva, cvRva and cvSize are filled as the module's
// strings are written.
struct ModuleEntry {
    uint64_t base;
    uint64_t end;
    const char* path;
    uint32_t pathLength;
    unsigned char buildId[64];
    uint32_t buildIdLength;
    uint32_t nameRva;
    uint32_t cvRva;
    uint32_t cvSize;
};

// The single extra region saved besides the stacks: code around the crashing instruction.
struct MemoryRange {
    uint64_t start;
    uint32_t size;
    uint32_t rva;
};

// Threads are kept in /proc/self/task order. WriteMinidump may append the crashing thread when it
// is not listed.
ThreadSlot g_threads[kMaxThreads];
int g_threadCount = 0;
FaultSlot g_faultSlots[kMaxFaultSlots];
std::atomic<int> g_collecting{0};
std::atomic<int> g_responses{0};  // futex word: threads that answered the suspend signal
std::atomic<int> g_release{0};    // futex word: never set while the process lives

// Mapping and module paths point into this text, so it has to stay unchanged until the module list
// is written.
char g_maps[kMapsCapacity];
std::size_t g_mapsLength = 0;
Mapping g_mappings[kMaxMappings];
int g_mappingCount = 0;
ModuleEntry g_modules[kMaxModules];
int g_moduleCount = 0;
char g_smallFile[kSmallFileCapacity];
// Holds ModuleName's result, which the next call overwrites; WriteString consumes it before that.
char g_nameBuffer[8192];
Elf64_Phdr g_phdrs[64];
Elf64_Dyn g_dynamic[64];
// DumpFile's staging buffer. Since it is global, only one DumpFile may write at a time.
char g_ioBuffer[kIoBufferSize];
// Shared by WriteMemory and ReadBuildId's note copy; their uses never overlap.
char g_copyBuffer[kIoBufferSize];
char g_direntBuffer[16 << 10];
// Holds the UTF-16 text of one MINIDUMP_STRING and its terminating zero.
uint16_t g_utf16[8192];
MemoryRange g_extraMemory;
bool g_hasExtraMemory = false;

// The /proc files that become streams of their own, read before the dump file is opened so that
// a process short of descriptors needs only one at a time.
char g_status[kSmallFileCapacity];
char g_cmdLine[kSmallFileCapacity];
char g_auxv[kSmallFileCapacity];
char g_cpuInfo[kCpuInfoCapacity];
// length is filled by CollectCrashState; type is the stream type the file is written under.
struct ProcFile {
    uint32_t type;
    const char* path;
    char* buffer;
    std::size_t capacity;
    std::size_t length;
};
// Listed in the order their streams follow the maps stream.
ProcFile g_procFiles[] = {
    {kLinuxCpuInfo, "/proc/cpuinfo", g_cpuInfo, sizeof g_cpuInfo, 0},
    {kLinuxProcStatus, "/proc/self/status", g_status, sizeof g_status, 0},
    {kLinuxCmdLine, "/proc/self/cmdline", g_cmdLine, sizeof g_cmdLine, 0},
    {kLinuxAuxv, "/proc/self/auxv", g_auxv, sizeof g_auxv, 0},
};
// Counts the entries; WriteMinidump adds this to its seven fixed streams.
constexpr int kProcFileCount = sizeof g_procFiles / sizeof g_procFiles[0];

// 0 turns the hook off. Otherwise DumpFile flushes and kills the process once this many bytes are
// written, leaving a partial temporary file.
uint64_t g_stopAfterBytes = 0;

// Prepared at installation.
SystemInfo g_systemInfo{};
char g_osDescription[512];
std::size_t g_osDescriptionLength = 0;
char g_exePath[4096];
std::size_t g_exePathLength = 0;
// The main thread's stack is cut at this address, where argc lies.
uint64_t g_mainStackEnd = 0;

// --- small async-signal-safe tools ---------------------------------------------------------

int CurrentTid() {
    return static_cast<int>(::syscall(SYS_gettid));
}

// Sleeps only while *word still equals expected. It returns at once otherwise, and also on a wake,
// a timeout or a signal. The private futex is local to this process.
long FutexWait(std::atomic<int>* word, int expected, const timespec* timeout) {
    return ::syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAIT_PRIVATE, expected, timeout, nullptr,
                     0);
}

// 1 << 30 serves as a count larger than any number of waiters, so every waiter wakes.
void FutexWake(std::atomic<int>* word) {
    ::syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAKE_PRIVATE, 1 << 30, nullptr, nullptr, 0);
}

// g_release stays 0, so each return from the wait just waits again; the thread ends only with the
// process.
[[noreturn]] void WaitForever() {
    for (;;)
        FutexWait(&g_release, 0, nullptr);
}

// The monotonic clock keeps a change of the wall clock from stretching or cutting the wait for
// answers.
long NowMs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// Reads a whole (proc) file into buffer; returns the length read.
std::size_t ReadWholeFile(const char* path, char* buffer, std::size_t capacity) {
    // Reads until end of file, an error or a full buffer. Content past capacity is dropped, no
    // terminator is added, and an unopenable file yields 0. Several reads are needed because /proc
    // files arrive in pieces.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    std::size_t used = 0;
    while (used < capacity) {
        const ssize_t n = ::read(fd, buffer + used, capacity - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return used;
}

// Copies memory of this process without faulting on unmapped pages.
bool SafeCopy(void* destination, uint64_t source, std::size_t length) {
    // process_vm_readv on this process's own pid reports an unmapped range as a failed call
    // instead of raising SIGSEGV. A partial copy also counts as failure.
    iovec local{destination, length};
    iovec remote{reinterpret_cast<void*>(source), length};
    return ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(length);
}

// Adds no terminator; callers write one when they need it.
char* AppendText(char* out, const char* end, const char* text) {
    while (*text && out < end)
        *out++ = *text++;
    return out;
}

char* AppendNumber(char* out, const char* end, unsigned long value) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    while (n > 0 && out < end)
        *out++ = digits[--n];
    return out;
}

// Advances p past hex digits of either case and stops at the first other character. Without any
// digits, p is unchanged and the result is 0.
uint64_t ParseHex(const char*& p, const char* end) {
    uint64_t value = 0;
    while (p < end) {
        const char c = *p;
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            break;
        value = value * 16 + static_cast<uint64_t>(digit);
        ++p;
    }
    return value;
}

void SkipSpaces(const char*& p, const char* end) {
    while (p < end && (*p == ' ' || *p == '\t'))
        ++p;
}

void SkipField(const char*& p, const char* end) {
    while (p < end && *p != ' ' && *p != '\t' && *p != '\n')
        ++p;
}

// --- the output file --------------------------------------------------------------------------

class DumpFile {
public:
    // Writes sequentially through g_ioBuffer. Position is the RVA of the next byte. Errors only
    // set failed_, and writing goes on so that later RVAs stay consistent with the file.
    explicit DumpFile(int fd) : fd_(fd) {}

    uint32_t Position() const { return static_cast<uint32_t>(position_); }
    bool Failed() const { return failed_; }

    // Returns the RVA where data starts. For example, at Position 100 with an empty buffer,
    // writing 70000 bytes fills and flushes 65536 bytes, leaves 4464 buffered and returns 100.
    uint32_t Write(const void* data, std::size_t length) {
        const uint32_t rva = Position();
        const char* bytes = static_cast<const char*>(data);
        while (length > 0) {
            const std::size_t room = kIoBufferSize - used_;
            const std::size_t chunk = length < room ? length : room;
            std::memcpy(g_ioBuffer + used_, bytes, chunk);
            used_ += chunk;
            bytes += chunk;
            length -= chunk;
            position_ += chunk;
            if (used_ == kIoBufferSize)
                Flush();
        }
        // Past 4 GiB the 32-bit positions wrap, so the dump is marked failed.
        if (position_ > 0xffffffffULL)
            failed_ = true;  // RVAs are 32 bits wide
        if (g_stopAfterBytes && position_ >= g_stopAfterBytes) {
            Flush();
            ::kill(::getpid(), SIGKILL);
        }
        return rva;
    }

    void WriteZeros(std::size_t length) {
        static const char zeros[256] = {};
        while (length > 0) {
            const std::size_t chunk = length < sizeof zeros ? length : sizeof zeros;
            Write(zeros, chunk);
            length -= chunk;
        }
    }

    // For example, at position 13 with alignment 8 it writes 3 zeros and reaches 16.
    void Align(std::size_t alignment) {
        const std::size_t rest = position_ % alignment;
        if (rest)
            WriteZeros(alignment - rest);
    }

    // Copies a range of the process's memory; pages that cannot be read come out as zeros.
    uint32_t WriteMemory(uint64_t address, std::size_t length) {
        const uint32_t rva = Position();
        while (length > 0) {
            const std::size_t chunk = length < kIoBufferSize ? length : kIoBufferSize;
            if (!SafeCopy(g_copyBuffer, address, chunk)) {
                for (std::size_t done = 0; done < chunk; done += 4096) {
                    const std::size_t piece = chunk - done < 4096 ? chunk - done : 4096;
                    if (!SafeCopy(g_copyBuffer + done, address + done, piece))
                        std::memset(g_copyBuffer + done, 0, piece);
                }
            }
            Write(g_copyBuffer, chunk);
            address += chunk;
            length -= chunk;
        }
        return rva;
    }

    // Loops over short writes. A write returning zero or an error sets failed_, and the rest of
    // the buffer is dropped.
    void Flush() {
        std::size_t done = 0;
        while (done < used_) {
            const ssize_t n = ::write(fd_, g_ioBuffer + done, used_ - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                failed_ = true;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        used_ = 0;
    }

    // pwrite leaves the file offset where it is. Used once, for the directory, after the final
    // Flush.
    void WriteAt(uint64_t offset, const void* data, std::size_t length) {
        const char* bytes = static_cast<const char*>(data);
        while (length > 0) {
            const ssize_t n = ::pwrite(fd_, bytes, length, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                failed_ = true;
                return;
            }
            bytes += n;
            offset += static_cast<uint64_t>(n);
            length -= static_cast<std::size_t>(n);
        }
    }

private:
    int fd_;
    uint64_t position_ = 0;
    std::size_t used_ = 0;
    bool failed_ = false;
};

// --- thread contexts ------------------------------------------------------------------------

void CaptureContext(const ucontext_t* uc, ThreadContext* out) {
    // fpregs is null when the frame carries no floating-point state; hasFp then stays false.
    std::memcpy(out->gregs, uc->uc_mcontext.gregs, sizeof out->gregs);
    out->hasIntegers = true;
    out->hasFp = uc->uc_mcontext.fpregs != nullptr;
    if (out->hasFp)
        std::memcpy(out->fpstate, uc->uc_mcontext.fpregs, sizeof out->fpstate);
}

ThreadSlot* FindSlot(int tid) {
    for (int i = 0; i < g_threadCount; ++i)
        if (g_threads[i].tid == tid)
            return &g_threads[i];
    return nullptr;
}

// Ignores signals sent from other processes (si_pid) or arriving outside a collection. Each listed
// thread answers at most once, and after answering it never returns.
void OnSuspendSignal(int, siginfo_t* info, void* context) {
    if (!g_collecting.load() || info->si_pid != ::getpid())
        return;
    ThreadSlot* slot = FindSlot(CurrentTid());
    // A thread started after ListThreads, or one already captured, ignores the signal.
    if (!slot || slot->captured.load())
        return;
    CaptureContext(static_cast<const ucontext_t*>(context), &slot->context);
    slot->captured.store(1);
    // The count rises before the wake, so the waiter, on waking, sees the new value.
    g_responses.fetch_add(1);
    FutexWake(&g_responses);
    WaitForever();  // the stack must not change while it is copied
}

// Reads /proc/self/task with raw getdents64, because opendir may allocate. Every listed slot is
// reset; past 1024 threads the rest are left out.
void ListThreads() {
    g_threadCount = 0;
    const int fd = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    for (;;) {
        const long n = ::syscall(SYS_getdents64, fd, g_direntBuffer, sizeof g_direntBuffer);
        if (n <= 0)
            break;
        for (long offset = 0; offset < n;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(g_direntBuffer + offset);
            offset += entry->d_reclen;
            const char* name = entry->d_name;
            // Skips "." and "..", whose names do not start with a digit.
            if (name[0] < '0' || name[0] > '9' || g_threadCount >= kMaxThreads)
                continue;
            int tid = 0;
            for (; *name >= '0' && *name <= '9'; ++name)
                tid = tid * 10 + (*name - '0');
            ThreadSlot& slot = g_threads[g_threadCount++];
            slot.tid = tid;
            slot.captured.store(0);
            slot.context.hasIntegers = false;
            slot.context.hasFp = false;
            std::memset(slot.context.gregs, 0, sizeof slot.context.gregs);
            slot.stackSize = 0;
            slot.stackRva = 0;
            slot.contextRva = 0;
        }
    }
    ::close(fd);
}

// For example, tid 4242 and leaf "status" give "/proc/self/task/4242/status". The result is cut to
// size - 1 bytes and always terminated.
char* TaskPath(char* buffer, std::size_t size, int tid, const char* leaf) {
    char* end = buffer + size - 1;
    char* p = AppendText(buffer, end, "/proc/self/task/");
    p = AppendNumber(p, end, static_cast<unsigned long>(tid));
    p = AppendText(p, end, "/");
    p = AppendText(p, end, leaf);
    *p = '\0';
    return buffer;
}

// A thread that blocks the suspend signal cannot answer it.
bool BlocksSuspendSignal(int tid) {
    char path[64];
    const std::size_t length =
        ReadWholeFile(TaskPath(path, sizeof path, tid, "status"), g_smallFile, sizeof g_smallFile);
    const char* end = g_smallFile + length;
    for (const char* p = g_smallFile; p < end; ++p) {
        // Matches only at the start of a line with more than seven characters left.
        if ((p == g_smallFile || p[-1] == '\n') && end - p > 7 && std::memcmp(p, "SigBlk:", 7) == 0) {
            p += 7;
            SkipSpaces(p, end);
            const uint64_t mask = ParseHex(p, end);
            return (mask >> (SuspendSignal() - 1)) & 1;
        }
    }
    return false;
}

// For a thread that did not answer: the stack and instruction pointers the kernel shows while
// the thread waits in a system call ("nr args... sp pc").
void ContextFromSyscallFile(ThreadSlot* slot) {
    char path[64];
    const std::size_t length =
        ReadWholeFile(TaskPath(path, sizeof path, slot->tid, "syscall"), g_smallFile, sizeof g_smallFile);
    const char* end = g_smallFile + length;
    const char* fields[16];
    int count = 0;
    for (const char* p = g_smallFile; p < end && count < 16;) {
        SkipSpaces(p, end);
        if (p >= end || *p == '\n')
            break;
        fields[count++] = p;
        SkipField(p, end);
    }
    if (count < 3 || fields[count - 1][0] != '0')
        return;  // "running": nothing known
    const char* sp = fields[count - 2] + 2;
    const char* pc = fields[count - 1] + 2;
    slot->context.gregs[REG_RSP] = static_cast<greg_t>(ParseHex(sp, end));
    slot->context.gregs[REG_RIP] = static_cast<greg_t>(ParseHex(pc, end));
}

// Marks the collection, signals each other thread except parked faulting ones and those blocking
// the signal, then waits up to two seconds. Threads that did not answer get pointers from their
// syscall file. expected counts only signals the kernel accepted, so a thread that has already
// exited is not waited for.
void SuspendOtherThreads(int self) {
    int expected = 0;
    // The count is reset before collecting is enabled, so every answer counts from zero.
    g_responses.store(0);
    g_collecting.store(1);
    const pid_t pid = ::getpid();
    for (int i = 0; i < g_threadCount; ++i) {
        ThreadSlot& slot = g_threads[i];
        if (slot.tid == self)
            continue;
        bool parked = false;
        for (FaultSlot& fault : g_faultSlots) {
            if (fault.tid.load() == slot.tid && fault.ready.load()) {
                slot.context = fault.context;
                slot.captured.store(1);
                parked = true;
                break;
            }
        }
        if (parked || BlocksSuspendSignal(slot.tid))
            continue;
        if (::syscall(SYS_tgkill, pid, slot.tid, SuspendSignal()) == 0)
            ++expected;
    }
    const long deadline = NowMs() + kResponseTimeoutMs;
    // FutexWait returns at once when the count has moved past seen, so an answer arriving between
    // the load and the wait is not lost. For example, with expected 3 and seen 1, it sleeps for
    // the time left.
    for (int seen = g_responses.load(); seen < expected; seen = g_responses.load()) {
        const long left = deadline - NowMs();
        if (left <= 0)
            break;
        // For example, 1500 ms left becomes 1 s and 500000000 ns.
        timespec wait{left / 1000, (left % 1000) * 1000000};
        FutexWait(&g_responses, seen, &wait);
    }
    for (int i = 0; i < g_threadCount; ++i) {
        ThreadSlot& slot = g_threads[i];
        if (slot.tid != self && !slot.captured.load())
            ContextFromSyscallFile(&slot);
    }
}

// Without integer registers, only contextFlags, rsp and rip are set and everything else stays
// zero.
void FillContext(const ThreadContext& in, ContextAmd64* out) {
    std::memset(out, 0, sizeof *out);
    const greg_t* g = in.gregs;
    out->contextFlags = kContextControl;
    out->rsp = static_cast<uint64_t>(g[REG_RSP]);
    out->rip = static_cast<uint64_t>(g[REG_RIP]);
    if (!in.hasIntegers)
        return;
    out->contextFlags = kContextControl | kContextInteger | kContextSegments;
    out->rax = static_cast<uint64_t>(g[REG_RAX]);
    out->rbx = static_cast<uint64_t>(g[REG_RBX]);
    out->rcx = static_cast<uint64_t>(g[REG_RCX]);
    out->rdx = static_cast<uint64_t>(g[REG_RDX]);
    out->rsi = static_cast<uint64_t>(g[REG_RSI]);
    out->rdi = static_cast<uint64_t>(g[REG_RDI]);
    out->rbp = static_cast<uint64_t>(g[REG_RBP]);
    out->r8 = static_cast<uint64_t>(g[REG_R8]);
    out->r9 = static_cast<uint64_t>(g[REG_R9]);
    out->r10 = static_cast<uint64_t>(g[REG_R10]);
    out->r11 = static_cast<uint64_t>(g[REG_R11]);
    out->r12 = static_cast<uint64_t>(g[REG_R12]);
    out->r13 = static_cast<uint64_t>(g[REG_R13]);
    out->r14 = static_cast<uint64_t>(g[REG_R14]);
    out->r15 = static_cast<uint64_t>(g[REG_R15]);
    out->eflags = static_cast<uint32_t>(g[REG_EFL]);
    // REG_CSGSFS packs cs into bits 0-15, gs into 16-31 and fs into 32-47.
    const uint64_t segments = static_cast<uint64_t>(g[REG_CSGSFS]);
    out->cs = static_cast<uint16_t>(segments & 0xffff);
    out->gs = static_cast<uint16_t>((segments >> 16) & 0xffff);
    out->fs = static_cast<uint16_t>((segments >> 32) & 0xffff);
    out->ss = 0x2b;  // the user stack segment; the signal frame does not carry it
    if (in.hasFp) {
        out->contextFlags |= kContextFloatingPoint;
        std::memcpy(out->fltSave, in.fpstate, sizeof out->fltSave);
        // MXCSR sits at byte 24 of the FXSAVE area.
        std::memcpy(&out->mxCsr, in.fpstate + 24, sizeof out->mxCsr);
    }
}

// --- maps and modules -------------------------------------------------------------------------

void ParseMaps() {
    g_mappingCount = 0;
    const char* p = g_maps;
    const char* end = g_maps + g_mapsLength;
    while (p < end && g_mappingCount < kMaxMappings) {
        const char* lineEnd = p;
        while (lineEnd < end && *lineEnd != '\n')
            ++lineEnd;
        Mapping m{};
        m.start = ParseHex(p, lineEnd);
        if (p < lineEnd && *p == '-')
            ++p;
        m.end = ParseHex(p, lineEnd);
        SkipSpaces(p, lineEnd);
        // Permissions need four characters: 'r' at index 0 and 'x' at index 2.
        if (lineEnd - p >= 4) {
            m.readable = p[0] == 'r';
            m.executable = p[2] == 'x';
        }
        SkipField(p, lineEnd);
        SkipSpaces(p, lineEnd);
        m.offset = ParseHex(p, lineEnd);
        SkipSpaces(p, lineEnd);
        SkipField(p, lineEnd);  // device
        SkipSpaces(p, lineEnd);
        SkipField(p, lineEnd);  // inode
        SkipSpaces(p, lineEnd);
        m.path = p;
        m.pathLength = static_cast<uint32_t>(lineEnd - p);
        if (m.end > m.start)
            g_mappings[g_mappingCount++] = m;
        p = lineEnd < end ? lineEnd + 1 : end;
    }
}

// Linear search; end is exclusive.
const Mapping* MappingAt(uint64_t address) {
    for (int i = 0; i < g_mappingCount; ++i)
        if (g_mappings[i].start <= address && address < g_mappings[i].end)
            return &g_mappings[i];
    return nullptr;
}

bool SamePath(const Mapping& a, const char* path, uint32_t length) {
    return a.pathLength == length && std::memcmp(a.path, path, length) == 0;
}

// Reads the mapped image's program headers into g_phdrs; returns how many (0: no 64-bit ELF).
int ReadProgramHeaders(uint64_t base, uint64_t* bias) {
    Elf64_Ehdr header;
    if (!SafeCopy(&header, base, sizeof header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_phentsize != sizeof(Elf64_Phdr))
        return 0;
    const int count = header.e_phnum < 64 ? header.e_phnum : 64;
    if (!SafeCopy(g_phdrs, base + header.e_phoff, count * sizeof(Elf64_Phdr)))
        return 0;
    *bias = base;
    for (int i = 0; i < count; ++i) {
        if (g_phdrs[i].p_type == PT_LOAD) {
            *bias = base - (g_phdrs[i].p_vaddr - g_phdrs[i].p_offset);
            break;
        }
    }
    return count;
}

// Scans the first 4096 bytes of each PT_NOTE segment and takes the first GNU build-id note of 1 to
// 64 bytes; otherwise the length stays 0.
void ReadBuildId(ModuleEntry* module) {
    module->buildIdLength = 0;
    uint64_t bias = 0;
    const int count = ReadProgramHeaders(module->base, &bias);
    for (int i = 0; i < count; ++i) {
        if (g_phdrs[i].p_type != PT_NOTE)
            continue;
        const std::size_t size = g_phdrs[i].p_memsz < 4096 ? g_phdrs[i].p_memsz : 4096;
        unsigned char* notes = reinterpret_cast<unsigned char*>(g_copyBuffer);
        if (!SafeCopy(notes, bias + g_phdrs[i].p_vaddr, size))
            continue;
        std::size_t offset = 0;
        while (offset + sizeof(Elf64_Nhdr) <= size) {
            Elf64_Nhdr note;
            std::memcpy(&note, notes + offset, sizeof note);
            const std::size_t nameAt = offset + sizeof note;
            // Names and descriptions are padded to 4 bytes. For example, n_namesz 4 puts desc at
            // offset + 12 + 4, and n_descsz 20 puts the next note at offset + 36.
            const std::size_t descAt = nameAt + ((note.n_namesz + 3) & ~3u);
            const std::size_t next = descAt + ((note.n_descsz + 3) & ~3u);
            if (next > size)
                break;
            if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 &&
                std::memcmp(notes + nameAt, "GNU", 4) == 0 && note.n_descsz > 0 &&
                note.n_descsz <= sizeof module->buildId) {
                std::memcpy(module->buildId, notes + descAt, note.n_descsz);
                module->buildIdLength = note.n_descsz;
                return;
            }
            offset = next;
        }
    }
}

// Copies the NUL-terminated string at address into out; returns its length, 0 when it is empty,
// unreadable or does not fit.
std::size_t CopyString(uint64_t address, char* out, std::size_t capacity) {
    std::size_t length = 0;
    while (length + 1 < capacity) {
        const uint64_t pageEnd = (address | 4095) + 1;  // a read must not cross into an unmapped page
        // Reads stop at page ends, so a string ending just before an unmapped page is still read.
        // For example, address 0x7f001ff0 gives a 16-byte chunk.
        std::size_t chunk = static_cast<std::size_t>(pageEnd - address);
        if (chunk > capacity - 1 - length)
            chunk = capacity - 1 - length;
        if (!SafeCopy(out + length, address, chunk))
            return 0;
        for (std::size_t i = 0; i < chunk; ++i)
            if (out[length + i] == '\0')
                return length + i;
        length += chunk;
        address += chunk;
    }
    return 0;
}

// The module's DT_SONAME from its dynamic section in memory, into out; returns its length, 0 when
// it has none. dump_syms names a library's symbols by it, so readers look them up by it.
std::size_t ReadSoName(const ModuleEntry& module, char* out, std::size_t capacity) {
    uint64_t bias = 0;
    const int count = ReadProgramHeaders(module.base, &bias);
    for (int i = 0; i < count; ++i) {
        if (g_phdrs[i].p_type != PT_DYNAMIC)
            continue;
        uint64_t at = bias + g_phdrs[i].p_vaddr;
        std::size_t left = g_phdrs[i].p_memsz / sizeof(Elf64_Dyn);
        uint64_t strtab = 0, strsz = 0, soname = 0;
        bool hasSoname = false;
        while (left > 0) {
            const std::size_t n = left < 64 ? left : 64;
            if (!SafeCopy(g_dynamic, at, n * sizeof(Elf64_Dyn)))
                return 0;
            for (std::size_t k = 0; k < n; ++k) {
                const Elf64_Dyn& entry = g_dynamic[k];
                if (entry.d_tag == DT_NULL) {
                    // Setting left to n makes the subtraction below end the outer loop.
                    left = n;
                    break;
                }
                if (entry.d_tag == DT_STRTAB)
                    strtab = entry.d_un.d_ptr;
                else if (entry.d_tag == DT_STRSZ)
                    strsz = entry.d_un.d_val;
                else if (entry.d_tag == DT_SONAME) {
                    soname = entry.d_un.d_val;
                    hasSoname = true;
                }
            }
            left -= n;
            at += n * sizeof(Elf64_Dyn);
        }
        // A SONAME offset past a known string-table size is rejected. A size of 0 is treated as
        // unknown and not checked.
        if (!hasSoname || strtab == 0 || (strsz && soname >= strsz))
            return 0;
        // The loader relocates the table's address in place; an image it did not load keeps its
        // link-time address.
        if (strtab < module.base || strtab >= module.end)
            strtab += bias;
        return CopyString(strtab + soname, out, capacity);
    }
    return 0;
}

bool IsExecutable(const ModuleEntry& module) {
    return module.pathLength == g_exePathLength && std::memcmp(module.path, g_exePath, g_exePathLength) == 0;
}

// The executable by its path; a library by its folder and SONAME (libQt6Core.so.6, not the file's
// libQt6Core.so.6.4.2), the way symbol stores file it.
const char* ModuleName(const ModuleEntry& module, std::size_t* length) {
    *length = module.pathLength;
    if (IsExecutable(module))
        return module.path;
    std::size_t folder = module.pathLength;
    while (folder > 0 && module.path[folder - 1] != '/')
        --folder;
    // Needs 256 bytes after the folder for the SONAME; otherwise the full path is used.
    if (folder + 256 > sizeof g_nameBuffer)
        return module.path;
    std::memcpy(g_nameBuffer, module.path, folder);
    const std::size_t soname = ReadSoName(module, g_nameBuffer + folder, sizeof g_nameBuffer - folder);
    if (soname == 0)
        return module.path;
    *length = folder + soname;
    return g_nameBuffer;
}

bool IsElf(uint64_t base) {
    char magic[SELFMAG];
    return SafeCopy(magic, base, sizeof magic) && std::memcmp(magic, ELFMAG, SELFMAG) == 0;
}

// Every mapped ELF file with code: its first mapping (offset 0) to the last mapping of the
// same file that follows it. The executable comes first, as readers take the first module
// for the main one.
void CollectModules() {
    g_moduleCount = 0;
    for (int i = 0; i < g_mappingCount; ++i) {
        const Mapping& first = g_mappings[i];
        // Only a mapping at offset 0 with an absolute path starts a module, so [heap], [stack] and
        // anonymous mappings are skipped.
        if (first.offset != 0 || first.pathLength == 0 || first.path[0] != '/')
            continue;
        uint64_t end = first.end;
        bool executable = first.executable;
        int j = i + 1;
        for (; j < g_mappingCount; ++j) {
            const Mapping& next = g_mappings[j];
            if (next.pathLength == 0) {
                continue;  // anonymous pieces (bss) between a file's mappings
            }
            // Another file, or a new offset-0 mapping of the same file, ends the module.
            if (!SamePath(next, first.path, first.pathLength) || next.offset == 0)
                break;
            end = next.end;
            executable = executable || next.executable;
        }
        // A file counts as code when any of its mappings is executable.
        if (!executable || g_moduleCount >= kMaxModules || !IsElf(first.start))
            continue;
        ModuleEntry& module = g_modules[g_moduleCount++];
        module.base = first.start;
        module.end = end;
        module.path = first.path;
        module.pathLength = first.pathLength;
        ReadBuildId(&module);
        // Moves the executable to index 0 and shifts the others up one, keeping their order.
        if (g_moduleCount > 1 && IsExecutable(module)) {
            const ModuleEntry executableModule = module;
            for (int k = g_moduleCount - 1; k > 0; --k)
                g_modules[k] = g_modules[k - 1];
            g_modules[0] = executableModule;
        }
    }
}

// A MINIDUMP_STRING: byte length, UTF-16 text, a terminating zero.
uint32_t WriteString(DumpFile& file, const char* text, std::size_t length) {
    std::size_t units = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    const auto* end = p + length;
    // Two units stay free, so a surrogate pair begun at the last allowed index and the terminating
    // zero still fit; longer text is cut.
    constexpr std::size_t kMaxUnits = sizeof g_utf16 / sizeof g_utf16[0] - 2;
    while (p < end && units < kMaxUnits) {
        uint32_t cp = *p++;
        int extra = 0;
        // For example, C3 A9 decodes to U+00E9, one unit. F0 9F 98 80 decodes to U+1F600, written
        // as D83D DE00.
        if (cp >= 0xf0 && cp < 0xf8) {
            cp &= 0x07;
            extra = 3;
        } else if (cp >= 0xe0) {
            cp &= 0x0f;
            extra = 2;
        } else if (cp >= 0xc0) {
            cp &= 0x1f;
            extra = 1;
        } else if (cp >= 0x80) {
            cp = 0xfffd;
        }
        for (; extra > 0; --extra) {
            // A missing continuation byte yields U+FFFD, and that byte is read again as the next
            // character.
            if (p >= end || (*p & 0xc0) != 0x80) {
                cp = 0xfffd;
                break;
            }
            cp = (cp << 6) | (*p++ & 0x3f);
        }
        // Surrogate code points and values past U+10FFFF become U+FFFD.
        if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
            cp = 0xfffd;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            g_utf16[units++] = static_cast<uint16_t>(0xd800 + (cp >> 10));
            g_utf16[units++] = static_cast<uint16_t>(0xdc00 + (cp & 0x3ff));
        } else {
            g_utf16[units++] = static_cast<uint16_t>(cp);
        }
    }
    g_utf16[units] = 0;
    file.Align(4);
    // The byte length counts the text only, not the terminating zero written after it.
    const uint32_t bytes = static_cast<uint32_t>(units * 2);
    const uint32_t rva = file.Write(&bytes, sizeof bytes);
    file.Write(g_utf16, units * 2 + 2);
    return rva;
}

// --- streams ----------------------------------------------------------------------------------

// The stack from just below the stack pointer to the top of its mapping (capped). A stack
// pointer in the guard page below (an overflow) starts at the mapping above it. The main thread's
// stack ends at the program's first frame: above it are the environment's strings, with whatever
// tokens and passwords the user keeps there.
void PlaceStack(ThreadSlot* slot) {
    // For example, with rsp inside a stack mapping, the range starts 128 bytes below rsp and runs
    // to the mapping's end, or to g_mainStackEnd, and at most 512 KiB.
    const uint64_t sp = static_cast<uint64_t>(slot->context.gregs[REG_RSP]);
    slot->stackSize = 0;
    if (sp == 0)
        return;
    const Mapping* stack = MappingAt(sp);
    if (!stack || !stack->readable)
        stack = MappingAt(sp + 4096 + kRedZone);
    if (!stack || !stack->readable)
        return;
    uint64_t start = sp > kRedZone ? sp - kRedZone : 0;
    if (start < stack->start)
        start = stack->start;
    uint64_t end = stack->end;
    if (g_mainStackEnd > stack->start && g_mainStackEnd <= stack->end)
        end = g_mainStackEnd;
    if (end <= start)
        return;
    if (end - start > kMaxStackBytes)
        end = start + kMaxStackBytes;
    if (end <= start)
        return;
    slot->stackStart = start;
    slot->stackSize = static_cast<uint32_t>(end - start);
}

// Takes 256 bytes centred on ip, clipped to its mapping. For example, ip 0x401010 in a mapping
// starting at 0x401000 gives 0x400f90..0x401090, clipped to 0x401000 and 144 bytes.
void PlaceCodeAround(uint64_t ip) {
    g_hasExtraMemory = false;
    const Mapping* code = MappingAt(ip);
    if (!code || !code->readable)
        return;
    uint64_t start = ip > kCodeAroundIp / 2 ? ip - kCodeAroundIp / 2 : 0;
    uint64_t end = start + kCodeAroundIp;
    if (start < code->start)
        start = code->start;
    if (end > code->end)
        end = code->end;
    g_extraMemory.start = start;
    g_extraMemory.size = static_cast<uint32_t>(end - start);
    g_hasExtraMemory = end > start;
}

// Raw file bytes as the stream. A file that could not be read gives an empty stream.
Directory WriteProcFile(DumpFile& file, const ProcFile& proc) {
    file.Align(8);
    const uint32_t rva = file.Write(proc.buffer, proc.length);
    return Directory{proc.type, {static_cast<uint32_t>(proc.length), rva}};
}

}  // namespace

// Runs outside any handler, because uname, sysconf and sigaction are done here and not at crash
// time.
void PrepareMinidumpWriter() {
    std::memset(&g_systemInfo, 0, sizeof g_systemInfo);
    g_systemInfo.processorArchitecture = kCpuArchitectureAmd64;
    g_systemInfo.platformId = kPlatformLinux;
    const long cpus = ::sysconf(_SC_NPROCESSORS_CONF);
    // The field is one byte, so the count is clamped to 1..255.
    g_systemInfo.numberOfProcessors = static_cast<uint8_t>(cpus > 255 ? 255 : (cpus > 0 ? cpus : 1));
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // Leaf 0 returns the vendor string in ebx, edx, ecx order.
    if (__get_cpuid(0, &eax, &ebx, &ecx, &edx)) {
        g_systemInfo.vendorId[0] = ebx;
        g_systemInfo.vendorId[1] = edx;
        g_systemInfo.vendorId[2] = ecx;
    }
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
        g_systemInfo.versionInformation = eax;
        g_systemInfo.featureInformation = edx;
        // Extended family is added only for base family 15, and extended model only for families 6
        // and 15 and up. For example, eax 0x000906EA gives family 6, model 0x9E and revision
        // 0x9E0A.
        unsigned family = (eax >> 8) & 0xf;
        unsigned model = (eax >> 4) & 0xf;
        if (family == 0xf)
            family += (eax >> 20) & 0xff;
        if (family == 0x6 || family >= 0xf)
            model += ((eax >> 16) & 0xf) << 4;
        g_systemInfo.processorLevel = static_cast<uint16_t>(family);
        g_systemInfo.processorRevision = static_cast<uint16_t>((model << 8) | (eax & 0xf));
    }
    if (__get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx))
        g_systemInfo.amdExtendedCpuFeatures = edx;

    utsname names{};
    g_osDescriptionLength = 0;
    if (::uname(&names) == 0) {
        const char* release = names.release;
        unsigned parts[3] = {0, 0, 0};
        // For example, release "6.8.12-rc1" gives 6, 8 and 12, stopping at '-'.
        for (int i = 0; i < 3 && *release; ++i) {
            while (*release >= '0' && *release <= '9')
                parts[i] = parts[i] * 10 + static_cast<unsigned>(*release++ - '0');
            if (*release == '.')
                ++release;
            else
                break;
        }
        g_systemInfo.majorVersion = parts[0];
        g_systemInfo.minorVersion = parts[1];
        g_systemInfo.buildNumber = parts[2];
        char* out = g_osDescription;
        const char* end = g_osDescription + sizeof g_osDescription - 1;
        // sysname, release, version and machine, joined by spaces and cut at 511 bytes.
        for (const char* part : {names.sysname, names.release, names.version, names.machine}) {
            if (out != g_osDescription && out < end)
                *out++ = ' ';
            out = AppendText(out, end, part);
        }
        g_osDescriptionLength = static_cast<std::size_t>(out - g_osDescription);
    }

    const ssize_t n = ::readlink("/proc/self/exe", g_exePath, sizeof g_exePath - 1);
    g_exePathLength = n > 0 ? static_cast<std::size_t>(n) : 0;
    g_mainStackEnd = reinterpret_cast<uint64_t>(__libc_stack_end);

    struct sigaction action {};
    action.sa_sigaction = OnSuspendSignal;
    // Blocks every signal while the handler runs; since it never returns, a stopped thread runs no
    // other handler.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigfillset(&action.sa_mask);
    ::sigaction(SuspendSignal(), &action, nullptr);
}

// Claims the first free slot and copies the context before setting ready. When all 16 slots are
// taken, it waits unrecorded and is then treated like any other thread.
void ParkFaultingThread(const ucontext_t* context) {
    const int tid = CurrentTid();
    for (FaultSlot& slot : g_faultSlots) {
        int free = 0;
        if (slot.tid.compare_exchange_strong(free, tid)) {
            CaptureContext(context, &slot.context);
            slot.ready.store(1);
            break;
        }
    }
    WaitForever();
}

void StopAfterBytesForTesting(uint64_t bytes) {
    g_stopAfterBytes = bytes;
}

// The order matters: maps come before threads, and the /proc files are read after the other
// threads are stopped. It runs before the dump file is opened.
void CollectCrashState(const CrashInfo& crash) {
    // A crash.tid of 0 means the calling thread.
    const int self = crash.tid ? crash.tid : CurrentTid();
    g_mapsLength = ReadWholeFile("/proc/self/maps", g_maps, sizeof g_maps);
    ParseMaps();
    ListThreads();
    SuspendOtherThreads(self);
    for (ProcFile& proc : g_procFiles)
        proc.length = ReadWholeFile(proc.path, proc.buffer, proc.capacity);
}

bool WriteMinidump(int fd, const CrashInfo& crash) {
    const int self = crash.tid ? crash.tid : CurrentTid();
    // A crashing thread missing from the list is appended while there is room; its signal-frame
    // context replaces anything captured before.
    ThreadSlot* crashing = FindSlot(self);
    if (!crashing && g_threadCount < kMaxThreads) {
        crashing = &g_threads[g_threadCount++];
        crashing->tid = self;
    }
    if (crashing && crash.context) {
        CaptureContext(crash.context, &crashing->context);
        crashing->captured.store(1);
    }
    if (crashing)
        PlaceCodeAround(static_cast<uint64_t>(crashing->context.gregs[REG_RIP]));

    DumpFile file(fd);
    // Seven fixed streams plus four /proc files make 11. The directory is first written as zeros
    // and patched at the end, and each slot is filled, since s reaches kStreams.
    constexpr int kStreams = 7 + kProcFileCount;
    Header header{kSignature, kVersion, kStreams, sizeof(Header), 0, 0, 0};
    // The current time, truncated to 32 bits.
    header.timeDateStamp = static_cast<uint32_t>(::time(nullptr));
    Directory directory[kStreams] = {};
    file.Write(&header, sizeof header);
    file.Write(directory, sizeof directory);

    // Thread contexts and stacks first, so that the lists can point at them.
    ContextAmd64 context;
    for (int i = 0; i < g_threadCount; ++i) {
        ThreadSlot& slot = g_threads[i];
        FillContext(slot.context, &context);
        file.Align(16);
        slot.contextRva = file.Write(&context, sizeof context);
        PlaceStack(&slot);
        if (slot.stackSize) {
            file.Align(16);
            slot.stackRva = file.WriteMemory(slot.stackStart, slot.stackSize);
        }
    }
    if (g_hasExtraMemory) {
        file.Align(16);
        g_extraMemory.rva = file.WriteMemory(g_extraMemory.start, g_extraMemory.size);
    }

    int s = 0;
    {
        file.Align(8);
        const uint32_t count = static_cast<uint32_t>(g_threadCount);
        const uint32_t rva = file.Write(&count, sizeof count);
        for (int i = 0; i < g_threadCount; ++i) {
            const ThreadSlot& slot = g_threads[i];
            Thread thread{};
            thread.threadId = static_cast<uint32_t>(slot.tid);
            thread.stack.startOfMemoryRange = slot.stackSize ? slot.stackStart : 0;
            thread.stack.memory = {slot.stackSize, slot.stackSize ? slot.stackRva : 0};
            thread.threadContext = {sizeof(ContextAmd64), slot.contextRva};
            file.Write(&thread, sizeof thread);
        }
        // The stream's size is every byte written since its count.
        directory[s++] = {kThreadListStream, {file.Position() - rva, rva}};
    }
    {
        file.Align(8);
        // The count comes before the descriptors, so it is counted first: one per placed stack,
        // plus the code range.
        uint32_t count = g_hasExtraMemory ? 1 : 0;
        for (int i = 0; i < g_threadCount; ++i)
            count += g_threads[i].stackSize ? 1 : 0;
        const uint32_t rva = file.Write(&count, sizeof count);
        for (int i = 0; i < g_threadCount; ++i) {
            const ThreadSlot& slot = g_threads[i];
            if (!slot.stackSize)
                continue;
            MemoryDescriptor range{slot.stackStart, {slot.stackSize, slot.stackRva}};
            file.Write(&range, sizeof range);
        }
        if (g_hasExtraMemory) {
            MemoryDescriptor range{g_extraMemory.start, {g_extraMemory.size, g_extraMemory.rva}};
            file.Write(&range, sizeof range);
        }
        directory[s++] = {kMemoryListStream, {file.Position() - rva, rva}};
    }
    {
        ExceptionStream exception{};
        exception.threadId = static_cast<uint32_t>(self);
        // The signal number becomes the exception code, and si_code the flags.
        exception.exceptionRecord.exceptionCode = static_cast<uint32_t>(crash.signo);
        exception.exceptionRecord.exceptionFlags = static_cast<uint32_t>(crash.code);
        exception.exceptionRecord.exceptionAddress = crash.address;
        exception.threadContext = {sizeof(ContextAmd64), crashing ? crashing->contextRva : 0};
        file.Align(8);
        const uint32_t rva = file.Write(&exception, sizeof exception);
        directory[s++] = {kExceptionStream, {sizeof exception, rva}};
    }
    {
        // Each module's name string and its CodeView record (signature plus build id, 4 bytes when
        // there is no build id) come before the list that points at them.
        CollectModules();
        for (int i = 0; i < g_moduleCount; ++i) {
            ModuleEntry& module = g_modules[i];
            std::size_t nameLength = 0;
            const char* name = ModuleName(module, &nameLength);
            module.nameRva = WriteString(file, name, nameLength);
            file.Align(4);
            const uint32_t signature = kCvSignatureElf;
            module.cvRva = file.Write(&signature, sizeof signature);
            file.Write(module.buildId, module.buildIdLength);
            module.cvSize = sizeof signature + module.buildIdLength;
        }
        file.Align(8);
        const uint32_t count = static_cast<uint32_t>(g_moduleCount);
        const uint32_t rva = file.Write(&count, sizeof count);
        for (int i = 0; i < g_moduleCount; ++i) {
            const ModuleEntry& entry = g_modules[i];
            Module module{};
            module.baseOfImage = entry.base;
            const uint64_t size = entry.end - entry.base;
            // Images larger than 4 GiB are recorded with their size clamped to 32 bits.
            module.sizeOfImage = static_cast<uint32_t>(size > 0xffffffffULL ? 0xffffffffULL : size);
            module.moduleNameRva = entry.nameRva;
            module.cvRecord = {entry.cvSize, entry.cvRva};
            file.Write(&module, sizeof module);
        }
        directory[s++] = {kModuleListStream, {file.Position() - rva, rva}};
    }
    {
        SystemInfo info = g_systemInfo;
        info.csdVersionRva = WriteString(file, g_osDescription, g_osDescriptionLength);
        file.Align(8);
        const uint32_t rva = file.Write(&info, sizeof info);
        directory[s++] = {kSystemInfoStream, {sizeof info, rva}};
    }
    {
        // Only the process id is marked valid.
        MiscInfo misc{sizeof(MiscInfo), kMiscInfoProcessId, static_cast<uint32_t>(::getpid()), 0, 0, 0};
        file.Align(8);
        const uint32_t rva = file.Write(&misc, sizeof misc);
        directory[s++] = {kMiscInfoStream, {sizeof misc, rva}};
    }
    file.Align(8);
    const uint32_t mapsRva = file.Write(g_maps, g_mapsLength);
    directory[s++] = {kLinuxMaps, {static_cast<uint32_t>(g_mapsLength), mapsRva}};
    for (const ProcFile& proc : g_procFiles)
        directory[s++] = WriteProcFile(file, proc);

    file.Flush();
    // The buffer is flushed first, then the directory overwrites the zeros just after the header.
    // The result reflects any write failure, including passing 4 GiB.
    file.WriteAt(sizeof(Header), directory, sizeof directory);
    return !file.Failed();
}

}  // namespace minidump
