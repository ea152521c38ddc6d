// Limits and lifetimes of the protocol, in one place.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tesmora {

// --- accounts and sessions ---
constexpr std::size_t min_password_length = 6;                           // the client's own rule for new passwords
constexpr std::size_t max_password_bytes = 1024;                         // bounds the work of one Argon2id call
constexpr std::int64_t refresh_token_lifetime_seconds = 30 * 24 * 3600;  // unused for this long: lapsed
constexpr std::int64_t pending_login_lifetime_seconds = 5 * 60;          // between password and code
constexpr int max_pending_login_attempts = 5;                            // wrong codes per sign-in
constexpr std::int64_t verification_link_lifetime_seconds = 48 * 3600;
constexpr std::int64_t reset_link_lifetime_seconds = 3600;
constexpr int backup_code_count = 10;

// --- devices and keys ---
constexpr std::size_t key_bytes = 32;        // X25519 and Ed25519 public keys
constexpr std::size_t signature_bytes = 64;  // Ed25519
constexpr std::size_t nonce_bytes = 24;
constexpr std::size_t max_device_label_length = 100;  // code points
constexpr std::size_t max_prekeys_per_upload = 100;
constexpr std::int64_t max_unused_one_time_prekeys = 500;  // per device
constexpr std::size_t max_peer_device_id_length = 128;
constexpr std::size_t max_key_backup_bytes = 1024 * 1024;
constexpr std::size_t key_backup_salt_bytes = 16;

// --- HTTP ---
constexpr std::size_t max_header_bytes = 16 * 1024;
constexpr std::uint64_t max_json_body_bytes = 4 * 1024 * 1024;
constexpr std::uint64_t multipart_overhead_allowance = 1024 * 1024;  // part headers and boundaries

// --- gateway ---
constexpr std::size_t max_client_frame_bytes = 64 * 1024;  // SDP offers are the largest legitimate frames
// A client that lets this much pile up is not reading its socket; it is disconnected.
constexpr std::size_t max_queued_frames = 1024;
constexpr std::size_t max_queued_bytes = 8 * 1024 * 1024;

// --- profiles ---
// Emblems any user may choose; the site owner may also choose `owner_emblem`.
constexpr std::array<std::string_view, 15> family_emblems = {
    "crown",   "starlight", "ember", "wayfinder", "laurel", "aegis", "blade",    "warbrand",
    "bastion", "anchor",    "storm", "reaper",    "wolf",   "ruby",  "conqueror"};
constexpr std::string_view owner_emblem = "fehu_rune";

}  // namespace tesmora
