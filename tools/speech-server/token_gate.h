#pragma once
// What the next token requests meet: a hang (accepted, then left unanswered until Release or
// Shutdown) or a refusal, each for a counted number of requests; hangs come first. Release frees
// every hanging request and cancels the hangs still to come; Shutdown also makes later hangs
// pass, so that the server can stop. Thread-safe.

#include <condition_variable>
#include <cstdint>
#include <mutex>

class TokenGate {
public:
    enum class Outcome { Grant, Fail };

    // Both add to what is left of earlier calls.
    void HangNext(int count);
    void FailNext(int count);
    void Release();
    void Shutdown();

    // Blocks while the request hangs; a released request is granted.
    Outcome Enter();
    int Held() const;

private:
    static void Add(long& total, int count);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    long hangs_ = 0;
    long fails_ = 0;
    bool stopping_ = false;
    // Counts releases, so that a waiter gets out even when new hangs are added at once.
    std::uint64_t releases_ = 0;
    int held_ = 0;
};
