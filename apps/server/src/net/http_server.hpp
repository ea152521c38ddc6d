// The network front: HTTP/1.1 and the WebSocket gateway over Boost.Beast. All socket code lives in
// http_server.cpp (it dominates compile time); this header keeps Beast out of every other file.
#pragma once

#include <memory>

namespace tesmora {

class App;

class HttpServer {
public:
    // Binds to the configured address and port (port 0 picks a free one). Throws when it cannot.
    explicit HttpServer(App& app);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    unsigned short port() const;

    // Serves on background threads until stop().
    void start();
    // Serves until SIGINT or SIGTERM, then stops gracefully. Blocks.
    void run_until_signal();
    // Stops accepting, closes gateway sockets with 1001, waits briefly for them, joins the threads.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tesmora
