/*
 * Gives the page SQLite access to a fixed set of registered databases kept in one directory. load
 * checks the name against the registrations, opens or creates the file, sets a busy timeout and
 * WAL journaling, applies pending migrations and keeps the connection in open_; execute, select
 * and close then require a loaded database. A query may hold several statements, each prepared,
 * bound by number from the same value array and stepped to completion by run_statements. SQLite
 * failures and refused input surface as SqlError.
 */
#include "sql_service.hpp"

#include <sqlite3.h>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <charconv>
#include <limits>

namespace tesmora {
namespace {

constexpr std::string_view scheme_prefix = "sqlite:";
constexpr int busy_timeout_ms = 5000;

struct StatementDeleter {
    // Finalizing through the unique_ptr releases a statement even when binding or stepping throws.
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

[[noreturn]] void fail(sqlite3* handle) { throw SqlError(sqlite3_errmsg(handle)); }

void exec(sqlite3* handle, const char* sql) {
    if (sqlite3_exec(handle, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(handle);
}

// The 1-based position in `values` a parameter refers to: "$N" (also "?N", ":N", "@N") is the Nth
// value and a bare "?" takes its own index. Named parameters are refused: the page binds by number.
std::size_t value_position(sqlite3_stmt* statement, int index) {
    const char* name = sqlite3_bind_parameter_name(statement, index);
    if (name == nullptr) return static_cast<std::size_t>(index);
    // substr(1) drops the one-character prefix; a named ":id" leaves "id", which from_chars
    // rejects, as it rejects "0" or trailing text such as "1a".
    std::string_view digits = std::string_view(name).substr(1);
    std::size_t position = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), position);
    if (error != std::errc() || end != digits.data() + digits.size() || position == 0) {
        throw SqlError(std::string("unsupported query parameter ") + name + ": use $1, $2, …");
    }
    return position;
}

void bind_values(sqlite3* handle, sqlite3_stmt* statement, const boost::json::array& values) {
    for (int index = 1; index <= sqlite3_bind_parameter_count(statement); ++index) {
        std::size_t position = value_position(statement, index);
        std::string label = "$" + std::to_string(position);
        if (position > values.size()) {
            throw SqlError("query parameter " + label + " has no value (" + std::to_string(values.size()) + " given)");
        }
        const boost::json::value& value = values[position - 1];
        int status = SQLITE_OK;
        switch (value.kind()) {
            case boost::json::kind::null: status = sqlite3_bind_null(statement, index); break;
            case boost::json::kind::bool_: status = sqlite3_bind_int(statement, index, value.get_bool() ? 1 : 0); break;
            case boost::json::kind::int64: status = sqlite3_bind_int64(statement, index, value.get_int64()); break;
            case boost::json::kind::uint64:
                // Values above 2^63 - 1 would wrap when cast, so they are refused instead of being
                // stored as negative numbers.
                if (value.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                    throw SqlError("query parameter " + label + " is an integer too large for SQLite");
                }
                status = sqlite3_bind_int64(statement, index, static_cast<std::int64_t>(value.get_uint64()));
                break;
            case boost::json::kind::double_: status = sqlite3_bind_double(statement, index, value.get_double()); break;
            case boost::json::kind::string: {
                const auto& text = value.get_string();
                // SQLITE_TRANSIENT makes SQLite copy the text, so the binding does not depend on
                // the JSON string's lifetime.
                status = sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
                break;
            }
            case boost::json::kind::array:
            case boost::json::kind::object:
                throw SqlError("query parameter " + label + " must be null, a boolean, a number or a string");
        }
        if (status != SQLITE_OK) fail(handle);
    }
}

boost::json::value column_value(sqlite3_stmt* statement, int column) {
    switch (sqlite3_column_type(statement, column)) {
        // Integers, reals and text map to JSON numbers and strings; a blob becomes an array of
        // byte values, so x'0aff' gives [10, 255]; NULL falls to the default and answers null.
        case SQLITE_INTEGER: return sqlite3_column_int64(statement, column);
        case SQLITE_FLOAT: return sqlite3_column_double(statement, column);
        case SQLITE_TEXT: {
            auto text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
            // The byte count is read after sqlite3_column_text, so it matches the text returned,
            // and embedded NUL bytes are kept.
            return boost::json::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
        }
        case SQLITE_BLOB: {
            auto bytes = static_cast<const unsigned char*>(sqlite3_column_blob(statement, column));
            boost::json::array array;
            for (int i = 0; i < sqlite3_column_bytes(statement, column); ++i) array.push_back(bytes[i]);
            return array;
        }
        default: return nullptr;
    }
}

// Prepares and runs each statement of `query` in turn, calling `on_row` for every result row.
template <class OnRow>
void run_statements(sqlite3* handle, std::string_view query, const boost::json::array& values, OnRow on_row) {
    const char* next = query.data();
    const char* end = query.data() + query.size();
    while (next < end) {
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        // prepare_v2 compiles only the first statement and sets tail to the rest; for "A; B" the
        // first pass runs A and the second pass runs B.
        if (sqlite3_prepare_v2(handle, next, static_cast<int>(end - next), &raw, &tail) != SQLITE_OK) fail(handle);
        next = tail;
        if (raw == nullptr) continue;  // only whitespace or a comment was left
        Statement statement(raw);
        // Each statement is bound from the same values, so any statement may refer to any $N.
        bind_values(handle, raw, values);
        int status = SQLITE_ROW;
        while ((status = sqlite3_step(raw)) == SQLITE_ROW) on_row(raw);
        // Any result other than DONE, such as a constraint error, ends the whole query; statements
        // already run are not undone here.
        if (status != SQLITE_DONE) fail(handle);
    }
}

}  // namespace

// Owns one open connection; sqlite3_close_v2 runs when it is erased from open_ or when the service
// is destroyed.
struct SqlService::Connection {
    explicit Connection(sqlite3* db) : handle(db) {}
    ~Connection() { sqlite3_close_v2(handle); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    sqlite3* handle;
};

SqlService::SqlService(std::filesystem::path directory, std::vector<DatabaseRegistration> databases)
    : directory_(std::move(directory)), databases_(std::move(databases)) {
    // Sorting once here lets migrate apply migrations in ascending version, whatever order they
    // were registered in.
    for (auto& database : databases_) {
        std::sort(database.migrations.begin(), database.migrations.end(),
                  [](const Migration& a, const Migration& b) { return a.version < b.version; });
    }
}

SqlService::~SqlService() = default;

// The database name comes from the page: it must be one of the registered names exactly, so it can
// never point at another file.
const DatabaseRegistration& SqlService::registered(std::string_view db) const {
    auto found = std::find_if(databases_.begin(), databases_.end(),
                              [&](const DatabaseRegistration& database) { return database.name == db; });
    if (found == databases_.end()) throw SqlError("database " + std::string(db) + " is not registered");
    return *found;
}

SqlService::Connection& SqlService::loaded(std::string_view db) {
    // An unregistered name is refused first, with its own message, before the loaded check.
    registered(db);
    auto found = open_.find(db);
    if (found == open_.end()) throw SqlError("database " + std::string(db) + " is not loaded");
    return *found->second;
}

std::string SqlService::load(std::string_view db) {
    const DatabaseRegistration& database = registered(db);
    if (open_.contains(db)) return database.name;

    std::error_code error;
    std::filesystem::create_directories(directory_, error);
    if (error) throw SqlError("cannot create " + directory_.string() + ": " + error.message());
    // The file is the registered name without its "sqlite:" prefix, so "sqlite:notes.db" opens
    // notes.db inside directory_.
    auto file = directory_ / database.name.substr(scheme_prefix.size());

    sqlite3* raw = nullptr;
    int status = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // The handle is owned before the status is checked, so a failed open is still closed when fail
    // throws.
    auto connection = std::make_unique<Connection>(raw);
    if (status != SQLITE_OK) fail(raw);
    sqlite3_busy_timeout(raw, busy_timeout_ms);
    // A failure here or in migrate throws before emplace, so the connection is closed and the
    // database stays unloaded.
    exec(raw, "PRAGMA journal_mode = WAL");
    migrate(raw, database.migrations);
    open_.emplace(database.name, std::move(connection));
    return database.name;
}

// Each migration runs once, in version order, in its own transaction together with its record.
void SqlService::migrate(sqlite3* handle, const std::vector<Migration>& migrations) {
    exec(handle,
         "CREATE TABLE IF NOT EXISTS _tesmora_migrations ("
         " version INTEGER PRIMARY KEY,"
         " description TEXT NOT NULL,"
         " applied_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')))");
    std::vector<std::int64_t> applied;
    // Applied versions are read once; a version already in the table is skipped whatever its SQL
    // now says.
    run_statements(handle, "SELECT version FROM _tesmora_migrations", {},
                   [&](sqlite3_stmt* row) { applied.push_back(sqlite3_column_int64(row, 0)); });

    for (const auto& migration : migrations) {
        if (std::find(applied.begin(), applied.end(), migration.version) != applied.end()) continue;
        try {
            // BEGIN IMMEDIATE takes the write lock up front, waiting up to the busy timeout, so a
            // migration and its record commit together or not at all.
            exec(handle, "BEGIN IMMEDIATE");
            exec(handle, migration.sql.c_str());
            run_statements(handle, "INSERT INTO _tesmora_migrations (version, description) VALUES ($1, $2)",
                           {migration.version, boost::json::string(migration.description)}, [](sqlite3_stmt*) {});
            exec(handle, "COMMIT");
        } catch (const SqlError& error) {
            // The result of ROLLBACK is ignored; the rethrown error names the migration, and later
            // migrations are not attempted.
            sqlite3_exec(handle, "ROLLBACK", nullptr, nullptr, nullptr);
            throw SqlError("migration " + std::to_string(migration.version) + " (" + migration.description +
                           ") failed: " + error.what());
        }
    }
}

ExecuteResult SqlService::execute(std::string_view db, std::string_view query, const boost::json::array& values) {
    sqlite3* handle = loaded(db).handle;
    // The difference in total changes covers every statement of the query, so two inserts of 3
    // rows each answer 6; last_insert_id is the connection's latest, which can come from an
    // earlier call if nothing was inserted.
    auto changes_before = sqlite3_total_changes64(handle);
    run_statements(handle, query, values, [](sqlite3_stmt*) {});
    return ExecuteResult{sqlite3_total_changes64(handle) - changes_before, sqlite3_last_insert_rowid(handle)};
}

boost::json::array SqlService::select(std::string_view db, std::string_view query, const boost::json::array& values) {
    sqlite3* handle = loaded(db).handle;
    boost::json::array rows;
    run_statements(handle, query, values, [&](sqlite3_stmt* statement) {
        boost::json::object row;
        for (int column = 0; column < sqlite3_column_count(statement); ++column) {
            // Keys are column names, so for "SELECT 1 AS a, 2 AS a" the row holds only a: 2.
            row[sqlite3_column_name(statement, column)] = column_value(statement, column);
        }
        rows.push_back(std::move(row));
    });
    return rows;
}

void SqlService::close(std::optional<std::string_view> db) {
    if (!db) {
        // Clearing the map destroys each Connection and so closes every handle.
        open_.clear();
        return;
    }
    loaded(*db);
    // loaded throws for an unregistered or unloaded name, so find always succeeds by this point.
    open_.erase(open_.find(*db));
}

}  // namespace tesmora
