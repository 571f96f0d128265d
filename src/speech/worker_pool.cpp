/*
 * Runs posted work on a pool of threads that grows on demand up to maxThreads_ and shrinks only at
 * Shutdown. Post queues under mutex_ and wakes one waiter; Work loops taking the queue's front,
 * counting itself in idle_ while it waits. Shutdown sets closing_, takes the threads and the
 * unstarted work out from under the lock, wakes everyone and joins, so a worker exits at its next
 * wait instead of draining the queue.
 */
#include "speech/worker_pool.h"

#include "platform/signal_stack.h"

#include <algorithm>
#include <system_error>

WorkerPool::WorkerPool(int maxThreads) : maxThreads_(std::max(1, maxThreads)) {}

WorkerPool::~WorkerPool() {
    Shutdown();
}

bool WorkerPool::Post(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        if (closing_)
            return false;
        queue_.push_back(std::move(work));
        // Idle workers take queued work first; a new thread only for what they cannot.
        if (static_cast<int>(queue_.size()) > idle_ && static_cast<int>(threads_.size()) < maxThreads_) {
            try {
                threads_.emplace_back([this] { Work(); });
            } catch (const std::system_error&) {
                // When creation fails but other threads exist, the work stays queued for them and
                // Post still returns true.
                if (threads_.empty()) {
                    queue_.pop_back();
                    return false;
                }
            }
        }
    }
    ready_.notify_one();
    return true;
}

void WorkerPool::Work() {
    platform::EnsureSignalStack();
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        ready_.wait(lock, [this] { return closing_ || !queue_.empty(); });
        --idle_;
        if (closing_)
            return;
        std::function<void()> work = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        work();
        // Destroying the callable's captures here keeps their destructors from running under
        // mutex_, where anything that posts to the pool would block on the lock this thread holds.
        work = nullptr;  // what it holds goes before the lock is taken again
        lock.lock();
    }
}

void WorkerPool::Shutdown() {
    std::vector<std::thread> threads;
    // The unstarted work is destroyed when this returns, after the joins and outside the lock.
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        threads.swap(threads_);
        dropped.swap(queue_);
    }
    ready_.notify_all();
    for (std::thread& thread : threads)
        thread.join();
}

int WorkerPool::Threads() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(threads_.size());
}
