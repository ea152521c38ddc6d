// Uploads: storing, serving safely, and refusing bad multipart bodies.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace tesmora::test {
namespace {

// Tests the upload endpoint and the /uploads/ file route. Posted bytes come back unchanged under a
// name the server chooses. HTML is served as an attachment under a sandboxing policy. Bad requests
// are refused with 400, 401 or 413 and leave nothing in tmp or uploads. The malformed bodies are
// sent through raw, so the test controls every header and byte.
TEST(Upload, StoresUnderARandomNameAndServesTheBytesBack) {
    TestServer server;
    auto alice = server.register_user("alice");
    // Many zero bytes and a trailing marker show that the stored bytes are not cut short at the
    // first zero.
    std::string bytes = std::string("\x89PNG\r\n\x1a\n") + std::string(100000, '\0') + "tail";
    // The client's file name tries to climb out of the upload directory; nothing of it may appear
    // in the stored name.
    auto stored = server.upload("/api/v1/upload", {{"file", "../../etc/passwd.png", bytes, "image/png"}}, alice.token);
    ASSERT_EQ(stored.status, 201u) << stored.body;
    std::string url = stored.text("url");
    EXPECT_EQ(url.rfind("/uploads/", 0), 0u);
    EXPECT_EQ(url.find("passwd"), std::string::npos) << "names never come from the client";

    auto served = server.get(url);
    EXPECT_EQ(served.status, 200u);
    EXPECT_EQ(served.body, bytes);
    EXPECT_EQ(served.headers["content-type"], "image/png");
    EXPECT_EQ(served.headers["x-content-type-options"], "nosniff");
    EXPECT_EQ(served.headers["access-control-allow-origin"], "*");
    EXPECT_EQ(server.get("/uploads/unknownname").status, 404u);
    // An encoded ../ must not reach other files in the data directory; it gets 404 like any
    // unknown name.
    EXPECT_EQ(server.get("/uploads/..%2Fserver.key").status, 404u);
}

TEST(Upload, ActiveContentIsServedAsADownload) {
    TestServer server;
    auto alice = server.register_user("alice");
    auto stored =
        server.upload("/api/v1/upload", {{"file", "x.html", "<script>alert(1)</script>", "text/html"}}, alice.token);
    auto served = server.get(stored.text("url"));
    // The declared text/html type is not used when the file is served.
    EXPECT_EQ(served.headers["content-type"], "application/octet-stream");
    EXPECT_EQ(served.headers["content-disposition"], "attachment");
    EXPECT_NE(served.headers["content-security-policy"].find("sandbox"), std::string::npos);
}

TEST(Upload, Refusals) {
    // A 1000-byte limit gives exact edges: 1001 bytes is refused with 413, and 1000 bytes is
    // stored.
    TestServer server([](Config& config) { config.upload_limit = 1000; });
    auto alice = server.register_user("alice");
    // An empty token means the request is unauthenticated.
    EXPECT_EQ(server.upload("/api/v1/upload", {{"file", "a.bin", "x"}}, "").status, 401u);
    // A body without a part named file is refused.
    EXPECT_EQ(server.upload("/api/v1/upload", {{"other", "a.bin", "x"}}, alice.token).status, 400u);
    // An empty filename makes the part a plain field rather than a file.
    EXPECT_EQ(server.upload("/api/v1/upload", {{"file", "", "not a file part"}}, alice.token).status, 400u);
    EXPECT_EQ(server.upload("/api/v1/upload", {{"file", "big.bin", std::string(1001, 'a')}}, alice.token).status, 413u);
    EXPECT_EQ(server.upload("/api/v1/upload", {{"file", "ok.bin", std::string(1000, 'a')}}, alice.token).status, 201u);

    // Builds the HTTP request by hand, so the content type and body can be wrong on purpose;
    // Content-Length is the body's exact size.
    auto send = [&](const std::string& content_type, const std::string& body) {
        return server.raw("POST /api/v1/upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Bearer " +
                          alice.token + "\r\nContent-Type: " + content_type +
                          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    };
    EXPECT_EQ(send("application/json", "{}").status, 400u);
    // The file part never reaches a closing boundary.
    EXPECT_EQ(send("multipart/form-data; boundary=b",
                   "--b\r\nContent-Disposition: form-data; name=\"file\"; "
                   "filename=\"f\"\r\n\r\nunterminated")
                  .status,
              400u);
    EXPECT_EQ(send("multipart/form-data; boundary=b", "garbage").status, 400u);
    // Nothing half-written stays behind.
    EXPECT_TRUE(std::filesystem::is_empty(server.data_dir() / "tmp"));
    // Only the one accepted 1000-byte upload is left in uploads.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(server.data_dir() / "uploads"),
                            std::filesystem::directory_iterator()),
              1);
}

}  // namespace
}  // namespace tesmora::test
