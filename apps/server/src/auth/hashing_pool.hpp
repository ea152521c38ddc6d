// A small, bounded pool of threads for Argon2id work (sign-in, registration, password checks).
// Each hash costs tens of milliseconds of CPU and 64 MiB; run on the network threads, a handful of
// clients looping wrong passwords would stall every other request. A full queue refuses new work
// instead of growing without bound.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tesmora {

class HashingPool {
public:
    // `threads` 0: half the cores, at least one.
    HashingPool(unsigned threads, std::size_t max_queued);
    ~HashingPool();
    HashingPool(const HashingPool&) = delete;
    HashingPool& operator=(const HashingPool&) = delete;

    // Queues `job`; false when `max_queued` jobs are already waiting.
    bool submit(std::function<void()> job);
    // Blocks until nothing is queued or running (the network layer calls it when it stops).
    void wait_idle();

private:
    void work();

    std::size_t max_queued_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> queue_;
    std::size_t running_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace tesmora
