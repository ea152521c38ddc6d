#pragma once
// Host-to-page events. The page announces which event names it listens to ("plugin:event|listen"),
// so native services only cost a script evaluation when someone is listening.

#include "command_bridge.hpp"

#include <boost/json/value.hpp>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace tesmora {

class EventChannel {
public:
    // Runs a script in the page; the host's runner marshals it to the main thread.
    using ScriptRunner = std::function<void(std::string script)>;

    void attach(ScriptRunner runner);

    // Delivers {event, payload} to the page's listeners of `event`, if it has any. Any thread.
    void emit(std::string_view event, const boost::json::value& payload);

    // The page was replaced (navigation or reload): its listeners are gone.
    void forget_listeners();

    // "plugin:event|listen", "plugin:event|unlisten" and "plugin:event|emit".
    void add_commands(CommandBridge& bridge);

    // The script that hands one event to the page's bridge.
    static std::string delivery_script(std::string_view event, const boost::json::value& payload);

private:
    std::mutex mutex_;
    ScriptRunner runner_;
    std::map<std::string, int, std::less<>> listeners_;
};

}  // namespace tesmora
