#include "db/migrations.hpp"

namespace tesmora {

// Each migration's SQL lives in its own file (migration_NNNN_*.cpp).
extern const char* const migration_0001_accounts;
extern const char* const migration_0002_communities;

const std::vector<Migration>& all_migrations() {
    static const std::vector<Migration> list = {
        {1, "accounts, devices, keys and uploads", migration_0001_accounts},
        {2, "servers, channels, roles, messages, conversations and voice", migration_0002_communities},
    };
    return list;
}

}  // namespace tesmora
