// The reference server under load, over loopback only: request rate and latency percentiles of
// GET /users/me and of a channel's 50-message page at 50 and 200 concurrent keep-alive clients,
// the time one message takes to reach every one of 1000 gateway sockets, and 1000 members of one
// server coming online at once. The server runs in this process on its own threads; the load
// generator is asynchronous and bounded in clients, sockets and seconds. Prints; asserts nothing.
//
//   build/bench/bench_server [--seconds N] [--sockets N]
#include <unistd.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/app.hpp"
#include "core/log.hpp"
#include "net/connection_gate.hpp"
#include "net/http_server.hpp"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// Every connection in this program, client and server, uses IPv4 loopback.
const auto loopback = net::ip::make_address("127.0.0.1");

// Setup calls, one keep-alive connection.
class SetupClient {
public:
    // Has its own `io_context` and connects synchronously in the constructor, and every `call`
    // then blocks on that one connection.
    explicit SetupClient(unsigned short port) : stream_(ioc_) { stream_.connect(tcp::endpoint(loopback, port)); }

    // Sends a body only when one is given, and a token only when it is non-empty. Any status of
    // 300 or above throws with the target, code and body. The answer body is parsed as JSON.
    boost::json::value call(http::verb verb, const std::string& target, const boost::json::value& body = nullptr,
                            const std::string& token = "") {
        // HTTP/1.1, whose default keep-alive lets all setup calls share the connection.
        http::request<http::string_body> request{verb, target, 11};
        request.set(http::field::host, "127.0.0.1");
        if (!token.empty()) request.set(http::field::authorization, "Bearer " + token);
        if (!body.is_null()) {
            request.set(http::field::content_type, "application/json");
            request.body() = boost::json::serialize(body);
        }
        // Sets `Content-Length` from the body, or 0 when there is none.
        request.prepare_payload();
        http::write(stream_, request);
        http::response<http::string_body> response;
        // `buffer_` is a member, so bytes read past one response stay for the next.
        http::read(stream_, buffer_, response);
        if (response.result_int() >= 300) {
            throw std::runtime_error(target + " answered " + std::to_string(response.result_int()) + ": " +
                                     response.body());
        }
        return boost::json::parse(response.body());
    }

private:
    net::io_context ioc_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
};

struct Account {
    std::string id;
    std::string token;
};

Account register_account(SetupClient& client, const std::string& name) {
    auto answer = client.call(http::verb::post, "/api/v1/auth/register",
                              {{"username", name}, {"email", name + "@bench.test"}, {"password", "bench-password"}});
    return {std::string(answer.at("user").at("id").as_string()), std::string(answer.at("token").as_string())};
}

// --- request load ---

struct LoadResult {
    // Counts only 200 responses. Failures are counted apart in each client.
    std::size_t requests = 0;
    double seconds = 0;
    double p50_ms = 0;
    double p99_ms = 0;
};

// One keep-alive client repeating one request until the deadline.
class LoadClient : public std::enable_shared_from_this<LoadClient> {
public:
    // `request_` refers to the caller's string, which must outlive every pending operation.
    // `run_load` keeps it alive until its loop stops.
    LoadClient(net::io_context& ioc, const std::string& request, Clock::time_point deadline)
        : stream_(ioc), request_(request), deadline_(deadline) {}

    // A failed connect ends this client silently, counting neither a latency nor a failure.
    void start(unsigned short port) {
        stream_.async_connect(tcp::endpoint(loopback, port), [self = shared_from_this()](beast::error_code ec) {
            if (!ec) self->send();
        });
    }

    std::vector<double> latencies_ms;
    std::size_t failures = 0;

private:
    void send() {
        // One request is in flight per client. Past the deadline no new operation starts, so the
        // loop runs dry once every client has stopped.
        if (Clock::now() >= deadline_) return;
        started_ = Clock::now();
        net::async_write(stream_, net::buffer(request_),
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             if (!ec) self->receive();
                         });
    }

    void receive() {
        // Reset before each read, since reading into a used response would mix in old content.
        response_ = {};
        http::async_read(stream_, buffer_, response_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return;
            // The latency runs from just before the write to the end of the read.
            if (self->response_.result_int() == 200) {
                self->latencies_ms.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - self->started_).count());
            } else {
                ++self->failures;
            }
            // A non-200 answer is counted and the client continues. A write or read error ends the
            // client.
            self->send();
        });
    }

    beast::tcp_stream stream_;
    const std::string& request_;
    Clock::time_point deadline_;
    Clock::time_point started_;
    beast::flat_buffer buffer_;
    http::response<http::string_body> response_;
};

// Index = floor(fraction × (n−1)). For 1000 values at 0.99 that is 989. `nth_element` reorders
// `values` in place, so the caller's order is lost.
double percentile(std::vector<double>& values, double fraction) {
    if (values.empty()) return 0;
    auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
    return values[index];
}

LoadResult run_load(unsigned short port, const std::string& target, const std::string& token, int clients,
                    std::chrono::seconds duration) {
    // A raw request built once and written byte for byte by every client.
    std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n";
    net::io_context ioc;
    auto started = Clock::now();
    auto deadline = started + duration;
    std::vector<std::shared_ptr<LoadClient>> all;
    for (int i = 0; i < clients; ++i) {
        // Clients are created and their connects queued before any thread runs the loop.
        all.push_back(std::make_shared<LoadClient>(ioc, request, deadline));
        all.back()->start(port);
    }
    // Two generator threads: the server has the machine's cores too, and must stay the bottleneck.
    std::thread helper([&] { ioc.run(); });
    // The main thread and `helper` run the same loop. Each client has only one operation
    // outstanding, so its members are never touched by both threads at once.
    ioc.run();
    helper.join();
    LoadResult result;
    // Measured until the last client stopped, so it runs slightly past the deadline while
    // in-flight requests finish.
    result.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::vector<double> latencies;
    std::size_t failures = 0;
    for (const auto& client : all) {
        latencies.insert(latencies.end(), client->latencies_ms.begin(), client->latencies_ms.end());
        failures += client->failures;
    }
    if (failures > 0) std::printf("  (%zu requests failed)\n", failures);
    result.requests = latencies.size();
    result.p50_ms = percentile(latencies, 0.50);
    result.p99_ms = percentile(latencies, 0.99);
    return result;
}

// --- gateway sockets ---

// Many gateway sockets on one loop, counting the frames of two types as they arrive.
class Sockets {
public:
    struct Counts {
        // Atomic, since the sockets' thread increments them and the main thread polls them.
        std::atomic<std::size_t> messages{0};
        std::atomic<std::size_t> presence{0};          // frames
        std::atomic<std::size_t> presence_changes{0};  // users announced in them
        std::atomic<std::size_t> open{0};
        // Steady-clock nanoseconds of the latest frame of any type on any socket.
        std::atomic<std::int64_t> last_frame_ns{0};
    };

    // Every socket has heard of every member: flushes go out one after another and every socket
    // open at a flush gets the same frame, so the socket with the longest run of presence frames
    // (the first one open) saw them all once its frames name every member, and each other socket
    // must have had the tail of that run from its own first frame on.
    bool everyone_heard_of(std::size_t members) {
        std::lock_guard lock(heard_mutex_);
        const std::vector<std::size_t>* longest = nullptr;
        for (const auto& socket : sockets_) {
            // On a tie, the first socket in `sockets_` with that size is kept.
            if (!longest || socket->frames.size() > longest->size()) longest = &socket->frames;
        }
        if (!longest || longest->empty()) return false;
        std::set<std::string> named;
        // The union of members the longest run announced online. For example, 1000 members need
        // 1000 distinct ids.
        for (auto frame : *longest) named.insert(frame_members_[frame].begin(), frame_members_[frame].end());
        if (named.size() < members) return false;
        for (const auto& socket : sockets_) {
            if (socket->frames.empty()) return false;
            // If a socket's first frame is not in the longest run, `from` is the end. The
            // comparison against a non-empty list then fails.
            auto from = std::find(longest->begin(), longest->end(), socket->frames.front());
            // The four-iterator `equal` requires the same length, so the socket must hold exactly
            // that tail and nothing else.
            if (!std::equal(from, longest->end(), socket->frames.begin(), socket->frames.end())) return false;
        }
        return true;
    }

    // All connects are queued before the thread starts. The work guard keeps `run` going while no
    // operation is pending.
    Sockets(unsigned short port, const std::vector<Account>& accounts) : port_(port) {
        for (const auto& account : accounts) {
            auto socket = std::make_shared<Socket>(*this);
            sockets_.push_back(socket);
            socket->open(port_, account.token);
        }
        // From here on, `sockets_` and their handlers are used only on this thread.
        thread_ = std::thread([this] { ioc_.run(); });
    }

    ~Sockets() {
        try {
            // Closes are posted, so each socket is closed on the loop's own thread. Their pending
            // reads then end in errors and queue nothing more.
            for (auto& socket : sockets_) net::post(ioc_, [socket] { socket->close(); });
            // With the guard gone, `run` returns once those last handlers finish, and `join`
            // completes.
            work_.reset();
            thread_.join();
        } catch (const std::exception& failure) {
            // Nothing to recover in a destructor; say why the bench is about to end.
            std::fprintf(stderr, "closing the bench's sockets failed: %s\n", failure.what());
        }
    }

    Counts& counts() { return counts_; }

private:
    class Socket : public std::enable_shared_from_this<Socket> {
    public:
        // Holds references into its owner, which must outlive it. `Sockets` joins its thread
        // before its members are destroyed.
        explicit Socket(Sockets& owner) : ws_(owner.ioc_), owner_(owner), counts_(owner.counts_) {}

        std::vector<std::size_t> frames;  // presence frames in arrival order, as indexes (under heard_mutex_)

        void open(unsigned short port, const std::string& token) {
            // The token goes in the query string of the upgrade request.
            target_ = "/api/v1/ws?token=" + token;
            beast::get_lowest_layer(ws_).async_connect(
                tcp::endpoint(loopback, port), [self = shared_from_this()](beast::error_code ec) {
                    if (ec) return;
                    self->ws_.async_handshake("127.0.0.1", self->target_, [self](beast::error_code ec) {
                        if (ec) return;
                        // Counted only after the WebSocket handshake succeeds.
                        ++self->counts_.open;
                        self->read();
                    });
                });
        }

        void close() {
            beast::error_code ignored;
            beast::get_lowest_layer(ws_).socket().close(ignored);
        }

    private:
        void read() {
            ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
                if (ec) return;
                // The whole message from the buffer.
                std::string_view frame(static_cast<const char*>(self->buffer_.data().data()), self->buffer_.size());
                // Matches the raw text, so it relies on the server writing `"type":"..."` with no
                // spaces.
                if (frame.find("\"type\":\"new_message\"") != std::string_view::npos) ++self->counts_.messages;
                if (frame.find("\"type\":\"presence_updated\"") != std::string_view::npos) {
                    ++self->counts_.presence;
                    ++self->counts_.presence_changes;
                } else if (frame.find("\"type\":\"presences_updated\"") != std::string_view::npos) {
                    ++self->counts_.presence;
                    // In a batched frame, each `"user_id"` occurrence counts as one announced
                    // change.
                    for (auto at = frame.find("\"user_id\""); at != std::string_view::npos;
                         at = frame.find("\"user_id\"", at + 1)) {
                        ++self->counts_.presence_changes;
                    }
                }
                // This prefix matches both `presence_updated` and `presences_updated`.
                if (frame.find("\"type\":\"presence") != std::string_view::npos) self->owner_.heard(*self, frame);
                self->counts_.last_frame_ns = Clock::now().time_since_epoch().count();
                // Emptied before the next read, or the next frame would be appended to this one.
                self->buffer_.consume(self->buffer_.size());
                self->read();
            });
        }

        websocket::stream<beast::tcp_stream> ws_;
        Sockets& owner_;
        Counts& counts_;
        std::string target_;
        beast::flat_buffer buffer_;
    };

    // Files a presence frame under its index; the first socket to get a frame notes whom it announces online.
    void heard(Socket& socket, std::string_view frame) {
        std::lock_guard lock(heard_mutex_);
        // Identical frame text from different sockets gets the same index, assigned in first-seen
        // order: 0, 1, 2 and so on.
        auto [it, fresh] = frame_index_.emplace(std::string(frame), frame_index_.size());
        if (fresh) {
            auto& members = frame_members_[it->second];
            // Parsed only the first time a text is seen.
            auto body = boost::json::parse(frame).as_object().at("payload").as_object();
            // Only arrivals count: a straggler of the previous wave's departures may still come.
            auto note = [&](const boost::json::object& entry) {
                if (entry.at("status") == "online") members.emplace_back(entry.at("user_id").as_string());
            };
            // A batched frame lists entries under `presences`. A single frame has `status` and
            // `user_id` at the top of its payload.
            if (auto* list = body.if_contains("presences")) {
                for (const auto& entry : list->as_array()) note(entry.as_object());
            } else {
                note(body);
            }
        }
        // Every socket records every presence frame it gets, including repeats of known text.
        socket.frames.push_back(it->second);
    }

    unsigned short port_;
    net::io_context ioc_;
    // Optional, so the destructor can release the guard before joining.
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work_{ioc_.get_executor()};
    Counts counts_;
    std::vector<std::shared_ptr<Socket>> sockets_;
    std::mutex heard_mutex_;
    // Keyed by the complete frame text.
    std::map<std::string, std::size_t> frame_index_;
    // Index to the member ids that frame announced online.
    std::map<std::size_t, std::vector<std::string>> frame_members_;
    std::thread thread_;
};

// Waits until `done` or `limit` passes; false on time-out.
template <class Done>
bool wait_for(Done done, std::chrono::seconds limit) {
    // `done` is checked before the deadline, so a condition that already holds returns true even
    // with a zero limit.
    auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tesmora;
    std::chrono::seconds duration(3);
    std::size_t socket_count = 1000;
    // Flags are read in pairs, and unknown ones are skipped. `atoi` makes a non-number 0, which
    // the clamps raise to 1 second or 10 sockets.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string arg = argv[i];
        if (arg == "--seconds") duration = std::chrono::seconds(std::clamp(std::atoi(argv[i + 1]), 1, 60));
        if (arg == "--sockets") socket_count = static_cast<std::size_t>(std::clamp(std::atoi(argv[i + 1]), 10, 5000));
    }
    // Both ends of every socket live in this process.
    std::size_t descriptors = ConnectionGate::descriptor_limit();
    // Needs two descriptors per socket plus 600 spare. For example, a limit of 1024 is below 2600,
    // so (1024−600)/2 = 212 sockets. A limit of 800 or less gives 100.
    if (descriptors < socket_count * 2 + 600) socket_count = descriptors > 800 ? (descriptors - 600) / 2 : 100;

    log::set_level(log::Level::Warn);
    // A directory per process id, removed before the run and again at the end.
    auto dir = std::filesystem::temp_directory_path() / ("tesmora-server-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    int status = 0;
    try {
        Config config;
        config.bind = "127.0.0.1";
        // Port 0 lets the system pick, and `server.port()` reads back the choice.
        config.port = 0;
        config.data_dir = dir;
        config.password_cost = PasswordCost::Fast;  // setup registers many accounts; no password is timed here
        // Room for every gateway socket, the 200 load clients and the setup connection.
        config.limits.max_connections = socket_count * 2 + 500;
        App app(config);
        HttpServer server(app);
        server.start();
        unsigned short port = server.port();
        std::printf("server benchmark (loopback, %u cores, %lld s per load run)\n", std::thread::hardware_concurrency(),
                    static_cast<long long>(duration.count()));

        SetupClient setup(port);
        auto owner = register_account(setup, "owner");
        std::string server_id(
            setup.call(http::verb::post, "/api/v1/servers", {{"name", "Bench"}}, owner.token).at("id").as_string());
        std::string channel(setup
                                .call(http::verb::post, "/api/v1/servers/" + server_id + "/channels",
                                      {{"name", "general"}, {"channel_type", "text"}}, owner.token)
                                .at("id")
                                .as_string());
        // Fifty messages, so the `limit=50` page comes back full.
        for (int i = 0; i < 50; ++i) {
            setup.call(http::verb::post, "/api/v1/channels/" + channel + "/messages",
                       {{"content", "message " + std::to_string(i) + " of the page under load"}}, owner.token);
        }

        // Each target runs at 50 and then 200 clients. Each run has its own loop and clients.
        for (const auto& [label, target] : std::vector<std::pair<std::string, std::string>>{
                 {"GET /users/me", "/api/v1/users/me"},
                 {"GET 50-message page", "/api/v1/channels/" + channel + "/messages?limit=50"}}) {
            for (int clients : {50, 200}) {
                // Every request uses the owner's token.
                auto result = run_load(port, target, owner.token, clients, duration);
                std::printf("%-22s %3d clients: %8.0f req/s  p50 %6.2f ms  p99 %6.2f ms\n", label.c_str(), clients,
                            static_cast<double>(result.requests) / result.seconds, result.p50_ms, result.p99_ms);
            }
        }

        // Members of one server: every one is related to every other.
        std::string code(setup
                             .call(http::verb::post, "/api/v1/servers/" + server_id + "/invites",
                                   {{"expires_in_hours", nullptr}, {"max_uses", nullptr}}, owner.token)
                             .at("code")
                             .as_string());
        // The owner is counted first, so `members` holds `socket_count` accounts in all.
        std::vector<Account> members{owner};
        for (std::size_t i = 1; i < socket_count; ++i) {
            auto member = register_account(setup, "member" + std::to_string(i));
            {
                // Sets the verified flag directly in the database before the member uses the
                // invite.
                auto db = app.services().db.acquire();
                SQLite::Statement verify(*db, "UPDATE users SET email_verified = 1 WHERE id = ?");
                verify.bind(1, member.id);
                verify.exec();
            }
            setup.call(http::verb::post, "/api/v1/invites/" + code, boost::json::object{}, member.token);
            members.push_back(member);
        }

        {
            // Scoped, so these sockets close at the brace before the presence measurement starts.
            Sockets sockets(port, members);
            // `open` counts completed handshakes, one per member.
            if (!wait_for([&] { return sockets.counts().open == members.size(); }, std::chrono::seconds(60))) {
                throw std::runtime_error("not every gateway socket opened");
            }
            // Let the presence of the first connection wave settle before timing messages.
            std::this_thread::sleep_for(std::chrono::seconds(1));
            std::vector<double> fanout;
            // Five rounds, one message each, timed from posting to full delivery.
            for (int round = 1; round <= 5; ++round) {
                auto start = Clock::now();
                setup.call(http::verb::post, "/api/v1/channels/" + channel + "/messages", {{"content", "to everyone"}},
                           owner.token);
                // `messages` is cumulative across rounds. Round r is done at members × r frames,
                // for example 3000 for 1000 members in round 3.
                if (!wait_for([&] { return sockets.counts().messages >= members.size() * round; },
                              std::chrono::seconds(30))) {
                    throw std::runtime_error("a message did not reach every socket");
                }
                fanout.push_back(ms_since(start));
            }
            // The median of five: index floor(0.5 × 4) = 2 after partial ordering.
            std::printf("message fan-out to %zu sockets: p50 %.1f ms (5 messages)\n", members.size(),
                        percentile(fanout, 0.5));
        }
        // The result is ignored, so the run continues after 30 s even if connections remain.
        wait_for([&] { return app.services().hub.connection_count() == 0; }, std::chrono::seconds(30));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the offline wave goes out

        auto start = Clock::now();
        // `start` was taken before this constructor, so the timing includes connecting every
        // socket.
        Sockets sockets(port, members);
        // Same steady clock as `last_frame_ns`, so the two subtract directly.
        auto start_ns = start.time_since_epoch().count();
        // Done once every socket is open and has heard of every member.
        // (Checked every 20 ms: the check takes the lock the sockets' thread files frames under.)
        while (sockets.counts().open != members.size() || !sockets.everyone_heard_of(members.size())) {
            if (Clock::now() - start > std::chrono::seconds(120)) {
                throw std::runtime_error("presence never reached every socket");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::size_t seen = sockets.counts().presence;
        // Runs until the latest frame of any type, which may come slightly after presence settled.
        double settled_ms = static_cast<double>(sockets.counts().last_frame_ns.load() - start_ns) / 1e6;
        std::printf(
            "%zu members coming online: %.0f ms until the last presence frame, %zu presence frames "
            "announcing %zu changes\n",
            members.size(), settled_ms, seen, sockets.counts().presence_changes.load());
    } catch (const std::exception& error) {
        // Any setup, timeout or server failure ends the run with status 1.
        std::fprintf(stderr, "bench_server: %s\n", error.what());
        status = 1;
    }
    // The data directory is also removed after a failure.
    std::filesystem::remove_all(dir);
    return status;
}
