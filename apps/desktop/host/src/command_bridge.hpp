#pragma once
// The only way from the page to native code.
//
// Wire format (both directions are JSON text carried as one string):
//   page -> host: {"cmd": "<command>", "args": {...}, "options": {...}}   (args/options optional)
//   host -> page: {"ok": <result>}  or  {"err": "<message>"}
// The page's injected bridge script turns "err" into a rejected promise.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

namespace tesmora {

// Answers one call exactly once. Copies share the call; if every copy is dropped unanswered the call
// is rejected, so a page promise never hangs. May be used from any thread if the sink allows it.
class Responder {
public:
    using Sink = std::function<void(std::string wire_reply)>;
    explicit Responder(Sink sink);

    void resolve(const boost::json::value& result) const;
    void reject(std::string_view message) const;

private:
    struct Call;
    std::shared_ptr<Call> call_;
};

struct CommandRequest {
    std::string command;
    boost::json::object args;
    boost::json::object options;
};

using CommandHandler = std::function<void(const CommandRequest& request, const Responder& respond)>;

class CommandBridge {
public:
    // `window_label` names the window whose capability set `allowed` is, for error messages.
    CommandBridge(std::string window_label, std::set<std::string, std::less<>> allowed);

    void handle(std::string command, CommandHandler handler);

    // Decodes one page message, checks it against the capability set and, only then, runs its handler.
    void dispatch(std::string_view wire_message, const Responder& respond) const;

private:
    std::string window_label_;
    std::set<std::string, std::less<>> allowed_;
    std::map<std::string, CommandHandler, std::less<>> handlers_;
};

// A required string member of a command's arguments; throws std::invalid_argument otherwise.
std::string string_argument(const boost::json::object& args, std::string_view name);

}  // namespace tesmora
