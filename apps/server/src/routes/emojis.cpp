// Custom emojis of a server: everyone lists them; "manage_emojis" uploads (multipart `name` and
// an image `file`) and deletes them.
#include "core/app.hpp"
#include "core/errors.hpp"
#include "core/util.hpp"
#include "net/multipart.hpp"
#include "routes/community_rules.hpp"
#include "routes/routes.hpp"
#include "routes/row_helpers.hpp"
#include "routes/server_access.hpp"
#include "routes/stored_files.hpp"
#include "routes/uploads.hpp"

namespace tesmora {

namespace {

// Reads columns by position: id, name, url, created_by, created_at. Every SELECT that feeds this
// must list them in that order, and created_by may be NULL.
boost::json::object emoji_record(SQLite::Statement& query) {
    return {{"id", query.getColumn(0).getString()},
            {"name", query.getColumn(1).getString()},
            {"url", query.getColumn(2).getString()},
            {"created_by", nullable_text(query.getColumn(3))},
            {"created_at", query.getColumn(4).getString()}};
}

Response list_emojis(RequestContext& ctx) {
    // Only membership is checked here; listing needs no permission.
    auto standing = require_member(ctx.db(), ctx.param("id"), ctx.user_id());
    // rowid breaks ties between emojis that share a created_at value, so the order is stable.
    SQLite::Statement query(ctx.db(),
                            "SELECT id, name, url, created_by, created_at FROM emojis WHERE server_id = ? "
                            "ORDER BY created_at, rowid");
    query.bind(1, standing.server.id);
    boost::json::array emojis;
    while (query.executeStep()) emojis.push_back(emoji_record(query));
    return Response::json(emojis);
}

// Images only, of a type every client can draw.
std::string emoji_type(const UploadedFile& file) {
    // Drops any parameters after ';' and folds case before comparing: "Image/PNG; x=1" becomes
    // "image/png", and that is the value returned.
    std::string type = ascii_lower(trim(file.content_type.substr(0, file.content_type.find(';'))));
    for (const char* allowed : {"image/png", "image/gif", "image/webp", "image/jpeg", "image/avif"}) {
        if (type == allowed) return type;
    }
    // Anything else, an empty content type included, is a 400.
    throw bad_request("An emoji must be a PNG, GIF, WebP, JPEG or AVIF image");
}

Response upload_emoji(RequestContext& ctx) {
    auto& db = ctx.db();
    auto standing = require_member(db, ctx.param("id"), ctx.user_id());
    require_permission(standing, Permission::ManageEmojis);
    auto& form = ctx.form();
    std::string name = emoji_name(form.field("name").value_or(""));
    const UploadedFile* file = form.file("file");
    // A missing part and an empty file are both a 400, and size is checked before type.
    if (file == nullptr || file->size == 0) throw bad_request("An image file part named 'file' is required");
    if (file->size > max_emoji_bytes) {
        // Integer division: a limit of 262144 bytes would read as "256 KB".
        throw ApiError(413, "Emoji images are at most " + std::to_string(max_emoji_bytes / 1024) + " KB");
    }
    std::string type = emoji_type(*file);
    // The name clash is checked before keep_upload, so a 409 leaves no stored file behind. Names
    // are unique per server, not globally.
    SQLite::Statement taken(db, "SELECT 1 FROM emojis WHERE server_id = ? AND name = ?");
    taken.bind(1, standing.server.id);
    taken.bind(2, name);
    if (taken.executeStep()) throw conflict("This server already has an emoji called :" + name + ":");
    // Stores the "file" part under the checked type; the returned URL is what the row keeps.
    std::string url = keep_upload(ctx, "file", type);
    std::string id = new_id();
    SQLite::Statement insert(db,
                             "INSERT INTO emojis (id, server_id, name, url, created_by, created_at) "
                             "VALUES (?, ?, ?, ?, ?, ?)");
    insert.bind(1, id);
    insert.bind(2, standing.server.id);
    insert.bind(3, name);
    insert.bind(4, url);
    insert.bind(5, ctx.user_id());
    insert.bind(6, now_iso());
    insert.exec();
    // Reads the row back so the 201 body has the same shape as the list entries.
    SQLite::Statement query(db, "SELECT id, name, url, created_by, created_at FROM emojis WHERE id = ?");
    query.bind(1, id);
    query.executeStep();
    return Response::json(emoji_record(query), 201);
}

Response delete_emoji(RequestContext& ctx) {
    auto& db = ctx.db();
    auto standing = require_member(db, ctx.param("id"), ctx.user_id());
    require_permission(standing, Permission::ManageEmojis);
    // Matching server_id as well means an emoji id from another server gives a 404 instead of
    // deleting it. RETURNING hands back the URL to release.
    SQLite::Statement drop(db, "DELETE FROM emojis WHERE id = ? AND server_id = ? RETURNING url");
    drop.bind(1, ctx.param("emojiId"));
    drop.bind(2, standing.server.id);
    if (!drop.executeStep()) throw not_found("Emoji not found");
    std::string url = drop.getColumn(0).getString();
    // Finishes the DELETE statement before release_uploads runs its own work on the same
    // connection.
    drop.reset();
    release_uploads(ctx.services(), db, {url});
    return Response::ok();
}

}  // namespace

void register_emoji_routes(Router& router) {
    router.get("/api/v1/servers/{id}/emojis", list_emojis);
    // Upload needs a multipart body so that ctx.form() has the name field and the file part.
    router.add(Method::Post, "/api/v1/servers/{id}/emojis", upload_emoji, Access::User, BodyKind::Multipart);
    router.del("/api/v1/servers/{id}/emojis/{emojiId}", delete_emoji);
}

}  // namespace tesmora
