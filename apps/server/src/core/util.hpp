// Small helpers shared by every part of the server: identifiers, time, encodings, hashing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tesmora {

// A new opaque identifier (random, UUID-shaped).
std::string new_id();
// `bytes` random bytes as unpadded base64url: used for refresh tokens, links and file names.
std::string random_token(std::size_t bytes = 32);
std::string random_bytes(std::size_t count);

// Current time as "2024-03-05T12:34:56.789Z".
std::string now_iso();
std::int64_t now_unix();

// Standard base64 with padding, decoded strictly (the encoding of all key material on the wire).
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);
// Unpadded base64url (token parts).
std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

std::string to_hex(std::string_view bytes);
// SHA-256 of a high-entropy secret (tokens), as hex: what the database stores instead of the secret.
std::string sha256_hex(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view message);
bool constant_time_equal(std::string_view a, std::string_view b);

std::string trim(std::string_view text);
std::string ascii_lower(std::string_view text);
std::string percent_encode(std::string_view text);
// Strict UTF-8 check: user-visible names must be valid text.
bool valid_utf8(std::string_view text);
// Number of code points of valid UTF-8 text.
std::size_t utf8_length(std::string_view text);

}  // namespace tesmora
