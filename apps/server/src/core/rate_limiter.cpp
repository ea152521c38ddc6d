/*
 * Keeps one fixed window per key, opened by the key's first counted event and lasting `window_`,
 * and a key starts over with a fresh count once its window lapses. Every public method takes
 * `mutex_`; all but forget() look the key up through current(). record() counts without checking
 * the allowance, blocked() only reads the count, and try_take() checks and counts under one lock,
 * so two callers cannot both take the last allowance.
 */
#include "core/rate_limiter.hpp"

#include <algorithm>

namespace tesmora {

RateLimiter::RateLimiter(int max_events, std::chrono::milliseconds window, std::size_t max_keys)
    : max_events_(max_events), window_(window), max_keys_(max_keys) {}

// The caller must hold mutex_. Returns null both for an unknown key and for one whose window has
// lapsed; the lapsed entry is erased here, which is why blocked() is not const.
RateLimiter::Window* RateLimiter::current(const std::string& key, Clock::time_point now) {
    auto it = windows_.find(key);
    if (it == windows_.end()) return nullptr;
    if (now - it->second.started >= window_) {
        windows_.erase(it);
        return nullptr;
    }
    return &it->second;
}

std::optional<std::chrono::seconds> RateLimiter::blocked(const std::string& key, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    const Window* window = current(key, now);
    if (window == nullptr || window->events < max_events_) return std::nullopt;
    // Rounds the time left up to whole seconds: a 60 s window opened 59.2 s ago leaves 0.8 s,
    // reported as 1 s.
    auto left = std::chrono::ceil<std::chrono::seconds>(window->started + window_ - now);
    return std::max(left, std::chrono::seconds(1));
}

void RateLimiter::record(const std::string& key, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (Window* window = current(key, now)) {
        ++window->events;
        return;
    }
    // Only a new key needs room; counting on an existing window never evicts.
    if (windows_.size() >= max_keys_) make_room(now);
    windows_.emplace(key, Window{now, 1});
}

bool RateLimiter::try_take(const std::string& key, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (Window* window = current(key, now)) {
        if (window->events >= max_events_) return false;
        ++window->events;
        return true;
    }
    // With a zero or negative allowance no window is opened here and every call is refused.
    if (max_events_ <= 0) return false;
    if (windows_.size() >= max_keys_) make_room(now);
    windows_.emplace(key, Window{now, 1});
    return true;
}

void RateLimiter::forget(const std::string& key) {
    std::lock_guard lock(mutex_);
    windows_.erase(key);
}

// Drops lapsed windows; if every window is still running, drops the older half.
void RateLimiter::make_room(Clock::time_point now) {
    std::erase_if(windows_, [&](const auto& entry) { return now - entry.second.started >= window_; });
    if (windows_.size() < max_keys_) return;
    // The second pass keeps only windows opened within the last half window: with a 10 min window,
    // one started 7 min ago goes and one started 3 min ago stays.
    auto middle = now - window_ / 2;
    std::erase_if(windows_, [&](const auto& entry) { return entry.second.started < middle; });
    if (windows_.size() >= max_keys_) windows_.clear();
}

}  // namespace tesmora
