// Ratchet-session backups with their compare-and-set stamps, the consumed-key ledger, and the
// passphrase key backup.
#include <gtest/gtest.h>

#include "core/util.hpp"
#include "harness.hpp"

namespace tesmora::test {
namespace {

// Alice registers one device with a 32-byte public key. `path` addresses the backup of that
// device's session with "peer-device-1", and bob serves as the outsider.
class BackupsTest : public ::testing::Test {
protected:
    void SetUp() override {
        alice = server.register_user("alice");
        bob = server.register_user("bob");
        device = server.post("/api/v1/users/me/devices", {{"public_key", base64_encode(random_bytes(32))}}, alice.token)
                     .text("id");
        path = "/api/v1/ratchet-sessions/" + device + "/peer-device-1";
    }

    // nullopt sends JSON null, which claims that no copy exists yet; a string must equal the
    // stored updated_at stamp. An empty `as` means alice's token is used.
    HttpResult put(const std::optional<std::string>& expected, const std::string& ciphertext = "c2VjcmV0",
                   const std::string& as = "") {
        return server.put(
            path,
            {{"pickle_ciphertext", ciphertext},
             {"pickle_nonce", base64_encode(random_bytes(24))},
             {"expected_updated_at", expected ? boost::json::value(*expected) : boost::json::value(nullptr)}},
            as.empty() ? alice.token : as);
    }

    TestServer server;
    TestUser alice;
    TestUser bob;
    std::string device;
    std::string path;
};

// Compare-and-set: null succeeds only while nothing is stored, and afterwards only the latest
// stamp is accepted. Each write returns a fresh stamp, which makes the previous one stale.
TEST_F(BackupsTest, WritesOnlyAgainstTheCurrentStamp) {
    EXPECT_EQ(server.get(path, alice.token).status, 404u);
    auto first = put(std::nullopt, "Zmlyc3Q=");
    ASSERT_EQ(first.status, 200u) << first.body;
    std::string stamp = first.text("updated_at");
    EXPECT_FALSE(stamp.empty());
    EXPECT_EQ(first.text("pickle_ciphertext"), "Zmlyc3Q=");

    EXPECT_EQ(put(std::nullopt).status, 403u) << "null expects no copy";
    EXPECT_EQ(put("some-other-stamp").status, 403u);
    auto second = put(stamp, "c2Vjb25k");
    ASSERT_EQ(second.status, 200u);
    EXPECT_NE(second.text("updated_at"), stamp);
    EXPECT_EQ(put(stamp).status, 403u) << "the old stamp is stale now";

    auto stored = server.get(path, alice.token).json().as_object();
    EXPECT_EQ(str(stored.at("pickle_ciphertext")), "c2Vjb25k");
    EXPECT_EQ(str(stored.at("updated_at")), second.text("updated_at"));
}

// A device that is not the caller's, whether bob's view of alice's device or an unknown id, gets
// 403 rather than 404, and the ledger route is checked the same way.
TEST_F(BackupsTest, TheDeviceSegmentMustBeTheCallersDevice) {
    EXPECT_EQ(server.get(path, bob.token).status, 403u);
    EXPECT_EQ(put(std::nullopt, "c2VjcmV0", bob.token).status, 403u);
    EXPECT_EQ(server.get("/api/v1/ratchet-sessions/nope/peer", alice.token).status, 403u);
    EXPECT_EQ(server
                  .post(path + "/consumed-skipped-keys",
                        {{"dh_public_key", base64_encode(random_bytes(32))}, {"message_number", 1}}, bob.token)
                  .status,
              403u);
}

// These are refused: a ciphertext that is not base64, a 12-byte nonce where 24 bytes are used
// elsewhere, and a number in place of the string or null stamp.
TEST_F(BackupsTest, RefusesMalformedPickles) {
    for (const auto& body :
         {boost::json::object{{"pickle_ciphertext", "not base64!"}, {"pickle_nonce", base64_encode(random_bytes(24))}},
          boost::json::object{{"pickle_ciphertext", "c2VjcmV0"}, {"pickle_nonce", base64_encode(random_bytes(12))}},
          boost::json::object{{"pickle_ciphertext", "c2VjcmV0"},
                              {"pickle_nonce", base64_encode(random_bytes(24))},
                              {"expected_updated_at", 12}}}) {
        EXPECT_EQ(server.put(path, body, alice.token).status, 400u) << boost::json::serialize(body);
    }
}

TEST_F(BackupsTest, LedgerKeepsEachConsumedKeyOnce) {
    std::string dh = base64_encode(random_bytes(32));
    // Reporting message 4 twice still leaves a single entry for it.
    for (int number : {4, 4, 9}) {
        EXPECT_EQ(
            server
                .post(path + "/consumed-skipped-keys", {{"dh_public_key", dh}, {"message_number", number}}, alice.token)
                .status,
            200u);
    }
    // A negative message number is refused.
    EXPECT_EQ(server.post(path + "/consumed-skipped-keys", {{"dh_public_key", dh}, {"message_number", -1}}, alice.token)
                  .status,
              400u);
    auto ledger = server.get(path + "/consumed-skipped-keys", alice.token).json().as_array();
    ASSERT_EQ(ledger.size(), 2u);
    // Each entry holds just the key and the number, and entries come back in the order they were
    // reported.
    EXPECT_EQ(ledger[0], (boost::json::object{{"dh_public_key", dh}, {"message_number", 4}}));
    EXPECT_EQ(ledger[1].at("message_number"), 9);
}

// A successful backup forgets the entries reported before the previous stored backup. Trace: key 1
// is kept after the first backup, dropped at the second in favour of key 2, then key 1 is reported
// again and key 2 is dropped at the third.
TEST_F(BackupsTest, LedgerForgetsWhatNoStoredBackupCanHoldAnyMore) {
    std::string dh = base64_encode(random_bytes(32));
    auto report = [&](int number) {
        ASSERT_EQ(
            server
                .post(path + "/consumed-skipped-keys", {{"dh_public_key", dh}, {"message_number", number}}, alice.token)
                .status,
            200u);
    };
    auto ledger = [&] {
        std::vector<std::int64_t> numbers;
        auto entries = server.get(path + "/consumed-skipped-keys", alice.token).json();
        for (const auto& entry : entries.as_array()) {
            numbers.push_back(entry.at("message_number").as_int64());
        }
        return numbers;
    };
    report(1);  // before the first backup
    auto first = put(std::nullopt);
    ASSERT_EQ(first.status, 200u);
    // No earlier backup exists, so nothing can be forgotten yet.
    EXPECT_EQ(ledger(), (std::vector<std::int64_t>{1})) << "the first backup may have left before key 1 was used";
    report(2);
    auto second = put(first.text("updated_at"));
    ASSERT_EQ(second.status, 200u);
    EXPECT_EQ(ledger(), (std::vector<std::int64_t>{2}))
        << "the second left after the first landed, so after key 1 was used; key 2 may still be in it";
    report(1);  // reported again: stamped anew
    auto third = put(second.text("updated_at"));
    ASSERT_EQ(third.status, 200u);
    EXPECT_EQ(ledger(), (std::vector<std::int64_t>{1}));
    EXPECT_EQ(put("stale").status, 403u);
    EXPECT_EQ(ledger(), (std::vector<std::int64_t>{1})) << "a refused write forgets nothing";
    // No entry has been reported since the third backup, so this fourth write empties the ledger.
    ASSERT_EQ(put(third.text("updated_at")).status, 200u);
    EXPECT_TRUE(ledger().empty());
}

// Deleting the device also makes its path refuse alice with 403, because the id no longer belongs
// to any of her devices.
TEST_F(BackupsTest, RemovingTheDeviceRemovesItsBackups) {
    put(std::nullopt);
    server.del("/api/v1/users/me/devices/" + device, alice.token);
    // Re-registering cannot reach them: the id is new and the old rows are gone.
    EXPECT_EQ(server.get(path, alice.token).status, 403u);
}

// A key backup is refused for a 24-byte blob, an 8-byte salt or missing kdf_params. Valid records
// are echoed back unchanged, replaced on the next PUT, kept per user, and deletion works once
// before answering 404.
TEST(KeyBackup, StoreReplaceAndRemove) {
    TestServer server;
    auto alice = server.register_user("alice");
    const std::string path = "/api/v1/users/me/key-backup";
    EXPECT_EQ(server.get(path, alice.token).status, 404u);

    // This builds a record with a 16-byte salt and fixed argon2id parameters, and the blob size is
    // chosen by each caller.
    auto record = [](const std::string& blob) {
        return boost::json::object{
            {"encrypted_blob", blob},
            {"salt", base64_encode(random_bytes(16))},
            {"kdf_params", {{"algorithm", "argon2id13"}, {"opslimit", 3}, {"memlimit", 268435456}, {"version", 1}}}};
    };
    EXPECT_EQ(server.put(path, record(base64_encode(random_bytes(24))), alice.token).status, 400u) << "nonce only";
    auto bad_salt = record(base64_encode(random_bytes(64)));
    bad_salt["salt"] = base64_encode(random_bytes(8));
    EXPECT_EQ(server.put(path, bad_salt, alice.token).status, 400u);
    auto no_params = record(base64_encode(random_bytes(64)));
    no_params.erase("kdf_params");
    EXPECT_EQ(server.put(path, no_params, alice.token).status, 400u);

    auto first = record(base64_encode(random_bytes(80)));
    ASSERT_EQ(server.put(path, first, alice.token).status, 200u);
    auto stored = server.get(path, alice.token).json().as_object();
    EXPECT_EQ(stored.at("encrypted_blob"), first.at("encrypted_blob"));
    EXPECT_EQ(stored.at("salt"), first.at("salt"));
    EXPECT_EQ(stored.at("kdf_params"), first.at("kdf_params"));
    EXPECT_FALSE(str(stored.at("updated_at")).empty());

    auto second = record(base64_encode(random_bytes(90)));
    // The second PUT overwrites the first record instead of being refused as a duplicate.
    server.put(path, second, alice.token);
    EXPECT_EQ(server.get(path, alice.token).json().at("encrypted_blob"), second.at("encrypted_blob"));

    auto bob = server.register_user("bob");
    EXPECT_EQ(server.get(path, bob.token).status, 404u) << "per user";

    EXPECT_EQ(server.del(path, alice.token).status, 200u);
    EXPECT_EQ(server.get(path, alice.token).status, 404u);
    EXPECT_EQ(server.del(path, alice.token).status, 404u);
}

}  // namespace
}  // namespace tesmora::test
