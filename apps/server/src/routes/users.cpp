/*
 * Loads rows from the users table and shapes them into the JSON a client sees. user_columns and
 * read_user_row must stay in step, because the order of the SELECT list is the index order
 * read_user_row reads. That read starts at a caller-chosen offset, so the user's columns can
 * follow other columns in a join. The lookup helpers build on this pair, and own_user_record
 * extends public_profile with the fields only the owner sees.
 */
#include "routes/users.hpp"

#include "core/errors.hpp"

namespace tesmora {

// The TOTP secret itself is never selected. SQLite turns the IS NOT NULL test into 1 or 0, which
// becomes totp_enabled.
const char* const user_columns =
    "id, username, email, password_hash, email_verified, is_site_owner, avatar_url, badge_emblem, patron_tier, "
    "has_beta_badge, totp_secret IS NOT NULL, created_at";

namespace {
std::optional<std::string> optional_text(const SQLite::Column& column) {
    if (column.isNull()) return std::nullopt;
    return column.getString();
}
}  // namespace

// Reads twelve consecutive columns starting at first. Adding a column means changing user_columns
// and these indices together.
UserRow read_user_row(SQLite::Statement& statement, int first) {
    UserRow row;
    row.id = statement.getColumn(first + 0).getString();
    row.username = statement.getColumn(first + 1).getString();
    row.email = statement.getColumn(first + 2).getString();
    row.password_hash = statement.getColumn(first + 3).getString();
    row.email_verified = statement.getColumn(first + 4).getInt() != 0;
    row.is_site_owner = statement.getColumn(first + 5).getInt() != 0;
    row.avatar_url = optional_text(statement.getColumn(first + 6));
    row.badge_emblem = optional_text(statement.getColumn(first + 7));
    row.patron_tier = statement.getColumn(first + 8).getString();
    row.has_beta_badge = statement.getColumn(first + 9).getInt() != 0;
    row.totp_enabled = statement.getColumn(first + 10).getInt() != 0;
    row.created_at = statement.getColumn(first + 11).getString();
    return row;
}

namespace {
// column is pasted into the SQL text, and only value is bound. Both callers pass a fixed
// column-name literal.
std::optional<UserRow> find_by(Database& db, const char* column, const std::string& value) {
    SQLite::Statement query(db, std::string("SELECT ") + user_columns + " FROM users WHERE " + column + " = ?");
    query.bind(1, value);
    // Only the first matching row is read.
    if (!query.executeStep()) return std::nullopt;
    return read_user_row(query);
}
}  // namespace

std::optional<UserRow> find_user(Database& db, const std::string& id) { return find_by(db, "id", id); }

std::optional<UserRow> find_user_by_email(Database& db, const std::string& email) {
    return find_by(db, "email", email);
}

UserRow require_user(Database& db, const std::string& id) {
    auto user = find_user(db, id);
    // A missing row for the caller is reported as unauthorized rather than as not found.
    if (!user) throw unauthorized("This account no longer exists");
    return *user;
}

boost::json::object public_profile(const UserRow& user, const Hub& hub) {
    // Absent optional fields become JSON null rather than being left out.
    auto nullable = [](const std::optional<std::string>& text) -> boost::json::value {
        return text ? boost::json::value(*text) : boost::json::value(nullptr);
    };
    // Presence is looked up once, so "status" and "is_online" always agree.
    bool online = hub.is_online(user.id);
    return {
        {"id", user.id},
        {"username", user.username},
        {"avatar_url", nullable(user.avatar_url)},
        {"status", online ? "online" : "offline"},
        {"is_online", online},
        {"patron_tier", user.patron_tier},
        {"badge_emblem", nullable(user.badge_emblem)},
        {"is_site_owner", user.is_site_owner},
        {"has_beta_badge", user.has_beta_badge},
        {"created_at", user.created_at},
    };
}

boost::json::object own_user_record(const UserRow& user, const Hub& hub) {
    // Email, verification and TOTP state are added only here; public_profile leaves them out, and
    // password_hash appears in neither record.
    auto record = public_profile(user, hub);
    record["email"] = user.email;
    record["email_verified"] = user.email_verified;
    record["totp_enabled"] = user.totp_enabled;
    return record;
}

}  // namespace tesmora
