/*
 * Validation shared by registration and account changes: normalise_email, validate_username and
 * validate_new_password each return the accepted value or throw a 400, and
 * require_current_password throws a 403.
 */
#include "routes/account_rules.hpp"

#include "auth/passwords.hpp"
#include "core/errors.hpp"
#include "core/util.hpp"

namespace tesmora {

std::string normalise_email(const std::string& email) {
    std::string address = ascii_lower(trim(email));
    auto at = address.find('@');
    bool plausible = address.size() <= 254 && at != std::string::npos && at > 0 &&
                     address.find('@', at + 1) == std::string::npos && address.find('.', at + 2) != std::string::npos &&
                     address.back() != '.' && address.find_first_of(" \t\r\n<>\"") == std::string::npos;
    if (!plausible) throw bad_request("Enter a valid email address");
    return address;
}

std::string validate_username(const std::string& username) {
    std::string name = trim(username);
    // The length is counted after trimming, and only ASCII characters are allowed.
    bool valid = name.size() >= 3 && name.size() <= 32 && std::all_of(name.begin(), name.end(), [](char c) {
                     return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
                 });
    if (!valid) throw bad_request("Usernames are 3 to 32 characters: letters, digits and underscores");
    return name;
}

const std::string& validate_new_password(const std::string& password) {
    // The minimum counts UTF-8 characters, while the maximum counts bytes. The result is a
    // reference to the argument, so callers must copy it before the argument goes away.
    if (utf8_length(password) < min_password_length) {
        throw bad_request("Passwords need at least " + std::to_string(min_password_length) + " characters");
    }
    if (password.size() > max_password_bytes) throw bad_request("That password is too long");
    return password;
}

void require_current_password(const Fields& fields, const UserRow& user) {
    std::string password = fields.required_string("current_password");
    // Too long a password is refused before verify_password, so no hash runs on oversized input. A
    // missing or wrong password gets the same 403.
    if (password.size() > max_password_bytes || !verify_password(user.password_hash, password)) {
        throw forbidden("Current password is incorrect");
    }
}

}  // namespace tesmora
