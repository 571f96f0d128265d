/*
 * Runs the virtual Run on a std::thread and lets the owner wait for it with a limit. After Run
 * returns, the thread sets done_ under the mutex and notifies ended_; Join waits on that flag
 * before joining, so a timed-out Join leaves the thread for the destructor to join.
 */
#include "speech/simple_thread.h"

#include "core/logger.h"
#include "platform/signal_stack.h"

#include <cxxabi.h>

#include <chrono>
#include <cstdlib>
#include <system_error>
#include <typeinfo>

namespace {

std::string TypeName(const std::type_info& type) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    // When demangling fails, the raw name from type_info is used; freeing a null result does
    // nothing.
    std::string name = status == 0 && demangled ? demangled : type.name();
    std::free(demangled);
    return name;
}

}  // namespace

SimpleThread::~SimpleThread() {
    if (thread_.joinable())
        thread_.join();
}

bool SimpleThread::Start() {
    // A thread whose Run has ended but which was never joined still counts, so Start refuses.
    if (thread_.joinable())
        return false;
    {
        std::lock_guard lock(mutex_);
        done_ = false;
    }
    // stopped_ starts out true and is cleared only for a started run.
    stopped_.store(false);
    try {
        thread_ = std::thread([this] {
            platform::EnsureSignalStack();
            Run();
            {
                std::lock_guard lock(mutex_);
                done_ = true;
            }
            ended_.notify_all();
        });
    } catch (const std::system_error&) {
        // std::thread reports a thread it could not create by throwing std::system_error.
        return false;
    }
    return true;
}

void SimpleThread::Join(unsigned milliseconds) {
    PrintTime timer(TypeName(typeid(*this)));
    if (!thread_.joinable())
        return;
    bool done = false;
    {
        std::unique_lock lock(mutex_);
        // The done_ predicate covers a notification sent before this wait began.
        done = ended_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return done_; });
    }
    if (done)
        thread_.join();
    else
        Log(Info, "SimpleThread::Join", "wait thread exit time out: %d, %p", static_cast<int>(milliseconds),
            static_cast<void*>(this));
}
