// Encrypted ratchet-session backups (compare-and-set on a version stamp), the consumed-skipped-key
// ledger, and the passphrase-protected key backup. The server stores ciphertext it cannot read.
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/app.hpp"
#include "core/constants.hpp"
#include "core/errors.hpp"
#include "core/util.hpp"
#include "routes/devices.hpp"
#include "routes/routes.hpp"

namespace tesmora {

namespace {

// The device id the caller owns plus the opaque peer id; together they key each session backup row
// and each consumed-key ledger row.
struct DevicePair {
    std::string device;
    std::string peer;
};

// The {device} segment must name one of the caller's devices; {peer} is opaque to the server.
DevicePair device_pair(RequestContext& ctx) {
    auto device = find_device(ctx.db(), ctx.param("device"));
    // A missing device and a device of another user get the same forbidden reply, so the response
    // does not reveal whether the id exists.
    if (!device || device->user_id != ctx.user_id()) throw forbidden("That device does not belong to you");
    const std::string& peer = ctx.param("peer");
    // The peer id is never looked up; its length is the only check it gets before it becomes part
    // of a row key.
    if (peer.size() > max_peer_device_id_length) throw bad_request("Peer device id is too long");
    return {device->id, peer};
}

// get_session and put_session both return this shape, so a writer always gets back the updated_at
// stamp it must send as expected_updated_at on its next write.
boost::json::object session_record(const std::string& ciphertext, const std::string& nonce,
                                   const std::string& updated_at) {
    return {{"pickle_ciphertext", ciphertext}, {"pickle_nonce", nonce}, {"updated_at", updated_at}};
}

// Counts the device's backups across all its peers; put_session checks it only before creating a
// new row, since an update never adds one.
std::int64_t session_backup_count(Database& db, const std::string& device) {
    SQLite::Statement count(db, "SELECT COUNT(*) FROM ratchet_backups WHERE device_id = ?");
    count.bind(1, device);
    count.executeStep();
    return count.getColumn(0).getInt64();
}

// A device backs a session up one write at a time, each write launched after the previous one
// finished and holding the newest state at its launch. So a key reported consumed before write
// n-1 landed was used before write n left, and is absent from what write n stored and from every
// later write: once write n lands such entries can name nothing a recovery could find.
void forget_settled_ledger_entries(Database& db, const DevicePair& pair) {
    // writes counts the landed writes of the pair, and this runs after the write has landed, so it
    // already includes that write. With writes = 5, entries stamped 3 or lower are deleted and
    // entries stamped 4 stay. With no backup row the subquery gives NULL, the comparison is never
    // true and nothing is deleted.
    SQLite::Statement prune(db,
                            "DELETE FROM consumed_skipped_keys WHERE device_id = ?1 AND peer_device_id = ?2 "
                            "AND backup_writes < (SELECT writes - 1 FROM ratchet_backups "
                            "WHERE device_id = ?1 AND peer_device_id = ?2)");
    prune.bind(1, pair.device);
    prune.bind(2, pair.peer);
    prune.exec();
}

// Counts ledger rows across all peers of the device, for the ledger_entries_per_device limit.
std::int64_t ledger_entry_count(Database& db, const std::string& device) {
    SQLite::Statement count(db, "SELECT COUNT(*) FROM consumed_skipped_keys WHERE device_id = ?");
    count.bind(1, device);
    count.executeStep();
    return count.getColumn(0).getInt64();
}

Response get_session(RequestContext& ctx) {
    auto pair = device_pair(ctx);
    SQLite::Statement query(ctx.db(),
                            "SELECT pickle_ciphertext, pickle_nonce, updated_at FROM ratchet_backups "
                            "WHERE device_id = ? AND peer_device_id = ?");
    query.bind(1, pair.device);
    query.bind(2, pair.peer);
    // With no row for the pair the reply is not_found; the client treats this pair as never backed
    // up.
    if (!query.executeStep()) throw not_found("No session backup exists for this device pair");
    return Response::json(
        session_record(query.getColumn(0).getString(), query.getColumn(1).getString(), query.getColumn(2).getString()));
}

// Writes only against the stamp the writer last saw: null means "must not exist yet".
Response put_session(RequestContext& ctx) {
    auto pair = device_pair(ctx);
    auto fields = ctx.fields();
    const auto& limits = ctx.services().config.limits;
    // Decoding first lets an oversized ciphertext get an error naming the byte limit. A value that
    // does not decode skips this check and is left for required_base64 to reject.
    auto decoded = base64_decode(fields.required_string("pickle_ciphertext"));
    if (decoded && decoded->size() > limits.session_backup_bytes) {
        throw too_large("The session backup is larger than the " + std::to_string(limits.session_backup_bytes) +
                        " bytes this server keeps");
    }
    std::string ciphertext = fields.required_base64("pickle_ciphertext", limits.session_backup_bytes, false);
    std::string nonce = fields.required_base64("pickle_nonce", nonce_bytes);
    auto expected = fields.optional_string("expected_updated_at");
    // The random suffix keeps two writes in the same clock instant from ending up with the same
    // stamp, which the compare-and-set below relies on.
    std::string stamp = now_iso() + "." + to_hex(random_bytes(4));
    // The per-device cap applies only when the request creates a row; a writer holding a stamp is
    // updating one that already exists.
    if (!expected && session_backup_count(ctx.db(), pair.device) >= limits.session_backups_per_device) {
        throw too_large("This device already keeps " + std::to_string(limits.session_backups_per_device) +
                        " session backups");
    }

    std::unique_ptr<SQLite::Statement> write;
    // Without expected_updated_at the write may only create the row: ON CONFLICT DO NOTHING
    // changes nothing if the pair already has one. With a stamp, only a row still carrying that
    // exact stamp is updated.
    if (!expected) {
        write = std::make_unique<SQLite::Statement>(ctx.db(),
                                                    "INSERT INTO ratchet_backups (pickle_ciphertext, pickle_nonce, "
                                                    "updated_at, device_id, peer_device_id, writes) "
                                                    "VALUES (?, ?, ?, ?, ?, 1) ON CONFLICT DO NOTHING");
    } else {
        write = std::make_unique<SQLite::Statement>(
            ctx.db(),
            "UPDATE ratchet_backups SET pickle_ciphertext = ?, pickle_nonce = ?, updated_at = ?, writes = writes + 1 "
            "WHERE device_id = ? AND peer_device_id = ? AND updated_at = ?");
        // Only the UPDATE has a sixth placeholder, the stamp the writer last saw; the INSERT takes
        // five values.
        write->bind(6, *expected);
    }
    write->bind(1, ciphertext);
    write->bind(2, nonce);
    write->bind(3, stamp);
    write->bind(4, pair.device);
    write->bind(5, pair.peer);
    // exec returns the number of changed rows. Zero means the row already existed for an insert,
    // or its stamp moved on for an update. Either way the writer must refetch before writing
    // again.
    if (write->exec() != 1) {
        throw forbidden("This session backup was updated elsewhere; fetch it again before writing");
    }
    // Pruning runs only after a successful write, when the writes counter has just been raised.
    forget_settled_ledger_entries(ctx.db(), pair);
    return Response::json(session_record(ciphertext, nonce, stamp));
}

Response report_consumed_key(RequestContext& ctx) {
    auto pair = device_pair(ctx);
    auto fields = ctx.fields();
    std::string dh_key = fields.required_base64("dh_public_key", key_bytes);
    // The message number is bounded to the non-negative 32-bit range before it is stored as a
    // 64-bit column.
    auto number = fields.required_integer("message_number", 0, INT32_MAX);
    auto limit = ctx.services().config.limits.ledger_entries_per_device;
    // The cap is per device across all peers, so a busy pair can use up room that other pairs of
    // the same device would need.
    if (ledger_entry_count(ctx.db(), pair.device) >= limit) {
        throw too_large("This device already keeps " + std::to_string(limit) + " consumed-key ledger entries");
    }
    // Stamped with the number of backup writes so far, read in the same statement so that a
    // backup landing meanwhile cannot come between the two.
    SQLite::Statement insert(ctx.db(),
                             "INSERT INTO consumed_skipped_keys "
                             "(device_id, peer_device_id, dh_public_key, message_number, backup_writes) "
                             "VALUES (?1, ?2, ?3, ?4, COALESCE((SELECT writes FROM ratchet_backups "
                             "WHERE device_id = ?1 AND peer_device_id = ?2), 0)) "
                             "ON CONFLICT DO UPDATE SET backup_writes = MAX(backup_writes, excluded.backup_writes)");
    insert.bind(1, pair.device);
    insert.bind(2, pair.peer);
    insert.bind(3, dh_key);
    insert.bind(4, static_cast<int64_t>(number));
    // If an earlier report of the same key conflicts, its stamp is only ever raised, so a repeated
    // report never makes the entry prunable sooner. Example: an entry stamped 3 survives until
    // writes reaches 5.
    insert.exec();
    return Response::ok();
}

Response list_consumed_keys(RequestContext& ctx) {
    auto pair = device_pair(ctx);
    // Ordering by rowid returns entries in the order first reported; a conflicting re-report
    // updates the old row and keeps its place.
    SQLite::Statement query(ctx.db(),
                            "SELECT dh_public_key, message_number FROM consumed_skipped_keys "
                            "WHERE device_id = ? AND peer_device_id = ? ORDER BY rowid");
    query.bind(1, pair.device);
    query.bind(2, pair.peer);
    boost::json::array entries;
    while (query.executeStep()) {
        entries.push_back(
            {{"dh_public_key", query.getColumn(0).getString()}, {"message_number", query.getColumn(1).getInt64()}});
    }
    return Response::json(entries);
}

Response get_key_backup(RequestContext& ctx) {
    SQLite::Statement query(ctx.db(),
                            "SELECT encrypted_blob, salt, kdf_params, updated_at FROM key_backups WHERE user_id = ?");
    query.bind(1, ctx.user_id());
    if (!query.executeStep()) throw not_found("No recovery backup is set up for this account");
    // kdf_params is stored as serialized JSON text (see put_key_backup) and is parsed back so the
    // client gets an object, not a string.
    return Response::json({{"encrypted_blob", query.getColumn(0).getString()},
                           {"salt", query.getColumn(1).getString()},
                           {"kdf_params", boost::json::parse(query.getColumn(2).getString())},
                           {"updated_at", query.getColumn(3).getString()}});
}

Response put_key_backup(RequestContext& ctx) {
    auto fields = ctx.fields();
    std::string blob = fields.required_base64("encrypted_blob", max_key_backup_bytes, false);
    // required_base64 has already accepted the blob, so it is decoded here only for its length. It
    // must hold more than nonce_bytes, meaning at least one byte beyond a nonce.
    if (base64_decode(blob)->size() <= nonce_bytes) throw bad_request("'encrypted_blob' is too short");
    std::string salt = fields.required_base64("salt", key_backup_salt_bytes);
    Fields kdf(fields.required_object("kdf_params"));
    std::string algorithm = kdf.required_string("algorithm");
    // The algorithm name is only length-checked; the server stores it for the client and does not
    // run any KDF itself.
    if (algorithm.size() > 32) throw bad_request("'algorithm' is too long");
    // Stored as validated, so what is served back is always well-formed.
    boost::json::object params{{"algorithm", algorithm},
                               {"opslimit", kdf.required_integer("opslimit", 1, UINT32_MAX)},
                               {"memlimit", kdf.required_integer("memlimit", 1, std::int64_t{1} << 42)},
                               {"version", kdf.required_integer("version", 0, 1000)}};
    // Unlike session backups there is no compare-and-set here: the upsert keeps one row per user
    // and each put replaces the whole row.
    std::string updated_at = now_iso();
    SQLite::Statement upsert(ctx.db(),
                             "INSERT INTO key_backups (user_id, encrypted_blob, salt, kdf_params, updated_at) "
                             "VALUES (?, ?, ?, ?, ?) ON CONFLICT (user_id) DO UPDATE SET "
                             "encrypted_blob = excluded.encrypted_blob, salt = excluded.salt, "
                             "kdf_params = excluded.kdf_params, updated_at = excluded.updated_at");
    upsert.bind(1, ctx.user_id());
    upsert.bind(2, blob);
    upsert.bind(3, salt);
    upsert.bind(4, boost::json::serialize(params));
    upsert.bind(5, updated_at);
    upsert.exec();
    return Response::json({{"success", true}, {"updated_at", updated_at}});
}

Response delete_key_backup(RequestContext& ctx) {
    SQLite::Statement drop(ctx.db(), "DELETE FROM key_backups WHERE user_id = ?");
    drop.bind(1, ctx.user_id());
    // exec returns the count of deleted rows, so zero means the account had no backup to delete.
    if (drop.exec() == 0) throw not_found("No recovery backup is set up for this account");
    return Response::ok();
}

}  // namespace

// Session and ledger routes take {device} and {peer} from the path through device_pair; the
// key-backup routes act only on the calling user.
void register_backup_routes(Router& router) {
    router.get("/api/v1/ratchet-sessions/{device}/{peer}", get_session);
    router.put("/api/v1/ratchet-sessions/{device}/{peer}", put_session);
    router.post("/api/v1/ratchet-sessions/{device}/{peer}/consumed-skipped-keys", report_consumed_key);
    router.get("/api/v1/ratchet-sessions/{device}/{peer}/consumed-skipped-keys", list_consumed_keys);
    router.get("/api/v1/users/me/key-backup", get_key_backup);
    router.put("/api/v1/users/me/key-backup", put_key_backup);
    router.del("/api/v1/users/me/key-backup", delete_key_backup);
}

}  // namespace tesmora
