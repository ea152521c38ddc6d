/*
 * Measures a server's message and attachment storage against UsageCaps and removes what exceeds
 * them. The counting helpers query messages through the shared in_server channel filter.
 * read_by_everyone turns each channel's per-viewer read markers into a floor, and candidates and
 * unread_count use that floor to split read messages from unread ones. sweep_server and
 * make_room_for_attachment only change rows and record those changes in a SweepResult;
 * announce_sweep then emits the events and releases the files once the surrounding transaction has
 * committed. The usage route runs that sequence and reports the resulting counts next to the caps.
 */
#include "routes/usage.hpp"

#include <SQLiteCpp/Transaction.h>

#include <algorithm>
#include <map>

#include "core/app.hpp"
#include "core/errors.hpp"
#include "core/util.hpp"
#include "routes/routes.hpp"
#include "routes/row_helpers.hpp"
#include "routes/server_access.hpp"
#include "routes/stored_files.hpp"

namespace tesmora {

namespace {

// Runs a single-row aggregate whose SQL takes the server id as its first parameter and answers the
// first column. Every caller passes a COUNT or a COALESCE'd SUM, so a row comes back even when
// nothing matches.
std::int64_t count_of(Database& db, const std::string& sql, const std::string& server_id) {
    SQLite::Statement query(db, sql);
    query.bind(1, server_id);
    query.executeStep();
    return query.getColumn(0).getInt64();
}

// The parameter is numbered ?1 so that the same bound server id serves this filter alongside any
// further parameters the enclosing statement adds, such as sweep_server's ?2 cutoff.
const std::string in_server = "channel_id IN (SELECT id FROM channels WHERE server_id = ?1)";

std::int64_t message_count(Database& db, const std::string& server_id) {
    return count_of(db, "SELECT COUNT(*) FROM messages WHERE " + in_server, server_id);
}

// Only messages still holding an attachment are summed. Eviction clears the URL and zeroes
// attachment_bytes, so evicted files stop counting.
std::int64_t attachment_bytes_used(Database& db, const std::string& server_id) {
    return count_of(
        db, "SELECT COALESCE(SUM(attachment_bytes), 0) FROM messages WHERE attachment_url IS NOT NULL AND " + in_server,
        server_id);
}

// Per channel of the server: the highest message every current viewer has read.
std::map<std::string, std::int64_t> read_by_everyone(Database& db, const std::string& server_id) {
    // A server that cannot be found yields an empty map, so nothing is deleted through the read or
    // unread caps and nothing counts as unread.
    std::map<std::string, std::int64_t> floors;
    auto server = find_server(db, server_id);
    if (!server) return floors;
    PermissionResolver resolver(db, *server);
    auto members = load_members(db, server_id);
    std::vector<Standing> standings;
    standings.reserve(members.size());
    // Each member's standing is resolved once and reused for every channel; only the channel-level
    // view check differs per channel.
    for (const auto& member : members) standings.push_back(resolver.standing(member));
    SQLite::Statement channels(db, "SELECT id FROM channels WHERE server_id = ?");
    channels.bind(1, server_id);
    SQLite::Statement marker(db, "SELECT last_read_seq FROM channel_reads WHERE channel_id = ? AND user_id = ?");
    while (channels.executeStep()) {
        std::string channel = channels.getColumn(0).getString();
        // The floor starts at the int64 maximum. A channel that no current member can view keeps
        // that value, so all its messages count as read by everyone and none as unread.
        std::int64_t floor = std::numeric_limits<std::int64_t>::max();
        for (const auto& standing : standings) {
            if (!resolver.in_channel(standing, channel).allows(Permission::ViewChannel)) continue;
            marker.bind(1, channel);
            marker.bind(2, standing.user_id());
            // A viewer with no channel_reads row counts as having read nothing. Example: markers
            // of 40 and 55 plus one viewer without a row give a floor of 0.
            floor = std::min(floor, marker.executeStep() ? marker.getColumn(0).getInt64() : 0);
            // Resetting lets the one prepared marker query be rebound for the next viewer and
            // channel.
            marker.reset();
        }
        floors[channel] = floor;
    }
    return floors;
}

struct Candidate {
    std::int64_t seq;
    std::string id;
    std::string channel_id;
};

// Unpinned messages of each channel, read by everyone (`read` true) or not, oldest first.
std::vector<Candidate> candidates(Database& db, const std::map<std::string, std::int64_t>& floors, bool read,
                                  std::int64_t limit) {
    std::vector<Candidate> found;
    // "seq <= floor" selects messages every viewer has read, and "seq > floor" selects those some
    // viewer has not. Pinned messages never qualify either way.
    SQLite::Statement query(db, sql({"SELECT seq, id FROM messages WHERE channel_id = ? AND is_pinned = 0 AND ",
                                     read ? "seq <= ?" : "seq > ?", " ORDER BY seq LIMIT ?"}));
    for (const auto& [channel, floor] : floors) {
        query.bind(1, channel);
        query.bind(2, floor);
        query.bind(3, limit);
        while (query.executeStep())
            found.push_back({query.getColumn(0).getInt64(), query.getColumn(1).getString(), channel});
        query.reset();
    }
    // The LIMIT applies per channel, so the merged list is sorted and cut again. Example: with a
    // limit of 3 and channels yielding seqs {1,4,9} and {2,3,7}, sorting gives 1,2,3,4,7,9 and the
    // cut keeps 1,2,3, the oldest overall.
    std::sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) { return a.seq < b.seq; });
    if (static_cast<std::int64_t>(found.size()) > limit) found.resize(static_cast<std::size_t>(limit));
    return found;
}

// Counts every message above its channel's floor, pinned ones included.
std::int64_t unread_count(Database& db, const std::map<std::string, std::int64_t>& floors) {
    std::int64_t count = 0;
    SQLite::Statement query(db, "SELECT COUNT(*) FROM messages WHERE channel_id = ? AND seq > ?");
    for (const auto& [channel, floor] : floors) {
        query.bind(1, channel);
        query.bind(2, floor);
        query.executeStep();
        count += query.getColumn(0).getInt64();
        query.reset();
    }
    return count;
}

void delete_candidates(Database& db, const std::vector<Candidate>& doomed, SweepResult& result) {
    // The delete matches on seq alone, so seq is relied on to identify one message across
    // channels. RETURNING hands back the attachment URL so the file can be released later.
    SQLite::Statement drop(db, "DELETE FROM messages WHERE seq = ? RETURNING attachment_url");
    for (const auto& candidate : doomed) {
        drop.bind(1, candidate.seq);
        drop.executeStep();
        result.deleted.push_back({candidate.id, candidate.channel_id, optional_column(drop.getColumn(0))});
        drop.reset();
    }
}

}  // namespace

// Uses the same cutoff that sweep_server binds for its expiry delete. A message created exactly
// retention-count units before now already counts as past.
bool past_retention(const UsageCaps& caps, std::int64_t created_unix) {
    return created_unix <= now_unix() - caps.retention.count();
}

std::int64_t pinned_count(Database& db, const std::string& server_id) {
    return count_of(db, "SELECT COUNT(*) FROM messages WHERE is_pinned = 1 AND " + in_server, server_id);
}

void make_room_for_attachment(Database& db, const UsageCaps& caps, const std::string& server_id, std::int64_t bytes,
                              SweepResult& result) {
    // A file larger than the whole quota is refused up front, because no amount of eviction could
    // make room for it.
    auto quota = static_cast<std::int64_t>(caps.attachment_bytes);
    if (bytes > quota) throw ApiError(413, "This file is larger than the server's attachment storage");
    std::int64_t used = attachment_bytes_used(db, server_id);
    SQLite::Statement oldest(db,
                             "SELECT seq, id, channel_id, attachment_url, attachment_bytes FROM messages "
                             "WHERE attachment_url IS NOT NULL AND is_pinned = 0 AND " +
                                 in_server + " ORDER BY seq LIMIT 1");
    SQLite::Statement evict(db,
                            "UPDATE messages SET attachment_url = NULL, attachment_bytes = 0, "
                            "attachment_evicted = 1 WHERE seq = ?");
    // Example: with a quota of 100, usage of 80 and a new file of 30 bytes, 110 exceeds 100.
    // Evicting a 15-byte attachment leaves 65 + 30 = 95, so the loop stops after one pass.
    while (used + bytes > quota) {
        oldest.bind(1, server_id);
        if (!oldest.executeStep()) {
            // Only pinned attachments are left at this point, and those are never evicted.
            throw ApiError(413, "The server's attachment storage is full of pinned attachments");
        }
        result.evicted.push_back(
            {oldest.getColumn(1).getString(), oldest.getColumn(2).getString(), oldest.getColumn(3).getString()});
        used -= oldest.getColumn(4).getInt64();
        evict.bind(1, oldest.getColumn(0).getInt64());
        // The select is reset before the update runs. The next pass then re-executes it and,
        // because this row's URL is now null, finds the next oldest attachment.
        oldest.reset();
        evict.exec();
        evict.reset();
    }
}

void sweep_server(Database& db, const UsageCaps& caps, const std::string& server_id, SweepResult& result) {
    // Expired unpinned messages are deleted first, so the cap checks below count only what
    // retention keeps.
    SQLite::Statement expired(db, "DELETE FROM messages WHERE is_pinned = 0 AND created_unix <= ?2 AND " + in_server +
                                      " RETURNING id, channel_id, attachment_url");
    expired.bind(1, server_id);
    expired.bind(2, now_unix() - caps.retention.count());
    while (expired.executeStep()) {
        result.deleted.push_back({expired.getColumn(0).getString(), expired.getColumn(1).getString(),
                                  optional_column(expired.getColumn(2))});
    }
    expired.reset();

    // Read state is costly to work out; only look when a cap can be exceeded at all.
    std::int64_t total = message_count(db, server_id);
    // Unread messages are a subset of all messages, so when the total is within both caps neither
    // cap can be exceeded.
    if (total <= caps.messages && total <= caps.unread_backlog) return;
    auto floors = read_by_everyone(db, server_id);
    if (total > caps.messages) {
        // Example: with a message cap of 1000 and 1050 messages left, up to the 50 oldest unpinned
        // messages that everyone has read are deleted. Fewer go when not enough messages are read
        // by everyone.
        delete_candidates(db, candidates(db, floors, true, total - caps.messages), result);
    }
    // Counted after the first deletion, using the same floors. That deletion removed only messages
    // at or below a floor, so it leaves this count unchanged.
    std::int64_t unread = unread_count(db, floors);
    if (unread > caps.unread_backlog) {
        // Unlike the step above, this deletes messages that some viewer has not read yet.
        delete_candidates(db, candidates(db, floors, false, unread - caps.unread_backlog), result);
    }
}

void announce_sweep(RequestContext& ctx, const SweepResult& result) {
    // Gathers attachment URLs from both deleted messages and evicted attachments, so
    // release_uploads sees every file the sweep detached.
    std::vector<std::string> urls;
    for (const auto& message : result.deleted) {
        if (message.attachment_url) urls.push_back(*message.attachment_url);
        // Each deleted message is announced to its channel's viewers, with its id sent under both
        // "message_id" and "id".
        ctx.emit(
            channel_viewers(message.channel_id), "message_deleted",
            boost::json::object{{"message_id", message.id}, {"id", message.id}, {"channel_id", message.channel_id}});
    }
    for (const auto& eviction : result.evicted) {
        urls.push_back(eviction.url);
        ctx.emit(channel_viewers(eviction.channel_id), "message_updated",
                 boost::json::object{{"id", eviction.message_id},
                                     {"channel_id", eviction.channel_id},
                                     {"attachment_url", nullptr},
                                     {"attachment_evicted", true}});
    }
    release_uploads(ctx.services(), ctx.db(), urls);
}

namespace {

Response usage(RequestContext& ctx) {
    auto& db = ctx.db();
    // The report is limited to members who hold ManageServer.
    auto standing = require_member(db, ctx.param("id"), ctx.user_id());
    require_permission(standing, Permission::ManageServer);
    const auto& caps = ctx.services().config.usage;
    SweepResult swept;
    {
        // IMMEDIATE takes the write lock at the start, so the sweep's reads and deletes run
        // without other writes interleaving.
        SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
        sweep_server(db, caps, standing.server.id, swept);
        transaction.commit();
    }
    // This runs after the transaction scope closes, so events and file releases follow only a
    // committed sweep.
    announce_sweep(ctx, swept);
    // The counts below are read after the sweep, so the report shows the state the caps leave
    // behind.
    auto floors = read_by_everyone(db, standing.server.id);
    return Response::json({{"message_count", message_count(db, standing.server.id)},
                           {"message_cap", caps.messages},
                           {"pinned_count", pinned_count(db, standing.server.id)},
                           {"pin_cap", caps.pins},
                           {"unread_backlog_count", unread_count(db, floors)},
                           {"unread_backlog_cap", caps.unread_backlog},
                           {"attachment_bytes_used", attachment_bytes_used(db, standing.server.id)},
                           {"attachment_quota_bytes", static_cast<std::int64_t>(caps.attachment_bytes)}});
}

}  // namespace

void register_usage_routes(Router& router) { router.get("/api/v1/servers/{id}/usage", usage); }

}  // namespace tesmora
