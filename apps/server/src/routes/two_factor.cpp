// Two-factor authentication: setup, enable, disable, backup codes, and the second sign-in step.
#include <SQLiteCpp/Transaction.h>

#include "auth/totp.hpp"
#include "core/app.hpp"
#include "core/constants.hpp"
#include "core/errors.hpp"
#include "core/util.hpp"
#include "routes/account_rules.hpp"
#include "routes/auth_answers.hpp"
#include "routes/routes.hpp"
#include "routes/users.hpp"

namespace tesmora {

namespace {

// Shared by enable and login_with_code for any code that is not accepted.
const char* const incorrect_code = "That code is incorrect";

// Codes are compared without spaces, dashes or letter case, so they can be typed as shown or not.
std::string normalise_code(std::string_view code) {
    // For example, "ABCDE-fghij" becomes "abcdefghij" and "123 456" becomes "123456", matching how
    // backup codes are hashed and how TOTP codes are checked.
    std::string out;
    for (char c : code) {
        if (c != ' ' && c != '-' && c != '\t') out += c;
    }
    return ascii_lower(out);
}

// Chooses the check in login_with_code: six digits are tried as a TOTP code, anything else as a
// backup code.
bool is_six_digits(const std::string& code) {
    return code.size() == 6 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Ten random codes of 10 base32 characters (50 bits each), shown as "xxxxx-xxxxx".
std::vector<std::string> replace_backup_codes(const Services& services, Database& db, const std::string& user_id) {
    // 256 is a multiple of 32, so each byte modulo 32 picks one of the 32 characters with equal
    // chance. Each code has one character per byte, ten in all.
    static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz234567";
    // Earlier codes are deleted first, so after this only the new set works. Callers run it inside
    // their own transaction.
    SQLite::Statement drop(db, "DELETE FROM backup_codes WHERE user_id = ?");
    drop.bind(1, user_id);
    drop.exec();
    std::vector<std::string> codes;
    while (codes.size() < static_cast<std::size_t>(backup_code_count)) {
        std::string raw = random_bytes(10);
        std::string code;
        for (char byte : raw) code += alphabet[static_cast<unsigned char>(byte) % 32];
        SQLite::Statement insert(db, "INSERT OR IGNORE INTO backup_codes (user_id, code_hash) VALUES (?, ?)");
        insert.bind(1, user_id);
        insert.bind(2, services.keys.code_hash(code));
        // Only the hash is stored. INSERT OR IGNORE gives exec() == 0 when a drawn code repeats a
        // stored hash, and the loop draws again, so backup_code_count distinct codes come back.
        if (insert.exec() == 1) codes.push_back(code.substr(0, 5) + "-" + code.substr(5));
    }
    return codes;
}

std::optional<std::string> sealed_secret(Database& db, const std::string& user_id, const char* column) {
    // The column name is spliced into the SQL text; the callers here pass only the fixed names
    // totp_secret and totp_pending_secret.
    SQLite::Statement query(db, std::string("SELECT ") + column + " FROM users WHERE id = ?");
    query.bind(1, user_id);
    // Returns nothing both for an unknown user and for a NULL column.
    if (!query.executeStep() || query.getColumn(0).isNull()) return std::nullopt;
    return query.getColumn(0).getString();
}

std::string open_secret(const Services& services, const std::string& sealed) {
    auto secret = services.keys.open(sealed);
    // A secret sealed under another key is a server-side fault, not a wrong code, so it raises a
    // plain runtime_error.
    if (!secret) throw std::runtime_error("a stored two-factor secret cannot be opened with this server's key");
    return *secret;
}

boost::json::array json_codes(const std::vector<std::string>& codes) {
    boost::json::array out;
    for (const auto& code : codes) out.emplace_back(code);
    return out;
}

// Calling again before enabling overwrites the pending secret. Only the sealed form is stored, and
// the secret goes back once as base32 and as an otpauth URL for authenticator apps.
Response setup(RequestContext& ctx) {
    auto user = require_user(ctx.db(), ctx.user_id());
    if (user.totp_enabled) throw bad_request("Two-factor authentication is already on");
    std::string secret = new_totp_secret();
    SQLite::Statement update(ctx.db(), "UPDATE users SET totp_pending_secret = ? WHERE id = ?");
    update.bind(1, ctx.services().keys.seal(secret));
    update.bind(2, user.id);
    update.exec();
    return Response::json({{"secret", totp_base32(secret)}, {"otpauth_url", totp_otpauth_url(secret, user.username)}});
}

Response enable(RequestContext& ctx) {
    std::string code = normalise_code(ctx.fields().required_string("code"));
    auto& db = ctx.db();
    auto user = require_user(db, ctx.user_id());
    if (user.totp_enabled) throw bad_request("Two-factor authentication is already on");
    auto pending = sealed_secret(db, user.id, "totp_pending_secret");
    if (!pending) throw bad_request("Start two-factor setup first");
    auto step = totp_matching_step(open_secret(ctx.services(), *pending), code, now_unix());
    if (!step) throw bad_request(incorrect_code);

    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    // The WHERE repeats the pending secret that was checked. If a concurrent setup replaced it, no
    // row matches and the request fails with a conflict instead of enabling an unverified secret.
    SQLite::Statement update(db,
                             "UPDATE users SET totp_secret = totp_pending_secret, totp_pending_secret = NULL, "
                             "totp_last_step = ? WHERE id = ? AND totp_pending_secret = ?");
    // Recording the code's step here means the same code cannot then be reused for sign-in,
    // because accept_totp requires a later step.
    update.bind(1, static_cast<int64_t>(*step));
    update.bind(2, user.id);
    update.bind(3, *pending);
    if (update.exec() != 1) throw conflict("Two-factor setup was restarted elsewhere; start again");
    auto codes = replace_backup_codes(ctx.services(), db, user.id);
    transaction.commit();
    return Response::json({{"backup_codes", json_codes(codes)}, {"totp_enabled", true}});
}

Response disable(RequestContext& ctx) {
    auto& db = ctx.db();
    auto user = require_user(db, ctx.user_id());
    require_current_password(ctx.fields(), user);
    if (!user.totp_enabled) throw bad_request("Two-factor authentication is not on");
    // The secret, any pending secret, the last step and all backup codes are cleared together, so
    // no half-disabled state is committed.
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    SQLite::Statement update(db,
                             "UPDATE users SET totp_secret = NULL, totp_pending_secret = NULL, totp_last_step = NULL "
                             "WHERE id = ?");
    update.bind(1, user.id);
    update.exec();
    SQLite::Statement drop(db, "DELETE FROM backup_codes WHERE user_id = ?");
    drop.bind(1, user.id);
    drop.exec();
    transaction.commit();
    return Response::json({{"success", true}, {"totp_enabled", false}});
}

Response regenerate_backup_codes(RequestContext& ctx) {
    auto& db = ctx.db();
    auto user = require_user(db, ctx.user_id());
    require_current_password(ctx.fields(), user);
    if (!user.totp_enabled) throw bad_request("Two-factor authentication is not on");
    // Requires the password, and the previous codes stop working once this commits.
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    auto codes = replace_backup_codes(ctx.services(), db, user.id);
    transaction.commit();
    return Response::json({{"backup_codes", json_codes(codes)}});
}

// A TOTP code is accepted once: its time step must be later than the last one used.
bool accept_totp(const Services& services, Database& db, const std::string& user_id, const std::string& code) {
    auto sealed = sealed_secret(db, user_id, "totp_secret");
    if (!sealed) return false;
    auto step = totp_matching_step(open_secret(services, *sealed), code, now_unix());
    if (!step) return false;
    // The compare-and-set is one statement. For example, with last step 100, a code matching step
    // 100 updates no row and is refused, while step 101 is accepted and stored.
    SQLite::Statement update(db,
                             "UPDATE users SET totp_last_step = ? WHERE id = ? "
                             "AND (totp_last_step IS NULL OR totp_last_step < ?)");
    update.bind(1, static_cast<int64_t>(*step));
    update.bind(2, user_id);
    update.bind(3, static_cast<int64_t>(*step));
    return update.exec() == 1;
}

bool accept_backup_code(const Services& services, Database& db, const std::string& user_id, const std::string& code) {
    // The code is consumed by deleting its hash, so a second use finds no row. The input is
    // already lower case without the dash, as when it was hashed.
    SQLite::Statement take(db, "DELETE FROM backup_codes WHERE user_id = ? AND code_hash = ?");
    take.bind(1, user_id);
    take.bind(2, services.keys.code_hash(code));
    return take.exec() == 1;
}

Response login_with_code(RequestContext& ctx) {
    auto fields = ctx.fields();
    // Only the token's SHA-256 is looked up, and rows past expires_at count as absent.
    std::string pending_hash = sha256_hex(fields.required_string("pending_token"));
    std::string code = normalise_code(fields.required_string("code"));
    auto& db = ctx.db();

    SQLite::Statement query(db, "SELECT user_id, attempts FROM pending_logins WHERE token_hash = ? AND expires_at > ?");
    query.bind(1, pending_hash);
    query.bind(2, static_cast<int64_t>(now_unix()));
    if (!query.executeStep()) throw unauthorized("Your sign-in attempt expired. Log in again.");
    std::string user_id = query.getColumn(0).getString();
    int attempts = query.getColumn(1).getInt();
    // Resets the select before other statements on the same connection run.
    query.reset();
    auto forget_attempt = [&] {
        SQLite::Statement drop(db, "DELETE FROM pending_logins WHERE token_hash = ?");
        drop.bind(1, pending_hash);
        drop.exec();
    };
    // A request that finds the count already at the limit deletes the token instead of checking
    // the code, so the user must sign in again.
    if (attempts >= max_pending_login_attempts) {
        forget_attempt();
        throw unauthorized("Too many incorrect codes. Log in again.");
    }

    bool accepted = is_six_digits(code) ? accept_totp(ctx.services(), db, user_id, code)
                                        : accept_backup_code(ctx.services(), db, user_id, code);
    // Each wrong code raises the count stored with the token before the error is answered.
    if (!accepted) {
        SQLite::Statement count(db, "UPDATE pending_logins SET attempts = attempts + 1 WHERE token_hash = ?");
        count.bind(1, pending_hash);
        count.exec();
        throw unauthorized(incorrect_code);
    }
    // Deleting the pending row makes the token single-use once a session is issued.
    forget_attempt();
    return Response::json(session_answer(ctx.services(), db, require_user(db, user_id)));
}

}  // namespace

void register_two_factor_routes(Router& router) {
    router.post("/api/v1/users/me/2fa/setup", setup);
    router.post("/api/v1/users/me/2fa/enable", enable);
    router.post("/api/v1/users/me/2fa/disable", disable, Access::User, Cost::PasswordHash);
    router.post("/api/v1/users/me/2fa/backup-codes/regenerate", regenerate_backup_codes, Access::User,
                Cost::PasswordHash);
    // Public because the caller has no session yet, only the pending token from the password step.
    router.post("/api/v1/auth/2fa/login", login_with_code, Access::Public);
}

}  // namespace tesmora
