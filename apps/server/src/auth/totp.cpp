/*
 * Wraps liboath to make, show, check and generate six-digit TOTP codes for a raw secret. The
 * library is initialised once, on first use, by a function-local static whose destructor calls
 * oath_done at exit; every entry point that calls into liboath runs ensure_oath first.
 */
#include "auth/totp.hpp"

#include <liboath/oath.h>

#include <cstdlib>
#include <stdexcept>

#include "core/util.hpp"

namespace tesmora {

namespace {
struct OathLibrary {
    OathLibrary() { oath_init(); }
    ~OathLibrary() { oath_done(); }
};
void ensure_oath() { static OathLibrary library; }
}  // namespace

// Twenty random bytes give the 160-bit secret; callers store this raw form and convert it with
// totp_base32 only for display.
std::string new_totp_secret() { return random_bytes(20); }

std::string totp_base32(std::string_view secret) {
    ensure_oath();
    char* encoded = nullptr;
    size_t length = 0;
    if (oath_base32_encode(secret.data(), secret.size(), &encoded, &length) != OATH_OK) {
        throw std::runtime_error("base32 encoding failed");
    }
    // The library allocates the buffer, so it is copied and released with free. The '=' padding is
    // then stripped; a 20-byte secret encodes to exactly 32 characters and has none.
    std::string out(encoded, length);
    std::free(encoded);
    while (!out.empty() && out.back() == '=') out.pop_back();
    return out;
}

// The account name is percent-encoded together with its issuer prefix, so a ':' or space in it
// cannot break the label.
std::string totp_otpauth_url(std::string_view secret, std::string_view account_name) {
    return "otpauth://totp/" + percent_encode("Tesmora:" + std::string(account_name)) +
           "?secret=" + totp_base32(secret) + "&issuer=Tesmora&algorithm=SHA1&digits=6&period=30";
}

std::optional<std::int64_t> totp_matching_step(std::string_view secret, std::string_view code, std::int64_t now) {
    ensure_oath();
    // Anything but exactly six characters is refused before the library sees it.
    if (code.size() != 6) return std::nullopt;
    // A string_view need not be NUL-terminated, and the library reads a C string.
    std::string terminated(code);
    int offset = 0;
    // A window of 1 accepts the previous, current or next step. On success the offset is that
    // step's distance from now's step. Worked example: now = 95 is step 3; a match with offset -1
    // returns step 2.
    int result = oath_totp_validate2(secret.data(), secret.size(), static_cast<time_t>(now), totp_step_seconds, 0, 1,
                                     &offset, terminated.c_str());
    if (result < 0) return std::nullopt;
    return now / totp_step_seconds + offset;
}

std::string totp_code(std::string_view secret, std::int64_t when) {
    ensure_oath();
    // Six digits plus the terminating NUL.
    char otp[7] = {};
    if (oath_totp_generate(secret.data(), secret.size(), static_cast<time_t>(when), totp_step_seconds, 0, 6, otp) !=
        OATH_OK) {
        throw std::runtime_error("TOTP generation failed");
    }
    return otp;
}

}  // namespace tesmora
