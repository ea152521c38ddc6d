// SQLite access: a pool of WAL-mode connections (one per busy worker) and the schema migrations.
#pragma once

#include <SQLiteCpp/Database.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

namespace tesmora {

using Database = SQLite::Database;

// One schema step. Versions are consecutive from 1; each feature area adds its own step
// (see migrations.cpp) and a step, once released, is never edited.
struct Migration {
    int version;
    const char* name;
    const char* sql;  // one or more statements, run in one transaction
};

class DatabasePool {
public:
    explicit DatabasePool(std::filesystem::path file);
    ~DatabasePool();

    // A connection borrowed for one request (or one gateway frame); returned on destruction.
    class Lease {
    public:
        Lease(DatabasePool& pool, std::unique_ptr<Database> connection);
        Lease(Lease&&) noexcept = default;
        Lease& operator=(Lease&&) = delete;
        ~Lease();
        Database& operator*() const { return *connection_; }
        Database* operator->() const { return connection_.get(); }

    private:
        DatabasePool* pool_;
        std::unique_ptr<Database> connection_;
    };

    Lease acquire();
    // Applies every migration newer than the database's `user_version`, in order.
    void migrate(const std::vector<Migration>& migrations);

private:
    std::unique_ptr<Database> open() const;
    void release(std::unique_ptr<Database> connection);

    std::filesystem::path file_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Database>> idle_;
};

// Applies pending migrations to one connection; exposed for tests of the runner itself.
void apply_migrations(Database& db, const std::vector<Migration>& migrations);

}  // namespace tesmora
