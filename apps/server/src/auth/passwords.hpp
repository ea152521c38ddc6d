// Argon2id password hashes (libsodium's self-describing hash strings).
#pragma once

#include <string>
#include <string_view>

#include "core/config.hpp"

namespace tesmora {

std::string hash_password(std::string_view password, PasswordCost cost);
bool verify_password(std::string_view hash, std::string_view password);
// Spends the time of one verification without an account, so a login for an unknown e-mail takes
// as long as one with a wrong password.
void burn_password_check(std::string_view password, PasswordCost cost);

}  // namespace tesmora
