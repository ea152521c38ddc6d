// Coalesces presence changes: users whose first socket opened or last socket closed are announced
// together at the next flush (the server flushes every few tens of milliseconds), so each watcher
// socket gets one batch per flush instead of one delivery per change, and a user who changed
// several times within a flush is announced once, with the outcome. (Never not at all: a watcher
// may have read the state in between from a member list.)
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "db/database.hpp"
#include "gateway/hub.hpp"

namespace tesmora {

class PresenceBatcher {
public:
    PresenceBatcher(Hub& hub, DatabasePool& db) : hub_(hub), db_(db) {}

    void changed(const std::string& user_id, bool online);
    // Announces the latest state of every user who changed since the last flush.
    void flush();

private:
    Hub& hub_;
    DatabasePool& db_;
    std::mutex mutex_;
    std::vector<std::pair<std::string, bool>> pending_;  // in order of arrival
};

}  // namespace tesmora
