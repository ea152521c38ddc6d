// The real binary: command line, first-start key file, signals.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <regex>

#include "harness.hpp"

namespace tesmora::test {
namespace {

// Starts the server binary named by TESMORA_SERVER_BINARY in a child process and pipes its stderr
// back as `log` for wait_for to read. The destructor kills and reaps the child if wait_exit has
// not already done so.
struct ServerProcess {
    // `descriptor_limit` 0 keeps the inherited limit.
    explicit ServerProcess(std::vector<std::string> args, rlim_t descriptor_limit = 0) {
        const char* binary = std::getenv("TESMORA_SERVER_BINARY");
        if (binary == nullptr) throw std::runtime_error("TESMORA_SERVER_BINARY is not set");
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
        pid = ::fork();
        if (pid == 0) {
            // The limit is set in the child before execv, so only the server runs with it.
            if (descriptor_limit != 0) {
                rlimit limit{descriptor_limit, descriptor_limit};
                ::setrlimit(RLIMIT_NOFILE, &limit);
            }
            ::dup2(fds[1], STDERR_FILENO);
            ::close(fds[0]);
            // argv[0] is the binary path, and execv needs the array to end with a null pointer.
            // The strings belong to `args`, which stays alive in the child until execv replaces
            // it.
            std::vector<char*> argv{const_cast<char*>(binary)};
            for (auto& arg : args) argv.push_back(arg.data());
            argv.push_back(nullptr);
            ::execv(binary, argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        // The parent closed the write end first, so fgets reaches end-of-file once the child
        // exits.
        log = ::fdopen(fds[0], "r");
    }
    ~ServerProcess() {
        // SIGKILL then waitpid reaps the child. pid is -1 after wait_exit, so an exited child is
        // not signalled again.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (log != nullptr) std::fclose(log);
    }
    // Reads log lines until one matches; the first capture group.
    std::string wait_for(const std::regex& pattern) {
        char line[4096];
        // Lines longer than the buffer arrive in several pieces, each matched separately.
        while (std::fgets(line, sizeof line, log) != nullptr) {
            std::cmatch match;
            // match[1] is the first capture group, so every pattern needs one. That is why the
            // usage pattern is wrapped in parentheses.
            if (std::regex_search(line, match, pattern)) return match[1];
        }
        // An empty result means the log ended without a match, which the callers assert against.
        return {};
    }
    int wait_exit() {
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        // -1 covers a child that ended on a signal rather than by exiting.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    pid_t pid = -1;
    FILE* log = nullptr;
};

TEST(Process, StartsCreatesAnOwnerOnlyKeyAndStopsCleanlyOnSigterm) {
    auto dir = std::filesystem::temp_directory_path() / ("tesmora-process-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    {
        // Port 0 makes the OS pick a free port, and the real one is read from the "listening on"
        // log line.
        ServerProcess process({"--port", "0", "--bind", "127.0.0.1", "--data-dir", dir.string(),
                               "--fast-password-hashing", "--dev-links"});
        std::string port = process.wait_for(std::regex("listening on 127\\.0\\.0\\.1:(\\d+)"));
        ASSERT_FALSE(port.empty());

        struct stat info {};
        ASSERT_EQ(::stat((dir / "server.key").c_str(), &info), 0);
        // The key file must be readable and writable by its owner only, and the data directory
        // accessible only to its owner.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        ASSERT_EQ(::stat(dir.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);

        auto socket = std::make_unique<WsClient>(static_cast<unsigned short>(std::stoi(port)), "/api/v1/ws?token=x");
        // "x" is not a valid token, so the gateway is expected to close with code 4001.
        EXPECT_EQ(socket->wait_close(), 4001);

        ::kill(process.pid, SIGTERM);
        // SIGTERM must lead to a normal exit with status 0.
        EXPECT_EQ(process.wait_exit(), 0);
    }
    std::filesystem::remove_all(dir);
}

// A plain loopback socket to `port` (descriptor), or -1.
int connect_loopback(unsigned short port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends `request` and reads until the server closes or `patience` passes without a byte.
std::string exchange(unsigned short port, const std::string& request, std::chrono::seconds patience) {
    int fd = connect_loopback(port);
    if (fd < 0) return {};
    // SO_RCVTIMEO makes recv fail after `patience` seconds without data, which ends the loop
    // below.
    timeval timeout{static_cast<time_t>(patience.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    for (;;) {
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        // 0 means the server closed the connection, and a negative value means the timeout passed
        // or an error occurred.
        if (got <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return answer;
}

TEST(Process, AnswersAFreshRequestWhileIdleSocketsHoldEveryDescriptor) {
    auto dir = std::filesystem::temp_directory_path() / ("tesmora-descriptors-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    {
        // The server runs with a limit of 128 descriptors, counting its own listener, files and
        // database.
        ServerProcess process(
            {"--port", "0", "--bind", "127.0.0.1", "--data-dir", dir.string(), "--fast-password-hashing"}, 128);
        std::string port_text = process.wait_for(std::regex("listening on 127\\.0\\.0\\.1:(\\d+)"));
        ASSERT_FALSE(port_text.empty());
        auto port = static_cast<unsigned short>(std::stoi(port_text));

        // Far more idle connections than the server has descriptors; the kernel queues the rest.
        std::vector<int> idle;
        // Connections beyond what the server has accepted still complete in the kernel's listen
        // queue, so far more than 128 succeed.
        for (int i = 0; i < 300; ++i) {
            int fd = connect_loopback(port);
            if (fd >= 0) idle.push_back(fd);
        }
        ASSERT_GT(idle.size(), 128u);

        for (int attempt = 0; attempt < 3; ++attempt) {
            auto answer = exchange(port, "GET /api/v1/users/me HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                                   std::chrono::seconds(20));
            // rfind(…, 0) == 0 tests for a prefix. The request carries no token, so a live answer
            // is 401.
            EXPECT_EQ(answer.rfind("HTTP/1.1 401", 0), 0u) << "fresh request " << attempt << ": " << answer;
        }
        for (int fd : idle) ::close(fd);
    }
    std::filesystem::remove_all(dir);
}

TEST(Process, RefusesBadArgumentsWithUsage) {
    ServerProcess process({"--port", "not-a-port"});
    EXPECT_FALSE(process.wait_for(std::regex("(Usage: tesmora-server)")).empty());
    // Exit status 2 is expected for a bad argument, after the usage text has been printed.
    EXPECT_EQ(process.wait_exit(), 2);
}

}  // namespace
}  // namespace tesmora::test
