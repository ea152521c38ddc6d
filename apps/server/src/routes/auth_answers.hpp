// The answer of every successful sign-in: tokens of a new session and the user's own record.
#pragma once

#include <boost/json/object.hpp>

#include "db/database.hpp"
#include "routes/users.hpp"

namespace tesmora {

struct Services;

boost::json::object session_answer(Services& services, Database& db, const UserRow& user);

}  // namespace tesmora
