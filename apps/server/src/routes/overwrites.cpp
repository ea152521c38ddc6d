// Channel overwrites: per role and per member, allow and deny lists that adjust permissions in one
// channel ("manage_channels" or "manage_roles"; nobody allows what they do not hold themselves).
#include <boost/json/parse.hpp>

#include "core/app.hpp"
#include "core/errors.hpp"
#include "routes/routes.hpp"
#include "routes/row_helpers.hpp"
#include "routes/server_access.hpp"

namespace tesmora {

namespace {

// Either permission suffices, and allows also accepts administrator. Listing is gated the same way
// as editing.
ChannelAccess require_overwrite_editor(RequestContext& ctx) {
    auto access = require_channel_access(ctx.db(), ctx.param("id"), ctx.user_id());
    if (!access.standing.permissions.allows(Permission::ManageChannels) &&
        !access.standing.permissions.allows(Permission::ManageRoles)) {
        throw forbidden("You need the Manage Channels or Manage Roles permission to do that");
    }
    return access;
}

// Stored lists are JSON array text. boost::json::parse throws on malformed text, and as_array
// throws on JSON that is not an array.
boost::json::object overwrite_row(const char* key, const std::string& id, const std::string& allow,
                                  const std::string& deny) {
    return {{key, id}, {"allow", boost::json::parse(allow).as_array()}, {"deny", boost::json::parse(deny).as_array()}};
}

Response list_overwrites(RequestContext& ctx) {
    auto& db = ctx.db();
    auto access = require_overwrite_editor(ctx);
    // The default role's row is always listed, so a channel can be made private from the editor.
    SQLite::Statement roles(db,
                            "SELECT r.id, COALESCE(o.allow, '[]'), COALESCE(o.deny, '[]') FROM roles r "
                            "LEFT JOIN role_overwrites o ON o.role_id = r.id AND o.channel_id = ?1 "
                            "WHERE r.server_id = ?2 AND (r.is_default OR o.role_id IS NOT NULL) "
                            "ORDER BY r.is_default DESC, r.position DESC");
    // ?1 is the channel and ?2 the server. The channel test sits in the ON clause, not in WHERE,
    // so the default role still appears with COALESCE's '[]' when it has no row; other roles
    // without a row are dropped by WHERE.
    roles.bind(1, access.channel.id);
    roles.bind(2, access.channel.server_id);
    boost::json::array role_rows;
    while (roles.executeStep()) {
        role_rows.push_back(overwrite_row("role_id", roles.getColumn(0).getString(), roles.getColumn(1).getString(),
                                          roles.getColumn(2).getString()));
    }
    // Rows come out in rowid order. The upsert's update keeps a row's rowid, so editing a row does
    // not move it.
    SQLite::Statement members(db,
                              "SELECT user_id, allow, deny FROM member_overwrites WHERE channel_id = ? ORDER BY rowid");
    members.bind(1, access.channel.id);
    boost::json::array member_rows;
    while (members.executeStep()) {
        member_rows.push_back(overwrite_row("user_id", members.getColumn(0).getString(),
                                            members.getColumn(1).getString(), members.getColumn(2).getString()));
    }
    return Response::json({{"channel_id", access.channel.id}, {"roles", role_rows}, {"members", member_rows}});
}

// Table and column names cannot be bound parameters, so they are spliced into the SQL text. Only
// the two constants below are ever passed in.
struct Target {
    const char* table;   // role_overwrites or member_overwrites
    const char* column;  // role_id or user_id
};
constexpr Target role_target{"role_overwrites", "role_id"};
constexpr Target member_target{"member_overwrites", "user_id"};

void announce(RequestContext& ctx, const ChannelRow& channel) {
    ctx.emit(Audience::server_members(channel.server_id), "channel_overwrite_changed",
             boost::json::object{{"server_id", channel.server_id}, {"channel_id", channel.id}});
}

// The caller has already checked editor rights and that the target exists. This validates both
// lists, checks grant rights, then replaces the whole row.
Response put_overwrite(RequestContext& ctx, const ChannelAccess& access, const Target& target,
                       const std::string& target_id) {
    auto& db = ctx.db();
    const auto& body = ctx.body();
    const auto* allow_value = body.if_contains("allow");
    const auto* deny_value = body.if_contains("deny");
    // Both lists are required, so a PUT always replaces the row whole; an empty array clears a
    // list.
    if (allow_value == nullptr || deny_value == nullptr) throw bad_request("'allow' and 'deny' are required");
    auto allow = permissions_from_json(*allow_value, "allow");
    auto deny = permissions_from_json(*deny_value, "deny");
    // A permission in both lists is denied.
    allow = allow - deny;
    // kept is the row's current allow list, empty when there is no row. Example: a row already
    // allows manage_roles and the editor lacks it. Resubmitting with manage_roles passes, but
    // adding mention_everyone, which the editor also lacks, is refused.
    PermissionSet kept;
    SQLite::Statement existing(
        db, sql({"SELECT allow FROM ", target.table, " WHERE channel_id = ? AND ", target.column, " = ?"}));
    existing.bind(1, access.channel.id);
    existing.bind(2, target_id);
    if (existing.executeStep()) {
        kept = permissions_from_json(boost::json::parse(existing.getColumn(0).getString()), "allow");
    }
    // The read is finished before the upsert writes to the same table.
    existing.reset();
    // Only the allow list is checked, so an editor may deny permissions they do not hold. Only the
    // first refused name is reported, in catalogue order.
    auto refused = ungrantable(access.standing.permissions, allow, kept);
    if (!refused.empty()) {
        throw forbidden("You can't allow a permission you don't hold yourself: " + refused.names().front());
    }
    constexpr std::string_view columns_and_values =
        ", allow, deny) VALUES (?, ?, ?, ?) ON CONFLICT DO UPDATE SET allow = excluded.allow, deny = excluded.deny";
    SQLite::Statement upsert(db,
                             sql({"INSERT INTO ", target.table, " (channel_id, ", target.column, columns_and_values}));
    upsert.bind(1, access.channel.id);
    upsert.bind(2, target_id);
    upsert.bind(3, permissions_to_text(allow));
    upsert.bind(4, permissions_to_text(deny));
    upsert.exec();
    announce(ctx, access.channel);
    return Response::json(
        {{target.column, target_id}, {"allow", permissions_to_json(allow)}, {"deny", permissions_to_json(deny)}});
}

// Removing a row that is not there succeeds: the editor may remove a row it only added locally.
Response delete_overwrite(RequestContext& ctx, const Target& target, const std::string& target_id) {
    auto access = require_overwrite_editor(ctx);
    SQLite::Statement drop(ctx.db(),
                           sql({"DELETE FROM ", target.table, " WHERE channel_id = ? AND ", target.column, " = ?"}));
    drop.bind(1, access.channel.id);
    drop.bind(2, target_id);
    // The event is sent only when a row was actually removed.
    if (drop.exec() > 0) announce(ctx, access.channel);
    return Response::ok();
}

Response put_role_overwrite(RequestContext& ctx) {
    auto access = require_overwrite_editor(ctx);
    // The role must belong to the channel's server, so a role id from another server is not found.
    // The default role can get a row here too.
    SQLite::Statement role(ctx.db(), "SELECT 1 FROM roles WHERE id = ? AND server_id = ?");
    role.bind(1, ctx.param("roleId"));
    role.bind(2, access.channel.server_id);
    if (!role.executeStep()) throw not_found("Role not found");
    return put_overwrite(ctx, access, role_target, ctx.param("roleId"));
}

Response put_member_overwrite(RequestContext& ctx) {
    auto access = require_overwrite_editor(ctx);
    // A user who is not a member cannot be given a row.
    if (!find_member(ctx.db(), access.channel.server_id, ctx.param("userId"))) {
        throw not_found("That user is not a member of this server");
    }
    return put_overwrite(ctx, access, member_target, ctx.param("userId"));
}

}  // namespace

void register_overwrite_routes(Router& router) {
    router.get("/api/v1/channels/{id}/overwrites", list_overwrites);
    router.put("/api/v1/channels/{id}/overwrites/role/{roleId}", put_role_overwrite);
    // The delete routes wrap delete_overwrite in lambdas to pass the target. The put routes have
    // their own functions because their existence checks differ.
    router.del("/api/v1/channels/{id}/overwrites/role/{roleId}",
               [](RequestContext& ctx) { return delete_overwrite(ctx, role_target, ctx.param("roleId")); });
    router.put("/api/v1/channels/{id}/overwrites/member/{userId}", put_member_overwrite);
    router.del("/api/v1/channels/{id}/overwrites/member/{userId}",
               [](RequestContext& ctx) { return delete_overwrite(ctx, member_target, ctx.param("userId")); });
}

}  // namespace tesmora
