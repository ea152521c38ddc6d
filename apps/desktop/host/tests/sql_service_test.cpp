/*
 * Tests SqlService, with each test using a fresh temporary directory. Only registered database
 * names open, and load runs numbered migrations once and records them. select returns rows as
 * JSON, execute reports rows affected and the last insert id, and close ends a connection. The
 * fixture builds a service over the message-cache registration, or over supplied migrations. It
 * serializes results to strings for exact comparison and turns a SqlError into its message.
 */
#include "sql_service.hpp"
#include "message_cache_schema.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cstdlib>
#include <filesystem>

namespace tesmora {
namespace {

namespace fs = std::filesystem;
// The registered message-cache name, held as a std::string so tests can concatenate it into
// expected messages.
const std::string cache_db(message_cache_database);

class SqlServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable array; each test
        // gets its own new directory.
        char pattern[] = "/tmp/tesmora-sql-XXXXXX";
        directory_ = mkdtemp(pattern);
    }
    // Deletes the directory and every database file a test created in it.
    void TearDown() override { fs::remove_all(directory_); }

    // Defaults to the message-cache registration; tests pass their own registrations to try other
    // migration lists.
    SqlService service(std::vector<DatabaseRegistration> databases = {message_cache_registration()}) {
        return SqlService(directory_, std::move(databases));
    }

    // Serializes the JSON rows so a whole result can be compared as one string.
    static std::string rows(SqlService& sql, std::string_view query, const boost::json::array& values = {}) {
        return boost::json::serialize(sql.select(cache_db, query, values));
    }

    // Returns "(no error)" when the call does not throw, so a missing error shows up as a
    // mismatch. Exceptions other than SqlError propagate.
    static std::string error_of(const std::function<void()>& call) {
        try {
            call();
        } catch (const SqlError& error) {
            return error.what();
        }
        return "(no error)";
    }

    fs::path directory_;
};

// Loading twice returns the name both times. After the service is dropped, a new one on the same
// file finds the inserted row, exactly two migration records, both tables and indexes, and WAL
// journal mode.
TEST_F(SqlServiceTest, LoadCreatesTheSchemaOnceAcrossReopen) {
    {
        auto sql = service();
        EXPECT_EQ(sql.load(cache_db), cache_db);
        EXPECT_EQ(sql.load(cache_db), cache_db);
        sql.execute(
            cache_db,
            "INSERT INTO cached_conversation_messages VALUES ('m1', 'c1', 'u1', 'ann', 'Y2lw', 'bm9uY2U=', 't', 0)",
            {});
    }
    EXPECT_TRUE(fs::exists(directory_ / "message-cache.db"));

    auto sql = service();
    sql.load(cache_db);
    EXPECT_EQ(rows(sql, "SELECT version, description FROM _tesmora_migrations ORDER BY version"),
              R"([{"version":1,"description":"create cached_channel_messages"},)"
              R"({"version":2,"description":"create cached_conversation_messages"}])");
    EXPECT_EQ(rows(sql,
                   "SELECT name FROM sqlite_master WHERE type IN ('table', 'index') AND sql IS NOT NULL AND name LIKE "
                   "'%cached%' "
                   "ORDER BY name"),
              R"([{"name":"cached_channel_messages"},{"name":"cached_conversation_messages"},)"
              R"({"name":"idx_cached_channel_messages_channel"},)"
              R"({"name":"idx_cached_conversation_messages_conversation"}])");
    EXPECT_EQ(rows(sql, "SELECT count(*) AS n FROM cached_conversation_messages"), R"([{"n":1}])");
    EXPECT_EQ(rows(sql, "PRAGMA journal_mode"), R"([{"journal_mode":"wal"}])");
}

// Columns are listed as name:type:notnull:pk. Index key columns are listed as name:desc, so the
// channel index sorts channel_id ascending and created_at and id descending.
TEST_F(SqlServiceTest, ChannelTableHasTheExpectedColumns) {
    auto sql = service();
    sql.load(cache_db);
    EXPECT_EQ(rows(sql,
                   "SELECT group_concat(name || ':' || type || ':' || \"notnull\" || ':' || pk, ' ') AS c "
                   "FROM pragma_table_info('cached_channel_messages')"),
              R"([{"c":"id:TEXT:0:1 channel_id:TEXT:1:0 user_id:TEXT:1:0 username:TEXT:1:0 nickname:TEXT:0:0 )"
              R"(avatar_url:TEXT:0:0 patron_tier:TEXT:0:0 content:TEXT:1:0 nonce:TEXT:1:0 created_at:TEXT:1:0 )"
              R"(is_edited:INTEGER:1:0 updated_at:TEXT:0:0"}])");
    EXPECT_EQ(rows(sql,
                   "SELECT group_concat(name || ':' || desc, ' ') AS c "
                   "FROM pragma_index_xinfo('idx_cached_channel_messages_channel') WHERE key"),
              R"([{"c":"channel_id:0 created_at:1 id:1"}])");
}

// The migrations are listed out of order; versions 1 and 2 must run before 3, whose second
// statement is cut off. The failure leaves the database unloaded. Rebuilding without 3 records
// only 1 and 2, and table u from 3's first statement is absent.
TEST_F(SqlServiceTest, MigrationsRunInVersionOrderAndAFailedOneIsNotRecorded) {
    std::vector<Migration> migrations{
        {2, "add index", "CREATE INDEX t_a ON t (a)"},
        {1, "create t", "CREATE TABLE t (a INTEGER)"},
        {3, "broken", "CREATE TABLE u (a); CREATE TABLE oops ("},
    };
    auto sql = service({DatabaseRegistration{cache_db, migrations}});
    EXPECT_EQ(error_of([&] { sql.load(cache_db); }).rfind("migration 3 (broken) failed: ", 0), 0U);
    // After a failed load, queries report the database as not loaded.
    EXPECT_EQ(error_of([&] { rows(sql, "SELECT 1"); }), "database sqlite:message-cache.db is not loaded");

    migrations.pop_back();
    auto fixed = service({DatabaseRegistration{cache_db, migrations}});
    fixed.load(cache_db);
    EXPECT_EQ(rows(fixed, "SELECT group_concat(version) AS v FROM _tesmora_migrations"), R"([{"v":"1,2"}])");
    // The failed migration's first statement was rolled back with it.
    EXPECT_EQ(rows(fixed, "SELECT count(*) AS n FROM sqlite_master WHERE name = 'u'"), R"([{"n":0}])");
}

// $n binds the n-th array element, and $4 may repeat. true and false become 1 and 0, 2.5 stays
// real, and 9007199254740993, above 2^53, comes back exactly as an integer.
TEST_F(SqlServiceTest, BindsJsonValuesByNumber) {
    auto sql = service();
    sql.load(cache_db);
    auto values = boost::json::parse(R"([null, true, false, 42, -7, 2.5, "héllo", 9007199254740993])").as_array();
    EXPECT_EQ(rows(sql,
                   "SELECT $1 AS a, typeof($1) AS ta, $2 AS b, $3 AS c, $4 AS d, $5 AS e, $6 AS f, typeof($6) AS tf, "
                   "$7 AS g, $8 AS h, $4 AS again",
                   values),
              R"([{"a":null,"ta":"null","b":1,"c":0,"d":42,"e":-7,"f":2.5E0,"tf":"real","g":"héllo",)"
              R"("h":9007199254740993,"again":42}])");
    // Plain ? placeholders take the values in order.
    EXPECT_EQ(rows(sql, "SELECT ? AS first, ? AS second", boost::json::array{"x", "y"}),
              R"([{"first":"x","second":"y"}])");
    // A blob reads back as a JSON array of byte values.
    EXPECT_EQ(rows(sql, "SELECT x'00ff' AS blob"), R"([{"blob":[0,255]}])");
}

TEST_F(SqlServiceTest, ExecuteReportsRowsAffectedAndLastInsertId) {
    auto sql = service();
    sql.load(cache_db);
    const char* insert =
        "INSERT INTO cached_channel_messages (id, channel_id, user_id, username, nickname, avatar_url, patron_tier, "
        "content, nonce, created_at, is_edited, updated_at) VALUES ($1, $2, 'u', 'ann', NULL, NULL, NULL, 'c', 'n', "
        "$3, "
        "$4, NULL)";
    auto first = sql.execute(cache_db, insert, {"m1", "ch", "2024-01-01", true});
    EXPECT_EQ(first.rows_affected, 1);
    auto second = sql.execute(cache_db, insert, {"m2", "ch", "2024-01-02", false});
    // Consecutive inserts receive consecutive rowids.
    EXPECT_EQ(second.last_insert_id, first.last_insert_id + 1);

    // Runs both statements; the 2 counts the rows the UPDATE changed, and the trailing SELECT
    // changes none.
    auto both = sql.execute(cache_db, "UPDATE cached_channel_messages SET is_edited = 1; SELECT 1;", {});
    EXPECT_EQ(both.rows_affected, 2);
    auto deleted = sql.execute(cache_db, "DELETE FROM cached_channel_messages WHERE channel_id = $1", {"ch"});
    EXPECT_EQ(deleted.rows_affected, 2);
}

// SQLite's own error text comes through unchanged. Binding problems get their own messages: a $
// index beyond the values, a named parameter, a nested array, and 2^64-1, which does not fit
// SQLite's signed 64-bit integers.
TEST_F(SqlServiceTest, ErrorsCarrySqliteMessagesAndBindingProblems) {
    auto sql = service();
    sql.load(cache_db);
    const char* insert = "INSERT INTO cached_conversation_messages VALUES ($1, 'c', 'u', 'n', 'x', 'y', 't', 0)";
    // Seeds the row "dup" so the same insert in the cases hits the UNIQUE constraint.
    sql.execute(cache_db, insert, {"dup"});

    struct Case {
        std::string query;
        boost::json::array values;
        std::string error;
    };
    std::vector<Case> cases{
        {"SELEC 1", {}, "near \"SELEC\": syntax error"},
        {insert, {"dup"}, "UNIQUE constraint failed: cached_conversation_messages.id"},
        {"SELECT * FROM missing_table", {}, "no such table: missing_table"},
        {"SELECT $1, $3", {1, 2}, "query parameter $3 has no value (2 given)"},
        {"SELECT :name", {1}, "unsupported query parameter :name: use $1, $2, …"},
        {"SELECT $1", boost::json::array{boost::json::array{1}},
         "query parameter $1 must be null, a boolean, a number or a string"},
        {"SELECT $1", boost::json::array{18446744073709551615ULL},
         "query parameter $1 is an integer too large for SQLite"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { sql.execute(cache_db, c.query, c.values); }), c.error) << c.query;
    }
}

// Only the exact registered string is accepted: other files, path tricks, a missing prefix, an
// empty name and different case all fail. Neither load nor execute creates a file for them.
TEST_F(SqlServiceTest, RefusesEveryNameButTheRegisteredOne) {
    auto sql = service();
    for (std::string name :
         {"sqlite:other.db", "sqlite:../message-cache.db", "sqlite:/tmp/message-cache.db", "message-cache.db",
          "sqlite:message-cache.db/..", "sqlite:", "", "SQLITE:message-cache.db"}) {
        EXPECT_EQ(error_of([&] { sql.load(name); }), "database " + name + " is not registered") << name;
        EXPECT_EQ(error_of([&] { sql.execute(name, "SELECT 1", {}); }), "database " + name + " is not registered");
    }
    EXPECT_TRUE(fs::is_empty(directory_));
}

// execute before load fails, and closing twice fails the second time. close with nullopt also ends
// the loaded connection.
TEST_F(SqlServiceTest, CloseEndsTheConnection) {
    auto sql = service();
    EXPECT_EQ(error_of([&] { sql.execute(cache_db, "SELECT 1", {}); }),
              "database sqlite:message-cache.db is not loaded");
    sql.load(cache_db);
    sql.close(cache_db);
    EXPECT_EQ(error_of([&] { sql.close(cache_db); }), "database sqlite:message-cache.db is not loaded");
    sql.load(cache_db);
    sql.close(std::nullopt);
    EXPECT_EQ(error_of([&] { rows(sql, "SELECT 1"); }), "database sqlite:message-cache.db is not loaded");
}

}  // namespace
}  // namespace tesmora
