// Sign-in sessions: one row per signed-in client, holding the hash of its current refresh token.
// Access tokens name their session, so ending a session ends its access tokens at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/constants.hpp"
#include "db/database.hpp"

namespace tesmora {

struct Services;

struct TokenPair {
    std::string access_token;
    std::string refresh_token;
    std::string session_id;
    std::string user_id;
};

std::string issue_access_token(const Services& services, const std::string& user_id, const std::string& session_id);
TokenPair start_session(const Services& services, Database& db, const std::string& user_id);
// Exchanges a refresh token for a new pair. Nullopt when the token is unknown, already rotated,
// revoked or lapsed. Two concurrent exchanges of one token: exactly one succeeds.
std::optional<TokenPair> rotate_session(const Services& services, Database& db, std::string_view refresh_token);
// The revoked session's id, or nullopt when the token matched no live session.
std::optional<std::string> revoke_session(Database& db, std::string_view refresh_token);
// Revokes every live session of the user except `keep`; returns how many were ended.
int revoke_sessions(Database& db, const std::string& user_id, const std::optional<std::string>& keep);
bool session_is_active(Database& db, const std::string& session_id, const std::string& user_id);

}  // namespace tesmora
