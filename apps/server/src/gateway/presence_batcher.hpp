// Coalesces presence changes: users whose first socket opened or last socket closed are announced
// together at the next flush (the server flushes every few tens of milliseconds), so each watcher
// socket gets one batch per flush instead of one delivery per change, and a user who drops and
// reconnects within a flush is not announced at all.
#pragma once

#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "db/database.hpp"
#include "gateway/hub.hpp"

namespace tesmora {

class PresenceBatcher {
public:
    PresenceBatcher(Hub& hub, DatabasePool& db) : hub_(hub), db_(db) {}

    void changed(const std::string& user_id, bool online);
    // Announces every pending change whose outcome differs from what watchers were last told.
    void flush();

private:
    Hub& hub_;
    DatabasePool& db_;
    std::mutex mutex_;
    std::vector<std::pair<std::string, bool>> pending_;  // in order of arrival
    std::unordered_set<std::string> announced_online_;   // touched only by flush (one at a time)
    std::mutex flush_mutex_;
};

}  // namespace tesmora
