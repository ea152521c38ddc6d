/*
 * Keeps sign-in sessions as rows under a new id, storing only the SHA-256 hex of the current
 * refresh token, and issues signed access tokens tied to a session. start_session inserts a row
 * and returns both tokens. rotate_session swaps the stored hash for a new token's hash in one
 * guarded UPDATE. revoke_session and revoke_sessions set revoked_at, and session_is_active checks
 * that a session is still live for its user.
 */
#include "auth/sessions.hpp"

#include "auth/tokens.hpp"
#include "core/app.hpp"
#include "core/util.hpp"

namespace tesmora {

// Expiry is now plus the configured TTL in seconds; the same now is passed as the issue time.
std::string issue_access_token(const Services& services, const std::string& user_id, const std::string& session_id) {
    std::int64_t now = now_unix();
    return sign_access_token({user_id, session_id, now + services.config.access_token_ttl.count()},
                             services.keys.token_key(), now);
}

TokenPair start_session(const Services& services, Database& db, const std::string& user_id) {
    // The access token stays empty until the row is inserted. The plain refresh token goes only to
    // the caller.
    TokenPair pair{{}, random_token(32), new_id(), user_id};
    SQLite::Statement insert(db,
                             "INSERT INTO sessions (id, user_id, refresh_hash, created_at, refreshed_at) "
                             "VALUES (?, ?, ?, ?, ?)");
    insert.bind(1, pair.session_id);
    insert.bind(2, user_id);
    // Only the hash of the refresh token is stored, and rotate and revoke look rows up by hashing
    // the presented token the same way.
    insert.bind(3, sha256_hex(pair.refresh_token));
    insert.bind(4, now_iso());
    // refreshed_at is stored as Unix seconds because rotate_session compares it numerically.
    insert.bind(5, static_cast<int64_t>(now_unix()));
    insert.exec();
    pair.access_token = issue_access_token(services, user_id, pair.session_id);
    return pair;
}

std::optional<TokenPair> rotate_session(const Services& services, Database& db, std::string_view refresh_token) {
    // The next token is drawn first so that its hash is written by the same statement that retires
    // the old one.
    std::string next = random_token(32);
    std::int64_t now = now_unix();
    // One statement: the row changes only if it still holds the presented token, so a token can be
    // exchanged once even when two requests race.
    SQLite::Statement update(db,
                             "UPDATE sessions SET refresh_hash = ?, refreshed_at = ? "
                             "WHERE refresh_hash = ? AND revoked_at IS NULL AND refreshed_at > ? "
                             "RETURNING id, user_id");
    update.bind(1, sha256_hex(next));
    update.bind(2, static_cast<int64_t>(now));
    update.bind(3, sha256_hex(refresh_token));
    // Lapse is counted from the last refresh: with a lifetime of L seconds at time T, only rows
    // refreshed after T − L match.
    update.bind(4, static_cast<int64_t>(now - refresh_token_lifetime_seconds));
    // No returned row means the token is unknown, already rotated, revoked or lapsed; the caller
    // cannot tell these cases apart.
    if (!update.executeStep()) return std::nullopt;
    TokenPair pair{{}, next, update.getColumn(0).getString(), update.getColumn(1).getString()};
    pair.access_token = issue_access_token(services, pair.user_id, pair.session_id);
    return pair;
}

// The update matches only while revoked_at is null, so revoking the same token a second time
// returns nullopt.
std::optional<std::string> revoke_session(Database& db, std::string_view refresh_token) {
    SQLite::Statement update(db,
                             "UPDATE sessions SET revoked_at = ? WHERE refresh_hash = ? AND revoked_at IS NULL "
                             "RETURNING id");
    update.bind(1, now_iso());
    update.bind(2, sha256_hex(refresh_token));
    if (!update.executeStep()) return std::nullopt;
    return update.getColumn(0).getString();
}

int revoke_sessions(Database& db, const std::string& user_id, const std::optional<std::string>& keep) {
    SQLite::Statement update(db,
                             "UPDATE sessions SET revoked_at = ? WHERE user_id = ? AND revoked_at IS NULL "
                             "AND id != ?");
    update.bind(1, now_iso());
    update.bind(2, user_id);
    // Without keep, the id clause compares against "", so every live session of the user whose id
    // is not empty is revoked.
    update.bind(3, keep.value_or(""));
    // exec returns the number of rows changed, which is the number of sessions ended.
    return update.exec();
}

bool session_is_active(Database& db, const std::string& session_id, const std::string& user_id) {
    SQLite::Statement query(db, "SELECT 1 FROM sessions WHERE id = ? AND user_id = ? AND revoked_at IS NULL");
    query.bind(1, session_id);
    query.bind(2, user_id);
    // True when a row exists for that id and user and it has not been revoked.
    return query.executeStep();
}

}  // namespace tesmora
