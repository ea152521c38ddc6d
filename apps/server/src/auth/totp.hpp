// Time-based one-time passwords (RFC 6238: SHA-1, 6 digits, 30-second steps) through liboath.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tesmora {

constexpr unsigned totp_step_seconds = 30;

// A new 160-bit secret, returned raw; `totp_base32` gives the form shown to users.
std::string new_totp_secret();
std::string totp_base32(std::string_view secret);
std::string totp_otpauth_url(std::string_view secret, std::string_view account_name);
// The time step whose code matches `code` within one step of drift, or nullopt.
std::optional<std::int64_t> totp_matching_step(std::string_view secret, std::string_view code, std::int64_t now);
// The code of the step containing `when` (tests use it to play the authenticator).
std::string totp_code(std::string_view secret, std::int64_t when);

}  // namespace tesmora
