/*
 * Turns one JSON text from the page into a command call. decode() checks the message's shape,
 * dispatch() checks the capability set and then the handler table, and every outcome reaches the
 * page through a Responder. A Responder wraps a shared Call whose atomic flag lets only the first
 * answer through. The Call's destructor sends a rejection when every copy is dropped unanswered.
 * handle() replaces any earlier handler registered under the same name.
 */
#include "command_bridge.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <atomic>
#include <stdexcept>

namespace tesmora {

struct Responder::Call {
    explicit Call(Sink s) : sink(std::move(s)) {}
    ~Call() {
        // exchange() returns the previous flag, so the fallback rejection is written only when
        // nothing was sent before.
        if (!answered.exchange(true))
            sink(boost::json::serialize(boost::json::object{{"err", "the command gave no answer"}}));
    }
    void send(const boost::json::object& reply) {
        // Of several resolve/reject calls, even from different threads, only the first reaches the
        // sink; later ones are dropped silently.
        if (!answered.exchange(true)) sink(boost::json::serialize(reply));
    }
    Sink sink;
    std::atomic<bool> answered{false};
};

Responder::Responder(Sink sink) : call_(std::make_shared<Call>(std::move(sink))) {}

// For example resolve(42) sends the text {"ok":42}.
void Responder::resolve(const boost::json::value& result) const { call_->send({{"ok", result}}); }

void Responder::reject(std::string_view message) const { call_->send({{"err", message}}); }

CommandBridge::CommandBridge(std::string window_label, std::set<std::string, std::less<>> allowed)
    : window_label_(std::move(window_label)), allowed_(std::move(allowed)) {}

void CommandBridge::handle(std::string command, CommandHandler handler) {
    handlers_.insert_or_assign(std::move(command), std::move(handler));
}

namespace {

boost::json::object optional_object(const boost::json::object& message, std::string_view key) {
    const boost::json::value* member = message.if_contains(key);
    // Absent and null are treated alike, so {"cmd":"x","args":null} decodes the same as
    // {"cmd":"x"}.
    if (member == nullptr || member->is_null()) return {};
    if (!member->is_object())
        throw std::invalid_argument(std::string("\"") + std::string(key) + "\" must be an object");
    return member->get_object();
}

CommandRequest decode(std::string_view wire_message) {
    boost::system::error_code error;
    boost::json::value message = boost::json::parse(wire_message, error);
    // This parse overload reports through `error` instead of throwing, so its failure is turned
    // into the same exception type as the shape checks.
    if (error) throw std::invalid_argument(error.message());
    if (!message.is_object()) throw std::invalid_argument("not an object");
    const auto& fields = message.get_object();
    const boost::json::value* command = fields.if_contains("cmd");
    if (command == nullptr || !command->is_string()) throw std::invalid_argument("\"cmd\" must be a string");
    return CommandRequest{std::string(command->get_string()), optional_object(fields, "args"),
                          optional_object(fields, "options")};
}

}  // namespace

void CommandBridge::dispatch(std::string_view wire_message, const Responder& respond) const {
    CommandRequest request;
    try {
        request = decode(wire_message);
    } catch (const std::exception& error) {
        respond.reject(std::string("malformed bridge message: ") + error.what());
        return;
    }
    // The capability check comes before the handler lookup: a handled but unlisted command gets
    // "not allowed", while a listed command without a handler gets "not handled by this host".
    if (!allowed_.contains(request.command)) {
        respond.reject("command \"" + request.command + "\" is not allowed in window \"" + window_label_ + "\"");
        return;
    }
    auto handler = handlers_.find(request.command);
    if (handler == handlers_.end()) {
        respond.reject("command \"" + request.command + "\" is not handled by this host");
        return;
    }
    // A handler's exception becomes a rejection; if the handler had already answered, the Call's
    // flag drops this reject.
    try {
        handler->second(request, respond);
    } catch (const std::exception& error) {
        respond.reject(error.what());
    }
}

std::string string_argument(const boost::json::object& args, std::string_view name) {
    const boost::json::value* member = args.if_contains(name);
    // For example {"event": 5} or a missing "event" both throw, which dispatch() turns into a
    // rejection.
    if (member == nullptr || !member->is_string()) {
        throw std::invalid_argument("argument \"" + std::string(name) + "\" must be a string");
    }
    return std::string(member->get_string());
}

}  // namespace tesmora
