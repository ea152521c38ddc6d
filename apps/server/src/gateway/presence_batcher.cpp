/*
 * Queues presence changes under a mutex; flush takes the whole queue, keeps one entry per user in
 * the order users first appeared, and announces it through the hub with a pooled database
 * connection.
 */
#include "gateway/presence_batcher.hpp"

#include <unordered_map>

namespace tesmora {

void PresenceBatcher::changed(const std::string& user_id, bool online) {
    std::lock_guard lock(mutex_);
    pending_.emplace_back(user_id, online);
}

void PresenceBatcher::flush() {
    std::vector<std::pair<std::string, bool>> changes;
    {
        std::lock_guard lock(mutex_);
        // Swapping leaves pending_ empty, so changes that arrive during the announcement go to the
        // next flush.
        changes.swap(pending_);
    }
    if (changes.empty()) return;
    // Each user's last change wins, in the order the users first changed.
    std::unordered_map<std::string, bool> last;
    for (const auto& [user, online] : changes) last[user] = online;
    std::vector<std::pair<std::string, bool>> announce;
    for (const auto& [user, online] : changes) {
        auto it = last.find(user);
        if (it == last.end()) continue;
        announce.emplace_back(user, it->second);
        last.erase(it);
    }
    auto db = db_.acquire();
    hub_.announce_presences(*db, announce);
}

}  // namespace tesmora
