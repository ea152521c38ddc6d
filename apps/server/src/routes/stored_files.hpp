// Uploaded files that messages and emojis refer to, and their removal once nothing refers to them.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "core/app.hpp"

namespace tesmora {

// Upload addresses used by a channel's messages, or by a whole server's messages and emojis;
// collected before those rows are deleted.
std::vector<std::string> channel_file_urls(Database& db, const std::string& channel_id);
std::vector<std::string> server_file_urls(Database& db, const std::string& server_id);

// Deletes the uploads (row and file) among `urls` that no message, emoji, avatar or server icon
// refers to any more. Call after the referring rows are gone.
void release_uploads(Services& services, Database& db, const std::vector<std::string>& urls);

// Deletes uploads older than `grace` that nothing refers to (uploaded, then never sent, or left
// behind by a client that gave up); answers how many went.
std::size_t sweep_unreferenced_uploads(Services& services, std::chrono::seconds grace);

}  // namespace tesmora
