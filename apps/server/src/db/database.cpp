#include "db/database.hpp"

#include <SQLiteCpp/Transaction.h>
#include <sqlite3.h>

#include <stdexcept>
#include <string>

#include "core/log.hpp"

namespace tesmora {

namespace {
constexpr std::size_t max_idle_connections = 16;
// Passed to SQLite as the busy timeout: a connection that meets a lock held by another waits up to
// 5 seconds before its statement fails.
constexpr int busy_timeout_ms = 5000;
}  // namespace

DatabasePool::DatabasePool(std::filesystem::path file) : file_(std::move(file)) {
    // The first connection switches the file to WAL; the mode is persistent.
    auto connection = open();
    connection->exec("PRAGMA journal_mode = WAL");
    release(std::move(connection));
}

DatabasePool::~DatabasePool() = default;

std::unique_ptr<Database> DatabasePool::open() const {
    // OPEN_NOMUTEX drops SQLite's per-connection locking, which relies on a leased connection
    // being used only by its holder.
    auto db = std::make_unique<Database>(file_, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX,
                                         busy_timeout_ms);
    db->exec("PRAGMA foreign_keys = ON");
    db->exec("PRAGMA synchronous = NORMAL");
    sqlite3_trace_v2(
        db->getHandle(), SQLITE_TRACE_STMT,
        [](unsigned, void* counter, void*, void*) {
            ++*static_cast<std::atomic<std::uint64_t>*>(counter);
            return 0;
        },
        &statements_);
    return db;
}

DatabasePool::Lease DatabasePool::acquire() {
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            // Takes the most recently returned connection.
            auto connection = std::move(idle_.back());
            idle_.pop_back();
            return Lease(*this, std::move(connection));
        }
    }
    // Opened after the lock is released, so a slow open does not block other borrowers.
    return Lease(*this, open());
}

void DatabasePool::release(std::unique_ptr<Database> connection) {
    std::lock_guard lock(mutex_);
    if (idle_.size() < max_idle_connections) idle_.push_back(std::move(connection));
}

DatabasePool::Lease::Lease(DatabasePool& pool, std::unique_ptr<Database> connection)
    : pool_(&pool), connection_(std::move(connection)) {}

DatabasePool::Lease::~Lease() {
    // A moved-from lease holds no connection and returns nothing.
    if (!connection_) return;
    // A handler that threw mid-transaction leaves it open; never hand such a connection on.
    if (connection_->getHandle() != nullptr && sqlite3_get_autocommit(connection_->getHandle()) == 0) return;
    pool_->release(std::move(connection_));
}

void DatabasePool::migrate(const std::vector<Migration>& migrations) {
    auto lease = acquire();
    apply_migrations(*lease, migrations);
}

void apply_migrations(Database& db, const std::vector<Migration>& migrations) {
    int current = db.execAndGet("PRAGMA user_version").getInt();
    int expected = 1;
    for (const auto& migration : migrations) {
        // The numbering is checked before any step runs, so a misnumbered list changes nothing.
        if (migration.version != expected++) throw std::logic_error("migrations must be numbered 1, 2, 3, ...");
    }
    if (current > static_cast<int>(migrations.size())) {
        throw std::runtime_error("the database was written by a newer server (schema version " +
                                 std::to_string(current) + ")");
    }
    for (const auto& migration : migrations) {
        if (migration.version <= current) continue;
        // Each step and its user_version bump share one transaction; if the SQL throws, the
        // uncommitted transaction rolls back on destruction and the version stays at the last good
        // step. With current 1 and three steps, steps 2 and 3 run, each committed on its own.
        SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
        db.exec(migration.sql);
        db.exec("PRAGMA user_version = " + std::to_string(migration.version));
        transaction.commit();
        log::info("database migrated to version " + std::to_string(migration.version) + " (" + migration.name + ")");
    }
}

}  // namespace tesmora
