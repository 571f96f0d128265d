/*
 * Keeps the pending hangs and fails under one mutex. Enter takes a hang before a fail, and Release
 * or Shutdown wake the waiters through one condition variable.
 */
#include "token_gate.h"

// Zero or negative counts add nothing, so a call never lowers what is pending.
void TokenGate::Add(long& total, int count) {
    if (count > 0)
        total += count;
}

void TokenGate::HangNext(int count) {
    std::lock_guard lock(mutex_);
    Add(hangs_, count);
}

void TokenGate::FailNext(int count) {
    std::lock_guard lock(mutex_);
    Add(fails_, count);
}

void TokenGate::Release() {
    {
        std::lock_guard lock(mutex_);
        hangs_ = 0;
        ++releases_;
    }
    changed_.notify_all();
}

void TokenGate::Shutdown() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        hangs_ = 0;
    }
    changed_.notify_all();
}

TokenGate::Outcome TokenGate::Enter() {
    std::unique_lock lock(mutex_);
    if (hangs_ > 0 && !stopping_) {
        --hangs_;
        // With this snapshot, only a later Release frees this waiter, even if HangNext refills
        // hangs_ before it wakes.
        const std::uint64_t release = releases_;
        ++held_;
        changed_.wait(lock, [&] { return releases_ != release || stopping_; });
        --held_;
        return Outcome::Grant;
    }
    if (fails_ > 0) {
        --fails_;
        return Outcome::Fail;
    }
    return Outcome::Grant;
}

int TokenGate::Held() const {
    std::lock_guard lock(mutex_);
    return held_;
}
