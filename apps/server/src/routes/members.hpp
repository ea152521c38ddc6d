// Membership of a server: the member record and taking someone out of a server.
#pragma once

#include <boost/json/object.hpp>

#include <optional>
#include <string>

#include "core/context.hpp"
#include "gateway/hub.hpp"
#include "routes/server_access.hpp"
#include "routes/users.hpp"

namespace tesmora {

boost::json::object member_record(const UserRow& user, const MemberRow& member, const ServerRow& server,
                                  const Hub& hub);

// Removes the user from the server (voice, custom roles, membership) and announces
// "member_left"; with a reason ("kicked", "banned") the user also receives "removed_from_server".
void remove_member(RequestContext& ctx, const ServerRow& server, const std::string& user_id,
                   const std::optional<std::string>& reason);

// The nickname shown for the user in the server, when they are a member and have one.
std::optional<std::string> server_nickname(Database& db, const std::string& server_id, const std::string& user_id);

}  // namespace tesmora
