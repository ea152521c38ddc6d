// Registration, sign-in, token refresh and sign-out.
#include <sqlite3.h>

#include "auth/passwords.hpp"
#include "auth/sessions.hpp"
#include "core/app.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/util.hpp"
#include "routes/account_rules.hpp"
#include "routes/auth_answers.hpp"
#include "routes/email_links.hpp"
#include "routes/routes.hpp"
#include "routes/users.hpp"

namespace tesmora {

namespace {

// Used for both an unknown email and a wrong password, so the two answers cannot be told apart.
const char* const bad_credentials = "Invalid email or password";

bool username_taken(Database& db, const std::string& username) {
    SQLite::Statement query(db, "SELECT 1 FROM users WHERE username = ?");
    query.bind(1, username);
    return query.executeStep();
}

// Compares exact stored text, so callers pass an already normalised address.
bool email_taken(Database& db, const std::string& email) {
    SQLite::Statement query(db, "SELECT 1 FROM users WHERE email = ?");
    query.bind(1, email);
    return query.executeStep();
}

// The username is checked first, so a clash on both reports the username.
void refuse_taken(Database& db, const std::string& username, const std::string& email) {
    if (username_taken(db, username)) throw conflict("That username is taken");
    if (email_taken(db, email)) throw conflict("An account with that email already exists");
}

Response register_account(RequestContext& ctx) {
    auto fields = ctx.fields();
    std::string username = validate_username(fields.required_string("username"));
    std::string email = normalise_email(fields.required_string("email"));
    const std::string password = validate_new_password(fields.required_string("password"));
    auto& db = ctx.db();
    refuse_taken(db, username, email);
    std::string hash = hash_password(password, ctx.services().config.password_cost);

    std::string id = new_id();
    try {
        // The first account of a fresh server owns the site; deciding it inside the INSERT keeps
        // two simultaneous first registrations from both winning.
        SQLite::Statement insert(db,
                                 "INSERT INTO users (id, username, email, password_hash, is_site_owner, created_at) "
                                 "VALUES (?, ?, ?, ?, NOT EXISTS (SELECT 1 FROM users), ?)");
        insert.bind(1, id);
        insert.bind(2, username);
        insert.bind(3, email);
        insert.bind(4, hash);
        insert.bind(5, now_iso());
        insert.exec();
    } catch (const SQLite::Exception& error) {
        if (error.getErrorCode() != SQLITE_CONSTRAINT) throw;
        refuse_taken(db, username, email);
        throw;
    }
    log::info("registered user " + id);
    // The link is sent before the session starts, and the answer is 201 with the session tokens.
    std::string link = send_verification_link(ctx.services(), db, id, email);
    auto answer = session_answer(ctx.services(), db, require_user(db, id));
    if (ctx.services().config.dev_links) answer["dev_verification_link"] = link;
    return Response::json(answer, 201);
}

// Failed sign-ins are counted per e-mail address as typed (whether or not an account has it, so
// the answers reveal nothing) and per client address; past either allowance the server answers
// 429 before spending a password check.
struct LoginThrottle {
    Services& services;
    std::string account;
    std::string address;

    void refuse_if_exhausted() const {
        // The wait is the longer of the two blocks. value_or(0) treats an unblocked key as no
        // wait, and the seconds are passed to too_many_requests.
        auto wait = std::max(services.failed_logins_by_account.blocked(account).value_or(std::chrono::seconds(0)),
                             services.failed_logins_by_address.blocked(address).value_or(std::chrono::seconds(0)));
        if (wait.count() > 0) {
            throw too_many_requests("Too many failed sign-in attempts. Please try again later.", wait.count());
        }
    }
    void failed() const {
        services.failed_logins_by_account.record(account);
        services.failed_logins_by_address.record(address);
    }
};

// The throttle key is the address as typed, trimmed, lower-cased and cut to 320 bytes. It does not
// go through normalise_email, so malformed addresses are counted as well.
Response login(RequestContext& ctx) {
    auto fields = ctx.fields();
    std::string email_text = fields.required_string("email");
    std::string password = fields.required_string("password");
    auto& services = ctx.services();
    const LoginThrottle throttle{services, ascii_lower(trim(email_text)).substr(0, 320), ctx.request().remote_address};
    throttle.refuse_if_exhausted();
    std::optional<UserRow> user;
    // A password over max_password_bytes skips the lookup and goes down the unknown-account path.
    if (password.size() <= max_password_bytes) {
        try {
            user = find_user_by_email(ctx.db(), normalise_email(email_text));
        } catch (const ApiError&) {
            // A malformed address is simply an unknown account.
        }
    }
    if (!user) {
        // The unknown-account path still runs a password check at the configured cost, on at most
        // max_password_bytes bytes.
        burn_password_check(password.substr(0, max_password_bytes), services.config.password_cost);
        throttle.failed();
        throw unauthorized(bad_credentials);
    }
    if (!verify_password(user->password_hash, password)) {
        throttle.failed();
        throw unauthorized(bad_credentials);
    }
    // Success clears only the per-account count. The per-address count stays.
    services.failed_logins_by_account.forget(throttle.account);

    // With TOTP on, no session starts. A 32-byte random token is stored only as its SHA-256 hex
    // with an expiry, and the raw token goes to the client.
    if (user->totp_enabled) {
        std::string pending = random_token(32);
        SQLite::Statement insert(ctx.db(),
                                 "INSERT INTO pending_logins (token_hash, user_id, expires_at) VALUES (?, ?, ?)");
        insert.bind(1, sha256_hex(pending));
        insert.bind(2, user->id);
        insert.bind(3, static_cast<int64_t>(now_unix() + pending_login_lifetime_seconds));
        insert.exec();
        return Response::json({{"requires_2fa", true}, {"pending_token", pending}});
    }
    return Response::json(session_answer(services, ctx.db(), *user));
}

Response refresh(RequestContext& ctx) {
    auto fields = ctx.fields();
    auto pair = rotate_session(ctx.services(), ctx.db(), fields.required_string("refresh_token"));
    // An empty result from rotate_session means the refresh token is no longer usable.
    if (!pair) throw unauthorized("Your session has expired. Please log in again.");
    return Response::json({{"token", pair->access_token}, {"refresh_token", pair->refresh_token}});
}

Response logout(RequestContext& ctx) {
    auto fields = ctx.fields();
    // Revoking an unknown token still answers ok. Only a token that ended a session closes that
    // session's sockets.
    if (auto session = revoke_session(ctx.db(), fields.required_string("refresh_token"))) {
        // The client signed itself out: a normal close, so it goes quiet instead of showing a forced sign-out.
        ctx.services().hub.close_session(*session, close_code::normal, "Signed out");
    }
    return Response::ok();
}

}  // namespace

// Each call starts a new session, and its tokens are returned together with the user's own record.
boost::json::object session_answer(Services& services, Database& db, const UserRow& user) {
    auto pair = start_session(services, db, user.id);
    return {{"token", pair.access_token},
            {"refresh_token", pair.refresh_token},
            {"user", own_user_record(user, services.hub)}};
}

void register_auth_routes(Router& router) {
    // Every auth route is Public. Register and login also carry Cost::PasswordHash.
    router.post("/api/v1/auth/register", register_account, Access::Public, Cost::PasswordHash);
    router.post("/api/v1/auth/login", login, Access::Public, Cost::PasswordHash);
    router.post("/api/v1/auth/refresh", refresh, Access::Public);
    router.post("/api/v1/auth/logout", logout, Access::Public);
}

}  // namespace tesmora
