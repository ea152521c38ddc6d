#pragma once
// "plugin:sql|…": the SQL service behind the command bridge, answered from a worker thread.

#include "command_bridge.hpp"
#include "serial_worker.hpp"
#include "sql_service.hpp"

namespace tesmora {

// `service` and `worker` must outlive the bridge; every call runs on `worker` in arrival order.
void add_sql_commands(CommandBridge& bridge, SqlService& service, SerialWorker& worker);

}  // namespace tesmora
