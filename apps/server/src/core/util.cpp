/*
 * Wraps libsodium and the standard library for small shared needs: random bytes and identifiers
 * built from randombytes_buf, UTC timestamps, strict base64 and hex codecs, SHA-256 and
 * HMAC-SHA-256, and byte-level text checks. The functions keep no state; new_id and random_token
 * build on random_bytes and the encoders here, and sha256_hex builds on to_hex.
 */
#include "core/util.hpp"

#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <ctime>

namespace tesmora {

std::string random_bytes(std::size_t count) {
    std::string out(count, '\0');
    randombytes_buf(out.data(), out.size());
    return out;
}

std::string new_id() {
    std::string raw = random_bytes(16);
    // Sets the version nibble to 4 and the top two variant bits to 10, the layout of a random
    // (version 4) UUID; 16 bytes give 32 hex digits, split 8-4-4-4-12.
    raw[6] = static_cast<char>((raw[6] & 0x0f) | 0x40);
    raw[8] = static_cast<char>((raw[8] & 0x3f) | 0x80);
    std::string hex = to_hex(raw);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

std::string random_token(std::size_t bytes) { return base64url_encode(random_bytes(bytes)); }

std::string now_iso() {
    using namespace std::chrono;
    auto now = system_clock::now();
    // The sub-second part is taken apart because time_t holds whole seconds; gmtime_r then
    // converts to UTC without gmtime's shared buffer.
    auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::time_t seconds = system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis));
    return buffer;
}

std::int64_t now_unix() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

namespace {

std::string encode(std::string_view bytes, int variant) {
    std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      variant);
    // sodium_base64_encoded_len counts the NUL terminator that sodium_bin2base64 writes.
    out.resize(out.size() - 1);  // drop the terminating NUL
    return out;
}

std::optional<std::string> decode(std::string_view text, int variant) {
    // An upper bound on the decoded size with slack: 8 characters give a 9-byte buffer for at most
    // 6 decoded bytes.
    std::string out(text.size() * 3 / 4 + 3, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    // No ignore set is passed, so whitespace or any character outside the variant's alphabet makes
    // the call fail.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &length, &end, variant) != 0) {
        return std::nullopt;
    }
    // Requiring parsing to reach the end rejects trailing text instead of dropping it.
    if (end != text.data() + text.size()) return std::nullopt;
    out.resize(length);
    return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, sodium_base64_VARIANT_ORIGINAL); }
std::optional<std::string> base64_decode(std::string_view text) { return decode(text, sodium_base64_VARIANT_ORIGINAL); }
std::string base64url_encode(std::string_view bytes) { return encode(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING); }
std::optional<std::string> base64url_decode(std::string_view text) {
    return decode(text, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

std::string to_hex(std::string_view bytes) {
    // Room for the NUL that sodium_bin2hex writes, removed again by pop_back.
    std::string out(bytes.size() * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    out.pop_back();
    return out;
}

std::string sha256_hex(std::string_view data) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    return to_hex({reinterpret_cast<const char*>(digest), sizeof digest});
}

// Returns the raw 32-byte MAC, not hex; it needs encoding before it can be stored or sent as text.
std::string hmac_sha256(std::string_view key, std::string_view message) {
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(key.data()), key.size());
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    std::string out(crypto_auth_hmacsha256_BYTES, '\0');
    crypto_auth_hmacsha256_final(&state, reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    // Strings of different lengths are unequal at once; only equal-length contents reach
    // sodium_memcmp, whose running time does not depend on where the bytes differ.
    return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string trim(std::string_view text) {
    // ASCII whitespace only; every other byte, including those of UTF-8 sequences, stays.
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return std::string(text);
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Only A to Z change, so the bytes of multi-byte UTF-8 characters pass through unchanged.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string percent_encode(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // The unreserved characters of URI syntax; everything else, slash and space included,
        // becomes %XX in upper-case hex, so "a b/" gives "a%20b%2F".
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            extra = 1;
            cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            extra = 2;
            cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A lead byte needs `extra` bytes after it: at i = size - 2 a two-byte sequence fits (i +
        // 1 < size), but a three-byte one does not.
        if (i + extra >= text.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (next & 0x3f);
        }
        static const std::uint32_t min_for_length[] = {0, 0x80, 0x800, 0x10000};
        // Rejects overlong forms (C0 80 decodes to 0, below the two-byte minimum of 0x80), values
        // past U+10FFFF that lead bytes F5 to F7 produce, and UTF-16 surrogates.
        if (cp < min_for_length[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += extra + 1;
    }
    return true;
}

std::size_t utf8_length(std::string_view text) {
    std::size_t count = 0;
    for (unsigned char c : text) {
        // Counts every byte that is not a continuation byte (10xxxxxx), which is one per code
        // point when the text is valid.
        if ((c & 0xc0) != 0x80) ++count;
    }
    return count;
}

}  // namespace tesmora
