// The moderation record of a server: who did what to whom, newest first.
#pragma once

#include <boost/json/object.hpp>

#include <optional>
#include <string>

#include "core/router.hpp"
#include "db/database.hpp"

namespace tesmora {

struct AuditEntry {
    std::string server_id;
    std::string action;  // "member_kicked", "member_banned", "role_changed", ...
    std::string actor_id;
    std::optional<std::string> target_id;
    std::optional<std::string> target_channel_name;
    boost::json::object metadata;
    std::optional<std::string> reason;
};

void record_audit(Database& db, const AuditEntry& entry);

void register_audit_log_routes(Router& router);

}  // namespace tesmora
