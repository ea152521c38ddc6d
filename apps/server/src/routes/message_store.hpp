// Storage shared by channel and direct messages: the send body with its per-device entries (and
// the rule that they match the recipients' devices exactly), the attachment fields, paging, and
// the parts of the message record both kinds share. The server never sees plaintext of encrypted
// messages: it stores one opaque entry per device and hands each device only its own.
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "db/database.hpp"
#include "routes/users.hpp"

namespace tesmora {

struct DeviceKey {
    std::string device_id;
    std::string user_id;
    std::string public_key;
};

// Every registered device of the users, oldest first per user.
std::vector<DeviceKey> devices_of(Database& db, const std::vector<std::string>& user_ids);

struct RecipientEntry {
    std::string device_id;
    std::string ciphertext;
    std::string nonce;
    std::optional<std::string> ratchet_header_json;
    std::optional<std::string> attachment_key_ciphertext;
    std::optional<std::string> attachment_key_nonce;
    std::optional<std::string> attachment_key_ratchet_header_json;
};

struct MessageRow {
    std::int64_t seq = 0;
    std::string id;
    std::optional<std::string> channel_id;
    std::optional<std::string> conversation_id;
    std::optional<std::string> user_id;
    std::optional<std::string> content;
    std::optional<std::string> nonce;
    bool is_encrypted = false;
    std::optional<std::string> sender_device_id;
    std::optional<std::string> sender_public_key;
    std::optional<std::string> attachment_url;
    std::optional<std::string> attachment_filename;
    std::optional<std::int64_t> attachment_size;
    std::optional<std::string> attachment_mime_type;
    std::optional<std::string> attachment_nonce;
    std::int64_t attachment_bytes = 0;
    bool attachment_evicted = false;
    std::vector<std::string> mentioned_user_ids;
    bool is_pinned = false;
    std::optional<std::string> pin_plaintext_content;
    bool is_locked = false;
    bool is_edited = false;
    std::string created_at;
    std::int64_t created_unix = 0;
    std::optional<std::string> updated_at;
};

// A validated send body: either the encrypted form (per-device entries, no content) or the
// plain form (`content`, optional `is_encrypted` and `nonce`).
struct SendRequest {
    MessageRow message;  // content, encryption, sender device and attachment fields filled
    std::vector<RecipientEntry> entries;
};

// Reads the send body. `devices` are the recipients' current devices: the entries must name each
// of them exactly once (400 "... must contain exactly every currently-registered device ...").
SendRequest parse_send_request(RequestContext& ctx, const std::vector<DeviceKey>& devices);

// Stores the message and its entries; fills `seq`, `id` and the creation time.
void insert_message(Database& db, MessageRow& message, const std::vector<RecipientEntry>& entries);

std::optional<MessageRow> find_message(Database& db, const std::string& id);

// One page of a channel's or conversation's messages, oldest first: the `limit` newest before
// the message `before` (400 when it is not a message of that scope).
std::vector<MessageRow> message_page(Database& db, const char* scope_column, const std::string& scope_id,
                                     const std::optional<std::string>& before, std::int64_t limit);

// A channel's pinned messages, newest first.
std::vector<MessageRow> pinned_messages(Database& db, const std::string& channel_id);

// The entries for one device, by message `seq`, in the incoming wire form (one query).
std::map<std::int64_t, boost::json::object> entries_for_device(Database& db, const std::vector<MessageRow>& messages,
                                                               const std::string& device_id);
// The entries for every device of one user, by message `seq` (one query).
std::map<std::int64_t, boost::json::array> entries_for_user(Database& db, const std::vector<MessageRow>& messages,
                                                            const std::string& user_id);
// The entries of one message grouped by the user whose device they are for.
std::map<std::string, boost::json::array> entries_by_user(Database& db, const MessageRow& message);

// The list call's `device_id`: nullopt when absent; it must be one of the caller's devices.
std::optional<std::string> own_device_query(RequestContext& ctx);

// The users among `ids`, by id (one query).
std::map<std::string, UserRow> users_by_id(Database& db, const std::vector<std::string>& ids);

// JSON arrays of the messages' `seq`s and of ids, bound to "IN (SELECT value FROM json_each(?))"
// so a whole page is read with one statement.
std::string seq_list(const std::vector<MessageRow>& messages);
std::string id_list(const std::vector<std::string>& ids);

// The fields both record kinds share; `author` is absent when the account is gone.
boost::json::object message_record_base(const MessageRow& message, const UserRow* author);

}  // namespace tesmora
