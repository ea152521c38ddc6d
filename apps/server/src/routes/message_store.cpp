/*
 * Stores chat messages in SQLite and reads them back, for both channels and conversations. A send
 * body is parsed into a MessageRow and, on the end-to-end path, a list of per-device
 * RecipientEntry records that must cover exactly the recipients' current devices; on the plain
 * path it carries content and an optional nonce instead. insert_message writes the message row
 * first and then one message_recipients row per entry, keyed by the seq that the first insert
 * returns. Every read goes through message_columns and read_message, which must agree column by
 * column. Pages, pins and the per-device entry lookups all work on loaded MessageRow values, and
 * lists of seqs or ids are passed to SQLite as JSON text for json_each.
 */
#include "routes/message_store.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <set>

#include "core/constants.hpp"
#include "core/errors.hpp"
#include "core/util.hpp"
#include "routes/community_rules.hpp"
#include "routes/row_helpers.hpp"
#include "routes/uploads.hpp"

namespace tesmora {

namespace {

// The order here is the contract with read_message, which reads columns 0 to 24 by position;
// adding or moving a column means changing both.
const char* const message_columns =
    "seq, id, channel_id, conversation_id, user_id, content, nonce, is_encrypted, sender_device_id, sender_public_key, "
    "attachment_url, attachment_filename, attachment_size, attachment_mime_type, attachment_nonce, attachment_bytes, "
    "attachment_evicted, mentioned_user_ids, is_pinned, pin_plaintext_content, is_locked, is_edited, created_at, "
    "created_unix, updated_at";

// Nullable text columns become empty optionals, and attachment_size stays unset when NULL.
// attachment_bytes is read as a plain integer, so a NULL reads as 0.
MessageRow read_message(SQLite::Statement& q) {
    MessageRow m;
    m.seq = q.getColumn(0).getInt64();
    m.id = q.getColumn(1).getString();
    m.channel_id = optional_column(q.getColumn(2));
    m.conversation_id = optional_column(q.getColumn(3));
    m.user_id = optional_column(q.getColumn(4));
    m.content = optional_column(q.getColumn(5));
    m.nonce = optional_column(q.getColumn(6));
    m.is_encrypted = q.getColumn(7).getInt() != 0;
    m.sender_device_id = optional_column(q.getColumn(8));
    m.sender_public_key = optional_column(q.getColumn(9));
    m.attachment_url = optional_column(q.getColumn(10));
    m.attachment_filename = optional_column(q.getColumn(11));
    if (!q.getColumn(12).isNull()) m.attachment_size = q.getColumn(12).getInt64();
    m.attachment_mime_type = optional_column(q.getColumn(13));
    m.attachment_nonce = optional_column(q.getColumn(14));
    m.attachment_bytes = q.getColumn(15).getInt64();
    m.attachment_evicted = q.getColumn(16).getInt() != 0;
    boost::system::error_code ec;
    // mentioned_user_ids is stored as JSON text. Text that fails to parse or is not an array gives
    // no mentions, and non-string elements are skipped: '["a",5,"b"]' yields a and b.
    auto mentions = boost::json::parse(q.getColumn(17).getString(), ec);
    if (!ec && mentions.is_array()) {
        for (const auto& id : mentions.get_array()) {
            if (id.is_string()) m.mentioned_user_ids.emplace_back(id.get_string());
        }
    }
    m.is_pinned = q.getColumn(18).getInt() != 0;
    m.pin_plaintext_content = optional_column(q.getColumn(19));
    m.is_locked = q.getColumn(20).getInt() != 0;
    m.is_edited = q.getColumn(21).getInt() != 0;
    m.created_at = q.getColumn(22).getString();
    m.created_unix = q.getColumn(23).getInt64();
    m.updated_at = optional_column(q.getColumn(24));
    return m;
}

// --- reading the send body ---

const boost::json::value* member(const boost::json::object& object, std::string_view key) {
    // A key set to JSON null is treated exactly like a missing key, so every optional field below
    // may be sent as null.
    const auto* value = object.if_contains(key);
    return value == nullptr || value->is_null() ? nullptr : value;
}

// `where` prefixes the error message for nested objects. `max` counts bytes, not characters, and
// the text must also be valid UTF-8.
std::optional<std::string> optional_text(const boost::json::object& object, std::string_view key, std::size_t max,
                                         const std::string& where) {
    const auto* value = member(object, key);
    if (value == nullptr) return std::nullopt;
    if (!value->is_string()) throw bad_request(where + "'" + std::string(key) + "' must be a string");
    std::string text(value->get_string());
    if (text.size() > max || !valid_utf8(text)) {
        throw bad_request(where + "'" + std::string(key) + "' is too long or not valid text");
    }
    return text;
}

std::optional<std::string> optional_base64(const boost::json::object& object, std::string_view key,
                                           std::size_t max_bytes, bool exact, const std::string& where) {
    // The text cap is the longest base64 that `max_bytes` could need plus slack: for 24 bytes that
    // is 24*4/3+4 = 36 characters, against the 32 that 24 bytes actually encode to.
    auto text = optional_text(object, key, max_bytes * 4 / 3 + 4, where);
    if (!text) return std::nullopt;
    auto decoded = base64_decode(*text);
    // Decoding to nothing is rejected even when `exact` is false. With `exact`, the decoded size
    // must equal `max_bytes`; otherwise it may be anything from 1 byte up to it.
    if (!decoded || decoded->empty() || (exact ? decoded->size() != max_bytes : decoded->size() > max_bytes)) {
        throw bad_request(where + "'" + std::string(key) + "' must be standard base64" +
                          (exact ? " of " + std::to_string(max_bytes) + " bytes" : std::string()));
    }
    return text;
}

// device_id, ciphertext and nonce are required. The attachment-key fields stay optional and are
// only checked for shape when present, the key ciphertext being capped at 1024 decoded bytes.
RecipientEntry parse_entry(const boost::json::value& value) {
    if (!value.is_object()) throw bad_request("Each entry of 'encrypted_for' must be an object");
    const auto& object = value.get_object();
    const std::string where = "In 'encrypted_for': ";
    RecipientEntry entry;
    entry.device_id = optional_text(object, "device_id", max_peer_device_id_length, where).value_or("");
    if (entry.device_id.empty()) throw bad_request(where + "'device_id' is required");
    auto ciphertext = optional_base64(object, "ciphertext", max_entry_ciphertext_bytes, false, where);
    auto nonce = optional_base64(object, "nonce", nonce_bytes, true, where);
    if (!ciphertext || !nonce) throw bad_request(where + "'ciphertext' and 'nonce' are required");
    entry.ciphertext = *ciphertext;
    entry.nonce = *nonce;
    entry.ratchet_header_json = optional_text(object, "ratchet_header_json", max_ratchet_header_length, where);
    entry.attachment_key_ciphertext = optional_base64(object, "attachment_key_ciphertext", 1024, false, where);
    entry.attachment_key_nonce = optional_base64(object, "attachment_key_nonce", nonce_bytes, true, where);
    entry.attachment_key_ratchet_header_json =
        optional_text(object, "attachment_key_ratchet_header_json", max_ratchet_header_length, where);
    return entry;
}

// The device-set rule: exactly one entry for every current device of the recipients.
std::vector<RecipientEntry> parse_entries(const boost::json::value& value, const std::vector<DeviceKey>& devices) {
    // Duplicates and unknown devices fail while scanning, and missing devices fail afterwards.
    // With devices {A, B}: [A, A] reports A twice, [A, C] reports C, [A] reports no entry for B.
    // With no devices, only an empty array passes.
    if (!value.is_array()) throw bad_request("'encrypted_for' must be an array");
    const std::string rule = "'encrypted_for' must contain exactly every currently-registered device of the recipients";
    std::set<std::string> expected;
    for (const auto& device : devices) expected.insert(device.device_id);
    std::set<std::string> seen;
    std::vector<RecipientEntry> entries;
    for (const auto& item : value.get_array()) {
        auto entry = parse_entry(item);
        if (!seen.insert(entry.device_id).second) {
            throw bad_request(rule + ": device_id " + entry.device_id + " appears more than once");
        }
        if (expected.count(entry.device_id) == 0) {
            throw bad_request(rule + ": device_id " + entry.device_id + " is not one of them");
        }
        entries.push_back(std::move(entry));
    }
    // The missing-device check walks `devices` in order, so the error names the first device left
    // out.
    for (const auto& device : devices) {
        if (seen.count(device.device_id) == 0) {
            throw bad_request(rule + ": no entry for device_id " + device.device_id);
        }
    }
    return entries;
}

void parse_attachment(RequestContext& ctx, const boost::json::object& body, MessageRow& message) {
    // An empty prefix makes the error messages name the top-level key directly.
    const std::string where;
    message.attachment_url = optional_text(body, "attachment_url", max_url_length, where);
    if (!message.attachment_url) return;
    // Only files stored here: the quota counts them and other members' clients fetch them unasked.
    auto upload = find_own_upload(ctx.db(), *message.attachment_url, ctx.user_id());
    // The stored upload's own size becomes attachment_bytes, whatever the body claims. The
    // client-declared attachment_size is a separate field, checked only to lie between 0 and 2^50.
    if (!upload) throw bad_request("'attachment_url' must be a file you uploaded to this server");
    message.attachment_bytes = upload->size;
    message.attachment_filename = optional_text(body, "attachment_filename", max_attachment_filename_length, where);
    message.attachment_mime_type = optional_text(body, "attachment_mime_type", max_mime_type_length, where);
    message.attachment_nonce = optional_base64(body, "attachment_nonce", nonce_bytes, true, where);
    // member() is used so that a null attachment_size leaves the field unset instead of failing
    // the integer check.
    if (member(body, "attachment_size")) {
        message.attachment_size = Fields(body).required_integer("attachment_size", 0, std::int64_t{1} << 50);
    }
}

}  // namespace

// One prepared statement is bound and run again for each user, and reset() before the next bind
// lets it restart. The result is grouped by user in the order given, and each user's devices are
// ordered by created_at, then rowid.
std::vector<DeviceKey> devices_of(Database& db, const std::vector<std::string>& user_ids) {
    std::vector<DeviceKey> devices;
    SQLite::Statement query(db,
                            "SELECT id, user_id, public_key FROM devices WHERE user_id = ? ORDER BY created_at, rowid");
    for (const auto& user : user_ids) {
        query.bind(1, user);
        while (query.executeStep()) {
            devices.push_back(
                {query.getColumn(0).getString(), query.getColumn(1).getString(), query.getColumn(2).getString()});
        }
        query.reset();
    }
    return devices;
}

// The attachment is parsed first, so both the end-to-end and the plain path accept one.
SendRequest parse_send_request(RequestContext& ctx, const std::vector<DeviceKey>& devices) {
    const auto& body = ctx.body();
    SendRequest request;
    auto& message = request.message;
    parse_attachment(ctx, body, message);
    if (const auto* entries = member(body, "encrypted_for")) {
        if (member(body, "content")) throw bad_request("A message with per-device entries carries no 'content'");
        auto sender = optional_text(body, "sender_device_id", max_peer_device_id_length, "");
        // The sender's device must be in `devices` and belong to the caller, so the caller's own
        // device has to be among the devices passed in. A missing sender_device_id matches nothing
        // and fails here.
        auto own = std::find_if(devices.begin(), devices.end(), [&](const DeviceKey& device) {
            return sender && device.device_id == *sender && device.user_id == ctx.user_id();
        });
        if (own == devices.end()) throw bad_request("'sender_device_id' must be one of your registered devices");
        request.entries = parse_entries(*entries, devices);
        message.is_encrypted = true;
        // The sender's public key is copied from the devices table, not taken from the body.
        message.sender_device_id = own->device_id;
        message.sender_public_key = own->public_key;
        return request;
    }
    // The byte cap is four times the character limit, so text made entirely of 4-byte UTF-8
    // characters still gets through to the real check. That check counts characters: with a limit
    // of 2000, up to 8000 bytes are read and then 2000 characters at most are allowed.
    message.content = optional_text(body, "content", max_message_content_length * 4, "");
    if (message.content && utf8_length(*message.content) > max_message_content_length) {
        throw bad_request("Messages are at most " + std::to_string(max_message_content_length) + " characters");
    }
    // Whitespace-only content counts as no content. Such a message is accepted only if it has an
    // attachment.
    if ((!message.content || trim(*message.content).empty()) && !message.attachment_url) {
        throw bad_request("A message needs 'content', an attachment or 'encrypted_for'");
    }
    if (const auto* encrypted = member(body, "is_encrypted")) {
        if (!encrypted->is_bool()) throw bad_request("'is_encrypted' must be true or false");
        message.is_encrypted = encrypted->get_bool();
    }
    // On the plain path both is_encrypted and the nonce come from the client. The nonce, when
    // given, must decode to exactly nonce_bytes.
    message.nonce = optional_base64(body, "nonce", nonce_bytes, true, "");
    return request;
}

// Fills id, timestamps and seq into the caller's `message`, then writes the recipient rows under
// that seq. The message insert must run first, because the entries need the seq it returns.
void insert_message(Database& db, MessageRow& message, const std::vector<RecipientEntry>& entries) {
    message.id = new_id();
    message.created_at = now_iso();
    message.created_unix = now_unix();
    boost::json::array mentions;
    for (const auto& id : message.mentioned_user_ids) mentions.emplace_back(id);
    SQLite::Statement insert(
        db,
        "INSERT INTO messages (id, channel_id, conversation_id, user_id, content, nonce, is_encrypted, "
        "sender_device_id, sender_public_key, attachment_url, attachment_filename, attachment_size, "
        "attachment_mime_type, attachment_nonce, attachment_bytes, mentioned_user_ids, created_at, created_unix) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING seq");
    insert.bind(1, message.id);
    bind_optional(insert, 2, message.channel_id);
    bind_optional(insert, 3, message.conversation_id);
    bind_optional(insert, 4, message.user_id);
    bind_optional(insert, 5, message.content);
    bind_optional(insert, 6, message.nonce);
    insert.bind(7, message.is_encrypted ? 1 : 0);
    bind_optional(insert, 8, message.sender_device_id);
    bind_optional(insert, 9, message.sender_public_key);
    bind_optional(insert, 10, message.attachment_url);
    bind_optional(insert, 11, message.attachment_filename);
    if (message.attachment_size)
        insert.bind(12, *message.attachment_size);
    else
        insert.bind(12);
    bind_optional(insert, 13, message.attachment_mime_type);
    bind_optional(insert, 14, message.attachment_nonce);
    insert.bind(15, message.attachment_bytes);
    insert.bind(16, boost::json::serialize(mentions));
    insert.bind(17, message.created_at);
    insert.bind(18, message.created_unix);
    // executeStep rather than exec is needed to read the RETURNING row. reset() then finishes the
    // statement.
    insert.executeStep();
    message.seq = insert.getColumn(0).getInt64();
    insert.reset();

    SQLite::Statement entry_insert(
        db,
        "INSERT INTO message_recipients (message_seq, device_id, ciphertext, nonce, ratchet_header_json, "
        "attachment_key_ciphertext, attachment_key_nonce, attachment_key_ratchet_header_json) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    // One prepared statement is reused for every entry, with a reset after each insert. An empty
    // `entries` list writes no recipient rows.
    for (const auto& entry : entries) {
        entry_insert.bind(1, message.seq);
        entry_insert.bind(2, entry.device_id);
        entry_insert.bind(3, entry.ciphertext);
        entry_insert.bind(4, entry.nonce);
        bind_optional(entry_insert, 5, entry.ratchet_header_json);
        bind_optional(entry_insert, 6, entry.attachment_key_ciphertext);
        bind_optional(entry_insert, 7, entry.attachment_key_nonce);
        bind_optional(entry_insert, 8, entry.attachment_key_ratchet_header_json);
        entry_insert.exec();
        entry_insert.reset();
    }
}

// Returns nullopt when no message has this id.
std::optional<MessageRow> find_message(Database& db, const std::string& id) {
    SQLite::Statement query(db, sql({"SELECT ", message_columns, " FROM messages WHERE id = ?"}));
    query.bind(1, id);
    if (!query.executeStep()) return std::nullopt;
    return read_message(query);
}

// Pages backwards in time. The query takes the newest rows below the cursor, and the result is
// reversed to give oldest first. For seqs 1 to 10, with `before` naming seq 8 and a limit of 3, it
// reads 7, 6, 5 and returns 5, 6, 7.
std::vector<MessageRow> message_page(Database& db, const char* scope_column, const std::string& scope_id,
                                     const std::optional<std::string>& before, std::int64_t limit) {
    // Without a cursor the bound is the largest int64, so every seq qualifies.
    std::int64_t before_seq = std::numeric_limits<std::int64_t>::max();
    if (before) {
        auto cursor = find_message(db, *before);
        // scope_column is pasted into the SQL and also picks which cursor field to compare; any
        // value other than "channel_id" compares conversation_id.
        auto scope =
            cursor ? (std::string_view(scope_column) == "channel_id" ? cursor->channel_id : cursor->conversation_id)
                   : std::nullopt;
        // A cursor from another channel or conversation is rejected rather than silently paging
        // somewhere else.
        if (!cursor || scope != scope_id) throw bad_request("'before' does not name a message here");
        before_seq = cursor->seq;
    }
    SQLite::Statement query(db, sql({"SELECT ", message_columns, " FROM messages WHERE ", scope_column,
                                     " = ? AND seq < ? ORDER BY seq DESC LIMIT ?"}));
    query.bind(1, scope_id);
    query.bind(2, before_seq);
    query.bind(3, limit);
    std::vector<MessageRow> page;
    while (query.executeStep()) page.push_back(read_message(query));
    std::reverse(page.begin(), page.end());
    return page;
}

namespace {
// Reads the recipient columns in entry_columns order. The sender key comes from the message row,
// since recipient rows do not hold it.
boost::json::object incoming_entry(SQLite::Statement& q, const MessageRow& message) {
    return {{"device_id", q.getColumn(0).getString()},
            {"ciphertext", q.getColumn(1).getString()},
            {"nonce", q.getColumn(2).getString()},
            {"sender_public_key", nullable(message.sender_public_key)},
            {"ratchet_header_json", nullable_text(q.getColumn(3))},
            {"attachment_key_ciphertext", nullable_text(q.getColumn(4))},
            {"attachment_key_nonce", nullable_text(q.getColumn(5))},
            {"attachment_key_ratchet_header_json", nullable_text(q.getColumn(6))}};
}
// incoming_entry reads these as columns 0 to 6, and each caller appends its own column 7.
const char* const entry_columns =
    "r.device_id, r.ciphertext, r.nonce, r.ratchet_header_json, r.attachment_key_ciphertext, r.attachment_key_nonce, "
    "r.attachment_key_ratchet_header_json";
}  // namespace

// Newest pinned messages come first, unlike message_page.
std::vector<MessageRow> pinned_messages(Database& db, const std::string& channel_id) {
    SQLite::Statement query(db, sql({"SELECT ", message_columns,
                                     " FROM messages WHERE channel_id = ? AND is_pinned = 1 ORDER BY seq DESC"}));
    query.bind(1, channel_id);
    std::vector<MessageRow> messages;
    while (query.executeStep()) messages.push_back(read_message(query));
    return messages;
}

// Gives at most one entry per message, the one for `device_id`, so messages with no entry for that
// device are missing from the map. The IN list is built from `messages`, so every returned seq is
// found in by_seq.
std::map<std::int64_t, boost::json::object> entries_for_device(Database& db, const std::vector<MessageRow>& messages,
                                                               const std::string& device_id) {
    std::map<std::int64_t, const MessageRow*> by_seq;
    for (const auto& message : messages) by_seq.emplace(message.seq, &message);
    std::map<std::int64_t, boost::json::object> entries;
    SQLite::Statement query(db, sql({"SELECT ", entry_columns,
                                     ", r.message_seq FROM message_recipients r WHERE r.device_id = ? "
                                     "AND r.message_seq IN (SELECT value FROM json_each(?))"}));
    query.bind(1, device_id);
    query.bind(2, seq_list(messages));
    while (query.executeStep()) {
        auto seq = query.getColumn(7).getInt64();
        entries.emplace(seq, incoming_entry(query, *by_seq.at(seq)));
    }
    return entries;
}

// Collects the entries for all of the user's devices, one array per message seq. Messages with
// none are absent from the map.
std::map<std::int64_t, boost::json::array> entries_for_user(Database& db, const std::vector<MessageRow>& messages,
                                                            const std::string& user_id) {
    std::map<std::int64_t, const MessageRow*> by_seq;
    for (const auto& message : messages) by_seq.emplace(message.seq, &message);
    std::map<std::int64_t, boost::json::array> entries;
    SQLite::Statement query(db, sql({"SELECT ", entry_columns,
                                     ", r.message_seq FROM message_recipients r JOIN devices d ON d.id = r.device_id "
                                     "WHERE d.user_id = ? AND r.message_seq IN (SELECT value FROM json_each(?))"}));
    query.bind(1, user_id);
    query.bind(2, seq_list(messages));
    while (query.executeStep()) {
        auto seq = query.getColumn(7).getInt64();
        entries[seq].push_back(incoming_entry(query, *by_seq.at(seq)));
    }
    return entries;
}

// Groups the message's entries by the user who owns each device. The join means entries whose
// device row is gone are dropped.
std::map<std::string, boost::json::array> entries_by_user(Database& db, const MessageRow& message) {
    SQLite::Statement query(db, sql({"SELECT ", entry_columns,
                                     ", d.user_id FROM message_recipients r JOIN devices d ON d.id = r.device_id "
                                     "WHERE r.message_seq = ?"}));
    query.bind(1, message.seq);
    std::map<std::string, boost::json::array> by_user;
    while (query.executeStep()) by_user[query.getColumn(7).getString()].push_back(incoming_entry(query, message));
    return by_user;
}

// A missing or empty device_id gives nullopt. An id that is not one of the caller's own devices is
// a 400.
std::optional<std::string> own_device_query(RequestContext& ctx) {
    auto device_id = ctx.query("device_id");
    if (!device_id || device_id->empty()) return std::nullopt;
    SQLite::Statement query(ctx.db(), "SELECT 1 FROM devices WHERE id = ? AND user_id = ?");
    query.bind(1, *device_id);
    query.bind(2, ctx.user_id());
    if (!query.executeStep()) throw bad_request("'device_id' is not one of your registered devices");
    return device_id;
}

// One query for all ids through json_each; ids with no user row are simply absent from the map.
std::map<std::string, UserRow> users_by_id(Database& db, const std::vector<std::string>& ids) {
    std::map<std::string, UserRow> users;
    SQLite::Statement query(
        db, std::string("SELECT ") + user_columns + " FROM users WHERE id IN (SELECT value FROM json_each(?))");
    query.bind(1, id_list(ids));
    while (query.executeStep()) {
        auto user = read_user_row(query);
        users.emplace(user.id, std::move(user));
    }
    return users;
}

// Seqs 3 and 5 serialize to "[3,5]", the form the json_each IN lists above expect.
std::string seq_list(const std::vector<MessageRow>& messages) {
    boost::json::array seqs;
    for (const auto& message : messages) seqs.emplace_back(message.seq);
    return boost::json::serialize(seqs);
}

std::string id_list(const std::vector<std::string>& ids) {
    boost::json::array list;
    for (const auto& id : ids) list.emplace_back(id);
    return boost::json::serialize(list);
}

// A null author is shown as "Deleted user". recipients starts empty for callers to fill in.
boost::json::object message_record_base(const MessageRow& message, const UserRow* author) {
    return {{"id", message.id},
            {"user_id", nullable(message.user_id)},
            {"username", author != nullptr ? boost::json::value(author->username) : boost::json::value("Deleted user")},
            {"content", nullable(message.content)},
            {"created_at", message.created_at},
            {"updated_at", nullable(message.updated_at)},
            {"is_edited", message.is_edited},
            {"is_encrypted", message.is_encrypted},
            {"sender_device_id", nullable(message.sender_device_id)},
            {"attachment_url", nullable(message.attachment_url)},
            {"attachment_filename", nullable(message.attachment_filename)},
            {"attachment_size",
             message.attachment_size ? boost::json::value(*message.attachment_size) : boost::json::value(nullptr)},
            {"attachment_mime_type", nullable(message.attachment_mime_type)},
            {"attachment_nonce", nullable(message.attachment_nonce)},
            {"recipients", boost::json::array{}}};
}

}  // namespace tesmora
