/*
 * Counts open sockets through Slot handles that share one atomic counter with the gate, and keeps
 * a registry of closers for sessions waiting on a request. The registry is keyed by increasing
 * tickets, so the smallest key is the longest waiter. The limit is the given maximum or, for 0,
 * the descriptor limit less a reserve. Closers run after mutex_ is released, so a closer may call
 * back into the gate.
 */
#include "net/connection_gate.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace tesmora {

namespace {
// Descriptors kept back for everything that is not a client socket: database connections (three
// files each), uploads being written or served, the key, the log.
std::size_t derived_limit() {
    std::size_t descriptors = ConnectionGate::descriptor_limit();
    std::size_t reserve = std::max<std::size_t>(64, descriptors / 8);
    // E.g. 1024 descriptors: reserve max(64, 128) = 128, giving 896; with 70, 70 is not above 64 +
    // 16, so the floor of 16 applies.
    return descriptors > reserve + 16 ? descriptors - reserve : 16;
}
}  // namespace

std::size_t ConnectionGate::descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised{limit.rlim_max, limit.rlim_max};
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY) return 1u << 20;
    return static_cast<std::size_t>(limit.rlim_cur);
}

ConnectionGate::ConnectionGate(std::size_t max_connections)
    : limit_(max_connections != 0 ? max_connections : derived_limit()) {}

ConnectionGate::Slot::Slot(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) { ++*count_; }

ConnectionGate::Slot::~Slot() {
    // A moved-from Slot holds a null count_ and must not decrement.
    if (count_) --*count_;
}

ConnectionGate::Slot ConnectionGate::admit() { return Slot(open_); }

std::uint64_t ConnectionGate::waiting(std::function<void()> shed) {
    std::lock_guard lock(mutex_);
    std::uint64_t ticket = next_ticket_++;
    waiting_.emplace(ticket, std::move(shed));
    return ticket;
}

void ConnectionGate::stop_waiting(std::uint64_t ticket) {
    std::lock_guard lock(mutex_);
    waiting_.erase(ticket);
}

bool ConnectionGate::shed_oldest() {
    std::function<void()> shed;
    {
        std::lock_guard lock(mutex_);
        if (waiting_.empty()) return false;
        shed = std::move(waiting_.begin()->second);
        waiting_.erase(waiting_.begin());
    }
    shed();
    return true;
}

}  // namespace tesmora
