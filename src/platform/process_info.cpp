/*
 * Finds the per-user folders from environment variables, with the password database as the
 * fallback for home. It also reads the thread id and the executable path from the kernel. Each
 * folder result is either empty or an absolute path.
 */
#include "platform/process_info.h"

#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <vector>

namespace platform {
namespace {

std::string AbsoluteEnv(const char* name) {
    const char* value = std::getenv(name);
    // Unset or relative values count as absent; a value such as "tmp" is ignored rather than
    // resolved against the current folder.
    if (!value || value[0] != '/')
        return {};
    return value;
}

std::string HomeDir() {
    if (std::string home = AbsoluteEnv("HOME"); !home.empty())
        return home;
    // Fixed 16 KiB buffer; an entry that does not fit makes getpwuid_r fail, and the result is
    // empty.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result &&
        result->pw_dir && result->pw_dir[0] == '/')
        return result->pw_dir;
    return {};
}

std::string WithoutTrailingSlash(std::string path) {
    // A lone "/" is kept: "/home/u//" becomes "/home/u" and "/" stays "/".
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

}  // namespace

int ThreadId() {
    return static_cast<int>(::syscall(SYS_gettid));
}

std::string ExecutablePath() {
    char buffer[PATH_MAX];
    // readlink does not terminate the buffer; the returned length alone builds the string.
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return {};
    return std::string(buffer, static_cast<size_t>(n));
}

namespace {

// An XDG base folder: the variable when it names an absolute path, else the default below home.
std::string XdgHome(const char* variable, const char* belowHome) {
    if (std::string dir = AbsoluteEnv(variable); !dir.empty())
        return WithoutTrailingSlash(dir);
    std::string home = HomeDir();
    if (home.empty())
        return {};
    return WithoutTrailingSlash(home) + belowHome;
}

}  // namespace

std::string UserDataHome() {
    return XdgHome("XDG_DATA_HOME", "/.local/share");
}

std::string UserCacheHome() {
    return XdgHome("XDG_CACHE_HOME", "/.cache");
}

std::string UserRuntimeDir() {
    return WithoutTrailingSlash(AbsoluteEnv("XDG_RUNTIME_DIR"));
}

std::string TempBase() {
    std::string dir = WithoutTrailingSlash(AbsoluteEnv("TMPDIR"));
    return dir.empty() ? std::string("/tmp") : dir;
}

}  // namespace platform
