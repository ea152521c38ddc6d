// File uploads (multipart, part "file") and serving them back.
#include "routes/uploads.hpp"

#include "core/app.hpp"
#include "core/errors.hpp"
#include "core/util.hpp"
#include "net/multipart.hpp"
#include "routes/routes.hpp"

namespace tesmora {

namespace {

// Shared by upload_url and find_upload_by_url, so an address made by one is always read back by
// the other.
constexpr std::string_view url_prefix = "/uploads/";

// Names are random base64url tokens; anything else cannot name an upload.
bool valid_name(std::string_view name) {
    // Capped at 64 characters, and '/' and '.' are not allowed, so a name joined onto uploads_dir
    // stays a single entry in that directory. Invalid names are refused before any query.
    return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

std::optional<UploadRow> find_upload(Database& db, const std::string& name) {
    if (!valid_name(name)) return std::nullopt;
    SQLite::Statement query(db, "SELECT name, user_id, size, content_type FROM uploads WHERE name = ?");
    query.bind(1, name);
    if (!query.executeStep()) return std::nullopt;
    UploadRow row{query.getColumn(0).getString(), std::nullopt, query.getColumn(2).getInt64(),
                  query.getColumn(3).getString()};
    // user_id is nullable in the table, so it is read only when present.
    if (!query.getColumn(1).isNull()) row.user_id = query.getColumn(1).getString();
    return row;
}

std::int64_t uploaded_bytes(Database& db, const std::string& user_id) {
    // SUM over no rows is NULL; COALESCE makes an account with no uploads report 0.
    SQLite::Statement query(db, "SELECT COALESCE(SUM(size), 0) FROM uploads WHERE user_id = ?");
    query.bind(1, user_id);
    query.executeStep();
    return query.getColumn(0).getInt64();
}

// The media type as declared, reduced to "type/subtype" in lower case.
std::string declared_type(const std::string& content_type) {
    // For example, "Image/PNG; charset=x" becomes "image/png". An empty value or one without '/'
    // or with other characters becomes application/octet-stream.
    std::string type = ascii_lower(trim(content_type.substr(0, content_type.find(';'))));
    bool plausible =
        type.size() <= 100 && type.find('/') != std::string::npos && std::all_of(type.begin(), type.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   std::string_view("!#$&^_.+-/").find(c) != std::string_view::npos;
        });
    return plausible ? type : "application/octet-stream";
}

// Types served as themselves. Everything else (HTML, SVG, scripts...) is served as an opaque
// download, so an upload can never run as a page of this server's origin.
bool served_inline(const std::string& type) {
    static const std::vector<std::string_view> safe = {"image/png",  "image/jpeg",      "image/gif",  "image/webp",
                                                       "image/avif", "image/bmp",       "audio/mpeg", "audio/ogg",
                                                       "audio/wav",  "audio/webm",      "video/mp4",  "video/webm",
                                                       "video/ogg",  "application/pdf", "text/plain"};
    // The match is exact, which works because declared_type already stored the type in lower case.
    return std::find(safe.begin(), safe.end(), type) != safe.end();
}

Response upload(RequestContext& ctx) {
    const UploadedFile* file = ctx.form().file("file");
    if (file == nullptr) throw bad_request("A file part named 'file' is required");
    // The size is read before keep_upload moves the file away.
    auto size = static_cast<int64_t>(file->size);
    std::string type = declared_type(file->content_type);
    std::string url = keep_upload(ctx, "file", type);
    return Response::json({{"url", url}, {"size", size}, {"content_type", type}}, 201);
}

Response serve(RequestContext& ctx) {
    auto row = find_upload(ctx.db(), ctx.param("name"));
    if (!row) throw not_found("Not found");
    Response response;
    response.file = ctx.services().uploads_dir / row->name;
    bool inline_type = served_inline(row->content_type);
    response.content_type = inline_type ? row->content_type : "application/octet-stream";
    if (!inline_type) response.headers.emplace_back("Content-Disposition", "attachment");
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    response.headers.emplace_back("Content-Security-Policy", "default-src 'none'; sandbox");
    response.headers.emplace_back("Cross-Origin-Resource-Policy", "cross-origin");
    // An upload is not rewritten under the same name here, so clients may keep it cached for a
    // year.
    response.headers.emplace_back("Cache-Control", "private, max-age=31536000, immutable");
    return response;
}

}  // namespace

std::string keep_upload(RequestContext& ctx, const std::string& part, const std::string& content_type) {
    auto& form = ctx.form();
    const UploadedFile* file = form.file(part);
    if (file == nullptr) throw bad_request("A file part named '" + part + "' is required");
    std::string name = random_token(24);
    auto size = static_cast<int64_t>(file->size);
    // Checked again here: another upload of the same account may have finished meanwhile.
    auto room = upload_room(ctx.db(), ctx.services().config.limits.upload_quota, ctx.user_id());
    if (file->size > room.bytes) throw too_large(room.refusal);
    // The file is moved into place before the row insert. If the insert throws, the file is
    // removed and the error rethrown, so no file is kept without its row.
    form.keep_file(part, ctx.services().uploads_dir / name);
    try {
        SQLite::Statement insert(ctx.db(),
                                 "INSERT INTO uploads (name, user_id, size, content_type, created_at) "
                                 "VALUES (?, ?, ?, ?, ?)");
        insert.bind(1, name);
        insert.bind(2, ctx.user_id());
        insert.bind(3, size);
        insert.bind(4, content_type);
        insert.bind(5, now_iso());
        insert.exec();
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove(ctx.services().uploads_dir / name, ignored);
        throw;
    }
    return upload_url(name);
}

UploadRoom upload_room(Database& db, std::uint64_t quota, const std::string& user_id) {
    auto used = static_cast<std::uint64_t>(uploaded_bytes(db, user_id));
    // used is compared before subtracting, so an account over its quota gets 0 instead of an
    // unsigned wrap. For example, a quota of 104857600 with 104857000 used leaves 600 bytes. The
    // message states whole MB by integer division.
    return {used < quota ? quota - used : 0, "You have used the " + std::to_string(quota / (1024 * 1024)) +
                                                 " MB of upload storage this server gives each account"};
}

std::string upload_url(const std::string& name) { return std::string(url_prefix) + name; }

std::optional<UploadRow> find_upload_by_url(Database& db, const std::string& url) {
    // rfind with position 0 is a starts-with test, so only "/uploads/<name>" addresses resolve.
    if (url.rfind(url_prefix, 0) != 0) return std::nullopt;
    return find_upload(db, url.substr(url_prefix.size()));
}

std::optional<UploadRow> find_own_upload(Database& db, const std::string& url, const std::string& user_id) {
    auto upload = find_upload_by_url(db, url);
    // An upload whose stored user_id is null never counts as the caller's own.
    if (!upload || upload->user_id != user_id) return std::nullopt;
    return upload;
}

void register_upload_routes(Router& router) {
    // Uploads take a multipart body from a signed-in user. Serving is public by name.
    router.add(Method::Post, "/api/v1/upload", upload, Access::User, BodyKind::Multipart);
    router.get("/uploads/{name}", serve, Access::Public);
}

}  // namespace tesmora
