#include "core/single_instance.h"

#include "core/logger.h"
#include "core/paths.h"
#include "core/text_convert.h"
#include "platform/instance_lock.h"
#include "platform/message.h"
#include "platform/process_info.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace PubUtils {
namespace {

constexpr char kTag[] = "PubUtils::CheckSingleInstance";

struct Held {
    std::mutex mutex;
    std::unique_ptr<platform::InstanceLock> lock;
};

Held& TheHeld() {
    static Held* held = new Held;  // kept to the end: the kernel drops the lock at exit
    return *held;
}

// The runtime folder first; the data folder when there is none or it cannot hold the lock (a stale
// XDG_RUNTIME_DIR of an ended session), so that the starts of one such session still find each other.
std::vector<std::string> LockDirs() {
    std::vector<std::string> dirs;
    if (std::string runtime = platform::UserRuntimeDir(); !runtime.empty())
        dirs.push_back(std::move(runtime));
    dirs.push_back(GetDataDir());
    return dirs;
}

}  // namespace

bool CheckSingleInstance(const std::wstring& mutexName, const std::wstring& windowClassName) {
    const std::string name = WideToAnsi(mutexName);
    const std::string windowClass = WideToAnsi(windowClassName);
    Held& held = TheHeld();
    std::lock_guard guard(held.mutex);
    if (held.lock)
        return true;
    for (const std::string& dir : LockDirs()) {
        int failure = 0;
        held.lock = platform::InstanceLock::TryAcquire(
            dir, name,
            [windowClass] {
                platform::PostMessage(platform::FindWindowByClass(windowClass),
                                      platform::WM_ACTIVATE_REQUEST);
            },
            &failure);
        if (held.lock)
            return true;
        if (failure == 0) {
            platform::InstanceLock::RequestActivation(dir, name);
            return false;
        }
        Log(Warning, kTag, "cannot make the instance lock %s/%s.lock: %s", dir.c_str(), name.c_str(),
            std::strerror(failure));
    }
    // A lock that cannot be made is no sign of another instance.
    Log(Warning, kTag, "no instance lock; starting without the single-instance check");
    return true;
}

void ReleaseSingleInstanceForTesting() {
    Held& held = TheHeld();
    std::lock_guard guard(held.mutex);
    held.lock.reset();
}

}  // namespace PubUtils
