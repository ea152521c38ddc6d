// The device registry: each installation of the client that takes part in encryption.
#pragma once

#include <boost/json/object.hpp>

#include <optional>
#include <string>

#include "db/database.hpp"

namespace tesmora {

struct DeviceRow {
    std::string id;
    std::string user_id;
    std::string public_key;  // X25519 identity key, base64
    std::string device_label;
    std::optional<std::string> signing_public_key;
    std::optional<std::string> signed_prekey_public_key;
    std::optional<std::string> signed_prekey_signature;
    std::string created_at;
};

std::optional<DeviceRow> find_device(Database& db, const std::string& device_id);
// The caller's device `device_id`; 404 when it does not exist or belongs to someone else.
DeviceRow require_own_device(Database& db, const std::string& user_id, const std::string& device_id);
boost::json::object device_record(const DeviceRow& device);

}  // namespace tesmora
