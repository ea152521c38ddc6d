// Keeps open sockets below the process's descriptor limit. Sessions waiting for a request (idle
// keep-alive connections, or ones trickling their headers in) register here; when the server is
// full, the one that has waited longest is closed to make room, so a fresh request is still
// answered while idle or unauthenticated sockets hold every slot. Gateway sockets are never shed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace tesmora {

class ConnectionGate {
public:
    // `max_connections` 0: the descriptor limit less a reserve for the database, uploads and logs.
    explicit ConnectionGate(std::size_t max_connections);

    std::size_t limit() const { return limit_; }
    std::size_t open() const { return open_->load(); }
    bool full() const { return open() >= limit_; }

    // Held by a session for as long as its socket is open.
    class Slot {
    public:
        explicit Slot(std::shared_ptr<std::atomic<std::size_t>> count);
        Slot(Slot&&) noexcept = default;
        Slot& operator=(Slot&&) noexcept = default;
        ~Slot();

    private:
        std::shared_ptr<std::atomic<std::size_t>> count_;
    };
    Slot admit();

    // A session waits for its next request; `shed` closes it. Answers a ticket for `stop_waiting`.
    std::uint64_t waiting(std::function<void()> shed);
    void stop_waiting(std::uint64_t ticket);
    // Closes the session that has waited longest; false when none is waiting.
    bool shed_oldest();

    // The soft descriptor limit, raised to the hard limit first.
    static std::size_t descriptor_limit();

private:
    std::size_t limit_;
    std::shared_ptr<std::atomic<std::size_t>> open_ = std::make_shared<std::atomic<std::size_t>>(0);
    std::mutex mutex_;
    std::uint64_t next_ticket_ = 1;
    std::map<std::uint64_t, std::function<void()>> waiting_;  // oldest first
};

}  // namespace tesmora
