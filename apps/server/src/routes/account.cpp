// The signed-in user's own account and profile, the user directory, profiles of others, and the
// site owner's Beta badge.
#include <SQLiteCpp/Transaction.h>
#include <sqlite3.h>

#include "auth/passwords.hpp"
#include "auth/sessions.hpp"
#include "core/app.hpp"
#include "core/constants.hpp"
#include "core/errors.hpp"
#include "routes/account_rules.hpp"
#include "routes/email_links.hpp"
#include "routes/members.hpp"
#include "routes/routes.hpp"
#include "routes/uploads.hpp"
#include "routes/users.hpp"

namespace tesmora {

namespace {

// Builds the caller's own full record, read from the database, using own_user_record with the hub.
Response own_record(RequestContext& ctx) {
    return Response::json(own_user_record(require_user(ctx.db(), ctx.user_id()), ctx.services().hub));
}

// Returns private details (email, verification and TOTP status) of the signed-in user only.
Response account_details(RequestContext& ctx) {
    auto user = require_user(ctx.db(), ctx.user_id());
    return Response::json({{"id", user.id},
                           {"username", user.username},
                           {"email", user.email},
                           {"is_site_owner", user.is_site_owner},
                           {"email_verified", user.email_verified},
                           {"totp_enabled", user.totp_enabled},
                           {"created_at", user.created_at}});
}

// The field must be present but may be null. Null binds NULL and clears the avatar.
Response set_avatar(RequestContext& ctx) {
    auto fields = ctx.fields();
    if (!fields.has("avatar_url")) throw bad_request("'avatar_url' is required");
    auto url = fields.optional_string("avatar_url");
    // Only images stored here: other clients load avatars without asking, so no outside addresses.
    if (url) {
        auto upload = find_own_upload(ctx.db(), *url, ctx.user_id());
        // rfind(..., 0) tests for a prefix, so the upload must exist, belong to the caller and
        // have a content type starting with "image/".
        if (!upload || upload->content_type.rfind("image/", 0) != 0) {
            throw bad_request("The avatar must be an image you uploaded to this server");
        }
    }
    SQLite::Statement update(ctx.db(), "UPDATE users SET avatar_url = ? WHERE id = ?");
    if (url)
        update.bind(1, *url);
    else
        update.bind(1);
    update.bind(2, ctx.user_id());
    update.exec();
    // Echoes what was stored, which is either the URL or null.
    return Response::json({{"avatar_url", url ? boost::json::value(*url) : boost::json::value(nullptr)}});
}

// Null clears the emblem. owner_emblem is checked before the family list, so it needs a site owner
// (read from the users row) even if it is also listed in family_emblems.
Response set_badge_emblem(RequestContext& ctx) {
    auto fields = ctx.fields();
    if (!fields.has("badge_emblem")) throw bad_request("'badge_emblem' is required");
    auto emblem = fields.optional_string("badge_emblem");
    if (emblem) {
        bool family = std::find(family_emblems.begin(), family_emblems.end(), *emblem) != family_emblems.end();
        if (*emblem == owner_emblem) {
            if (!require_user(ctx.db(), ctx.user_id()).is_site_owner) {
                throw forbidden("Only the site owner can use that emblem");
            }
        } else if (!family) {
            throw bad_request("Unknown badge emblem");
        }
    }
    SQLite::Statement update(ctx.db(), "UPDATE users SET badge_emblem = ? WHERE id = ?");
    if (emblem)
        update.bind(1, *emblem);
    else
        update.bind(1);
    update.bind(2, ctx.user_id());
    update.exec();
    return Response::json({{"badge_emblem", emblem ? boost::json::value(*emblem) : boost::json::value(nullptr)}});
}

// The new address is normalised first, so differences in case or surrounding spaces count as the
// same address in the equality check.
Response change_email(RequestContext& ctx) {
    auto fields = ctx.fields();
    std::string email = normalise_email(fields.required_string("email"));
    auto& db = ctx.db();
    auto user = require_user(db, ctx.user_id());
    require_current_password(fields, user);
    if (email == user.email) throw bad_request("That is already your email address");
    try {
        // Changing the address resets email_verified to 0. A UNIQUE clash surfaces as
        // SQLITE_CONSTRAINT and becomes 409, while any other database error is rethrown.
        SQLite::Statement update(db, "UPDATE users SET email = ?, email_verified = 0 WHERE id = ?");
        update.bind(1, email);
        update.bind(2, user.id);
        update.exec();
    } catch (const SQLite::Exception& error) {
        if (error.getErrorCode() == SQLITE_CONSTRAINT) throw conflict("An account with that email already exists");
        throw;
    }
    // The verification link goes to the new address. When dev_links is configured, the link is
    // also returned in the answer.
    std::string link = send_verification_link(ctx.services(), db, user.id, email);
    boost::json::object answer{{"email", email}, {"email_verification_required", true}};
    if (ctx.services().config.dev_links) answer["dev_verification_link"] = link;
    return Response::json(answer);
}

Response change_password(RequestContext& ctx) {
    auto fields = ctx.fields();
    const std::string password = validate_new_password(fields.required_string("new_password"));
    auto& db = ctx.db();
    auto user = require_user(db, ctx.user_id());
    require_current_password(fields, user);
    // The slow hash runs before the transaction begins, so the write lock is not held while
    // hashing.
    std::string hash = hash_password(password, ctx.services().config.password_cost);

    // IMMEDIATE takes the write lock at the start. The password update, the revoked sessions and
    // the deleted reset tokens and pending logins commit together, and if any step throws, the
    // Transaction's destructor rolls all of them back.
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    SQLite::Statement update(db, "UPDATE users SET password_hash = ? WHERE id = ?");
    update.bind(1, hash);
    update.bind(2, user.id);
    update.exec();
    // Given the caller's session id. The returned count is reported as other_sessions_ended.
    int ended = revoke_sessions(db, user.id, ctx.auth().session_id);
    for (const char* sql : {"DELETE FROM email_tokens WHERE user_id = ? AND purpose = 'reset'",
                            "DELETE FROM pending_logins WHERE user_id = ?"}) {
        SQLite::Statement drop(db, sql);
        drop.bind(1, user.id);
        drop.exec();
    }
    transaction.commit();
    // Gateway sockets are closed only after the commit, with close_code::session_ended.
    ctx.services().hub.close_user(user.id, ctx.auth().session_id, close_code::session_ended,
                                  "Your password was changed. Please log in again.");
    return Response::json({{"other_sessions_ended", ended}});
}

Response list_users(RequestContext& ctx) {
    // Every user, ordered by username, as a public profile, with no paging.
    SQLite::Statement query(ctx.db(), std::string("SELECT ") + user_columns + " FROM users ORDER BY username");
    boost::json::array users;
    while (query.executeStep()) users.push_back(public_profile(read_user_row(query), ctx.services().hub));
    return Response::json(users);
}

Response user_profile(RequestContext& ctx) {
    auto user = find_user(ctx.db(), ctx.param("id"));
    if (!user) throw not_found("User not found");
    auto profile = public_profile(*user, ctx.services().hub);
    // With ?server_id=, the nickname in that server, for a caller who is a member there too.
    profile["nickname"] = nullptr;
    // The nickname stays null unless server_id is given and the caller is a member of that server.
    // The lookup then uses the target's id in that server.
    if (auto server_id = ctx.query("server_id"); server_id && find_member(ctx.db(), *server_id, ctx.user_id())) {
        if (auto nickname = server_nickname(ctx.db(), *server_id, user->id)) profile["nickname"] = *nickname;
    }
    return Response::json(profile);
}

Response set_beta_badge(RequestContext& ctx) {
    // The body is read before the owner check, so a malformed body is a 400 even for a non-owner.
    auto fields = ctx.fields();
    std::string user_id = fields.required_string("user_id");
    bool badge = fields.required_bool("has_beta_badge");
    if (!require_user(ctx.db(), ctx.user_id()).is_site_owner) throw forbidden("Only the site owner can do that");
    SQLite::Statement update(ctx.db(), "UPDATE users SET has_beta_badge = ? WHERE id = ?");
    update.bind(1, badge ? 1 : 0);
    update.bind(2, user_id);
    // exec returns the number of rows the UPDATE matched, so 0 means no such user.
    if (update.exec() == 0) throw not_found("User not found");
    return Response::json({{"user_id", user_id}, {"has_beta_badge", badge}});
}

}  // namespace

// The email and password routes pass Access::User and Cost::PasswordHash explicitly. The others
// use the router's defaults.
void register_account_routes(Router& router) {
    router.get("/api/v1/users/me", own_record);
    router.get("/api/v1/users/me/account", account_details);
    router.patch("/api/v1/users/me/avatar", set_avatar);
    router.patch("/api/v1/users/me/badge-emblem", set_badge_emblem);
    router.patch("/api/v1/users/me/email", change_email, Access::User, Cost::PasswordHash);
    router.put("/api/v1/users/me/password", change_password, Access::User, Cost::PasswordHash);
    router.get("/api/v1/users", list_users);
    router.get("/api/v1/users/{id}", user_profile);
    router.patch("/api/v1/admin/beta-badge", set_beta_badge);
}

}  // namespace tesmora
