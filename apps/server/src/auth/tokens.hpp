// HS256-signed access tokens: header.payload.signature, payload {sub, sid, iat, exp}.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tesmora {

struct AccessClaims {
    std::string user_id;     // sub
    std::string session_id;  // sid: the refresh session the token was issued under
    std::int64_t expires_at = 0;
};

std::string sign_access_token(const AccessClaims& claims, std::string_view key, std::int64_t issued_at);
// Nullopt for a malformed, wrongly signed or expired token.
std::optional<AccessClaims> verify_access_token(std::string_view token, std::string_view key, std::int64_t now);

}  // namespace tesmora
