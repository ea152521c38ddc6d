// Counts events per key in fixed time windows: failed sign-ins per account and per address,
// one-time prekeys taken per requester and device. Memory stays bounded: keys whose window has
// passed are forgotten, and past `max_keys` the oldest windows make room.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace tesmora {

class RateLimiter {
public:
    using Clock = std::chrono::steady_clock;

    RateLimiter(int max_events, std::chrono::milliseconds window, std::size_t max_keys = 100000);

    // How long until `key` may act again, or nullopt when it is within its allowance.
    std::optional<std::chrono::seconds> blocked(const std::string& key, Clock::time_point now = Clock::now());
    // Counts one event of `key`.
    void record(const std::string& key, Clock::time_point now = Clock::now());
    // Counts one event when allowed; false (and nothing counted) once the allowance is used.
    bool try_take(const std::string& key, Clock::time_point now = Clock::now());
    void forget(const std::string& key);

private:
    struct Window {
        Clock::time_point started;
        int events = 0;
    };
    Window* current(const std::string& key, Clock::time_point now);
    void make_room(Clock::time_point now);

    int max_events_;
    std::chrono::milliseconds window_;
    std::size_t max_keys_;
    std::mutex mutex_;
    std::unordered_map<std::string, Window> windows_;
};

}  // namespace tesmora
