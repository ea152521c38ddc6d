// Stored uploads: files kept under random names in DATA/uploads and served at "/uploads/<name>".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/context.hpp"
#include "db/database.hpp"

namespace tesmora {

struct UploadRow {
    std::string name;
    std::optional<std::string> user_id;  // uploader; null once the account is gone
    std::int64_t size = 0;
    std::string content_type;
};

// What `user_id` may still store under the per-account upload quota, and the answer once it is spent.
struct UploadRoom {
    std::uint64_t bytes = 0;
    std::string refusal;
};
UploadRoom upload_room(Database& db, std::uint64_t quota, const std::string& user_id);

// Moves the form's file part into storage as an upload of the caller, typed `content_type`;
// answers its address.
std::string keep_upload(RequestContext& ctx, const std::string& part, const std::string& content_type);
// The server-relative address of an upload.
std::string upload_url(const std::string& name);
// The upload an address from `upload_url` names, or nullopt for anything else.
std::optional<UploadRow> find_upload_by_url(Database& db, const std::string& url);
// The upload `url` names when `user_id` uploaded it; nullopt for anyone else's file (using it would
// keep it alive after its owner deleted it) and for anything that is not an upload.
std::optional<UploadRow> find_own_upload(Database& db, const std::string& url, const std::string& user_id);

}  // namespace tesmora
