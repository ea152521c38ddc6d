/*
 * Runs submitted jobs on a fixed set of worker threads that share one mutex-guarded queue. submit
 * appends a job and wakes one worker, and work takes jobs in order and runs them outside the lock.
 * A running_ count and the idle_ condition let wait_idle block until the queue is empty and no job
 * is running. The destructor sets stopping_ and joins the threads; workers drain the queue before
 * they exit.
 */
#include "auth/hashing_pool.hpp"

#include <algorithm>
#include <exception>
#include <string>

#include "core/log.hpp"

namespace tesmora {

HashingPool::HashingPool(unsigned threads, std::size_t max_queued) : max_queued_(max_queued) {
    // hardware_concurrency may return 0 or 1; the max keeps at least one thread.
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency() / 2);
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

HashingPool::~HashingPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
}

bool HashingPool::submit(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        // Jobs are refused once shutdown has begun, as well as when the queue is full.
        if (stopping_ || queue_.size() >= max_queued_) return false;
        queue_.push_back(std::move(job));
    }
    wake_.notify_one();
    return true;
}

void HashingPool::wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
}

void HashingPool::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping, and everything queued has run
        auto job = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
        // The lock is released while the job runs so that submit and the other workers can
        // proceed. A std::exception thrown by the job is logged and the worker keeps going.
        lock.unlock();
        try {
            job();
        } catch (const std::exception& error) {
            log::error(std::string("hashing job failed: ") + error.what());
        }
        lock.lock();
        --running_;
        // Wakes wait_idle only when this was the last running job and nothing is left in the
        // queue.
        if (queue_.empty() && running_ == 0) idle_.notify_all();
    }
}

}  // namespace tesmora
