/*
 * Defines the message cache's schema as two migrations, numbered 1 and 2, each creating one table
 * plus an index. Each index orders a channel's or conversation's rows newest first, with id
 * breaking ties between equal created_at values.
 */
#include "message_cache_schema.hpp"

namespace tesmora {

// Returns a new registration on every call; the migrations are listed in version order.
DatabaseRegistration message_cache_registration() {
    return DatabaseRegistration{
        std::string(message_cache_database),
        {
            Migration{1, "create cached_channel_messages", R"sql(
CREATE TABLE cached_channel_messages (
  id TEXT PRIMARY KEY,
  channel_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  username TEXT NOT NULL,
  nickname TEXT,
  avatar_url TEXT,
  patron_tier TEXT,
  content TEXT NOT NULL,
  nonce TEXT NOT NULL,
  created_at TEXT NOT NULL,
  is_edited INTEGER NOT NULL,
  updated_at TEXT
);
CREATE INDEX idx_cached_channel_messages_channel
  ON cached_channel_messages (channel_id, created_at DESC, id DESC);
)sql"},
            Migration{2, "create cached_conversation_messages", R"sql(
CREATE TABLE cached_conversation_messages (
  id TEXT PRIMARY KEY,
  conversation_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  username TEXT NOT NULL,
  content TEXT NOT NULL,
  nonce TEXT NOT NULL,
  created_at TEXT NOT NULL,
  is_edited INTEGER NOT NULL
);
CREATE INDEX idx_cached_conversation_messages_conversation
  ON cached_conversation_messages (conversation_id, created_at DESC, id DESC);
)sql"},
        },
    };
}

}  // namespace tesmora
