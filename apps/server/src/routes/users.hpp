// The user row and the JSON shapes it is shown in. Shared by every feature that shows a person.
#pragma once

#include <boost/json/object.hpp>

#include <optional>
#include <string>

#include "db/database.hpp"
#include "gateway/hub.hpp"

namespace tesmora {

struct UserRow {
    std::string id;
    std::string username;
    std::string email;
    std::string password_hash;
    bool email_verified = false;
    bool is_site_owner = false;
    std::optional<std::string> avatar_url;
    std::optional<std::string> badge_emblem;
    std::string patron_tier;
    bool has_beta_badge = false;
    bool totp_enabled = false;
    std::string created_at;
};

// Columns to SELECT for read_user_row, in order; prefix with a table alias when joining.
extern const char* const user_columns;
UserRow read_user_row(SQLite::Statement& statement, int first_column = 0);

std::optional<UserRow> find_user(Database& db, const std::string& id);
std::optional<UserRow> find_user_by_email(Database& db, const std::string& normalised_email);
// For handlers acting on the caller: the row must exist (the session check already ran).
UserRow require_user(Database& db, const std::string& id);

// What anyone signed in may see about a person.
boost::json::object public_profile(const UserRow& user, const Hub& hub);
// The signed-in user's own record: the public profile plus e-mail, verification and 2FA state.
boost::json::object own_user_record(const UserRow& user, const Hub& hub);

}  // namespace tesmora
