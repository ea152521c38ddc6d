// Channel message records as one viewer sees them, built for a whole page in a fixed number of
// queries (authors, nicknames, reactions, the viewer's hidden marks) whatever its length.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "routes/message_store.hpp"
#include "routes/server_access.hpp"

namespace tesmora {

class ChannelRecords {
public:
    ChannelRecords(Database& db, const ChannelRow& channel, std::string viewer, const std::vector<MessageRow>& page);

    // The record of a message of the page (`recipients` empty; the caller fills it).
    boost::json::object record(const MessageRow& message) const;

private:
    const ChannelRow& channel_;
    std::string viewer_;
    std::map<std::string, UserRow> authors_;
    std::map<std::string, std::optional<std::string>> nicknames_;
    std::map<std::int64_t, boost::json::array> reactions_;
    std::set<std::int64_t> hidden_;
};

// The reactions of one message: [{emoji, count, user_ids}] in the order each emoji was first given.
boost::json::array reactions_of(Database& db, std::int64_t seq);

}  // namespace tesmora
