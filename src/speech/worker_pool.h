#pragma once
// The threads of the conversion manager: posted work runs in order on at most maxThreads threads,
// made as the work needs them and kept until the pool goes. Shutdown (also the destructor) refuses
// new work, drops the work that has not begun, and joins every thread once the work it runs has
// ended; whoever owns what that work touches stops it first. Thread-safe.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class WorkerPool {
public:
    explicit WorkerPool(int maxThreads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // False once shut down, or when no thread could be made for it; the work is dropped then.
    bool Post(std::function<void()> work);
    void Shutdown();
    int Threads();

private:
    void Work();

    const int maxThreads_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    int idle_ = 0;
    bool closing_ = false;
};
