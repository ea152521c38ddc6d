// E-mail verification and password-reset links: single-use, expiring, stored only as hashes.
#pragma once

#include <string>

#include "db/database.hpp"

namespace tesmora {

struct Services;

// Issues a verification link for `email` (replacing earlier ones) and mails it. Returns the link.
std::string send_verification_link(Services& services, Database& db, const std::string& user_id,
                                   const std::string& email);

}  // namespace tesmora
