// The ordered list of schema migrations.
#pragma once

#include <vector>

#include "db/database.hpp"

namespace tesmora {

const std::vector<Migration>& all_migrations();

}  // namespace tesmora
