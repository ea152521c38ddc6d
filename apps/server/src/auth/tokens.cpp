/*
 * Signs and verifies compact HS256 tokens of the form header.payload.signature, each part
 * base64url-encoded, with the claims sub, sid, iat and exp. The header is fixed and encoded once.
 * Verification checks the token's shape, then the HMAC in constant time, then the exact header,
 * before it reads any claim.
 */
#include "auth/tokens.hpp"

#include <boost/json.hpp>

#include "core/util.hpp"

namespace tesmora {

namespace {
// Encoded once; verify_access_token compares the token's first segment against this exact text.
const std::string header_part = base64url_encode(R"({"alg":"HS256","typ":"JWT"})");
}

std::string sign_access_token(const AccessClaims& claims, std::string_view key, std::int64_t issued_at) {
    boost::json::object payload{
        {"sub", claims.user_id}, {"sid", claims.session_id}, {"iat", issued_at}, {"exp", claims.expires_at}};
    // The signature covers the first two segments joined by a dot, exactly as they are sent.
    std::string signing_input = header_part + "." + base64url_encode(boost::json::serialize(payload));
    return signing_input + "." + base64url_encode(hmac_sha256(key, signing_input));
}

std::optional<AccessClaims> verify_access_token(std::string_view token, std::string_view key, std::int64_t now) {
    auto first = token.find('.');
    auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
    // The token must contain exactly two dots; fewer or more give nullopt.
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return std::nullopt;
    std::string_view signing_input = token.substr(0, second);
    auto signature = base64url_decode(token.substr(second + 1));
    // The signature is checked before the payload is decoded, so a payload that fails the HMAC
    // check is never parsed.
    if (!signature || !constant_time_equal(*signature, hmac_sha256(key, signing_input))) return std::nullopt;
    // Only the header this server writes is accepted: no algorithm negotiation.
    if (token.substr(0, first) != header_part) return std::nullopt;
    auto payload_text = base64url_decode(token.substr(first + 1, second - first - 1));
    if (!payload_text) return std::nullopt;
    boost::system::error_code ec;
    auto payload = boost::json::parse(*payload_text, ec);
    if (ec || !payload.is_object()) return std::nullopt;
    const auto& object = payload.get_object();
    const auto* sub = object.if_contains("sub");
    const auto* sid = object.if_contains("sid");
    const auto* exp = object.if_contains("exp");
    // iat is not read; exp must be stored as a signed 64-bit integer, and sub and sid must be
    // strings.
    if (!sub || !sub->is_string() || !sid || !sid->is_string() || !exp || !exp->is_int64()) return std::nullopt;
    AccessClaims claims{std::string(sub->get_string()), std::string(sid->get_string()), exp->get_int64()};
    // A token whose expiry equals now is already rejected.
    if (claims.expires_at <= now) return std::nullopt;
    return claims;
}

}  // namespace tesmora
