/*
 * Runs a real server in-process on a loopback port and drives it over real sockets for tests.
 * TestServer creates a temporary data directory and a Config, builds the App, then a Network that
 * starts the HttpServer; the destructor undoes these steps in reverse. The HTTP helpers open a new
 * connection for each call, write one request and parse one response into an HttpResult. WsClient
 * owns a private io_context that runs only inside pump, so incoming frames queue up only while a
 * test is blocked in next, next_of, take_first, quiet_for, wait_close or close.
 */
#include "harness.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <functional>
#include <stdexcept>

#include "core/log.hpp"
#include "core/util.hpp"
#include "net/http_server.hpp"

namespace tesmora::test {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Uses the non-throwing parse, so a plain-text or empty body gives JSON null and callers can still
// inspect status and body.
boost::json::value HttpResult::json() const {
    boost::system::error_code ec;
    auto value = boost::json::parse(body, ec);
    return ec ? boost::json::value(nullptr) : value;
}

// Returns "" for a non-object body, a missing key or a non-string member; for example a body of
// {"error":5} gives "".
std::string HttpResult::text(std::string_view key) const {
    auto value = json();
    if (!value.is_object()) return {};
    const auto* member = value.get_object().if_contains(key);
    return member && member->is_string() ? std::string(member->get_string()) : std::string();
}

std::string HttpResult::error() const { return text("error"); }

namespace {

// Lower-casing the names lets tests look up headers in a fixed case whatever case the server sent.
// A repeated header keeps only its last value because each one overwrites the map entry. The body
// is moved out, leaving the response empty.
HttpResult to_result(http::response<http::string_body>& response) {
    HttpResult result;
    result.status = response.result_int();
    for (const auto& field : response) result.headers[ascii_lower(field.name_string())] = std::string(field.value());
    result.body = std::move(response.body());
    return result;
}

// Reads exactly one response; any bytes that follow it on the socket are dropped with the local
// buffer.
HttpResult read_response(tcp::socket& socket) {
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Raised to 512 MiB so that large bodies are read rather than failing on the parser's body
    // limit.
    parser.body_limit(512ull * 1024 * 1024);
    // The throwing overload: a connection closed before a complete response raises an exception in
    // the test.
    http::read(socket, buffer, parser);
    return to_result(parser.get());
}

// Blocking connect to the IPv4 loopback address; a refused connection throws.
tcp::socket connect_to(net::io_context& ioc, unsigned short port) {
    tcp::socket socket(ioc);
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    return socket;
}

}  // namespace

// Keeps one connection's state. read_loop fills `frames` and the close fields; pump is the only
// place the io_context runs, so handlers never run concurrently with the test's code.
struct WsClient::Impl {
    net::io_context ioc;
    // The loop's own executor type rather than the type-erased default: the analyzer follows copies
    // of a type-erased executor into a branch where it is empty, which this one cannot be.
    websocket::stream<beast::basic_stream<net::ip::tcp, net::io_context::executor_type>> ws{ioc};
    beast::flat_buffer buffer;
    std::deque<std::string> frames;
    bool closed = false;
    int close_code = 0;
    std::string close_reason;

    // Each completed read stores the whole buffer as one frame string, clears the buffer and arms
    // the next read. On any error it stops re-arming and records the close. The peer's code is
    // used only for websocket::error::closed, which means a close frame arrived. Every other
    // error, such as a reset, is reported as 1006.
    void read_loop() {
        ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
            if (ec) {
                closed = true;
                close_code = ec == websocket::error::closed ? ws.reason().code : 1006;
                close_reason.assign(ws.reason().reason.data(), ws.reason().reason.size());
                return;
            }
            frames.push_back(beast::buffers_to_string(buffer.data()));
            buffer.consume(buffer.size());
            read_loop();
        });
    }

    // Runs at most one handler per iteration until `done` holds, the deadline passes or the socket
    // is closed. It returns done() on the way out, so a condition met by the final handler, or by
    // frames queued before the close, still counts.
    template <class Done>
    bool pump(Done done, std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            auto now = std::chrono::steady_clock::now();
            if (now >= deadline || closed) return done();
            // run_one_for leaves the context stopped once it runs out of work, so it must be
            // restarted before every run.
            ioc.restart();
            ioc.run_one_for(deadline - now);
        }
        return true;
    }

    std::optional<boost::json::object> next_any(std::chrono::milliseconds timeout);
    std::optional<boost::json::object> next_matching(const std::function<bool(std::string_view)>& wanted,
                                                     std::chrono::milliseconds timeout);
};

// The connect and handshake are blocking and throw on failure. The read armed afterwards makes
// progress only when a later call pumps.
WsClient::WsClient(unsigned short port, const std::string& target) : impl_(std::make_unique<Impl>()) {
    beast::get_lowest_layer(impl_->ws).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    impl_->ws.handshake("127.0.0.1:" + std::to_string(port), target);
    impl_->read_loop();
}

// Closes the TCP socket directly, with no WebSocket close handshake; errors are ignored.
WsClient::~WsClient() {
    beast::error_code ignored;
    beast::get_lowest_layer(impl_->ws).socket().close(ignored);
}

// Takes the oldest frame. The throwing parse raises on invalid JSON, and valid JSON that is not an
// object raises runtime_error with the text included.
std::optional<boost::json::object> WsClient::Impl::next_any(std::chrono::milliseconds timeout) {
    if (!pump([&] { return !frames.empty(); }, timeout)) return std::nullopt;
    std::string text = std::move(frames.front());
    frames.pop_front();
    auto value = boost::json::parse(text);
    if (!value.is_object()) throw std::runtime_error("gateway frame is not an object: " + text);
    return value.get_object();
}

// Every skipped frame uses up the same deadline; for example, with 2000 ms and 300 ms spent
// skipping frames, 1700 ms remain. The cast truncates, so a remainder under 1 ms counts as
// expired. at("type").as_string() throws when a frame has no string type.
std::optional<boost::json::object> WsClient::Impl::next_matching(const std::function<bool(std::string_view)>& wanted,
                                                                 std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto frame = next_any(left);
        if (!frame) return std::nullopt;
        if (wanted(frame->at("type").as_string())) return frame;
    }
}

// Keep-alive frames are the transport's business: tests that read "the next frame" mean an event.
std::optional<boost::json::object> WsClient::next(std::chrono::milliseconds timeout) {
    return impl_->next_matching([](std::string_view type) { return type != "heartbeat"; }, timeout);
}

// Frames of other types are popped and lost, unlike in take_first.
std::optional<boost::json::object> WsClient::next_of(const std::string& type, std::chrono::milliseconds timeout) {
    return impl_->next_matching([&](std::string_view seen) { return seen == type; }, timeout);
}

// Rescans the whole queue each time pump checks, so earlier frames keep their order. pump returns
// as soon as a match is found, before another handler can push_back and invalidate `found`. On
// time-out, pump's final done() call refreshes `found`. A queued frame that is not valid JSON
// makes parse throw.
bool WsClient::take_first(const std::string& type, std::chrono::milliseconds timeout) {
    auto of_type = [&](const std::string& text) {
        auto value = boost::json::parse(text);
        const auto* object = value.if_object();
        const auto* seen = object != nullptr ? object->if_contains("type") : nullptr;
        return seen != nullptr && seen->is_string() && seen->get_string() == type;
    };
    auto found = impl_->frames.end();
    impl_->pump(
        [&] {
            found = std::find_if(impl_->frames.begin(), impl_->frames.end(), of_type);
            return found != impl_->frames.end();
        },
        timeout);
    if (found == impl_->frames.end()) return false;
    impl_->frames.erase(found);
    return true;
}

// Frames that arrive during the period are consumed. It returns false as soon as the first
// relevant frame arrives.
bool WsClient::quiet_for(std::chrono::milliseconds period, const std::string& type) {
    return type.empty() ? !next(period).has_value() : !next_of(type, period).has_value();
}

// Wraps the payload in the same {"type","payload"} envelope the gateway frames use.
void WsClient::send(const std::string& type, boost::json::object payload) {
    send_raw(boost::json::serialize(boost::json::object{{"type", type}, {"payload", std::move(payload)}}));
}

// A blocking write alongside the pending async_read; Beast allows one read and one write in flight
// at once. It throws on failure.
void WsClient::send_raw(const std::string& text) {
    impl_->ws.text(true);
    impl_->ws.write(net::buffer(text));
}

// Any read error counts as closed, so a dropped connection reports 1006 rather than 0.
int WsClient::wait_close(std::chrono::milliseconds timeout) {
    impl_->pump([&] { return impl_->closed; }, timeout);
    return impl_->closed ? impl_->close_code : 0;
}

const std::string& WsClient::close_reason() const { return impl_->close_reason; }

// Waits for two events: the close completion and the read loop seeing the close, which fills
// close_code and close_reason. After 2000 ms it returns without reporting an error.
void WsClient::close() {
    bool done = false;
    impl_->ws.async_close(websocket::close_code::normal, [&](beast::error_code) { done = true; });
    impl_->pump([&] { return done && impl_->closed; }, 2000ms);
}

// Kept separate from App so the destructor can stop the listener before the App goes away.
struct TestServer::Network {
    explicit Network(App& app) : server(app) { server.start(); }
    HttpServer server;
};

// Logging drops to Warn unless TESMORA_TEST_LOG is set. mkdtemp replaces the XXXXXX suffix with a
// unique directory name. Port 0 lets the OS pick a free port, which port() reads back. `adjust`
// runs after the defaults, so a test can override any of them, for example access_token_ttl.
TestServer::TestServer(const std::function<void(Config&)>& adjust) {
    if (std::getenv("TESMORA_TEST_LOG") == nullptr) log::set_level(log::Level::Warn);
    std::string pattern = (std::filesystem::temp_directory_path() / "tesmora-server-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    data_dir_ = pattern;
    Config config;
    config.bind = "127.0.0.1";
    config.port = 0;
    config.data_dir = data_dir_;
    config.dev_links = true;
    config.password_cost = PasswordCost::Fast;
    config.threads = 2;
    if (adjust) adjust(config);
    app_ = std::make_unique<App>(config);
    network_ = std::make_unique<Network>(*app_);
}

// The network goes first so no request reaches an App being destroyed. The data directory is
// removed last, ignoring errors.
TestServer::~TestServer() {
    network_.reset();
    app_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(data_dir_, ignored);
}

unsigned short TestServer::port() const { return network_->server.port(); }

// Each request uses its own connection with Connection: close. Content-Type is set only when a
// body is given. The extra headers are applied last, so they replace the defaults, including
// Authorization. prepare_payload sets Content-Length from the body.
HttpResult TestServer::request(const std::string& method, const std::string& target,
                               const std::optional<boost::json::value>& body, const std::string& token,
                               const std::map<std::string, std::string>& headers) {
    net::io_context ioc;
    auto socket = connect_to(ioc, port());
    http::request<http::string_body> request;
    request.method_string(method);
    request.target(target);
    request.version(11);
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::connection, "close");
    if (!token.empty()) request.set(http::field::authorization, bearer(token));
    if (body) {
        request.set(http::field::content_type, "application/json");
        request.body() = boost::json::serialize(*body);
    }
    for (const auto& [name, value] : headers) request.set(name, value);
    request.prepare_payload();
    http::write(socket, request);
    return read_response(socket);
}

// Bytes are sent unchanged. stop_sending half-closes the socket so the server sees end-of-stream
// while it can still answer.
HttpResult TestServer::raw(const std::string& bytes, bool stop_sending) {
    net::io_context ioc;
    auto socket = connect_to(ioc, port());
    net::write(socket, net::buffer(bytes));
    if (stop_sending) socket.shutdown(tcp::socket::shutdown_send);
    return read_response(socket);
}

// Builds the multipart body by hand. A part gets Content-Type only when it has a filename.
// Content-Length counts the exact bytes, including the closing boundary line.
HttpResult TestServer::upload(const std::string& target, const std::vector<Part>& parts, const std::string& token) {
    const std::string boundary = "----tesmoraTestBoundary7MA4YWxk";
    std::string body;
    for (const auto& part : parts) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + part.name + "\"";
        if (!part.filename.empty()) {
            body += "; filename=\"" + part.filename + "\"\r\nContent-Type: " + part.content_type;
        }
        body += "\r\n\r\n" + part.content + "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    std::string request = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!token.empty()) request += "Authorization: " + bearer(token) + "\r\n";
    request += "Content-Type: multipart/form-data; boundary=" + boundary +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return raw(request);
}

// Throws unless the server answers 201. at() and as_string() throw if the answer lacks user.id,
// token or refresh_token.
TestUser TestServer::register_user(const std::string& name) {
    TestUser user{"", name, name + "@example.test", "password-" + name, "", ""};
    auto result =
        post("/api/v1/auth/register", {{"username", name}, {"email", user.email}, {"password", user.password}});
    if (result.status != 201) throw std::runtime_error("registration failed: " + result.body);
    auto answer = result.json().as_object();
    user.id = std::string(answer.at("user").at("id").as_string());
    user.token = std::string(answer.at("token").as_string());
    user.refresh_token = std::string(answer.at("refresh_token").as_string());
    return user;
}

// Puts every row of the users table into a single group named "all" and answers true for any pair.
// The list of user ids passed in is ignored.
void TestServer::relate_all_users() {
    app_->services().hub.add_relation_provider(
        {[](Database& db, const std::vector<std::string>&) {
             GroupMembers everyone;
             SQLite::Statement query(db, "SELECT id FROM users");
             while (query.executeStep()) everyone.emplace_back("all", query.getColumn(0).getString());
             return everyone;
         },
         [](Database&, const std::string&, const std::string&) { return true; }});
}

std::unique_ptr<WsClient> TestServer::open_socket(const std::string& token) {
    // The token is percent-encoded because it travels in the query string.
    return std::make_unique<WsClient>(port(), "/api/v1/ws?token=" + percent_encode(token));
}

std::unique_ptr<WsClient> TestServer::connect(const std::string& token) {
    auto socket = open_socket(token);
    // The result is ignored: a refused socket ends the wait early through pump's closed check and
    // is still returned.
    socket->take_first("heartbeat", 5000ms);
    return socket;
}

}  // namespace tesmora::test
