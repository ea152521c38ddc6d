// Storage use of a server against the configured caps, and the sweeping that keeps it under them:
//  - messages older than the retention window go, unless pinned;
//  - past the message cap, the oldest unpinned messages that every viewer has read go;
//  - past the unread-backlog cap, the oldest unpinned unread messages go regardless;
//  - a new attachment that does not fit evicts the oldest unpinned attachments (the message
//    stays, flagged `attachment_evicted`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/context.hpp"
#include "core/router.hpp"
#include "db/database.hpp"

namespace tesmora {

struct SweptMessage {
    std::string id;
    std::string channel_id;
    std::optional<std::string> attachment_url;
};

struct EvictedAttachment {
    std::string message_id;
    std::string channel_id;
    std::string url;
};

// What a sweep or an eviction changed, to announce and clean up once committed.
struct SweepResult {
    std::vector<SweptMessage> deleted;
    std::vector<EvictedAttachment> evicted;
};

// Frees room for `bytes` more attachment storage in the server. 413 when it cannot fit.
void make_room_for_attachment(Database& db, const UsageCaps& caps, const std::string& server_id, std::int64_t bytes,
                              SweepResult& result);
// Deletes what the retention window and the caps no longer allow.
void sweep_server(Database& db, const UsageCaps& caps, const std::string& server_id, SweepResult& result);
// After the commit: "message_deleted" / "message_updated" to the channels' viewers and the
// release of files nothing refers to any more.
void announce_sweep(RequestContext& ctx, const SweepResult& result);

// True when the message is older than the retention window (unpinning it deletes it).
bool past_retention(const UsageCaps& caps, std::int64_t created_unix);

std::int64_t pinned_count(Database& db, const std::string& server_id);

void register_usage_routes(Router& router);

}  // namespace tesmora
