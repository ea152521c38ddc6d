// Invites: moderators create, list and revoke them; anyone signed in previews one by code (or by
// a pasted link) and joins with it, once their e-mail address is verified and unless banned.
#include <SQLiteCpp/Transaction.h>
#include <sodium.h>

#include <ctime>

#include "core/app.hpp"
#include "core/errors.hpp"
#include "core/util.hpp"
#include "routes/community_rules.hpp"
#include "routes/routes.hpp"
#include "routes/row_helpers.hpp"
#include "routes/server_access.hpp"
#include "routes/users.hpp"

namespace tesmora {

namespace {

// Each character is drawn uniformly from the 62-character alphabet by libsodium's
// randombytes_uniform, which avoids modulo bias. The length is invite_code_length.
std::string new_invite_code() {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string code;
    for (std::size_t i = 0; i < invite_code_length; ++i) {
        code += alphabet[randombytes_uniform(static_cast<std::uint32_t>(alphabet.size()))];
    }
    return code;
}

// Turns unix seconds into an ISO-8601 UTC string with fixed zero milliseconds: 0 becomes
// "1970-01-01T00:00:00.000Z", 24 characters, which fits the 32-byte buffer.
std::string iso_from_unix(std::int64_t seconds) {
    std::time_t time = seconds;
    std::tm utc{};
    gmtime_r(&time, &utc);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S.000Z", &utc);
    return buffer;
}

// Either condition is enough: a rank of at least 2, or a permission set that allows CreateInvite.
bool may_manage_invites(const Standing& standing) {
    return standing.rank >= 2 || standing.permissions.allows(Permission::CreateInvite);
}

// Starts at the column list, so callers prepend "SELECT " and append their WHERE. The LEFT JOIN
// keeps invites whose creator has no user row, reporting created_by as null.
const char* const invite_columns =
    "i.code, i.server_id, i.uses, i.max_uses, i.expires_at, u.username, i.created_at FROM invites i "
    "LEFT JOIN users u ON u.id = i.created_by";
// Invites that can still be used.
const char* const usable = "(i.expires_at IS NULL OR i.expires_at > ?) AND (i.max_uses IS NULL OR i.uses < i.max_uses)";

// expires_at is stored as unix seconds and shown as ISO text. A null max_uses or expires_at means
// no limit.
boost::json::object invite_record(SQLite::Statement& query) {
    const auto& max_uses = query.getColumn(3);
    const auto& expires = query.getColumn(4);
    return {{"code", query.getColumn(0).getString()},
            {"server_id", query.getColumn(1).getString()},
            {"uses", query.getColumn(2).getInt64()},
            {"max_uses", max_uses.isNull() ? boost::json::value(nullptr) : boost::json::value(max_uses.getInt64())},
            {"expires_at",
             expires.isNull() ? boost::json::value(nullptr) : boost::json::value(iso_from_unix(expires.getInt64()))},
            {"created_by", nullable_text(query.getColumn(5))},
            {"created_at", query.getColumn(6).getString()}};
}

struct UsableInvite {
    std::string code;
    ServerRow server;
};

// The usable invite named by the path segment (a code or a pasted link); 404 otherwise.
UsableInvite require_invite(Database& db, const std::string& text) {
    // Text from which no code can be read fails as a 404 without a query. An invite whose server
    // cannot be found is a 404 too.
    std::string code = invite_code_from_text(text);
    if (!code.empty()) {
        SQLite::Statement query(db, sql({"SELECT i.server_id FROM invites i WHERE i.code = ? AND ", usable}));
        query.bind(1, code);
        // This binds the `usable` condition's placeholder to the current time. Expiry is strict,
        // so an invite expiring at 1000 is unusable at 1000, and one with uses equal to max_uses
        // is used up.
        query.bind(2, now_unix());
        if (query.executeStep()) {
            if (auto server = find_server(db, query.getColumn(0).getString())) return {code, *server};
        }
    }
    throw not_found("Invite not found");
}

Response create_invite(RequestContext& ctx) {
    auto& db = ctx.db();
    auto standing = require_member(db, ctx.param("id"), ctx.user_id());
    if (!may_manage_invites(standing)) throw forbidden("You need the Create Invite permission to do that");
    auto fields = ctx.fields();
    std::optional<std::int64_t> hours;
    std::optional<std::int64_t> max_uses;
    // A field that is absent or null means no limit. Hours range from 1 to max_invite_hours, and
    // uses from 1 to max_invite_uses.
    if (!fields.is_null("expires_in_hours")) hours = fields.required_integer("expires_in_hours", 1, max_invite_hours);
    if (!fields.is_null("max_uses")) max_uses = fields.required_integer("max_uses", 1, max_invite_uses);
    std::string code = new_invite_code();
    SQLite::Statement insert(db,
                             "INSERT INTO invites (code, server_id, created_by, max_uses, expires_at, created_at) "
                             "VALUES (?, ?, ?, ?, ?, ?)");
    insert.bind(1, code);
    insert.bind(2, standing.server.id);
    insert.bind(3, ctx.user_id());
    if (max_uses)
        insert.bind(4, *max_uses);
    else
        insert.bind(4);
    if (hours)
        insert.bind(5, now_unix() + *hours * 3600);
    else
        insert.bind(5);
    insert.bind(6, now_iso());
    insert.exec();
    // Reads the invite back through invite_columns so the 201 body matches the list entries.
    SQLite::Statement query(db, sql({"SELECT ", invite_columns, " WHERE i.code = ?"}));
    query.bind(1, code);
    query.executeStep();
    return Response::json(invite_record(query), 201);
}

Response list_invites(RequestContext& ctx) {
    auto& db = ctx.db();
    auto standing = require_member(db, ctx.param("id"), ctx.user_id());
    if (!may_manage_invites(standing)) throw forbidden("You need the Create Invite permission to do that");
    // Only invites that are still usable are listed, newest first with rowid breaking ties.
    // Expired or used-up rows stay in the table but are hidden.
    SQLite::Statement query(db, sql({"SELECT ", invite_columns, " WHERE i.server_id = ? AND ", usable,
                                     " ORDER BY i.created_at DESC, i.rowid DESC"}));
    query.bind(1, standing.server.id);
    query.bind(2, now_unix());
    boost::json::array invites;
    while (query.executeStep()) invites.push_back(invite_record(query));
    return Response::json(invites);
}

Response revoke_invite(RequestContext& ctx) {
    auto& db = ctx.db();
    auto standing = require_member(db, ctx.param("id"), ctx.user_id());
    if (!may_manage_invites(standing)) throw forbidden("You need the Create Invite permission to do that");
    SQLite::Statement drop(db, "DELETE FROM invites WHERE code = ? AND server_id = ?");
    drop.bind(1, ctx.param("code"));
    drop.bind(2, standing.server.id);
    // exec() returns the number of rows changed, so 0 means no such code in this server. Expired
    // codes can still be revoked.
    if (drop.exec() == 0) throw not_found("Invite not found");
    return Response::ok();
}

// Any signed-in user may preview; no membership is needed. member_count is taken from
// server_record.
Response preview_invite(RequestContext& ctx) {
    auto& db = ctx.db();
    auto invite = require_invite(db, ctx.param("code"));
    auto record = server_record(db, invite.server);
    return Response::json({{"code", invite.code},
                           {"server_id", invite.server.id},
                           {"server_name", invite.server.name},
                           {"server_icon_url", nullable(invite.server.icon_url)},
                           {"member_count", record.at("member_count")},
                           {"already_member", find_member(db, invite.server.id, ctx.user_id()).has_value()}});
}

Response join_with_invite(RequestContext& ctx) {
    auto& db = ctx.db();
    // The IMMEDIATE transaction takes the write lock before the invite is read, so two concurrent
    // joins cannot both pass the uses < max_uses test and push uses past max_uses.
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    auto invite = require_invite(db, ctx.param("code"));
    const auto& server = invite.server;
    // Existing members get the server back without using up the invite. The transaction is left
    // uncommitted, and nothing was written.
    if (find_member(db, server.id, ctx.user_id())) return Response::json(server_record(db, server));
    if (!require_user(db, ctx.user_id()).email_verified) {
        throw forbidden("Verify your email address before joining a server");
    }
    SQLite::Statement banned(db, "SELECT 1 FROM bans WHERE server_id = ? AND user_id = ?");
    banned.bind(1, server.id);
    banned.bind(2, ctx.user_id());
    if (banned.executeStep()) throw forbidden("You are banned from this server");
    // Counting the use and adding the member happen in the same transaction, so if the insert
    // fails the count rolls back with it.
    SQLite::Statement use(db, "UPDATE invites SET uses = uses + 1 WHERE code = ?");
    use.bind(1, invite.code);
    use.exec();
    SQLite::Statement join(
        db, "INSERT INTO server_members (server_id, user_id, role, joined_at) VALUES (?, ?, 'member', ?)");
    join.bind(1, server.id);
    join.bind(2, ctx.user_id());
    join.bind(3, now_iso());
    join.exec();
    transaction.commit();
    // The event is sent only after the commit, so listeners never hear of a join that was rolled
    // back.
    ctx.emit(Audience::server_members(server.id), "member_joined",
             boost::json::object{{"server_id", server.id}, {"user_id", ctx.user_id()}});
    return Response::json(server_record(db, server));
}

}  // namespace

void register_invite_routes(Router& router) {
    router.post("/api/v1/servers/{id}/invites", create_invite);
    router.get("/api/v1/servers/{id}/invites", list_invites);
    router.del("/api/v1/servers/{id}/invites/{code}", revoke_invite);
    router.get("/api/v1/invites/{code}", preview_invite);
    router.post("/api/v1/invites/{code}", join_with_invite);
}

}  // namespace tesmora
