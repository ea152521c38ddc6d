#include "routes/stored_files.hpp"

#include "core/log.hpp"
#include "routes/uploads.hpp"

namespace tesmora {

namespace {
std::vector<std::string> urls_of(Database& db, const char* sql, const std::string& id) {
    SQLite::Statement query(db, sql);
    query.bind(1, id);
    std::vector<std::string> urls;
    while (query.executeStep()) urls.push_back(query.getColumn(0).getString());
    return urls;
}
}  // namespace

std::vector<std::string> channel_file_urls(Database& db, const std::string& channel_id) {
    return urls_of(db, "SELECT DISTINCT attachment_url FROM messages WHERE channel_id = ? AND attachment_url IS NOT NULL",
                   channel_id);
}

std::vector<std::string> server_file_urls(Database& db, const std::string& server_id) {
    return urls_of(db,
                   "SELECT attachment_url FROM messages WHERE attachment_url IS NOT NULL AND channel_id IN "
                   "(SELECT id FROM channels WHERE server_id = ?1) UNION SELECT url FROM emojis WHERE server_id = ?1",
                   server_id);
}

void release_uploads(Services& services, Database& db, const std::vector<std::string>& urls) {
    for (const auto& url : urls) {
        SQLite::Statement used(db,
                               "SELECT EXISTS (SELECT 1 FROM messages WHERE attachment_url = ?1) "
                               "OR EXISTS (SELECT 1 FROM emojis WHERE url = ?1) "
                               "OR EXISTS (SELECT 1 FROM users WHERE avatar_url = ?1) "
                               "OR EXISTS (SELECT 1 FROM servers WHERE icon_url = ?1)");
        used.bind(1, url);
        used.executeStep();
        if (used.getColumn(0).getInt() != 0) continue;
        auto upload = find_upload_by_url(db, url);
        if (!upload) continue;
        SQLite::Statement drop(db, "DELETE FROM uploads WHERE name = ?");
        drop.bind(1, upload->name);
        drop.exec();
        std::error_code ec;
        std::filesystem::remove(services.uploads_dir / upload->name, ec);
        if (ec) log::warn("could not remove a released upload: " + ec.message());
    }
}

}  // namespace tesmora
