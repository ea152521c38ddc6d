/*
 * Registers the four sql commands on the bridge; each posts its work to the serial worker and
 * answers from that thread. on_worker turns a call on the SqlService into a bridge handler that
 * returns at once, while the posted task later resolves with the call's result or rejects with any
 * std::exception's message. Argument checks run inside the task too, so a bad argument also
 * becomes a rejection.
 */
#include "sql_commands.hpp"

#include <boost/json/array.hpp>

#include <stdexcept>

namespace tesmora {
namespace {

boost::json::array values_argument(const boost::json::object& args) {
    const boost::json::value* values = args.if_contains("values");
    // A missing or null values argument binds nothing, so a query that has parameters then fails
    // in binding.
    if (values == nullptr || values->is_null()) return {};
    if (!values->is_array()) throw std::invalid_argument("argument \"values\" must be an array");
    return values->get_array();
}

using SqlCall = std::function<boost::json::value(SqlService&, const CommandRequest&)>;

CommandHandler on_worker(SqlService& service, SerialWorker& worker, SqlCall call) {
    return [&service, &worker, call = std::move(call)](const CommandRequest& request, const Responder& respond) {
        // request and respond are captured by value because the bridge handler returns before the
        // task runs; service is shared by every task.
        worker.post([&service, call, request, respond] {
            try {
                respond.resolve(call(service, request));
            } catch (const std::exception& error) {
                respond.reject(error.what());
            }
        });
    };
}

}  // namespace

void add_sql_commands(CommandBridge& bridge, SqlService& service, SerialWorker& worker) {
    bridge.handle("plugin:sql|load", on_worker(service, worker, [](SqlService& sql, const CommandRequest& request) {
                      return boost::json::value(sql.load(string_argument(request.args, "db")));
                  }));
    // Answers the pair [rows affected, last insert id].
    bridge.handle("plugin:sql|execute", on_worker(service, worker, [](SqlService& sql, const CommandRequest& request) {
                      auto result = sql.execute(string_argument(request.args, "db"),
                                                string_argument(request.args, "query"), values_argument(request.args));
                      // For example an insert of one row that gets rowid 7 answers [1, 7].
                      return boost::json::value(boost::json::array{result.rows_affected, result.last_insert_id});
                  }));
    bridge.handle("plugin:sql|select", on_worker(service, worker, [](SqlService& sql, const CommandRequest& request) {
                      return boost::json::value(sql.select(string_argument(request.args, "db"),
                                                           string_argument(request.args, "query"),
                                                           values_argument(request.args)));
                  }));
    bridge.handle("plugin:sql|close", on_worker(service, worker, [](SqlService& sql, const CommandRequest& request) {
                      const boost::json::value* db = request.args.if_contains("db");
                      // A missing or null db closes every loaded database; any other non-string
                      // value is refused.
                      if (db != nullptr && !db->is_null() && !db->is_string()) {
                          throw std::invalid_argument("argument \"db\" must be a string");
                      }
                      sql.close(db != nullptr && db->is_string() ? std::optional<std::string_view>(db->get_string())
                                                                 : std::nullopt);
                      return boost::json::value(true);
                  }));
}

}  // namespace tesmora
