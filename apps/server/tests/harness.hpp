// Test harness: a real server on a free loopback port with a temporary data directory, and small
// HTTP and WebSocket clients that talk to it over real sockets.
#pragma once

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/app.hpp"
#include "core/config.hpp"

namespace tesmora::test {

using namespace std::chrono_literals;

struct HttpResult {
    unsigned status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    boost::json::value json() const;               // null when the body is not JSON
    std::string error() const;                     // the body's `error` text, or ""
    std::string text(std::string_view key) const;  // a string member of a JSON object body, or ""
};

class WsClient {
public:
    WsClient(unsigned short port, const std::string& target);
    ~WsClient();

    // The next frame (parsed) within the time limit.
    std::optional<boost::json::object> next(std::chrono::milliseconds timeout = 2000ms);
    // The next frame of `type` within the limit; frames of other types are skipped.
    std::optional<boost::json::object> next_of(const std::string& type, std::chrono::milliseconds timeout = 2000ms);
    // Waits for the first frame of `type` and removes it; frames before it stay queued. False on
    // time-out or close.
    bool take_first(const std::string& type, std::chrono::milliseconds timeout);
    // True when no frame of `type` (any type when empty) arrives within `period`.
    bool quiet_for(std::chrono::milliseconds period, const std::string& type = "");
    void send(const std::string& type, boost::json::object payload);
    void send_raw(const std::string& text);
    // Waits for the server to close the socket; the close code, or 0 on time-out.
    int wait_close(std::chrono::milliseconds timeout = 3000ms);
    const std::string& close_reason() const;
    // Closes from this side with a normal close handshake.
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

struct TestUser {
    std::string id;
    std::string username;
    std::string email;
    std::string password;
    std::string token;
    std::string refresh_token;
};

class TestServer {
public:
    explicit TestServer(const std::function<void(Config&)>& adjust = {});
    ~TestServer();

    unsigned short port() const;
    App& app() { return *app_; }
    const std::filesystem::path& data_dir() const { return data_dir_; }

    HttpResult request(const std::string& method, const std::string& target,
                       const std::optional<boost::json::value>& body = std::nullopt, const std::string& token = "",
                       const std::map<std::string, std::string>& headers = {});
    HttpResult get(const std::string& target, const std::string& token = "") {
        return request("GET", target, {}, token);
    }
    HttpResult post(const std::string& target, const boost::json::value& body, const std::string& token = "") {
        return request("POST", target, body, token);
    }
    HttpResult put(const std::string& target, const boost::json::value& body, const std::string& token = "") {
        return request("PUT", target, body, token);
    }
    HttpResult patch(const std::string& target, const boost::json::value& body, const std::string& token = "") {
        return request("PATCH", target, body, token);
    }
    HttpResult del(const std::string& target, const std::string& token = "") {
        return request("DELETE", target, {}, token);
    }
    // Sends `bytes` as the whole request (for malformed input) and reads one response. With
    // `stop_sending`, the client then ends its side, as one whose body was cut short.
    HttpResult raw(const std::string& bytes, bool stop_sending = false);
    // POSTs a multipart body built from (name, filename or "", content) parts.
    struct Part {
        std::string name;
        std::string filename;
        std::string content;
        std::string content_type = "application/octet-stream";
    };
    HttpResult upload(const std::string& target, const std::vector<Part>& parts, const std::string& token);

    // Registers "<name>" with e-mail "<name>@example.test" and password "password-<name>".
    TestUser register_user(const std::string& name);
    // A gateway socket the server has attached: the handshake's answer can reach the client before
    // the server registered the socket, so this waits for (and takes) the first heartbeat, which is
    // sent once it has. A refused socket is returned as soon as it closes.
    std::unique_ptr<WsClient> connect(const std::string& token);
    // The socket as soon as the handshake is answered, its first heartbeat still queued.
    std::unique_ptr<WsClient> open_socket(const std::string& token);
    // Makes every pair of users related (as if they shared a server), for features that need it.
    void relate_all_users();

private:
    std::filesystem::path data_dir_;
    std::unique_ptr<App> app_;
    struct Network;
    std::unique_ptr<Network> network_;
};

// A JSON string's text ("" for anything else), for comparing with std::string.
inline std::string str(const boost::json::value& value) {
    return value.is_string() ? std::string(value.get_string()) : std::string();
}

// The signed-in user's bearer header value.
inline std::string bearer(const std::string& token) { return "Bearer " + token; }

}  // namespace tesmora::test
