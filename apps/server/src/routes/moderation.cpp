// Kicking and banning (only members ranked strictly below the actor; never the owner), the ban
// list and unbanning, and the transfer of ownership (the old owner stays on as an admin).
#include <SQLiteCpp/Transaction.h>

#include "core/app.hpp"
#include "core/errors.hpp"
#include "core/util.hpp"
#include "routes/account_rules.hpp"
#include "routes/audit_log.hpp"
#include "routes/community_rules.hpp"
#include "routes/members.hpp"
#include "routes/routes.hpp"
#include "routes/row_helpers.hpp"

namespace tesmora {

namespace {

// Moderators act by rank; a custom permission alone does not lift a member above anyone.
void require_moderator(const Standing& standing, Permission permission) {
    // Rank 2 (moderator) and above pass on rank alone, so a moderator may kick or ban without
    // holding the permission. A plain member (rank 1) passes only if their set holds that
    // permission or administrator.
    if (standing.rank < 2 && !standing.permissions.allows(permission)) {
        throw forbidden("You need the " + std::string(permission_label(permission)) + " permission to do that");
    }
}

// The rank of the user as a target in this server, member or not.
int target_rank(Database& db, const ServerRow& server, const UserRow& user) {
    // A current member is ranked by their stored role and ownership. A non-member, such as someone
    // banned before joining, ranks 1, unless they are the site owner: at rank 5 the site owner
    // fails the >= test for every actor.
    if (auto member = find_member(db, server.id, user.id)) return member_rank(server, *member);
    return rank_of(BuiltinRole::Member, false, user.is_site_owner);
}

// The checks run in this order, so an owner acting on themselves gets the owner refusal, not the
// self one. Equal ranks are refused: an admin (3) may act on a moderator (2) but not on another
// admin (3).
void require_outranked(Database& db, const Standing& actor, const UserRow& target, const char* verb) {
    if (target.id == actor.server.owner_id) throw forbidden(std::string("You can't ") + verb + " the server owner");
    if (target.id == actor.user_id()) throw bad_request(std::string("You can't ") + verb + " yourself");
    if (target_rank(db, actor.server, target) >= actor.rank) {
        throw forbidden(std::string("You can only ") + verb + " members ranked below you");
    }
}

Response kick(RequestContext& ctx) {
    auto& db = ctx.db();
    // IMMEDIATE takes the write lock at the start, so the membership and rank read below cannot
    // change before the removal is written.
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    auto standing = require_member(db, ctx.param("id"), ctx.user_id());
    require_moderator(standing, Permission::KickMembers);
    auto target = find_user(db, ctx.param("userId"));
    // A missing user and a user who is not a member get the same not-found reply.
    if (!target || !find_member(db, standing.server.id, target->id)) {
        throw not_found("That user is not a member of this server");
    }
    require_outranked(db, standing, *target, "kick");
    remove_member(ctx, standing.server, target->id, "kicked");
    record_audit(db, {standing.server.id, "member_kicked", ctx.user_id(), target->id, std::nullopt, {}, std::nullopt});
    // Every refusal above throws before this line, and the uncommitted transaction then rolls
    // back, so the removal and the audit row are kept together or not at all.
    transaction.commit();
    return Response::ok();
}

Response ban(RequestContext& ctx) {
    auto& db = ctx.db();
    // The body is read and the reason length checked before the transaction opens, so a malformed
    // request fails without taking the write lock.
    auto fields = ctx.fields();
    std::string user_id = fields.required_string("user_id");
    auto reason = optional_name(fields.optional_string("reason"), max_ban_reason_length, "reason");
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    auto standing = require_member(db, ctx.param("id"), ctx.user_id());
    require_moderator(standing, Permission::BanMembers);
    auto target = find_user(db, user_id);
    // Unlike kick, ban accepts any existing user, member or not.
    if (!target) throw not_found("User not found");
    require_outranked(db, standing, *target, "ban");
    SQLite::Statement insert(
        db,
        "INSERT INTO bans (server_id, user_id, reason, banned_by, created_at) VALUES (?, ?, ?, ?, ?) "
        "ON CONFLICT DO NOTHING");
    insert.bind(1, standing.server.id);
    insert.bind(2, target->id);
    bind_optional(insert, 3, reason);
    insert.bind(4, ctx.user_id());
    insert.bind(5, now_iso());
    // When the insert collides with an existing row, DO NOTHING leaves zero changes, which is
    // reported as a conflict; the throw skips the commit, so nothing is written.
    if (insert.exec() == 0) throw conflict("That user is already banned");
    // Only a current member is removed; banning a non-member just records the ban.
    if (find_member(db, standing.server.id, target->id)) remove_member(ctx, standing.server, target->id, "banned");
    record_audit(db, {standing.server.id, "member_banned", ctx.user_id(), target->id, std::nullopt, {}, reason});
    transaction.commit();
    return Response::json({{"success", true}, {"user_id", target->id}}, 201);
}

Response list_bans(RequestContext& ctx) {
    auto& db = ctx.db();
    auto standing = require_member(db, ctx.param("id"), ctx.user_id());
    require_moderator(standing, Permission::BanMembers);
    // The inner join drops bans whose banned user row is gone. The LEFT JOIN keeps bans whose
    // banner is missing, with banned_by null. rowid breaks ties between equal timestamps, newest
    // insert first.
    SQLite::Statement query(db,
                            "SELECT b.user_id, u.username, b.reason, b.created_at, by.username FROM bans b "
                            "JOIN users u ON u.id = b.user_id LEFT JOIN users by ON by.id = b.banned_by "
                            "WHERE b.server_id = ? ORDER BY b.created_at DESC, b.rowid DESC");
    query.bind(1, standing.server.id);
    boost::json::array bans;
    while (query.executeStep()) {
        bans.push_back({{"user_id", query.getColumn(0).getString()},
                        {"username", query.getColumn(1).getString()},
                        {"reason", nullable_text(query.getColumn(2))},
                        {"created_at", query.getColumn(3).getString()},
                        {"banned_by", nullable_text(query.getColumn(4))}});
    }
    return Response::json(bans);
}

// There is no rank check here: anyone who passes require_moderator may lift any ban. The path id
// is used without looking up the user.
Response unban(RequestContext& ctx) {
    auto& db = ctx.db();
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    auto standing = require_member(db, ctx.param("id"), ctx.user_id());
    require_moderator(standing, Permission::BanMembers);
    SQLite::Statement drop(db, "DELETE FROM bans WHERE server_id = ? AND user_id = ?");
    drop.bind(1, standing.server.id);
    drop.bind(2, ctx.param("userId"));
    if (drop.exec() == 0) throw not_found("That user is not banned");
    record_audit(
        db,
        {standing.server.id, "member_unbanned", ctx.user_id(), ctx.param("userId"), std::nullopt, {}, std::nullopt});
    transaction.commit();
    return Response::ok();
}

Response transfer(RequestContext& ctx) {
    auto& db = ctx.db();
    auto fields = ctx.fields();
    std::string user_id = fields.required_string("user_id");
    // The password is checked before the transaction opens, so the check runs before the write
    // lock is taken.
    require_current_password(fields, require_user(db, ctx.user_id()));
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    auto standing = require_member(db, ctx.param("id"), ctx.user_id());
    // The site owner may transfer a server they do not own.
    if (!standing.owns_server && !standing.member.is_site_owner) {
        throw forbidden("Only the owner can transfer this server");
    }
    const auto& server = standing.server;
    // server.owner_id is read before the update. A site owner who is a member but not the owner
    // can therefore transfer the server to themselves.
    if (user_id == server.owner_id) throw bad_request("That member already owns this server");
    if (!find_member(db, server.id, user_id)) throw not_found("That user is not a member of this server");
    // The old owner is demoted to admin, then the new owner is promoted. The member roles and
    // servers.owner_id all change in one transaction, so they stay in agreement. If the old owner
    // has no member row, the first update changes nothing.
    for (auto [sql, who] :
         {std::pair{"UPDATE server_members SET role = 'admin' WHERE server_id = ? AND user_id = ?", server.owner_id},
          std::pair{"UPDATE server_members SET role = 'owner' WHERE server_id = ? AND user_id = ?", user_id}}) {
        SQLite::Statement update(db, sql);
        update.bind(1, server.id);
        update.bind(2, who);
        update.exec();
    }
    SQLite::Statement owner(db, "UPDATE servers SET owner_id = ? WHERE id = ?");
    owner.bind(1, user_id);
    owner.bind(2, server.id);
    owner.exec();
    record_audit(db, {server.id,
                      "ownership_transferred",
                      ctx.user_id(),
                      user_id,
                      std::nullopt,
                      {{"old_owner_id", server.owner_id}},
                      std::nullopt});
    // Events go out only after the commit, so listeners never see a change that rolls back.
    transaction.commit();
    // server is a reference to the standing loaded before the updates. It still carries the old
    // owner id, which is why it serves as old_owner_id and as the demoted user here.
    for (const auto& [who, role] : {std::pair{server.owner_id, "admin"}, std::pair{user_id, "owner"}}) {
        ctx.emit(Audience::server_members(server.id), "member_updated",
                 boost::json::object{{"server_id", server.id}, {"user_id", who}, {"role", role}});
    }
    // The server is reloaded so the response shows the new owner.
    return Response::json(server_record(db, require_server(db, server.id)));
}

}  // namespace

// Kick and unban take the target from the path; ban and transfer take it from the body's user_id.
void register_moderation_routes(Router& router) {
    router.del("/api/v1/servers/{id}/members/{userId}", kick);
    router.post("/api/v1/servers/{id}/bans", ban);
    router.get("/api/v1/servers/{id}/bans", list_bans);
    router.del("/api/v1/servers/{id}/bans/{userId}", unban);
    router.post("/api/v1/servers/{id}/transfer", transfer, Access::User, Cost::PasswordHash);
}

}  // namespace tesmora
