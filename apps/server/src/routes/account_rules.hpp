// Validation of account fields and the password re-check that sensitive changes require.
#pragma once

#include <string>

#include "core/config.hpp"
#include "core/constants.hpp"
#include "core/json_fields.hpp"
#include "routes/users.hpp"

namespace tesmora {

// Trimmed and lower-cased; refuses anything that is not plausibly an address.
std::string normalise_email(const std::string& email);
// Trimmed; 3 to 32 ASCII letters, digits or underscores (so that "@name" mentions can name it).
std::string validate_username(const std::string& username);
// Returns the password unchanged after checking its length.
const std::string& validate_new_password(const std::string& password);
// Reads `current_password` from the body and checks it; a wrong one is a 403.
void require_current_password(const Fields& fields, const UserRow& user);

}  // namespace tesmora
