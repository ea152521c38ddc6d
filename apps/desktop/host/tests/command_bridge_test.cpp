/*
 * Tests the command bridge with the main window's capabilities: allowed calls reach their handler,
 * others are refused before any handler runs, malformed messages and handler exceptions become
 * "err" replies, a Responder answers exactly once, and the event channel delivers only events the
 * page listens to. Exchange collects each wire reply, and call checks that one dispatch produces
 * exactly one reply.
 */
#include "command_bridge.hpp"
#include "capabilities.hpp"
#include "event_channel.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <optional>
#include <vector>

namespace tesmora {
namespace {

// Dispatches one wire message and returns the single reply the page would receive.
struct Exchange {
    // Every wire string the bridge sends back, in arrival order.
    std::vector<std::string> replies;
    Responder responder() {
        return Responder([this](std::string wire) { replies.push_back(std::move(wire)); });
    }
};

class CommandBridgeTest : public ::testing::Test {
protected:
    CommandBridgeTest() : bridge_("main", main_window_capabilities()) {
        // The handler echoes args and options so the test sees what the bridge passed on; handled_
        // counts the calls.
        bridge_.handle("get_gauge_stats", [this](const CommandRequest& request, const Responder& respond) {
            ++handled_;
            respond.resolve(boost::json::object{{"args", request.args}, {"options", request.options}});
        });
    }

    std::string call(std::string_view wire) {
        Exchange exchange;
        bridge_.dispatch(wire, exchange.responder());
        EXPECT_EQ(exchange.replies.size(), 1U);
        return exchange.replies.empty() ? "" : exchange.replies.front();
    }

    CommandBridge bridge_;
    int handled_ = 0;
};

TEST_F(CommandBridgeTest, AllowedCommandRunsItsHandler) {
    // A message without options reaches the handler with options as an empty object.
    EXPECT_EQ(call(R"({"cmd":"get_gauge_stats","args":{"a":1}})"), R"({"ok":{"args":{"a":1},"options":{}}})");
    EXPECT_EQ(handled_, 1);
}

TEST_F(CommandBridgeTest, CommandsOutsideTheCapabilitySetNeverReachAHandler) {
    // Register handlers for them anyway: the check must come first.
    for (std::string command : {"plugin:fs|read_file", "plugin:shell|execute", "plugin:sql|drop", "get_gauge_stats ",
                                "GET_GAUGE_STATS", ""}) {
        bridge_.handle(command, [this](const CommandRequest&, const Responder& respond) {
            ++handled_;
            respond.resolve(true);
        });
        auto message = boost::json::serialize(boost::json::object{{"cmd", command}});
        EXPECT_EQ(call(message), R"({"err":"command \")" + command + R"(\" is not allowed in window \"main\""})");
    }
    EXPECT_EQ(handled_, 0);
}

TEST_F(CommandBridgeTest, AllowedButUnhandledAndMalformedCallsAreRejected) {
    EXPECT_EQ(call(R"({"cmd":"plugin:window|is_visible"})"),
              R"({"err":"command \"plugin:window|is_visible\" is not handled by this host"})");
    for (std::string_view wire :
         {"not json", "[]", R"({"args":{}})", R"({"cmd":5})", R"({"cmd":"get_gauge_stats","args":[1]})"}) {
        // rfind at position 0 checks only the prefix, so each reply must start with the
        // malformed-message error whatever the parser's detail.
        EXPECT_EQ(call(wire).rfind(R"({"err":"malformed bridge message: )", 0), 0U) << wire;
    }
    EXPECT_EQ(handled_, 0);
}

TEST_F(CommandBridgeTest, HandlerExceptionsBecomeRejections) {
    bridge_.handle("plugin:app|name",
                   [](const CommandRequest& request, const Responder&) { string_argument(request.args, "missing"); });
    EXPECT_EQ(call(R"({"cmd":"plugin:app|name"})"), R"({"err":"argument \"missing\" must be a string"})");
}

TEST(Responder, AnswersExactlyOnceEvenWhenDropped) {
    Exchange exchange;
    {
        Responder respond = exchange.responder();
        // The copy shares one answer with the original: the copy's resolve is sent and the later
        // reject is dropped.
        Responder copy = respond;
        copy.resolve(1);
        respond.reject("late");
    }
    { Responder forgotten = exchange.responder(); }
    EXPECT_EQ(exchange.replies, (std::vector<std::string>{R"({"ok":1})", R"({"err":"the command gave no answer"})"}));
}

TEST(EventChannel, DeliversOnlyEventsThePageListensTo) {
    CommandBridge bridge("main", main_window_capabilities());
    EventChannel events;
    events.add_commands(bridge);
    std::vector<std::string> scripts;
    events.attach([&](std::string script) { scripts.push_back(std::move(script)); });
    Exchange exchange;
    auto send = [&](std::string_view wire) { bridge.dispatch(wire, exchange.responder()); };

    // Emitted before any listener exists, so it is not delivered.
    events.emit("ready", 1);
    send(R"({"cmd":"plugin:event|listen","args":{"event":"ready"}})");
    // Listening twice needs two unlistens: after one, "ready" 2 is still delivered, and only after
    // the second is 3 dropped.
    send(R"({"cmd":"plugin:event|listen","args":{"event":"ready"}})");
    // The page's own emit is delivered with its payload text unchanged, "</script>" included.
    send(R"({"cmd":"plugin:event|emit","args":{"event":"ready","payload":{"n":"</script>"}}})");
    send(R"({"cmd":"plugin:event|unlisten","args":{"event":"ready"}})");
    events.emit("ready", 2);
    send(R"({"cmd":"plugin:event|unlisten","args":{"event":"ready"}})");
    events.emit("ready", 3);
    send(R"({"cmd":"plugin:event|listen","args":{"event":"gone"}})");
    // forget_listeners drops the listener on "gone", so 4 is not delivered.
    events.forget_listeners();
    events.emit("gone", 4);

    EXPECT_EQ(scripts, (std::vector<std::string>{
                           R"(globalThis.__TESMORA_HOST__?.deliver({"event":"ready","payload":{"n":"</script>"}});)",
                           R"(globalThis.__TESMORA_HOST__?.deliver({"event":"ready","payload":2});)"}));
}

}  // namespace
}  // namespace tesmora
