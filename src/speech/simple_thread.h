#pragma once
// One operating-system thread whose body is the virtual Run. Its owner joins it: Join waits, with
// a time limit, for Run to end, and the destructor waits for the thread whatever the limit said.
// So Run must never destroy its own object, and the object must not be destroyed from inside Run.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

class SimpleThread {
public:
    virtual ~SimpleThread();
    virtual bool IsStopped() const { return stopped_.load(); }
    // Only raises the flag; a Run that wants to honour it polls IsStopped.
    virtual void Stop() { stopped_.store(true); }
    // Waits at most `milliseconds` for Run to end, logging a time-out.
    virtual void Join(unsigned milliseconds);
    // Starts Run on a new thread. False when no thread could be made or one runs already.
    virtual bool Start();
    virtual void Run() = 0;

private:
    std::atomic<bool> stopped_{true};
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    std::thread thread_;
};
