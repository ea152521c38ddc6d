// tesmora-server: the reference chat server.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "core/config.hpp"
#include "core/log.hpp"
#include "net/http_server.hpp"

int main(int argc, char** argv) {
    using namespace tesmora;
    std::vector<std::string> args(argv + 1, argv + argc);
    // The parser gets the arguments and a lookup for environment variables; an unset variable
    // gives nullopt.
    auto command_line = parse_command_line(args, [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    });
    if (command_line.show_help) {
        std::fputs(usage_text(), stdout);
        return 0;
    }
    // No config means parsing failed: the error and usage go to stderr and the exit status is 2,
    // apart from 1 for a failed start.
    if (!command_line.config) {
        std::fprintf(stderr, "tesmora-server: %s\n%s", command_line.error.c_str(), usage_text());
        return 2;
    }
    const Config& config = *command_line.config;
    // Building App and HttpServer, which binds the listening port, may throw; such a failure is
    // logged and the process exits with 1.
    try {
        if (config.password_cost == PasswordCost::Fast) {
            log::warn("--fast-password-hashing: passwords are hashed with a test-only cost");
        }
        App app(config);
        HttpServer server(app);
        log::info("data directory " + config.data_dir.string());
        log::info("listening on " + config.bind + ":" + std::to_string(server.port()));
        // The start-up lines are flushed before run_until_signal blocks this thread.
        std::fflush(stderr);
        server.run_until_signal();
        log::info("stopped");
        return 0;
    } catch (const std::exception& error) {
        log::error(std::string("cannot start: ") + error.what());
        return 1;
    }
}
