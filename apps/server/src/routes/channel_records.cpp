/*
 * Builds the JSON records of one page of channel messages for a single viewer. The constructor
 * runs one query each for the page's authors, their nicknames in the channel's server, the
 * reactions on the page's messages and the viewer's hidden marks, and keeps the results in maps
 * keyed by user id or message seq. record() then builds each message from those maps without
 * touching the database. ChannelRecords holds the channel by reference, so the ChannelRow must
 * outlive it. reactions_of reads the reactions of a single message and groups them with the same
 * helper.
 */
#include "routes/channel_records.hpp"

#include <algorithm>
#include <iterator>

#include "routes/row_helpers.hpp"

namespace tesmora {

namespace {

// Looks up the emoji by linear search and appends a new entry with count 0 on its first sighting,
// so entries follow first appearance when rows come in rowid order. Example: rows (x,a), (y,b),
// (x,c) give [{x,2,[a,c]}, {y,1,[b]}].
void add_reaction(boost::json::array& reactions, const std::string& emoji, const std::string& user_id) {
    auto it = std::find_if(reactions.begin(), reactions.end(),
                           [&](const boost::json::value& r) { return r.at("emoji").as_string() == emoji; });
    if (it == reactions.end()) {
        reactions.push_back({{"emoji", emoji}, {"count", 0}, {"user_ids", boost::json::array{}}});
        it = std::prev(reactions.end());
    }
    auto& reaction = it->as_object();
    reaction["count"] = reaction["count"].as_int64() + 1;
    reaction["user_ids"].as_array().emplace_back(user_id);
}

// The set drops repeat authors, so each author is looked up once; messages without a user_id add
// nothing.
std::vector<std::string> author_ids(const std::vector<MessageRow>& page) {
    std::set<std::string> ids;
    for (const auto& message : page) {
        if (message.user_id) ids.insert(*message.user_id);
    }
    return {ids.begin(), ids.end()};
}

}  // namespace

ChannelRecords::ChannelRecords(Database& db, const ChannelRow& channel, std::string viewer,
                               const std::vector<MessageRow>& page)
    : channel_(channel), viewer_(std::move(viewer)) {
    auto authors = author_ids(page);
    authors_ = users_by_id(db, authors);
    std::string seqs = seq_list(page);

    SQLite::Statement nicknames(db,
                                "SELECT user_id, nickname FROM server_members WHERE server_id = ? "
                                "AND user_id IN (SELECT value FROM json_each(?))");
    nicknames.bind(1, channel.server_id);
    nicknames.bind(2, id_list(authors));
    while (nicknames.executeStep()) {
        nicknames_[nicknames.getColumn(0).getString()] =
            nicknames.getColumn(1).isNull() ? std::nullopt : std::optional(nicknames.getColumn(1).getString());
    }

    SQLite::Statement reactions(db,
                                "SELECT message_seq, emoji, user_id FROM message_reactions "
                                "WHERE message_seq IN (SELECT value FROM json_each(?)) ORDER BY rowid");
    reactions.bind(1, seqs);
    while (reactions.executeStep()) {
        add_reaction(reactions_[reactions.getColumn(0).getInt64()], reactions.getColumn(1).getString(),
                     reactions.getColumn(2).getString());
    }

    // Hidden marks belong to the viewer, so the same page can give different is_hidden values to
    // different viewers.
    SQLite::Statement hidden(db,
                             "SELECT message_seq FROM hidden_messages WHERE user_id = ? "
                             "AND message_seq IN (SELECT value FROM json_each(?))");
    hidden.bind(1, viewer_);
    hidden.bind(2, seqs);
    while (hidden.executeStep()) hidden_.insert(hidden.getColumn(0).getInt64());
}

boost::json::object ChannelRecords::record(const MessageRow& message) const {
    // An author missing from authors_ leaves author null, and the author-derived fields below
    // become null instead of failing.
    const UserRow* author = nullptr;
    if (message.user_id) {
        auto it = authors_.find(*message.user_id);
        if (it != authors_.end()) author = &it->second;
    }
    auto record = message_record_base(message, author);
    auto nickname = message.user_id ? nicknames_.find(*message.user_id) : nicknames_.end();
    boost::json::array mentions;
    for (const auto& id : message.mentioned_user_ids) mentions.emplace_back(id);
    auto reactions = reactions_.find(message.seq);
    record["channel_id"] = channel_.id;
    record["server_id"] = channel_.server_id;
    record["nickname"] = nickname != nicknames_.end() ? nullable(nickname->second) : boost::json::value(nullptr);
    record["avatar_url"] = author ? nullable(author->avatar_url) : boost::json::value(nullptr);
    record["patron_tier"] = author ? boost::json::value(author->patron_tier) : boost::json::value(nullptr);
    record["attachment_evicted"] = message.attachment_evicted;
    record["reactions"] = reactions != reactions_.end() ? reactions->second : boost::json::array{};
    record["mentioned_user_ids"] = std::move(mentions);
    record["is_pinned"] = message.is_pinned;
    // The pin plaintext is sent only while the message is pinned, even if a stored value is still
    // present.
    record["pin_plaintext_content"] =
        message.is_pinned ? nullable(message.pin_plaintext_content) : boost::json::value(nullptr);
    record["is_locked"] = message.is_locked;
    record["is_hidden"] = hidden_.count(message.seq) != 0;
    return record;
}

boost::json::array reactions_of(Database& db, std::int64_t seq) {
    SQLite::Statement query(db, "SELECT emoji, user_id FROM message_reactions WHERE message_seq = ? ORDER BY rowid");
    query.bind(1, seq);
    boost::json::array reactions;
    while (query.executeStep()) add_reaction(reactions, query.getColumn(0).getString(), query.getColumn(1).getString());
    return reactions;
}

}  // namespace tesmora
