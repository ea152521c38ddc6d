// GET /servers/{id}/audit-log: moderators read the record, paged by `before` (an entry id).
#include "routes/audit_log.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/app.hpp"
#include "core/errors.hpp"
#include "core/util.hpp"
#include "routes/community_rules.hpp"
#include "routes/row_helpers.hpp"
#include "routes/server_access.hpp"

namespace tesmora {

void record_audit(Database& db, const AuditEntry& entry) {
    SQLite::Statement insert(db,
                             "INSERT INTO audit_log (id, server_id, action, actor_id, target_id, target_channel_name, "
                             "metadata, reason, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    // The entry id and timestamp are made here, and metadata is stored as serialised JSON text.
    insert.bind(1, new_id());
    insert.bind(2, entry.server_id);
    insert.bind(3, entry.action);
    insert.bind(4, entry.actor_id);
    bind_optional(insert, 5, entry.target_id);
    bind_optional(insert, 6, entry.target_channel_name);
    insert.bind(7, boost::json::serialize(entry.metadata));
    bind_optional(insert, 8, entry.reason);
    insert.bind(9, now_iso());
    insert.exec();
}

namespace {

Response audit_log(RequestContext& ctx) {
    auto& db = ctx.db();
    auto standing = require_member(db, ctx.param("id"), ctx.user_id());
    // Members with rank below 2 are refused.
    if (standing.rank < 2) throw forbidden("Only moderators can read the audit log");
    auto limit = page_limit(ctx, audit_page_default, audit_page_max);
    // Without a cursor, before starts at the largest int64, so the first page holds the newest
    // entries.
    std::int64_t before = std::numeric_limits<std::int64_t>::max();
    if (auto cursor = ctx.query("before")) {
        // The cursor is an entry id translated to its seq. It must belong to this server, or the
        // request is a 400.
        SQLite::Statement find(db, "SELECT seq FROM audit_log WHERE id = ? AND server_id = ?");
        find.bind(1, *cursor);
        find.bind(2, standing.server.id);
        if (!find.executeStep()) throw bad_request("'before' does not name an entry of this audit log");
        before = find.getColumn(0).getInt64();
    }
    // The LEFT JOINs keep entries whose actor or target user row is gone, with null usernames.
    // Since seq < before, the cursor entry itself is left out, so passing the last id of one page
    // yields the next.
    SQLite::Statement query(db,
                            "SELECT a.id, a.action, a.actor_id, actor.username, a.target_id, target.username, "
                            "a.target_channel_name, a.metadata, a.reason, a.created_at FROM audit_log a "
                            "LEFT JOIN users actor ON actor.id = a.actor_id "
                            "LEFT JOIN users target ON target.id = a.target_id "
                            "WHERE a.server_id = ? AND a.seq < ? ORDER BY a.seq DESC LIMIT ?");
    query.bind(1, standing.server.id);
    query.bind(2, before);
    query.bind(3, limit);
    boost::json::array entries;
    while (query.executeStep()) {
        boost::system::error_code ec;
        // Metadata that fails to parse, or is not an object, is returned as {}.
        auto metadata = boost::json::parse(query.getColumn(7).getString(), ec);
        entries.push_back({{"id", query.getColumn(0).getString()},
                           {"action", query.getColumn(1).getString()},
                           {"actor_id", nullable_text(query.getColumn(2))},
                           {"actor_username", nullable_text(query.getColumn(3))},
                           {"target_id", nullable_text(query.getColumn(4))},
                           {"target_username", nullable_text(query.getColumn(5))},
                           {"target_channel_name", nullable_text(query.getColumn(6))},
                           {"metadata", ec || !metadata.is_object() ? boost::json::object{} : metadata},
                           {"reason", nullable_text(query.getColumn(8))},
                           {"created_at", query.getColumn(9).getString()}});
    }
    return Response::json(entries);
}

}  // namespace

void register_audit_log_routes(Router& router) { router.get("/api/v1/servers/{id}/audit-log", audit_log); }

}  // namespace tesmora
