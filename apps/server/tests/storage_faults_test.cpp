// The data directory under faults: a second server started on it, a permissive umask, a disk
// that refuses to write.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>

#include "harness.hpp"

namespace tesmora::test {
namespace {

// Checks how the server treats its data directory under faults. A second server on a directory
// already in use throws before it touches that directory. Stored files and directories come out
// owner-only even with a zero umask. A write failure during an upload gets a 507 answer and leaves
// no partial file. mode_of returns the permission bits, or 0 when stat fails, so a missing file
// shows up as a wrong mode. WriteLimit fakes a full disk for the life of one scope.
unsigned mode_of(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    // Masking with 0777 drops the file-type and setuid, setgid and sticky bits, so a regular file
    // created as 0600 compares equal to 0600.
    return info.st_mode & 0777;
}

TEST(StorageFaults, ASecondServerOnTheSameDataDirectoryStopsBeforeTouchingIt) {
    TestServer first;
    auto alice = first.register_user("alice");
    auto in_flight = first.data_dir() / "tmp" / "upload-in-flight";
    // The file is planted in the running server's tmp directory, so the test can tell whether the
    // failed second start cleans it up or leaves it.
    std::ofstream(in_flight) << "half an upload";

    try {
        // Constructing this server should throw; reaching the next line means the start succeeded
        // on a directory that is in use.
        TestServer second([&](Config& config) { config.data_dir = first.data_dir(); });
        ADD_FAILURE() << "a second server started on a data directory in use";
    } catch (const std::exception& error) {
        EXPECT_NE(std::string(error.what()).find("already using the data directory"), std::string::npos)
            << error.what();
    }
    EXPECT_TRUE(std::filesystem::exists(in_flight)) << "the running server's upload in flight is untouched";
    EXPECT_EQ(first.get("/api/v1/users/me", alice.token).status, 200u);
}

TEST(StorageFaults, StoresAreOwnerOnlyWhateverTheUmask) {
    // With a zero umask, whatever mode the server asks for takes effect unmasked, so the checks
    // below pass only if the server itself asks for owner-only modes.
    mode_t previous = ::umask(0);
    {
        // The inner scope destroys the server before the previous umask is put back.
        TestServer server;
        auto alice = server.register_user("alice");
        auto stored = server.upload("/api/v1/upload", {{"file", "a.png", "bytes", "image/png"}}, alice.token);
        ASSERT_EQ(stored.status, 201u);
        const auto& dir = server.data_dir();
        // mode_of gives 0 for any of these that does not exist, so a missing file also fails the
        // check.
        for (const char* file : {"tesmora.db", "tesmora.db-wal", "tesmora.db-shm", "server.key"}) {
            EXPECT_EQ(mode_of(dir / file), 0600u) << file;
        }
        // The answered URL has the form /uploads/<name>; stripping the prefix leaves the file's
        // name inside the uploads directory.
        auto name = stored.text("url").substr(std::string("/uploads/").size());
        EXPECT_EQ(mode_of(dir / "uploads" / name), 0600u) << "an uploaded file";
        for (const char* sub : {"", "uploads", "tmp"}) EXPECT_EQ(mode_of(dir / sub), 0700u) << sub;
    }
    ::umask(previous);
}

// A file-size limit makes every write past it fail, as a full disk would.
class WriteLimit {
public:
    explicit WriteLimit(rlim_t bytes) {
        // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of killing the
        // whole test process.
        previous_handler_ = ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        // Only the soft limit is lowered and the hard limit is kept, so the destructor can raise
        // the soft limit back.
        rlimit limited{bytes, previous_.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    // The limit is restored before the handler, so no write between the two steps can raise
    // SIGXFSZ while its default action is back in place.
    ~WriteLimit() {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        ::signal(SIGXFSZ, previous_handler_);
    }

private:
    rlimit previous_{};
    sighandler_t previous_handler_;
};

TEST(StorageFaults, ADiskWriteErrorDuringAnUploadIsAnsweredNotReset) {
    TestServer server;
    auto alice = server.register_user("alice");
    HttpResult answer;
    {
        // 256 KiB is a quarter of the 1 MiB body, so writing the upload to disk fails partway
        // through.
        WriteLimit limit(256 * 1024);
        answer = server.upload("/api/v1/upload", {{"file", "big.bin", std::string(1024 * 1024, 'x')}}, alice.token);
    }
    // 507 means the server answered the failure with an HTTP response instead of dropping the
    // connection.
    EXPECT_EQ(answer.status, 507u);
    EXPECT_FALSE(answer.error().empty());
    EXPECT_TRUE(std::filesystem::is_empty(server.data_dir() / "tmp")) << "the partial file is gone";
    // The limit ended with the scope, so a small upload that succeeds shows the server recovered
    // after the failure.
    EXPECT_EQ(server.upload("/api/v1/upload", {{"file", "small.bin", "ok"}}, alice.token).status, 201u);
}

}  // namespace
}  // namespace tesmora::test
