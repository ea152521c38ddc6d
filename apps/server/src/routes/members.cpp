// Members of a server: the member list, nicknames (one's own; others' from rank 3 on) and the
// built-in role, which only moves members ranked strictly below the actor.
#include "routes/members.hpp"

#include <SQLiteCpp/Transaction.h>

#include "core/app.hpp"
#include "core/errors.hpp"
#include "routes/audit_log.hpp"
#include "routes/community_rules.hpp"
#include "routes/routes.hpp"
#include "routes/row_helpers.hpp"
#include "routes/voice.hpp"

namespace tesmora {

// Adds membership fields on top of public_profile. is_owner compares the server's owner_id rather
// than the stored built-in role.
boost::json::object member_record(const UserRow& user, const MemberRow& member, const ServerRow& server,
                                  const Hub& hub) {
    auto record = public_profile(user, hub);
    boost::json::array role_ids;
    for (const auto& id : member.role_ids) role_ids.emplace_back(id);
    record["user_id"] = user.id;
    record["nickname"] = nullable(member.nickname);
    record["role"] = builtin_role_name(member.role);
    record["is_owner"] = server.owner_id == user.id;
    record["role_ids"] = std::move(role_ids);
    record["joined_at"] = member.joined_at;
    return record;
}

void remove_member(RequestContext& ctx, const ServerRow& server, const std::string& user_id,
                   const std::optional<std::string>& reason) {
    auto& db = ctx.db();
    // The member is taken out of voice in this server first, then the membership row is deleted,
    // then the departure is announced.
    leave_voice_in_server(ctx, user_id, server.id);
    SQLite::Statement drop(db, "DELETE FROM server_members WHERE server_id = ? AND user_id = ?");
    drop.bind(1, server.id);
    drop.bind(2, user_id);
    drop.exec();
    ctx.emit(Audience::server_members(server.id), "member_left",
             boost::json::object{{"server_id", server.id}, {"user_id", user_id}});
    // Only removals that carry a reason notify the removed user directly, and that event includes
    // the server name.
    if (reason) {
        ctx.emit(Audience::user(user_id), "removed_from_server",
                 boost::json::object{{"server_id", server.id}, {"server_name", server.name}, {"reason", *reason}});
    }
}

std::optional<std::string> server_nickname(Database& db, const std::string& server_id, const std::string& user_id) {
    auto member = find_member(db, server_id, user_id);
    // Gives nullopt both for non-members and for members without a nickname.
    return member ? member->nickname : std::nullopt;
}

namespace {

// Loads every member's user row in one query, then joins them in memory with load_members. Members
// with no user row are skipped, and the order follows load_members.
Response list_members(RequestContext& ctx) {
    auto& db = ctx.db();
    auto standing = require_member(db, ctx.param("id"), ctx.user_id());
    std::map<std::string, UserRow> users;
    SQLite::Statement query(db, std::string("SELECT ") + user_columns +
                                    " FROM users WHERE id IN (SELECT user_id FROM server_members WHERE server_id = ?)");
    query.bind(1, standing.server.id);
    while (query.executeStep()) {
        auto user = read_user_row(query);
        users.emplace(user.id, std::move(user));
    }
    boost::json::array members;
    for (const auto& member : load_members(db, standing.server.id)) {
        auto user = users.find(member.user_id);
        if (user != users.end()) {
            members.push_back(member_record(user->second, member, standing.server, ctx.services().hub));
        }
    }
    return Response::json(members);
}

// The member `user_id` of the actor's server; 404 when they are not one.
MemberRow require_target(Database& db, const Standing& actor, const std::string& user_id) {
    // The lookup is limited to the actor's server, so a user id from another server is a 404.
    auto member = find_member(db, actor.server.id, user_id);
    if (!member) throw not_found("That user is not a member of this server");
    return *member;
}

Response store_nickname(RequestContext& ctx, const Standing& standing, const std::string& user_id) {
    // Whatever optional_name returns is stored, and an empty optional is bound as NULL.
    auto nickname = optional_name(ctx.fields().optional_string("nickname"), max_nickname_length, "nickname");
    SQLite::Statement update(ctx.db(), "UPDATE server_members SET nickname = ? WHERE server_id = ? AND user_id = ?");
    bind_optional(update, 1, nickname);
    update.bind(2, standing.server.id);
    update.bind(3, user_id);
    update.exec();
    // Broadcasts the change to the server and echoes the same pair back to the caller.
    ctx.emit(
        Audience::server_members(standing.server.id), "member_updated",
        boost::json::object{{"server_id", standing.server.id}, {"user_id", user_id}, {"nickname", nullable(nickname)}});
    return Response::json({{"user_id", user_id}, {"nickname", nullable(nickname)}});
}

Response set_own_nickname(RequestContext& ctx) {
    auto standing = require_member(ctx.db(), ctx.param("id"), ctx.user_id());
    return store_nickname(ctx, standing, ctx.user_id());
}

Response set_member_nickname(RequestContext& ctx) {
    auto& db = ctx.db();
    auto standing = require_member(db, ctx.param("id"), ctx.user_id());
    auto target = require_target(db, standing, ctx.param("userId"));
    // A member naming themselves skips the rank checks, just like set_own_nickname.
    if (target.user_id != ctx.user_id()) {
        if (standing.rank < 3) throw forbidden("Only admins can change other members' nicknames");
        // The target must rank strictly below the actor: an actor and target both at rank 3 are
        // refused.
        if (member_rank(standing.server, target) >= standing.rank) {
            throw forbidden("You can only change the nickname of members ranked below you");
        }
    }
    return store_nickname(ctx, standing, target.user_id);
}

Response set_member_role(RequestContext& ctx) {
    auto& db = ctx.db();
    // The role is parsed and checked before the transaction opens, so bad input fails without
    // taking the write lock.
    auto requested = ctx.fields().required_string("role");
    auto role = builtin_role_from_name(requested);
    if (!role) throw bad_request("'role' must be \"member\", \"moderator\" or \"admin\"");
    if (*role == BuiltinRole::Owner) throw bad_request("Ownership changes only by a transfer");
    // The actor's rank, the target's rank and the update are read and written under one write
    // lock, so a concurrent role change cannot leave the checks acting on stale ranks.
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    auto standing = require_member(db, ctx.param("id"), ctx.user_id());
    if (standing.rank < 3) throw forbidden("Only admins can change members' roles");
    auto target = require_target(db, standing, ctx.param("userId"));
    if (member_rank(standing.server, target) >= standing.rank) {
        throw forbidden("You can only change the role of members ranked below you");
    }
    // On top of outranking the target, this limits which role the actor may hand out.
    if (!may_assign_builtin_role(standing.rank, *role))
        throw forbidden("You can only give roles ranked below your own");
    // Giving the role the target already has changes nothing and writes no audit entry or event,
    // but still answers 200 with the role.
    if (target.role != *role) {
        SQLite::Statement update(db, "UPDATE server_members SET role = ? WHERE server_id = ? AND user_id = ?");
        update.bind(1, std::string(builtin_role_name(*role)));
        update.bind(2, standing.server.id);
        update.bind(3, target.user_id);
        update.exec();
        // The audit entry is written inside the transaction, so it commits or rolls back together
        // with the role change.
        record_audit(db, {standing.server.id,
                          "role_changed",
                          ctx.user_id(),
                          target.user_id,
                          std::nullopt,
                          {{"old_role", builtin_role_name(target.role)}, {"new_role", builtin_role_name(*role)}},
                          std::nullopt});
        ctx.emit(
            Audience::server_members(standing.server.id), "member_updated",
            boost::json::object{
                {"server_id", standing.server.id}, {"user_id", target.user_id}, {"role", builtin_role_name(*role)}});
    }
    transaction.commit();
    return Response::json({{"user_id", target.user_id}, {"role", builtin_role_name(*role)}});
}

}  // namespace

void register_member_routes(Router& router) {
    router.get("/api/v1/servers/{id}/members", list_members);
    router.patch("/api/v1/servers/{id}/nickname", set_own_nickname);
    router.patch("/api/v1/servers/{id}/members/{userId}/nickname", set_member_nickname);
    router.patch("/api/v1/servers/{id}/members/{userId}/role", set_member_role);
}

}  // namespace tesmora
