// Frames a client sends over the gateway: whatever the bytes, nothing crashes, and whatever is
// delivered is a well-formed frame that names the true sender and never goes back to it.
#include <boost/json/parse.hpp>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gateway/frames.hpp"
#include "gateway/hub.hpp"

namespace {

using namespace tesmora;

// Stands in for a client socket. Each frame the hub sends is copied into frames and close is
// ignored, so the checks can inspect every delivery after the call returns.
struct Recorder : GatewayConnection {
    using GatewayConnection::GatewayConnection;
    void send_text(std::shared_ptr<const std::string> frame) override { frames.push_back(*frame); }
    void close(std::uint16_t, std::string) override {}
    std::vector<std::string> frames;
};

void fail(const char* what, const std::string& frame) {
    std::fprintf(stderr, "%s: %s\n", what, frame.c_str());
    std::abort();
}

struct World {
    // Members are built before this body runs, so hub exists by the time the providers, scopes and
    // connections are added to it.
    World() {
        // Everyone but "eve" is related; "eve" may type nowhere.
        hub.add_relation_provider(
            {[](Database&, const std::vector<std::string>&) {
                 return GroupMembers{{"s1", "ann"}, {"s1", "bob"}};
             },
             [](Database&, const std::string& a, const std::string& b) { return a != "eve" && b != "eve"; }});
        for (auto field : {"channel_id", "conversation_id"}) {
            hub.set_typing_scope(
                field,
                [](Database&, const std::string& user, const std::string&) -> std::optional<std::vector<std::string>> {
                    // Eve may not type anywhere, yet everyone else's typing reaches all three
                    // users, eve included; this is why typing frames are exempt from the check on
                    // eve below.
                    if (user == "eve") return std::nullopt;
                    return std::vector<std::string>{"ann", "bob", "eve"};
                });
        }
        register_core_frames(hub, std::chrono::milliseconds(0));
        for (auto name : {"ann", "bob", "eve"}) {
            // Each recorder is keyed by user name and given the session id "session-" plus that
            // name, e.g. "session-bob".
            auto connection = std::make_shared<Recorder>(name, std::string("session-") + name);
            connections[name] = connection;
            hub.attach(connection);
        }
    }
    Database db{":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE};
    Hub hub;
    std::map<std::string, std::shared_ptr<Recorder>> connections;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Built once and shared by every input; the frames cleared at the end of each run keep one
    // input's deliveries from being blamed on the next.
    static World world;
    const std::string text(reinterpret_cast<const char*>(data), size);
    // Every input is handled as a frame sent by ann over her own connection.
    handle_client_frame(world.hub, world.db, *world.connections.at("ann"), text);
    if (!world.connections.at("ann")->frames.empty())
        fail("a frame went back to its sender", world.connections.at("ann")->frames[0]);
    for (const auto& [name, connection] : world.connections) {
        for (const auto& frame : connection->frames) {
            boost::system::error_code ec;
            auto value = boost::json::parse(frame, ec);
            if (ec || !value.is_object()) fail("a delivered frame is not a JSON object", frame);
            const auto& object = value.get_object();
            const auto* type = object.if_contains("type");
            const auto* payload = object.if_contains("payload");
            if (!type || !type->is_string() || !payload || !payload->is_object()) fail("a malformed frame", frame);
            const auto& fields = payload->get_object();
            // Typing frames name their sender in user_id and others in from_user, so
            // {"type":"typing","payload":{"user_id":"ann"}} passes this check.
            const char* sender_field = *type == "typing" ? "user_id" : "from_user";
            const auto* sender = fields.if_contains(sender_field);
            if (!sender || *sender != "ann") fail("a frame that does not name its true sender", frame);
            if (fields.contains("to_user")) fail("a relayed frame still names its recipient", frame);
            // Eve is related to nobody, so anything other than typing reaching her breaks the
            // relation rule.
            if (name == "eve" && *type != "typing") fail("a relay to an unrelated user", frame);
        }
        connection->frames.clear();
    }
    return 0;
}
