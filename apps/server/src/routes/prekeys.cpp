// Prekeys: upload (signed prekey checked against the device's signing key), counts, and the
// prekey bundle, which hands out each one-time prekey exactly once.
#include <SQLiteCpp/Transaction.h>
#include <sodium.h>

#include "core/app.hpp"
#include "core/constants.hpp"
#include "core/errors.hpp"
#include "core/util.hpp"
#include "routes/devices.hpp"
#include "routes/routes.hpp"

namespace tesmora {

namespace {

// The parsed and validated result of one upload: at most one signed prekey and any number of
// one-time keys, kept in request order.
struct PrekeyUpload {
    // Both strings stay base64 text as received; signature_valid decodes them again when it checks
    // them.
    std::optional<std::pair<std::string, std::string>> signed_prekey;  // public key, signature
    std::vector<std::string> one_time;
};

// Checks a detached Ed25519 signature over the decoded prekey bytes. It returns false when any of
// the three strings fails to decode, when the decoded key or signature has the wrong size for
// libsodium's crypto_sign, or when verification fails.
bool signature_valid(const std::string& signing_key, const std::string& public_key, const std::string& signature) {
    auto decoded_key = base64_decode(signing_key);
    auto decoded_message = base64_decode(public_key);
    auto decoded_signature = base64_decode(signature);
    if (!decoded_key || !decoded_message || !decoded_signature) return false;
    const std::string& key = *decoded_key;
    const std::string& message = *decoded_message;
    const std::string& sig = *decoded_signature;
    // The size checks run first, so libsodium is never handed a buffer shorter than the fixed
    // lengths it reads.
    return key.size() == crypto_sign_PUBLICKEYBYTES && sig.size() == crypto_sign_BYTES &&
           crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                       reinterpret_cast<const unsigned char*>(key.data())) == 0;
}

// Validates the whole upload before anything is stored, so a bad entry stores nothing.
PrekeyUpload parse_upload(RequestContext& ctx, const DeviceRow& device) {
    // The count is checked before any entry is parsed, so an oversized batch is refused without
    // checking any keys.
    const auto& entries = ctx.fields().required_array("prekeys");
    if (entries.size() > max_prekeys_per_upload) {
        throw bad_request("At most " + std::to_string(max_prekeys_per_upload) + " prekeys per upload");
    }
    PrekeyUpload upload;
    for (const auto& entry : entries) {
        if (!entry.is_object()) throw bad_request("Each prekey must be an object");
        Fields fields(entry.get_object());
        std::string type = fields.required_string("key_type");
        std::string public_key = fields.required_base64("public_key", key_bytes);
        if (type == "signed") {
            // The device row has a single slot for the signed prekey, so a second one in the same
            // request would silently replace the first.
            if (upload.signed_prekey) throw bad_request("Upload one signed prekey at a time");
            std::string signature = fields.required_base64("signature", signature_bytes);
            // Without the device's stored signing key the signature cannot be checked, so the
            // upload is refused rather than stored unverified.
            if (!device.signing_public_key) throw bad_request("Upload this device's signing key first");
            if (!signature_valid(*device.signing_public_key, public_key, signature)) {
                throw bad_request("The signed prekey's signature does not verify with this device's signing key");
            }
            upload.signed_prekey.emplace(public_key, signature);
        } else if (type == "one_time") {
            upload.one_time.push_back(public_key);
        } else {
            throw bad_request("'key_type' must be \"signed\" or \"one_time\"");
        }
    }
    return upload;
}

// prekey_bundle deletes each one-time key when it hands it out, so every row still present for the
// device counts as unused.
std::int64_t unused_one_time_prekeys(Database& db, const std::string& device_id) {
    SQLite::Statement count(db, "SELECT COUNT(*) FROM one_time_prekeys WHERE device_id = ?");
    count.bind(1, device_id);
    count.executeStep();
    return count.getColumn(0).getInt64();
}

// Reports the one-time key count and whether a signed prekey is stored. If the device row cannot
// be found, has_signed_prekey is false.
boost::json::object counts(Database& db, const std::string& device_id) {
    auto device = find_device(db, device_id);
    return {{"unconsumed_one_time_prekeys", unused_one_time_prekeys(db, device_id)},
            {"has_signed_prekey", device && device->signed_prekey_public_key.has_value()}};
}

// Ownership is checked first. Parsing then validates the whole body before the write transaction
// starts, so invalid input never takes the write lock.
Response upload_prekeys(RequestContext& ctx) {
    auto& db = ctx.db();
    auto device = require_own_device(db, ctx.user_id(), ctx.param("id"));
    auto upload = parse_upload(ctx, device);

    // IMMEDIATE takes the write lock before the unused-key count is read, so two concurrent
    // uploads cannot both pass the limit check on the same count.
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    if (upload.signed_prekey) {
        SQLite::Statement update(db,
                                 "UPDATE devices SET signed_prekey_public_key = ?, signed_prekey_signature = ? "
                                 "WHERE id = ?");
        update.bind(1, upload.signed_prekey->first);
        update.bind(2, upload.signed_prekey->second);
        update.bind(3, device.id);
        update.exec();
    }
    // Keys already stored and keys just uploaded are added together; for example, 90 unused plus
    // 20 uploaded counts as 110 against the limit. Throwing here skips the commit, and the
    // Transaction destructor rolls back the signed prekey update made just above.
    if (unused_one_time_prekeys(db, device.id) + static_cast<std::int64_t>(upload.one_time.size()) >
        max_unused_one_time_prekeys) {
        throw bad_request("This device already has " + std::to_string(max_unused_one_time_prekeys) +
                          " unused one-time prekeys");
    }
    // Each key is inserted with its own statement. INSERT OR IGNORE skips a row that breaks a
    // table constraint instead of failing the upload.
    for (const auto& key : upload.one_time) {
        SQLite::Statement insert(db, "INSERT OR IGNORE INTO one_time_prekeys (device_id, public_key) VALUES (?, ?)");
        insert.bind(1, device.id);
        insert.bind(2, key);
        insert.exec();
    }
    transaction.commit();
    // The counts are read after commit, so the response shows what is actually stored.
    auto answer = counts(db, device.id);
    answer["success"] = true;
    return Response::json(answer);
}

// Only the owner of the device may read its counts; require_own_device enforces that.
Response prekey_counts(RequestContext& ctx) {
    auto device = require_own_device(ctx.db(), ctx.user_id(), ctx.param("id"));
    return Response::json(counts(ctx.db(), device.id));
}

// Returns one device's public key bundle and hands out at most one one-time prekey per call.
Response prekey_bundle(RequestContext& ctx) {
    auto& db = ctx.db();
    auto device = find_device(db, ctx.param("id"));
    if (!device) throw not_found("Device not found");
    // Only people who could message the owner may draw on the owner's one-time prekeys.
    if (device->user_id != ctx.user_id() && !ctx.services().hub.are_related(db, ctx.user_id(), device->user_id)) {
        throw forbidden("You share no server or conversation with this device's owner");
    }
    // upload_prekeys always writes the signed prekey's public key and its signature together, so
    // this check also covers reading the signature below.
    if (!device->signed_prekey_public_key || !device->signing_public_key) {
        throw not_found("This device has not published a signed prekey");
    }
    // One statement takes the key: two simultaneous fetches can never receive the same one.
    SQLite::Statement take(db,
                           "DELETE FROM one_time_prekeys WHERE id = (SELECT id FROM one_time_prekeys "
                           "WHERE device_id = ? ORDER BY id LIMIT 1) RETURNING id, public_key");
    take.bind(1, device->id);
    // Both one-time fields stay JSON null unless a key is actually taken, for example when the
    // device has none left or the caller's allowance is used up.
    boost::json::value one_time_id = nullptr;
    boost::json::value one_time_key = nullptr;
    // Past a few keys per window, another user gets the bundle without a one-time key (sessions
    // still start), so nobody can drain a device's keys by fetching in a loop. Owners spend their own.
    bool within_allowance = device->user_id == ctx.user_id() ||
                            ctx.services().bundle_keys_taken.try_take(ctx.user_id() + "\n" + device->id);
    // The allowance is evaluated first, so once it is spent the delete never runs and no key is
    // consumed. The allowance is tracked per requester and device pair, keyed by user id and
    // device id.
    if (within_allowance && take.executeStep()) {
        // The row id is sent as a string.
        one_time_id = std::to_string(take.getColumn(0).getInt64());
        one_time_key = take.getColumn(1).getString();
    }
    return Response::json({{"device_id", device->id},
                           {"identity_public_key", device->public_key},
                           {"identity_signing_public_key", *device->signing_public_key},
                           {"signed_prekey_public_key", *device->signed_prekey_public_key},
                           {"signed_prekey_signature", *device->signed_prekey_signature},
                           {"one_time_prekey_id", one_time_id},
                           {"one_time_prekey_public_key", one_time_key}});
}

}  // namespace

// The upload and count routes sit under users/me and check device ownership. The bundle route is
// for other users fetching someone else's device.
void register_prekey_routes(Router& router) {
    router.post("/api/v1/users/me/devices/{id}/prekeys", upload_prekeys);
    router.get("/api/v1/users/me/devices/{id}/prekeys/count", prekey_counts);
    router.get("/api/v1/devices/{id}/prekey-bundle", prekey_bundle);
}

}  // namespace tesmora
