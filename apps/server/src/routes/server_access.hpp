// Servers, channels, roles and members as stored, and who may do what in them: loads the facts
// that the pure permission model (permissions.hpp) resolves. Every server and channel route
// starts here, so membership and "view_channel" are checked the same way everywhere.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "db/database.hpp"
#include "gateway/hub.hpp"
#include "routes/permissions.hpp"

namespace tesmora {

struct ServerRow {
    std::string id;
    std::string name;
    std::string description;
    std::optional<std::string> icon_url;
    std::string owner_id;
    std::string created_at;
};

struct ChannelRow {
    std::string id;
    std::string server_id;
    std::string name;
    std::string channel_type;  // "text" or "voice"
    std::int64_t position = 0;
    std::int64_t slowmode_seconds = 0;
    std::string created_at;
};

struct RoleRow {
    std::string id;
    std::string server_id;
    std::string name;
    std::string color;
    PermissionSet permissions;
    std::int64_t position = 0;
    bool is_default = false;
    std::string created_at;
};

struct MemberRow {
    std::string user_id;
    BuiltinRole role = BuiltinRole::Member;
    std::optional<std::string> nickname;
    bool is_site_owner = false;
    std::vector<std::string> role_ids;  // custom roles held, never the default role
    std::string joined_at;
};

// A member's standing in one server.
struct Standing {
    ServerRow server;
    MemberRow member;
    bool owns_server = false;
    int rank = 1;
    int highest_position = -1;  // of the member's custom roles
    MemberFacts facts;
    PermissionSet permissions;  // server-wide

    const std::string& user_id() const { return member.user_id; }
    RoleManager role_manager() const { return {owns_server, member.is_site_owner, highest_position}; }
};

// The rank of a member of `server` (5 site owner ... 1 member).
int member_rank(const ServerRow& server, const MemberRow& member);

// --- lookups that answer 404/403 the same way for every route ---

std::optional<ServerRow> find_server(Database& db, const std::string& server_id);
ServerRow require_server(Database& db, const std::string& server_id);  // 404 "Server not found"
std::optional<ChannelRow> find_channel(Database& db, const std::string& channel_id);
std::optional<MemberRow> find_member(Database& db, const std::string& server_id, const std::string& user_id);
std::vector<MemberRow> load_members(Database& db, const std::string& server_id);  // in joining order
// The server's roles, highest position first (the default role last).
std::vector<RoleRow> load_roles(Database& db, const std::string& server_id);

// The caller's standing; 404 for an unknown server, 403 when the caller is not a member.
Standing require_member(Database& db, const std::string& server_id, const std::string& user_id);
// 403 naming the permission unless the standing holds it server-wide.
void require_permission(const Standing& standing, Permission permission);

// Resolves standings and channel permissions of many members of one server with one load of
// its roles and of each channel's overwrites.
class PermissionResolver {
public:
    PermissionResolver(Database& db, ServerRow server);

    Standing standing(const MemberRow& member) const;
    PermissionSet in_channel(const Standing& standing, const std::string& channel_id);
    const std::vector<RoleRow>& roles() const { return roles_; }

private:
    struct ChannelOverwrites {
        std::map<std::string, OverwriteRow> roles;
        std::map<std::string, OverwriteRow> members;
    };
    const ChannelOverwrites& overwrites_of(const std::string& channel_id);

    Database& db_;
    ServerRow server_;
    std::vector<RoleRow> roles_;
    std::map<std::string, ChannelOverwrites> overwrites_;
};

// A channel together with the caller's standing and permissions there.
struct ChannelAccess {
    ChannelRow channel;
    Standing standing;
    PermissionSet permissions;

    bool can(Permission permission) const { return permissions.allows(permission); }
};

// The channel when the caller is a member of its server who may view it; 404 otherwise, so
// hidden channels look like absent ones.
ChannelAccess require_channel_access(Database& db, const std::string& channel_id, const std::string& user_id);
// 403 naming the permission unless the caller holds it in the channel.
void require_channel_permission(const ChannelAccess& access, Permission permission);

std::vector<std::string> server_member_ids(Database& db, const std::string& server_id);
// Members of the channel's server who may view it.
std::vector<std::string> channel_viewer_ids(Database& db, const ChannelRow& channel);
// The gateway audience of those viewers, resolved when the event is published.
inline Audience channel_viewers(std::string channel_id) { return {"channel_viewers", std::move(channel_id), {}}; }

// --- JSON ---

// A JSON array of permission identifiers from a request body; 400 for anything else.
PermissionSet permissions_from_json(const boost::json::value& value, const std::string& field);
boost::json::array permissions_to_json(const PermissionSet& permissions);
std::string permissions_to_text(const PermissionSet& permissions);  // stored form

boost::json::object server_record(Database& db, const ServerRow& server);
boost::json::object channel_record(const ChannelRow& channel);
boost::json::object role_record(const RoleRow& role);

}  // namespace tesmora
