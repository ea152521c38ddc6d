/*
 * Hashes and checks passwords with libsodium's Argon2id string functions, choosing minimum or
 * interactive limits from PasswordCost.
 */
#include "auth/passwords.hpp"

#include <sodium.h>

#include <stdexcept>

namespace tesmora {

namespace {
struct Limits {
    unsigned long long ops;
    std::size_t mem;
};

// Fast maps to libsodium's minimum ops and memory limits; any other cost gets the interactive
// limits.
Limits limits(PasswordCost cost) {
    if (cost == PasswordCost::Fast) return {crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN};
    return {crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE};
}
}  // namespace

std::string hash_password(std::string_view password, PasswordCost cost) {
    auto [ops, mem] = limits(cost);
    char out[crypto_pwhash_STRBYTES];
    // On success, out holds a NUL-terminated string of at most crypto_pwhash_STRBYTES; a nonzero
    // result is reported as running out of memory.
    if (crypto_pwhash_str_alg(out, password.data(), password.size(), ops, mem, crypto_pwhash_ALG_ARGON2ID13) != 0) {
        throw std::runtime_error("password hashing ran out of memory");
    }
    return out;
}

bool verify_password(std::string_view hash, std::string_view password) {
    // crypto_pwhash_str_verify takes a NUL-terminated hash, which a string_view does not promise,
    // so the hash is copied first.
    std::string terminated(hash);
    return crypto_pwhash_str_verify(terminated.c_str(), password.data(), password.size()) == 0;
}

void burn_password_check(std::string_view password, PasswordCost cost) {
    if (cost == PasswordCost::Fast) {
        // One dummy hash per cost is made on first use and then kept, so later calls pay only for
        // the verification.
        static const std::string dummy = hash_password("dummy password", PasswordCost::Fast);
        verify_password(dummy, password);
    } else {
        static const std::string dummy = hash_password("dummy password", PasswordCost::Interactive);
        verify_password(dummy, password);
    }
}

}  // namespace tesmora
