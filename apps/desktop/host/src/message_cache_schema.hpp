#pragma once
// The encrypted message cache: the one database the page may open.

#include "sql_service.hpp"

namespace tesmora {

inline constexpr std::string_view message_cache_database = "sqlite:message-cache.db";

DatabaseRegistration message_cache_registration();

}  // namespace tesmora
