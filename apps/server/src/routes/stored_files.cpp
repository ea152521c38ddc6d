/*
 * Finds the upload addresses that a channel's or a server's rows point at, and deletes uploads
 * (the database row, then the file) once no message, emoji, avatar or server icon names them any
 * more. Callers gather addresses with channel_file_urls or server_file_urls before deleting the
 * referring rows, then pass them to release_uploads after the delete has committed.
 * sweep_unreferenced_uploads is a separate path that drops old uploads that were never referenced
 * at all. Both paths ask upload_referenced, so the columns listed there alone decide which uploads
 * stay.
 */
#include "routes/stored_files.hpp"

#include <SQLiteCpp/Transaction.h>

#include "core/log.hpp"
#include "routes/uploads.hpp"

namespace tesmora {

namespace {
// Runs a query with a single bound id and collects its first column as strings, in the order the
// query returns them.
std::vector<std::string> urls_of(Database& db, const char* sql, const std::string& id) {
    SQLite::Statement query(db, sql);
    query.bind(1, id);
    std::vector<std::string> urls;
    while (query.executeStep()) urls.push_back(query.getColumn(0).getString());
    return urls;
}

// Every place that can hold an upload's address; a new one must be added here.
bool upload_referenced(Database& db, const std::string& url) {
    // The numbered parameter ?1 is reused in all four subqueries, so one bind covers every table,
    // and the OR of EXISTS yields a single 0 or 1.
    SQLite::Statement used(db,
                           "SELECT EXISTS (SELECT 1 FROM messages WHERE attachment_url = ?1) "
                           "OR EXISTS (SELECT 1 FROM emojis WHERE url = ?1) "
                           "OR EXISTS (SELECT 1 FROM users WHERE avatar_url = ?1) "
                           "OR EXISTS (SELECT 1 FROM servers WHERE icon_url = ?1)");
    used.bind(1, url);
    used.executeStep();
    return used.getColumn(0).getInt() != 0;
}

// The row goes first, then the file. The error_code form of remove does not throw, so a file that
// can't be removed is only logged and does not fail the caller.
void drop_upload(Services& services, Database& db, const std::string& name) {
    SQLite::Statement drop(db, "DELETE FROM uploads WHERE name = ?");
    drop.bind(1, name);
    drop.exec();
    std::error_code ec;
    std::filesystem::remove(services.uploads_dir / name, ec);
    if (ec) log::warn("could not remove a released upload: " + ec.message());
}
}  // namespace

// DISTINCT lists an attachment only once, even when several messages in the channel share it.
std::vector<std::string> channel_file_urls(Database& db, const std::string& channel_id) {
    return urls_of(db,
                   "SELECT DISTINCT attachment_url FROM messages WHERE channel_id = ? AND attachment_url IS NOT NULL",
                   channel_id);
}

// UNION also drops duplicates, so an address used by both a message and an emoji appears once. ?1
// binds the server id for both halves.
std::vector<std::string> server_file_urls(Database& db, const std::string& server_id) {
    return urls_of(db,
                   "SELECT attachment_url FROM messages WHERE attachment_url IS NOT NULL AND channel_id IN "
                   "(SELECT id FROM channels WHERE server_id = ?1) UNION SELECT url FROM emojis WHERE server_id = ?1",
                   server_id);
}

// Addresses still named elsewhere are skipped. Addresses that are not "/uploads/..." or have no
// uploads row, such as an external icon link, make find_upload_by_url return nothing and are
// ignored.
void release_uploads(Services& services, Database& db, const std::vector<std::string>& urls) {
    for (const auto& url : urls) {
        if (upload_referenced(db, url)) continue;
        if (auto upload = find_upload_by_url(db, url)) drop_upload(services, db, upload->name);
    }
}

// created_at is compared as ISO text against strftime output in the same format. For example, a
// grace of 3600 s binds the modifier "-3600 seconds" and selects uploads made at least an hour
// ago.
std::size_t sweep_unreferenced_uploads(Services& services, std::chrono::seconds grace) {
    auto db = services.db.acquire();
    std::vector<std::string> old;
    {
        SQLite::Statement query(
            *db, "SELECT name FROM uploads WHERE created_at <= strftime('%Y-%m-%dT%H:%M:%fZ', 'now', ?)");
        query.bind(1, "-" + std::to_string(grace.count()) + " seconds");
        while (query.executeStep()) old.push_back(query.getColumn(0).getString());
    }
    // Names are read first, and the select is closed by the inner scope, before any per-upload
    // write transaction starts.
    std::size_t swept = 0;
    for (const auto& name : old) {
        // Checked and deleted in one transaction: a message naming it cannot slip in between.
        SQLite::Transaction transaction(*db, SQLite::TransactionBehavior::IMMEDIATE);
        // Leaving the loop body through continue without commit lets the transaction's destructor
        // roll back, so only dropped uploads are counted.
        if (upload_referenced(*db, upload_url(name))) continue;
        drop_upload(services, *db, name);
        transaction.commit();
        ++swept;
    }
    if (swept > 0) log::info("swept " + std::to_string(swept) + " uploads that nothing refers to");
    return swept;
}

}  // namespace tesmora
