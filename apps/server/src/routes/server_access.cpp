/*
 * Reads servers, channels, members and roles from SQLite and turns them into what a member may do
 * on a server or in a channel. PermissionResolver loads a server's roles once and builds a
 * Standing for each member by folding default and custom role permissions. in_channel then layers
 * that channel's role and member overwrites on top, loading each channel's overwrites once per
 * resolver. The require_* helpers combine these lookups and throw not_found or forbidden. The
 * record and permission helpers turn rows and permission sets into JSON and back.
 */
#include "routes/server_access.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/errors.hpp"
#include "routes/row_helpers.hpp"

namespace tesmora {

namespace {

// Stored lists were validated on the way in; anything unreadable counts as empty.
PermissionSet permissions_from_text(const std::string& text) {
    // Unlike permissions_from_json, this never throws: unparsable text or a non-array gives an
    // empty set, and non-string items or unknown names are skipped. For example, an array holding
    // a number and an unrecognised name reads as an empty set.
    boost::system::error_code ec;
    auto value = boost::json::parse(text, ec);
    if (ec || !value.is_array()) return {};
    PermissionSet set;
    for (const auto& item : value.get_array()) {
        if (!item.is_string()) continue;
        if (auto permission = permission_from_name(std::string_view(item.get_string()))) set.add(*permission);
    }
    return set;
}

// The column order must match the indexes read_server uses.
const char* const server_columns = "id, name, description, icon_url, owner_id, created_at";

ServerRow read_server(SQLite::Statement& query) {
    return {query.getColumn(0).getString(),      query.getColumn(1).getString(), query.getColumn(2).getString(),
            optional_column(query.getColumn(3)), query.getColumn(4).getString(), query.getColumn(5).getString()};
}

// The sixth column gathers the member's custom role ids with json_group_array. For a member with
// no custom roles it yields an empty JSON array, so read_member always has an array to parse.
const char* const member_columns =
    "m.user_id, m.role, m.nickname, u.is_site_owner, m.joined_at, "
    "(SELECT json_group_array(r.role_id) FROM member_roles r WHERE r.server_id = m.server_id AND r.user_id = "
    "m.user_id)";

MemberRow read_member(SQLite::Statement& query) {
    MemberRow row;
    row.user_id = query.getColumn(0).getString();
    // A stored role name that builtin_role_from_name does not recognise falls back to Member.
    row.role = builtin_role_from_name(query.getColumn(1).getString()).value_or(BuiltinRole::Member);
    row.nickname = optional_column(query.getColumn(2));
    // The site owner flag is stored as an integer, and any non-zero value counts as true.
    row.is_site_owner = query.getColumn(3).getInt() != 0;
    row.joined_at = query.getColumn(4).getString();
    auto ids = boost::json::parse(query.getColumn(5).getString());
    for (const auto& id : ids.as_array()) {
        if (id.is_string()) row.role_ids.emplace_back(id.get_string());
    }
    return row;
}

}  // namespace

std::optional<ServerRow> find_server(Database& db, const std::string& server_id) {
    SQLite::Statement query(db, sql({"SELECT ", server_columns, " FROM servers WHERE id = ?"}));
    query.bind(1, server_id);
    if (!query.executeStep()) return std::nullopt;
    return read_server(query);
}

ServerRow require_server(Database& db, const std::string& server_id) {
    auto server = find_server(db, server_id);
    if (!server) throw not_found("Server not found");
    return *server;
}

// The column order matches ChannelRow's member order.
std::optional<ChannelRow> find_channel(Database& db, const std::string& channel_id) {
    SQLite::Statement query(db,
                            "SELECT id, server_id, name, channel_type, position, slowmode_seconds, created_at "
                            "FROM channels WHERE id = ?");
    query.bind(1, channel_id);
    if (!query.executeStep()) return std::nullopt;
    return ChannelRow{query.getColumn(0).getString(), query.getColumn(1).getString(), query.getColumn(2).getString(),
                      query.getColumn(3).getString(), query.getColumn(4).getInt64(),  query.getColumn(5).getInt64(),
                      query.getColumn(6).getString()};
}

// The JOIN requires a matching users row, so a membership without its user is treated as absent.
std::optional<MemberRow> find_member(Database& db, const std::string& server_id, const std::string& user_id) {
    SQLite::Statement query(db, sql({"SELECT ", member_columns,
                                     " FROM server_members m JOIN users u ON u.id = m.user_id "
                                     "WHERE m.server_id = ? AND m.user_id = ?"}));
    query.bind(1, server_id);
    query.bind(2, user_id);
    if (!query.executeStep()) return std::nullopt;
    return read_member(query);
}

// Members come in join order, with rowid breaking ties so the order stays stable.
std::vector<MemberRow> load_members(Database& db, const std::string& server_id) {
    SQLite::Statement query(db, sql({"SELECT ", member_columns,
                                     " FROM server_members m JOIN users u ON u.id = m.user_id "
                                     "WHERE m.server_id = ? ORDER BY m.joined_at, m.rowid"}));
    query.bind(1, server_id);
    std::vector<MemberRow> members;
    while (query.executeStep()) members.push_back(read_member(query));
    return members;
}

// is_default sorts custom roles (0) ahead of the default role. Within them the highest position
// comes first, then creation time and rowid break ties.
std::vector<RoleRow> load_roles(Database& db, const std::string& server_id) {
    SQLite::Statement query(db,
                            "SELECT id, server_id, name, color, permissions, position, is_default, created_at "
                            "FROM roles WHERE server_id = ? ORDER BY is_default, position DESC, created_at, rowid");
    query.bind(1, server_id);
    std::vector<RoleRow> roles;
    while (query.executeStep()) {
        roles.push_back({query.getColumn(0).getString(), query.getColumn(1).getString(), query.getColumn(2).getString(),
                         query.getColumn(3).getString(), permissions_from_text(query.getColumn(4).getString()),
                         query.getColumn(5).getInt64(), query.getColumn(6).getInt() != 0,
                         query.getColumn(7).getString()});
    }
    return roles;
}

int member_rank(const ServerRow& server, const MemberRow& member) {
    return rank_of(member.role, server.owner_id == member.user_id, member.is_site_owner);
}

// The server's roles are loaded once here and reused by every standing and in_channel call on this
// resolver.
PermissionResolver::PermissionResolver(Database& db, ServerRow server)
    : db_(db), server_(std::move(server)), roles_(load_roles(db, server_.id)) {}

// Folds the server's roles into the member's facts. For example, a member holding custom roles at
// positions 3 and 7 gets the union of both permission sets and a highest_position of 7. Default
// role permissions go to default_role, not custom_roles, and roles the member does not hold are
// ignored.
Standing PermissionResolver::standing(const MemberRow& member) const {
    Standing standing;
    standing.server = server_;
    standing.member = member;
    standing.owns_server = server_.owner_id == member.user_id;
    standing.rank = member_rank(server_, member);
    standing.facts.role = member.role;
    standing.facts.owns_server = standing.owns_server;
    standing.facts.is_site_owner = member.is_site_owner;
    for (const auto& role : roles_) {
        if (role.is_default) {
            standing.facts.default_role = role.permissions;
        } else if (std::find(member.role_ids.begin(), member.role_ids.end(), role.id) != member.role_ids.end()) {
            standing.facts.custom_roles = standing.facts.custom_roles | role.permissions;
            standing.highest_position = std::max<int>(standing.highest_position, static_cast<int>(role.position));
        }
    }
    // The server-wide permissions are computed only after every role has been folded into the
    // facts.
    standing.permissions = server_permissions(standing.facts);
    return standing;
}

// Loads one channel's overwrites on first use and serves later calls from the overwrites_ cache.
// channel_viewer_ids relies on this to read a channel's overwrites once for all members.
const PermissionResolver::ChannelOverwrites& PermissionResolver::overwrites_of(const std::string& channel_id) {
    auto found = overwrites_.find(channel_id);
    if (found != overwrites_.end()) return found->second;
    ChannelOverwrites loaded;
    // Both queries share one loop. Role overwrites are keyed by role id and member overwrites by
    // user id.
    for (auto [sql, target] :
         {std::pair{"SELECT role_id, allow, deny FROM role_overwrites WHERE channel_id = ?", &loaded.roles},
          std::pair{"SELECT user_id, allow, deny FROM member_overwrites WHERE channel_id = ?", &loaded.members}}) {
        SQLite::Statement query(db_, sql);
        query.bind(1, channel_id);
        while (query.executeStep()) {
            (*target)[query.getColumn(0).getString()] = {permissions_from_text(query.getColumn(1).getString()),
                                                         permissions_from_text(query.getColumn(2).getString())};
        }
    }
    return overwrites_.emplace(channel_id, std::move(loaded)).first->second;
}

// Only overwrites for this server's roles apply: the default role's overwrite is kept apart, and
// the others count only when the member holds that role. Because roles_ is walked in load_roles
// order, member_roles come highest position first.
PermissionSet PermissionResolver::in_channel(const Standing& standing, const std::string& channel_id) {
    const auto& rows = overwrites_of(channel_id);
    ApplicableOverwrites applicable;
    for (const auto& role : roles_) {
        auto row = rows.roles.find(role.id);
        if (row == rows.roles.end()) continue;
        if (role.is_default) {
            applicable.default_role = row->second;
        } else if (std::find(standing.member.role_ids.begin(), standing.member.role_ids.end(), role.id) !=
                   standing.member.role_ids.end()) {
            applicable.member_roles.push_back(row->second);
        }
    }
    // A member overwrite is looked up by the standing's user id and, when present, is passed
    // separately from the role overwrites.
    if (auto row = rows.members.find(standing.user_id()); row != rows.members.end()) applicable.member = row->second;
    return channel_permissions(standing.facts, applicable);
}

// A missing server is reported as not found before membership is checked; a non-member of an
// existing server gets forbidden.
Standing require_member(Database& db, const std::string& server_id, const std::string& user_id) {
    auto server = require_server(db, server_id);
    auto member = find_member(db, server_id, user_id);
    if (!member) throw forbidden("You are not a member of this server");
    return PermissionResolver(db, std::move(server)).standing(*member);
}

namespace {
// The error message names the missing permission by its label.
ApiError missing(Permission permission) {
    return forbidden("You need the " + std::string(permission_label(permission)) + " permission to do that");
}
}  // namespace

void require_permission(const Standing& standing, Permission permission) {
    if (!standing.permissions.allows(permission)) throw missing(permission);
}

// Every failure after the channel lookup also says "Channel not found". A non-member, or a member
// without ViewChannel, therefore cannot tell a hidden channel from a missing one.
ChannelAccess require_channel_access(Database& db, const std::string& channel_id, const std::string& user_id) {
    auto channel = find_channel(db, channel_id);
    if (!channel) throw not_found("Channel not found");
    auto server = find_server(db, channel->server_id);
    auto member = find_member(db, channel->server_id, user_id);
    if (!server || !member) throw not_found("Channel not found");
    // One resolver serves both the standing and the channel lookup, so the roles are loaded once
    // for this call.
    PermissionResolver resolver(db, *server);
    auto standing = resolver.standing(*member);
    auto permissions = resolver.in_channel(standing, channel->id);
    if (!permissions.allows(Permission::ViewChannel)) throw not_found("Channel not found");
    return {std::move(*channel), std::move(standing), permissions};
}

void require_channel_permission(const ChannelAccess& access, Permission permission) {
    if (!access.can(permission)) throw missing(permission);
}

// Returns raw ids in no guaranteed order, with no permission filtering.
std::vector<std::string> server_member_ids(Database& db, const std::string& server_id) {
    SQLite::Statement query(db, "SELECT user_id FROM server_members WHERE server_id = ?");
    query.bind(1, server_id);
    std::vector<std::string> ids;
    while (query.executeStep()) ids.push_back(query.getColumn(0).getString());
    return ids;
}

// One resolver is shared across all members, so the server's roles and this channel's overwrites
// are each loaded once. A missing server gives an empty list.
std::vector<std::string> channel_viewer_ids(Database& db, const ChannelRow& channel) {
    auto server = find_server(db, channel.server_id);
    if (!server) return {};
    PermissionResolver resolver(db, *server);
    std::vector<std::string> ids;
    for (const auto& member : load_members(db, channel.server_id)) {
        if (resolver.in_channel(resolver.standing(member), channel.id).allows(Permission::ViewChannel)) {
            ids.push_back(member.user_id);
        }
    }
    return ids;
}

// A strict parser for request input: the first non-string or unknown item throws, and the message
// includes the item only when it is a string.
PermissionSet permissions_from_json(const boost::json::value& value, const std::string& field) {
    if (!value.is_array()) throw bad_request("'" + field + "' must be an array of permission names");
    PermissionSet set;
    for (const auto& item : value.get_array()) {
        auto permission = item.is_string() ? permission_from_name(std::string_view(item.get_string())) : std::nullopt;
        if (!permission) {
            throw bad_request("'" + field + "' holds an unknown permission" +
                              (item.is_string() ? ": " + std::string(item.get_string()) : std::string()));
        }
        set.add(*permission);
    }
    return set;
}

boost::json::array permissions_to_json(const PermissionSet& permissions) {
    boost::json::array out;
    for (const auto& name : permissions.names()) out.emplace_back(name);
    return out;
}

// This is the text form stored in the roles.permissions column and read back by
// permissions_from_text.
std::string permissions_to_text(const PermissionSet& permissions) {
    return boost::json::serialize(permissions_to_json(permissions));
}

// member_count is counted live on each call rather than stored.
boost::json::object server_record(Database& db, const ServerRow& server) {
    SQLite::Statement count(db, "SELECT COUNT(*) FROM server_members WHERE server_id = ?");
    count.bind(1, server.id);
    count.executeStep();
    return {{"id", server.id},
            {"name", server.name},
            {"description", server.description},
            {"icon_url", server.icon_url ? boost::json::value(*server.icon_url) : boost::json::value(nullptr)},
            {"owner_id", server.owner_id},
            {"member_count", count.getColumn(0).getInt64()},
            {"created_at", server.created_at}};
}

boost::json::object channel_record(const ChannelRow& channel) {
    return {{"id", channel.id},
            {"server_id", channel.server_id},
            {"name", channel.name},
            {"channel_type", channel.channel_type},
            {"position", channel.position},
            {"slowmode_seconds", channel.slowmode_seconds},
            {"created_at", channel.created_at}};
}

// Permissions are sent as a JSON array of names in the order PermissionSet::names gives.
boost::json::object role_record(const RoleRow& role) {
    return {{"id", role.id},
            {"server_id", role.server_id},
            {"name", role.name},
            {"color", role.color},
            {"permissions", permissions_to_json(role.permissions)},
            {"position", role.position},
            {"is_default", role.is_default},
            {"created_at", role.created_at}};
}

}  // namespace tesmora
