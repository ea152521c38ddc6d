#pragma once
// The page's SQLite access: only registered databases, opened and migrated on first load.

#include <boost/json/array.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace tesmora {

struct Migration {
    int version;
    std::string description;
    std::string sql;
};

// A registered database: its name as the page knows it ("sqlite:<file>") and its forward migrations.
struct DatabaseRegistration {
    std::string name;
    std::vector<Migration> migrations;
};

struct ExecuteResult {
    std::int64_t rows_affected = 0;
    std::int64_t last_insert_id = 0;
};

// A refused or failed request; SQLite failures carry SQLite's own message.
class SqlError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Not thread-safe: the host drives it from one worker thread.
class SqlService {
public:
    SqlService(std::filesystem::path directory, std::vector<DatabaseRegistration> databases);
    ~SqlService();
    SqlService(const SqlService&) = delete;
    SqlService& operator=(const SqlService&) = delete;

    // Opens (creating the file if needed) and migrates a registered database; returns its name.
    // Loading an already loaded database does nothing more.
    std::string load(std::string_view db);

    // Runs every statement of `query` with "$1", "$2", … bound from `values` (null, booleans as 0/1,
    // integers, reals, strings).
    ExecuteResult execute(std::string_view db, std::string_view query, const boost::json::array& values);

    // Rows of every statement of `query` as objects keyed by column name.
    boost::json::array select(std::string_view db, std::string_view query, const boost::json::array& values);

    // Closes one loaded database, or all of them when `db` is empty.
    void close(std::optional<std::string_view> db);

private:
    struct Connection;
    const DatabaseRegistration& registered(std::string_view db) const;
    Connection& loaded(std::string_view db);
    void migrate(sqlite3* handle, const std::vector<Migration>& migrations);

    std::filesystem::path directory_;
    std::vector<DatabaseRegistration> databases_;
    std::map<std::string, std::unique_ptr<Connection>, std::less<>> open_;
};

}  // namespace tesmora
