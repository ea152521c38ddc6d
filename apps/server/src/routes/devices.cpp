// Device registry calls: register, list, rename, remove, and the device's signing key.
#include "routes/devices.hpp"

#include "core/app.hpp"
#include "core/constants.hpp"
#include "core/errors.hpp"
#include "core/util.hpp"
#include "routes/routes.hpp"

namespace tesmora {

namespace {

// NULL columns become nullopt, so an unset key field stays distinct from an empty string.
std::optional<std::string> optional_text(const SQLite::Column& column) {
    if (column.isNull()) return std::nullopt;
    return column.getString();
}

// A literal (not a runtime concatenation) so each query below is one constant string.
#define SELECT_DEVICES                                                                             \
    "SELECT id, user_id, public_key, device_label, signing_public_key, signed_prekey_public_key, " \
    "signed_prekey_signature, created_at FROM devices "

// Column indices follow the order in SELECT_DEVICES, so changing that list means changing these
// indices. Columns 4 to 6 may be NULL.
DeviceRow read_device(SQLite::Statement& query) {
    return {query.getColumn(0).getString(),    query.getColumn(1).getString(),    query.getColumn(2).getString(),
            query.getColumn(3).getString(),    optional_text(query.getColumn(4)), optional_text(query.getColumn(5)),
            optional_text(query.getColumn(6)), query.getColumn(7).getString()};
}

// Trims the label. An empty result becomes `fallback`, and anything longer than
// max_device_label_length as counted by utf8_length is refused with 400.
std::string label_from(const std::string& text, const char* fallback) {
    std::string label = trim(text);
    if (label.empty()) return fallback;
    if (utf8_length(label) > max_device_label_length) {
        throw bad_request("Device labels are at most " + std::to_string(max_device_label_length) + " characters");
    }
    return label;
}

Response register_device(RequestContext& ctx) {
    auto fields = ctx.fields();
    // required_base64 checks the identity key against key_bytes before anything is stored.
    std::string public_key = fields.required_base64("public_key", key_bytes);
    std::string label = label_from(fields.optional_string("device_label").value_or(""), "Device");
    // A new device has no signing key or signed prekey; set_signing_key supplies the signing key
    // later.
    DeviceRow device{new_id(), ctx.user_id(), public_key, label, std::nullopt, std::nullopt, std::nullopt, now_iso()};
    SQLite::Statement insert(ctx.db(),
                             "INSERT INTO devices (id, user_id, public_key, device_label, created_at) "
                             "VALUES (?, ?, ?, ?, ?)");
    insert.bind(1, device.id);
    insert.bind(2, device.user_id);
    insert.bind(3, device.public_key);
    insert.bind(4, device.device_label);
    insert.bind(5, device.created_at);
    insert.exec();
    return Response::json(device_record(device), 201);
}

Response list_devices(RequestContext& ctx) {
    // rowid orders devices that share the same created_at value.
    SQLite::Statement query(ctx.db(), SELECT_DEVICES "WHERE user_id = ? ORDER BY created_at, rowid");
    query.bind(1, ctx.user_id());
    boost::json::array devices;
    while (query.executeStep()) devices.push_back(device_record(read_device(query)));
    return Response::json(devices);
}

Response rename_device(RequestContext& ctx) {
    // The label is validated before ownership is checked, so a bad label gives 400 even for a
    // device that is not the caller's.
    std::string label = label_from(ctx.fields().required_string("device_label"), "Unnamed device");
    auto device = require_own_device(ctx.db(), ctx.user_id(), ctx.param("id"));
    SQLite::Statement update(ctx.db(), "UPDATE devices SET device_label = ? WHERE id = ?");
    update.bind(1, label);
    update.bind(2, device.id);
    update.exec();
    device.device_label = label;
    return Response::json(device_record(device));
}

// Prekeys, session backups and ledgers of the device go with it (foreign keys cascade).
Response remove_device(RequestContext& ctx) {
    auto device = require_own_device(ctx.db(), ctx.user_id(), ctx.param("id"));
    SQLite::Statement drop(ctx.db(), "DELETE FROM devices WHERE id = ?");
    drop.bind(1, device.id);
    drop.exec();
    return Response::ok();
}

Response set_signing_key(RequestContext& ctx) {
    std::string key = ctx.fields().required_base64("signing_public_key", key_bytes);
    auto device = require_own_device(ctx.db(), ctx.user_id(), ctx.param("id"));
    // Sending the current key again changes nothing and keeps the signed prekey; only a different
    // key clears it. The response is the same either way.
    if (device.signing_public_key != key) {
        // A signed prekey vouched for by the old key can no longer be verified by peers.
        SQLite::Statement update(ctx.db(),
                                 "UPDATE devices SET signing_public_key = ?, signed_prekey_public_key = NULL, "
                                 "signed_prekey_signature = NULL WHERE id = ?");
        update.bind(1, key);
        update.bind(2, device.id);
        update.exec();
    }
    return Response::ok();
}

}  // namespace

// nullopt when no device has this id; ownership is not checked here.
std::optional<DeviceRow> find_device(Database& db, const std::string& device_id) {
    SQLite::Statement query(db, SELECT_DEVICES "WHERE id = ?");
    query.bind(1, device_id);
    if (!query.executeStep()) return std::nullopt;
    return read_device(query);
}

DeviceRow require_own_device(Database& db, const std::string& user_id, const std::string& device_id) {
    auto device = find_device(db, device_id);
    // A device of another user gets the same 404 as a missing one, so the ids of other people's
    // devices cannot be probed.
    if (!device || device->user_id != user_id) throw not_found("Device not found");
    return *device;
}

// Reports only whether the signing key and signed prekey are set, never their values.
boost::json::object device_record(const DeviceRow& device) {
    return {{"id", device.id},
            {"device_label", device.device_label},
            {"public_key", device.public_key},
            {"created_at", device.created_at},
            {"has_signing_key", device.signing_public_key.has_value()},
            {"has_signed_prekey", device.signed_prekey_public_key.has_value()}};
}

#undef SELECT_DEVICES

// Every route is under users/me, and the id-based ones go through require_own_device, so calls act
// only on the signed-in user's devices.
void register_device_routes(Router& router) {
    router.post("/api/v1/users/me/devices", register_device);
    router.get("/api/v1/users/me/devices", list_devices);
    router.patch("/api/v1/users/me/devices/{id}", rename_device);
    router.del("/api/v1/users/me/devices/{id}", remove_device);
    router.put("/api/v1/users/me/devices/{id}/signing-key", set_signing_key);
}

}  // namespace tesmora
