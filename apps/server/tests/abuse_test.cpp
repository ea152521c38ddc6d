// Hostile and runaway clients: password guessing, other people's uploads, and storage that
// nothing would otherwise bound.
#include <gtest/gtest.h>

#include <future>

#include "community.hpp"
#include "core/util.hpp"
#include "harness.hpp"
#include "routes/stored_files.hpp"

namespace tesmora::test {
namespace {

HttpResult sign_in(TestServer& server, const std::string& email, const std::string& password) {
    return server.post("/api/v1/auth/login", {{"email", email}, {"password", password}});
}

// Holds the hashing pool's only thread until destroyed.
class BusyHashing {
public:
    // The job signals `started` and then blocks on the shared future of `release_`. The
    // constructor waits for that signal, so when it returns the job is running on the worker, not
    // just queued. With one hashing thread, every later job has to queue behind it.
    explicit BusyHashing(HashingPool& pool) {
        std::promise<void> started;
        pool.submit([gate = release_.get_future().share(), &started] {
            started.set_value();
            gate.wait();
        });
        started.get_future().wait();
    }
    // Setting the promise wakes the blocked job and frees the worker. The tests put a BusyHashing
    // in an inner block so that this happens where the block ends.
    ~BusyHashing() { release_.set_value(); }

private:
    // The value carries no data and only acts as a release signal. The job holds a shared future
    // of it, so the job can wait while the object still owns the promise.
    std::promise<void> release_;
};

// One network thread and one hashing thread are configured. The sign-in runs through std::async so
// the test thread can probe the server while that sign-in is stuck behind BusyHashing.
TEST(Abuse, PasswordChecksWaitForTheHashingPoolNotTheNetworkThreads) {
    TestServer server([](Config& config) {
        config.threads = 1;
        config.limits.hashing_threads = 1;
    });
    auto alice = server.register_user("alice");
    std::future<HttpResult> sign_in_answer;
    {
        BusyHashing busy(server.app().services().hashing);
        sign_in_answer = std::async(std::launch::async, [&] { return sign_in(server, alice.email, "wrong password"); });
        // The only network thread still answers while the sign-in waits for a hashing thread.
        EXPECT_EQ(server.get("/api/v1/users/me", alice.token).status, 200u);
        // A zero-length wait_for that reports timeout shows the sign-in had not finished while the
        // hashing worker was held.
        EXPECT_EQ(sign_in_answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    }
    // `busy` was destroyed at the end of the block, so the queued hash now runs and the wrong
    // password is rejected as usual.
    EXPECT_EQ(sign_in_answer.get().status, 401u);
}

// The worker is held by BusyHashing and the single queue slot is taken by the empty job submitted
// next, so the sign-in's hash has nowhere to go.
TEST(Abuse, AFullHashingQueueAnswersBusy) {
    TestServer server([](Config& config) {
        config.limits.hashing_threads = 1;
        config.limits.hashing_queue = 1;
    });
    auto alice = server.register_user("alice");
    {
        BusyHashing busy(server.app().services().hashing);
        // submit reports whether the job was accepted, which here means the queue's one place was
        // still free.
        ASSERT_TRUE(server.app().services().hashing.submit([] {}));
        auto refused = sign_in(server, alice.email, alice.password);
        EXPECT_EQ(refused.status, 503u);
        // The header asks the client to retry after one second rather than failing outright.
        EXPECT_EQ(refused.headers["retry-after"], "1");
    }
    // Released, the worker still has to take the queued job before the queue has room again.
    server.app().services().hashing.wait_idle();
    EXPECT_EQ(sign_in(server, alice.email, alice.password).status, 200u);
}

// Trace with limits 3 and 7: alice fails 3 times, then nobody fails 3 times, for 6 address
// failures. The 429 answers in the loop do not add to that count, as the comment below relies on.
TEST(Abuse, FailedSignInsAreLimitedPerAccountAndPerAddress) {
    TestServer server([](Config& config) {
        config.limits.login_failures_per_account = 3;
        config.limits.login_failures_per_address = 7;
    });
    auto alice = server.register_user("alice");
    auto bob = server.register_user("bob");

    // A known and an unknown account are limited alike, so the answers say nothing about which exists.
    for (const std::string& email : {alice.email, std::string("nobody@example.test")}) {
        // Three wrong passwords reach the per-account limit of 3, yet each is still answered 401.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(sign_in(server, email, "wrong password").status, 401u) << email;
        // The fourth attempt is refused before the password is weighed, since even alice's correct
        // password gets 429.
        auto refused = sign_in(server, email, email == alice.email ? alice.password : "anything");
        EXPECT_EQ(refused.status, 429u) << email << " even with the right password";
        EXPECT_EQ(refused.error(), "Too many failed sign-in attempts. Please try again later.");
        ASSERT_TRUE(refused.headers.count("retry-after"));
        EXPECT_GT(std::stoi(refused.headers["retry-after"]), 0);
        // The wait is positive and at most 15 * 60 = 900 seconds.
        EXPECT_LE(std::stoi(refused.headers["retry-after"]), 15 * 60);
    }
    // Six failures from this address so far; the seventh spends its allowance for every account.
    EXPECT_EQ(sign_in(server, bob.email, "wrong password").status, 401u);
    // The address allowance is now spent, so bob is refused even though bob never failed three
    // times himself.
    EXPECT_EQ(sign_in(server, bob.email, bob.password).status, 429u);
}

// Each user uploads an image. Bob then tries to use alice's upload URL and his own as an avatar, a
// message attachment and a server icon.
TEST(Abuse, OnlyTheCallersOwnUploadsBecomeAttachmentsAvatarsAndIcons) {
    TestServer server;
    auto alice = server.register_user("alice");
    auto bob = server.register_user("bob");
    auto image = [&](const TestUser& user) {
        return server.upload("/api/v1/upload", {{"file", "a.png", "\x89PNG", "image/png"}}, user.token).text("url");
    };
    std::string alices = image(alice);
    std::string bobs = image(bob);
    auto server_id = create_server(server, bob);
    auto channel = create_channel(server, bob, server_id);
    // Alice joins bob's server, so alice can later edit the server as a manager.
    join_server(server, bob, alice, server_id);

    auto avatar = [&](const std::string& url) {
        return server.patch("/api/v1/users/me/avatar", {{"avatar_url", url}}, bob.token).status;
    };
    auto send = [&](const std::string& url) {
        return server
            .post("/api/v1/channels/" + channel + "/messages",
                  {{"content", "look"}, {"attachment_url", url}, {"attachment_filename", "a.png"}}, bob.token)
            .status;
    };
    auto icon = [&](const std::string& url) {
        return server.patch("/api/v1/servers/" + server_id, {{"icon_url", url}}, bob.token).status;
    };
    EXPECT_EQ(avatar(alices), 400u);
    EXPECT_EQ(send(alices), 400u);
    EXPECT_EQ(icon(alices), 400u);
    EXPECT_EQ(avatar(bobs), 200u);
    EXPECT_EQ(send(bobs), 201u);
    EXPECT_EQ(icon(bobs), 200u);
    // Only upload URLs are checked for ownership; an outside address is accepted as an icon.
    EXPECT_EQ(icon("https://example.test/icon.png"), 200u) << "outside addresses stay allowed for icons";

    // Another manager (alice owns the site) may keep the icon the server already shows.
    ASSERT_EQ(icon(bobs), 200u);
    EXPECT_EQ(
        server.patch("/api/v1/servers/" + server_id, {{"name", "Renamed"}, {"icon_url", bobs}}, alice.token).status,
        200u);
}

// Quota of 1000 bytes: 600 is stored, then 600 + 401 = 1001 exceeds it and is refused, while 600 +
// 400 = 1000 exactly fills it.
TEST(Abuse, UploadsCountAgainstAQuotaAndUnreferencedOnesAreSwept) {
    TestServer server([](Config& config) { config.limits.upload_quota = 1000; });
    auto alice = server.register_user("alice");
    auto store = [&](std::size_t size) {
        return server.upload("/api/v1/upload", {{"file", "a.png", std::string(size, 'x'), "image/png"}}, alice.token);
    };
    auto kept = store(600);
    ASSERT_EQ(kept.status, 201u);
    auto over = store(401);
    EXPECT_EQ(over.status, 413u);
    EXPECT_FALSE(over.error().empty());
    auto loose = store(400);
    ASSERT_EQ(loose.status, 201u) << "exactly the quota";
    ASSERT_EQ(server.patch("/api/v1/users/me/avatar", {{"avatar_url", kept.text("url")}}, alice.token).status, 200u);

    auto& services = server.app().services();
    // With the configured grace period nothing is old enough to sweep.
    EXPECT_EQ(sweep_unreferenced_uploads(services, services.config.limits.upload_grace), 0u)
        << "within the grace period";
    // With zero grace only `loose` goes, because `kept` is now referenced as the avatar.
    EXPECT_EQ(sweep_unreferenced_uploads(services, std::chrono::seconds(0)), 1u);
    EXPECT_EQ(server.get(loose.text("url")).status, 404u);
    EXPECT_EQ(server.get(kept.text("url")).status, 200u) << "the avatar refers to it";
    // After the sweep 600 bytes are in use, so another 400 reaches exactly 1000 again.
    EXPECT_EQ(store(400).status, 201u) << "the swept upload no longer counts";
}

// After the first 600 bytes only 400 remain. Both requests below claim or send more than that and
// must get 413 without anything being left in the data directory's tmp folder.
TEST(Abuse, UploadsBeyondTheQuotaAreRefusedBeforeTheBodyIsStored) {
    TestServer server([](Config& config) { config.limits.upload_quota = 1000; });
    auto alice = server.register_user("alice");
    ASSERT_EQ(
        server.upload("/api/v1/upload", {{"file", "a.png", std::string(600, 'x'), "image/png"}}, alice.token).status,
        201u);
    // This is the header of one multipart part with boundary "b". No closing boundary follows, so
    // the body is cut off after `sent` bytes.
    const std::string part_head = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n\r\n";
    // Each request declares a body and sends only `sent` file bytes of it, then stops: an answer
    // must come from what arrived, without waiting for (or storing) the rest.
    struct Case {
        const char* what;
        std::uint64_t declared;
        std::size_t sent;
    };
    // The first case is refused from Content-Length alone; the second sends 50,000 file bytes,
    // past the 400 left, so it must be refused while streaming.
    for (const auto& c : {Case{"a declared length far past what is left", 50'000'000, 0},
                          Case{"file bytes past what is left, as they stream", 100'000, 50'000}}) {
        SCOPED_TRACE(c.what);
        auto answer = server.raw(
            "POST /api/v1/upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
            "Authorization: Bearer " +
                alice.token +
                "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: " + std::to_string(c.declared) +
                "\r\n\r\n" + (c.sent > 0 ? part_head + std::string(c.sent, 'y') : std::string()),
            true);
        EXPECT_EQ(answer.status, 413u);
        EXPECT_NE(answer.error().find("upload storage"), std::string::npos) << answer.body;
        // The tmp directory being empty shows that no partial file was kept for either refused
        // upload.
        EXPECT_TRUE(std::filesystem::is_empty(server.data_dir() / "tmp"));
    }
}

// Limits: backups of up to 100 bytes, two peers backed up per device, and two ledger entries per
// device.
TEST(Abuse, SessionBackupsAreBoundedInSizeAndCount) {
    TestServer server([](Config& config) {
        config.limits.session_backup_bytes = 100;
        config.limits.session_backups_per_device = 2;
        config.limits.ledger_entries_per_device = 2;
    });
    auto alice = server.register_user("alice");
    auto device = register_device(server, alice);
    auto put = [&](const std::string& peer, std::size_t bytes) {
        // The ciphertext is `bytes` random bytes in base64, and a null expected_updated_at asks
        // for a first copy.
        return server.put("/api/v1/ratchet-sessions/" + device.id + "/" + peer,
                          {{"pickle_ciphertext", base64_encode(random_bytes(bytes))},
                           {"pickle_nonce", base64_encode(random_bytes(24))},
                           {"expected_updated_at", nullptr}},
                          alice.token);
    };
    // The size limit applies to decoded bytes: 100 bytes encode to 136 base64 characters, yet that
    // upload is accepted, while 101 bytes are refused.
    auto large = put("peer-1", 101);
    EXPECT_EQ(large.status, 413u);
    EXPECT_FALSE(large.error().empty());
    EXPECT_EQ(put("peer-1", 100).status, 200u);
    EXPECT_EQ(put("peer-2", 10).status, 200u);
    EXPECT_EQ(put("peer-3", 10).status, 413u) << "a third peer on a device that may keep two";

    // Ledger entries for sessions never backed up are never forgotten, so they have a cap.
    auto report = [&](const std::string& peer) {
        // Peers 7, 8 and 9 never have a backup, so their ledger entries accumulate against the
        // per-device cap of 2.
        return server.post("/api/v1/ratchet-sessions/" + device.id + "/" + peer + "/consumed-skipped-keys",
                           {{"dh_public_key", base64_encode(random_bytes(32))}, {"message_number", 1}}, alice.token);
    };
    EXPECT_EQ(report("peer-7").status, 200u);
    EXPECT_EQ(report("peer-8").status, 200u);
    auto full = report("peer-9");
    // The third peer's entry would exceed the cap and is refused with 413.
    EXPECT_EQ(full.status, 413u);
    EXPECT_FALSE(full.error().empty());
}

}  // namespace
}  // namespace tesmora::test
