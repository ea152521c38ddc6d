// Limits of servers, channels, roles, members and messages, and the validators of the texts that
// people type into them. Every refusal is a 400 that says what is wrong.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "routes/permissions.hpp"

namespace tesmora {

// --- servers, channels, roles, members ---
constexpr std::size_t max_server_name_length = 100;  // code points
constexpr std::size_t max_server_description_length = 1000;
constexpr std::size_t max_url_length = 2048;
constexpr std::size_t max_channel_name_length = 100;
constexpr std::size_t max_role_name_length = 50;
constexpr std::size_t max_nickname_length = 64;
constexpr std::size_t max_ban_reason_length = 500;
constexpr std::int64_t max_slowmode_seconds = 21600;  // six hours
constexpr std::string_view default_role_name = "@everyone";
// What every member may do unless a role or an overwrite says otherwise.
inline PermissionSet default_role_permissions() {
    return {Permission::ViewChannel, Permission::SendMessages, Permission::AttachFiles, Permission::AddReactions};
}

// --- invites ---
constexpr std::size_t invite_code_length = 10;
constexpr std::size_t max_invite_code_length = 64;
constexpr std::int64_t max_invite_hours = 24 * 365;
constexpr std::int64_t max_invite_uses = 1000000;

// --- audit log ---
constexpr std::int64_t audit_page_default = 50;
constexpr std::int64_t audit_page_max = 100;

// --- emojis ---
constexpr std::size_t max_emoji_name_length = 32;
constexpr std::uint64_t max_emoji_bytes = 512 * 1024;

// --- messages ---
constexpr std::int64_t message_page_default = 50;
constexpr std::int64_t message_page_max = 100;
constexpr std::size_t max_message_content_length = 4000;  // code points of a plaintext record
constexpr std::size_t max_pin_plaintext_length = 4000;
constexpr std::size_t max_entry_ciphertext_bytes = 256 * 1024;  // one device's copy, decoded
constexpr std::size_t max_ratchet_header_length = 1024;
constexpr std::size_t max_attachment_filename_length = 255;
constexpr std::size_t max_mime_type_length = 255;
constexpr std::size_t max_mentions = 100;
constexpr std::size_t max_reaction_bytes = 64;
constexpr std::size_t max_reactions_per_message = 50;  // distinct emoji

// A trimmed, non-empty name of at most `max` code points, for the field `field`.
std::string required_name(const std::string& text, std::size_t max, const std::string& field);
// Trimmed; empty gives nullopt.
std::optional<std::string> optional_name(const std::optional<std::string>& text, std::size_t max,
                                         const std::string& field);
// "#" and six hexadecimal digits, or empty.
std::string role_color(const std::string& text);
// An icon address: empty (none), an address on this server ("/uploads/..."), or http(s).
std::optional<std::string> icon_url(const std::optional<std::string>& text);
// Lower-case letters, digits and underscores.
std::string emoji_name(const std::string& text);
// An emoji reaction: one short piece of text without control characters.
std::string reaction_text(const std::string& text);

// The invite code in what a person pasted: the code itself, or a link whose last path segment
// is the code (query and fragment ignored). Empty when nothing code-like is there.
std::string invite_code_from_text(std::string_view text);

}  // namespace tesmora
