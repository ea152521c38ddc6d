/*
 * Keeps per-event listener counts that the page adjusts through listen and unlisten. On emit it
 * builds a script calling the page's deliver hook and hands that script to the attached runner.
 * One mutex guards both the runner and the counts; the runner is copied out and called after the
 * lock is released.
 */
#include "event_channel.hpp"

#include <boost/json/serialize.hpp>

namespace tesmora {

void EventChannel::attach(ScriptRunner runner) {
    std::lock_guard lock(mutex_);
    runner_ = std::move(runner);
}

std::string EventChannel::delivery_script(std::string_view event, const boost::json::value& payload) {
    // JSON is a JavaScript expression, so the envelope needs no further quoting.
    auto envelope = boost::json::serialize(boost::json::object{{"event", event}, {"payload", payload}});
    // The optional call makes the script do nothing when the page's bridge object is not
    // installed.
    return "globalThis.__TESMORA_HOST__?.deliver(" + envelope + ");";
}

void EventChannel::emit(std::string_view event, const boost::json::value& payload) {
    ScriptRunner runner;
    {
        std::lock_guard lock(mutex_);
        auto found = listeners_.find(event);
        // Nothing is built before attach() or without a listener: emit("x") with no listen of "x"
        // returns here.
        if (found == listeners_.end() || !runner_) return;
        runner = runner_;
    }
    // Called outside the lock, so the runner is never invoked while mutex_ is held.
    runner(delivery_script(event, payload));
}

void EventChannel::forget_listeners() {
    std::lock_guard lock(mutex_);
    listeners_.clear();
}

void EventChannel::add_commands(CommandBridge& bridge) {
    bridge.handle("plugin:event|listen", [this](const CommandRequest& request, const Responder& respond) {
        auto event = string_argument(request.args, "event");
        {
            std::lock_guard lock(mutex_);
            // Listens are counted, so two listens of "x" need two unlistens before "x" stops being
            // delivered.
            ++listeners_[event];
        }
        respond.resolve(nullptr);
    });
    bridge.handle("plugin:event|unlisten", [this](const CommandRequest& request, const Responder& respond) {
        auto event = string_argument(request.args, "event");
        {
            std::lock_guard lock(mutex_);
            auto found = listeners_.find(event);
            // Unlisten of an event that has no count is ignored.
            if (found != listeners_.end() && --found->second <= 0) listeners_.erase(found);
        }
        respond.resolve(nullptr);
    });
    bridge.handle("plugin:event|emit", [this](const CommandRequest& request, const Responder& respond) {
        const boost::json::value* payload = request.args.if_contains("payload");
        // A missing payload is delivered as null; the same listener check applies, so an event the
        // page emits reaches it only if it listens.
        emit(string_argument(request.args, "event"), payload != nullptr ? *payload : boost::json::value(nullptr));
        respond.resolve(nullptr);
    });
}

}  // namespace tesmora
