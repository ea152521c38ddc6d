/*
 * Collects each migration's SQL, which is defined in its own translation unit, into one list
 * ordered by version. The list is built once on the first call as a function-local static and is
 * returned by reference.
 */
#include "db/migrations.hpp"

namespace tesmora {

// Each migration's SQL lives in its own file (migration_NNNN_*.cpp).
extern const char* const migration_0001_accounts;
extern const char* const migration_0002_communities;
extern const char* const migration_0003_ledger_pruning;

const std::vector<Migration>& all_migrations() {
    static const std::vector<Migration> list = {
        {1, "accounts, devices, keys and uploads", migration_0001_accounts},
        {2, "servers, channels, roles, messages, conversations and voice", migration_0002_communities},
        {3, "prunable consumed-skipped-key ledger", migration_0003_ledger_pruning},
    };
    return list;
}

}  // namespace tesmora
