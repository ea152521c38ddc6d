#include "db/migrations.hpp"

namespace tesmora {

// Each migration's SQL lives in its own file (migration_NNNN_*.cpp).
extern const char* const migration_0001_accounts;

const std::vector<Migration>& all_migrations() {
    static const std::vector<Migration> list = {
        {1, "accounts, devices, keys and uploads", migration_0001_accounts},
    };
    return list;
}

}  // namespace tesmora
