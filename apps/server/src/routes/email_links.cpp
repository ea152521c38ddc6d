// Verification and reset links, the two small pages they open, and the calls that request them.
#include "routes/email_links.hpp"

#include <SQLiteCpp/Transaction.h>
#include <boost/url/parse_query.hpp>

#include "auth/passwords.hpp"
#include "auth/sessions.hpp"
#include "core/app.hpp"
#include "core/constants.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/util.hpp"
#include "routes/account_rules.hpp"
#include "routes/routes.hpp"
#include "routes/users.hpp"

namespace tesmora {

namespace {

// Shared by the API and the HTML form, so both report an unusable reset link in the same words.
const char* const invalid_reset_link = "This reset link is invalid or has expired";

// Deletes earlier links of the same purpose for this user first, so only the newest link works.
// Only the SHA-256 hex of the token is stored; the raw token exists only in the returned link.
// expires_at is now plus `lifetime`: now 1000 and lifetime 3600 give 4600.
std::string issue_link(Services& services, Database& db, const std::string& user_id, const std::string& email,
                       const char* purpose, std::int64_t lifetime, const char* path) {
    std::string token = random_token(32);
    SQLite::Statement drop(db, "DELETE FROM email_tokens WHERE user_id = ? AND purpose = ?");
    drop.bind(1, user_id);
    drop.bind(2, purpose);
    drop.exec();
    SQLite::Statement insert(db,
                             "INSERT INTO email_tokens (token_hash, user_id, purpose, email, expires_at) "
                             "VALUES (?, ?, ?, ?, ?)");
    insert.bind(1, sha256_hex(token));
    insert.bind(2, user_id);
    insert.bind(3, purpose);
    insert.bind(4, email);
    insert.bind(5, static_cast<int64_t>(now_unix() + lifetime));
    insert.exec();
    return services.config.link_origin() + path + "?token=" + token;
}

// Issues a link valid for reset_link_lifetime_seconds, mails it, and returns it so forgot_password
// can show it in dev mode.
std::string send_reset_link(Services& services, Database& db, const UserRow& user) {
    std::string link =
        issue_link(services, db, user.id, user.email, "reset", reset_link_lifetime_seconds, "/reset-password");
    services.outbox.send(user.email, "Reset your Tesmora password",
                         "Someone asked to reset the password of the Tesmora account " + user.username +
                             ".\nOpen this link within an hour to choose a new password:\n" + link +
                             "\nIf it was not you, ignore this message.");
    return link;
}

// The account and the address a link was issued for.
struct LinkOwner {
    std::string user_id;
    std::string email;
};

// Checks a link without using it up. Expired rows are skipped by expires_at > now, not deleted
// here.
std::optional<LinkOwner> peek_link(Database& db, const std::string& token, const char* purpose) {
    SQLite::Statement query(db,
                            "SELECT user_id, email FROM email_tokens WHERE token_hash = ? AND purpose = ? "
                            "AND expires_at > ?");
    query.bind(1, sha256_hex(token));
    query.bind(2, purpose);
    query.bind(3, static_cast<int64_t>(now_unix()));
    if (!query.executeStep()) return std::nullopt;
    return LinkOwner{query.getColumn(0).getString(), query.getColumn(1).getString()};
}

// Consumes the link: exactly one caller gets its owner.
std::optional<LinkOwner> take_link(Database& db, const std::string& token, const char* purpose) {
    // The delete and the read of the owner happen in one statement, so of two concurrent uses only
    // one sees the row.
    SQLite::Statement take(db,
                           "DELETE FROM email_tokens WHERE token_hash = ? AND purpose = ? AND expires_at > ? "
                           "RETURNING user_id, email");
    take.bind(1, sha256_hex(token));
    take.bind(2, purpose);
    take.bind(3, static_cast<int64_t>(now_unix()));
    if (!take.executeStep()) return std::nullopt;
    LinkOwner owner{take.getColumn(0).getString(), take.getColumn(1).getString()};
    // Steps through any remaining returned rows so the statement runs to completion before
    // returning.
    while (take.executeStep()) {
    }
    return owner;
}

// Sets the new password and ends every session of the account. False when the link was not valid.
bool reset_password(Services& services, Database& db, const std::string& token, const std::string& password) {
    // Password rules are checked first and throw ApiError before any token work.
    validate_new_password(password);
    // The peek avoids hashing a password for a dead link. Hashing runs before the write
    // transaction, so the lock is not held during it.
    if (!peek_link(db, token, "reset")) return false;
    std::string hash = hash_password(password, services.config.password_cost);
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    // The link is consumed inside the transaction. If another request took it after the peek, this
    // returns false and the transaction rolls back.
    auto owner = take_link(db, token, "reset");
    if (!owner) return false;
    SQLite::Statement update(db, "UPDATE users SET password_hash = ? WHERE id = ?");
    update.bind(1, hash);
    update.bind(2, owner->user_id);
    update.exec();
    revoke_sessions(db, owner->user_id, std::nullopt);
    transaction.commit();
    // After commit, the user's live gateway connections are closed with session_ended, so open
    // clients stop as well.
    services.hub.close_user(owner->user_id, std::nullopt, close_code::session_ended,
                            "Your password was reset. Please log in again.");
    log::info("password reset completed for user " + owner->user_id);
    return true;
}

// Replaces the five HTML-special characters with entities: a<"b" becomes a&lt;&quot;b&quot;. Every
// other byte, UTF-8 included, passes through.
std::string escape_html(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// The title is escaped, but body_html is inserted as given, so callers must escape any user text
// they put in it.
std::string page(const std::string& title, const std::string& body_html) {
    return "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
           "<title>" +
           escape_html(title) +
           " - Tesmora</title><style>"
           "body{background:#0b0f0c;color:#c8f7c5;font-family:monospace;display:flex;justify-content:center;"
           "padding-top:10vh}main{max-width:28rem;width:100%;border:1px solid #2f6b3a;padding:1.5rem}"
           "h1{font-size:1.4rem}label{display:block;margin-top:1rem}input{width:100%;box-sizing:border-box;"
           "background:#000;color:#c8f7c5;border:1px solid #2f6b3a;padding:.5rem;margin-top:.3rem}"
           "button{margin-top:1.2rem;background:#1d3b22;color:#c8f7c5;border:1px solid #2f6b3a;padding:.5rem 1rem}"
           ".error{color:#ff5555}</style></head><body><main><h1>Tesmora</h1><p>&gt; " +
           escape_html(title) + "</p>" + body_html + "</main></body></html>";
}

Response page_response(const std::string& title, const std::string& body_html, unsigned status = 200) {
    Response response = Response::html(page(title, body_html), status);
    // No scripts or other sources may load, only inline styles. Forms may post only to this
    // origin, and the page cannot be framed.
    response.headers.emplace_back("Content-Security-Policy",
                                  "default-src 'none'; style-src 'unsafe-inline'; "
                                  "form-action 'self'; frame-ancestors 'none'");
    // no-referrer keeps the token-bearing URL out of Referer headers, and no-store keeps the page
    // out of caches.
    response.headers.emplace_back("Referrer-Policy", "no-referrer");
    response.headers.emplace_back("Cache-Control", "no-store");
    return response;
}

// The token comes from the URL or the form and lands in an attribute, hence the escaping.
// minlength mirrors min_password_length, and reset_password still validates on the server.
std::string reset_form(const std::string& token, const std::string& error) {
    std::string html;
    if (!error.empty()) html += "<p class=\"error\">&gt; " + escape_html(error) + "</p>";
    html +=
        "<form method=\"post\" action=\"/reset-password\">"
        "<input type=\"hidden\" name=\"token\" value=\"" +
        escape_html(token) +
        "\">"
        "<label>New password<input type=\"password\" name=\"password\" minlength=\"" +
        std::to_string(min_password_length) +
        "\" required autocomplete=\"new-password\"></label>"
        "<label>Confirm new password<input type=\"password\" name=\"confirm\" required "
        "autocomplete=\"new-password\"></label><button type=\"submit\">Set new password</button></form>";
    return html;
}

Response verify_email_page(RequestContext& ctx) {
    auto token = ctx.query("token").value_or("");
    auto& db = ctx.db();
    // An empty token skips the database. Otherwise the link is consumed here, even if the update
    // below then fails.
    auto owner = token.empty() ? std::nullopt : take_link(db, token, "verify");
    if (!owner) {
        return page_response("Verification failed",
                             "<p>This verification link is invalid, was already used, or has expired. Request a new "
                             "one from your account settings.</p>",
                             400);
    }
    // Matching the email as well means a link sent to an earlier address does not verify a later
    // one. exec returns the changed row count, so 0 means no match.
    SQLite::Statement update(db, "UPDATE users SET email_verified = 1 WHERE id = ? AND email = ?");
    update.bind(1, owner->user_id);
    update.bind(2, owner->email);
    if (update.exec() == 0) {
        return page_response("Verification failed",
                             "<p>This link was sent to an address that is no longer on the account.</p>", 400);
    }
    return page_response("Email verified", "<p>Your email address is verified. You can close this page.</p>");
}

Response reset_password_page(RequestContext& ctx) {
    auto token = ctx.query("token").value_or("");
    // The link is only peeked, so reloading the page keeps it valid until the form is sent.
    if (token.empty() || !peek_link(ctx.db(), token, "reset")) {
        return page_response("Reset your password",
                             "<p class=\"error\">&gt; " + std::string(invalid_reset_link) +
                                 ". Ask for a new link from the sign-in screen.</p>",
                             400);
    }
    return page_response("Reset your password", reset_form(token, ""));
}

Response reset_password_form_post(RequestContext& ctx) {
    std::map<std::string, std::string> form;
    // Parses the url-encoded body; an unparsable body leaves the map empty. For a repeated key the
    // first value wins, because emplace does not overwrite.
    if (auto params = boost::urls::parse_query(ctx.request().body)) {
        const boost::urls::encoding_opts form_encoding(true);  // "+" is a space in form bodies
        for (auto param : *params) form.emplace(param.key.decode(form_encoding), param.value.decode(form_encoding));
    }
    // operator[] turns a missing field into an empty string.
    const std::string token = form["token"];
    const std::string password = form["password"];
    // A mismatch is caught before any token work, and the form returns with the token kept.
    if (password != form["confirm"]) {
        return page_response("Reset your password", reset_form(token, "The new passwords don't match"), 400);
    }
    try {
        if (!reset_password(ctx.services(), ctx.db(), token, password)) {
            return page_response("Reset your password",
                                 "<p class=\"error\">&gt; " + std::string(invalid_reset_link) + ".</p>", 400);
        }
    } catch (const ApiError& error) {
        // Password rule errors come back on the form with their message and status, with the token
        // kept for another try.
        return page_response("Reset your password", reset_form(token, error.what()), error.status());
    }
    return page_response("Password changed",
                         "<p>Your password was changed and every signed-in device was signed out. "
                         "Sign in again in the app with the new password.</p>");
}

Response reset_password_api(RequestContext& ctx) {
    auto fields = ctx.fields();
    // ApiError from password validation passes through unchanged; an unusable link becomes 400.
    if (!reset_password(ctx.services(), ctx.db(), fields.required_string("token"),
                        fields.required_string("new_password"))) {
        throw bad_request(invalid_reset_link);
    }
    return Response::ok();
}

Response forgot_password(RequestContext& ctx) {
    auto fields = ctx.fields();
    std::string email = fields.required_string("email");
    // The same message goes out whatever happens, so the response does not show which addresses
    // have accounts.
    boost::json::object answer{
        {"message", "If an account exists for that email, a password reset link has been sent."}};
    std::optional<std::string> normalised;
    // A malformed address is swallowed and treated like an unknown one.
    try {
        normalised = normalise_email(email);
    } catch (const ApiError&) {
        // Same answer as for an unknown address.
    }
    if (normalised) {
        if (auto user = find_user_by_email(ctx.db(), *normalised)) {
            std::string link = send_reset_link(ctx.services(), ctx.db(), *user);
            // Only with dev_links set does the link appear in the response.
            if (ctx.services().config.dev_links) answer["dev_reset_link"] = link;
        }
    }
    return Response::json(answer);
}

Response resend_verification(RequestContext& ctx) {
    auto user = require_user(ctx.db(), ctx.user_id());
    // An already verified address gets no mail.
    if (user.email_verified) {
        return Response::json({{"message", "Your email address is already verified."}, {"email_verified", true}});
    }
    std::string link = send_verification_link(ctx.services(), ctx.db(), user.id, user.email);
    boost::json::object answer{{"message", "Verification email sent."}, {"email_verified", false}};
    if (ctx.services().config.dev_links) answer["dev_verification_link"] = link;
    return Response::json(answer);
}

}  // namespace

// Issues a verify link valid for verification_link_lifetime_seconds, mails it to `email`, and
// returns it.
std::string send_verification_link(Services& services, Database& db, const std::string& user_id,
                                   const std::string& email) {
    std::string link =
        issue_link(services, db, user_id, email, "verify", verification_link_lifetime_seconds, "/verify-email");
    services.outbox.send(email, "Verify your Tesmora email address",
                         "Open this link to verify the email address of your Tesmora account:\n" + link);
    return link;
}

void register_email_link_routes(Router& router) {
    // The forgot, reset and link-page routes are public. Cost::PasswordHash marks the two
    // endpoints that hash a password.
    router.post("/api/v1/auth/forgot-password", forgot_password, Access::Public);
    router.post("/api/v1/auth/reset-password", reset_password_api, Access::Public, Cost::PasswordHash);
    router.post("/api/v1/auth/resend-verification", resend_verification);
    router.get("/verify-email", verify_email_page, Access::Public);
    router.get("/reset-password", reset_password_page, Access::Public);
    router.post("/reset-password", reset_password_form_post, Access::Public, Cost::PasswordHash);
}

}  // namespace tesmora
