// SQLite access: a pool of WAL-mode connections (one per busy worker) and the schema migrations.
#pragma once

#include <SQLiteCpp/Database.h>

#include <atomic>
#include <cstdint>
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
    // Statements started on any connection of the pool so far: lets tests and benchmarks see that
    // a request costs a fixed number of queries.
    std::uint64_t statements_started() const { return statements_.load(); }
    // Applies every migration newer than the database's `user_version`, in order.
    void migrate(const std::vector<Migration>& migrations);

private:
    std::unique_ptr<Database> open() const;
    void release(std::unique_ptr<Database> connection);

    std::filesystem::path file_;
    mutable std::atomic<std::uint64_t> statements_{0};
    std::mutex mutex_;
    std::vector<std::unique_ptr<Database>> idle_;
};

// Applies pending migrations to one connection; exposed for tests of the runner itself.
void apply_migrations(Database& db, const std::vector<Migration>& migrations);

}  // namespace tesmora
