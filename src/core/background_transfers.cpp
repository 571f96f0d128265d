/*
 * Counts the tickets of running transfer threads under one mutex: Begin and End move the count,
 * and StopAll sets the stopping flag and waits on the condition variable until the count is back
 * at zero or the limit passes.
 */
#include "core/background_transfers.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace BackgroundTransfers {
namespace {

struct Tickets {
    std::mutex mutex;
    std::condition_variable returned;
    int out = 0;
    std::atomic<bool> stopping{false};
};

// Never destroyed: threads may still reach it while the process's statics go.
Tickets& Shared() {
    static Tickets* tickets = new Tickets;
    return *tickets;
}

}  // namespace

bool Begin() {
    Tickets& tickets = Shared();
    std::lock_guard lock(tickets.mutex);
    // Checked under the mutex that StopAll holds when it sets the flag, so no ticket is handed out
    // once StopAll has begun waiting.
    if (tickets.stopping.load())
        return false;
    ++tickets.out;
    return true;
}

void End() {
    Tickets& tickets = Shared();
    {
        std::lock_guard lock(tickets.mutex);
        --tickets.out;
    }
    tickets.returned.notify_all();
}

bool Stopping() {
    return Shared().stopping.load();
}

bool StopAll(std::chrono::milliseconds limit) {
    Tickets& tickets = Shared();
    std::unique_lock lock(tickets.mutex);
    tickets.stopping.store(true);
    return tickets.returned.wait_for(lock, limit, [&] { return tickets.out == 0; });
}

}  // namespace BackgroundTransfers
