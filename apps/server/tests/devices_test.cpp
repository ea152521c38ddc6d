// Device registry, signing keys, prekey uploads and counts, and the prekey bundle.
#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <set>
#include <thread>

#include "core/util.hpp"
#include "harness.hpp"

namespace tesmora::test {
namespace {

// Produces 32 random bytes in base64. RegistryBelongsToItsOwner shows that shorter keys are
// refused at registration.
std::string random_key() { return base64_encode(random_bytes(32)); }

// An Ed25519 key pair from libsodium, generated on construction. sign decodes its base64 input and
// makes a detached signature over the raw bytes, which is what the server's signed-prekey check
// must verify.
struct SigningKey {
    SigningKey() { crypto_sign_keypair(public_key, secret_key); }
    std::string public_b64() const {
        return base64_encode({reinterpret_cast<const char*>(public_key), sizeof public_key});
    }
    std::string sign(const std::string& key_b64) const {
        // The decoded bytes are signed, not the base64 text. The bundle test verifies over decoded
        // bytes the same way.
        auto message = *base64_decode(key_b64);
        unsigned char signature[crypto_sign_BYTES];
        crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                             secret_key);
        return base64_encode({reinterpret_cast<const char*>(signature), sizeof signature});
    }
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
    unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
};

// Alice owns one registered device, whose id is kept in device. publish, upload and counts act on
// it with alice's token, while bundle fetches it as whichever user is passed.
class DevicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        alice = server.register_user("alice");
        bob = server.register_user("bob");
        device = register_device(alice, "Laptop");
    }

    // Shadows the free register_device helper and returns only the id. It uses EXPECT because
    // gtest's ASSERT cannot be used in a function that returns a value.
    std::string register_device(const TestUser& user, const std::string& label) {
        auto result = server.post("/api/v1/users/me/devices", {{"public_key", random_key()}, {"device_label", label}},
                                  user.token);
        EXPECT_EQ(result.status, 201u) << result.body;
        return result.text("id");
    }

    // Signing key, one signed prekey and `one_time` one-time prekeys for alice's device.
    void publish(int one_time) {
        // The signing key must be registered before the upload, since the signed prekey is checked
        // against it. An ASSERT failure here returns only from publish, and the calling test
        // carries on.
        ASSERT_EQ(server
                      .put("/api/v1/users/me/devices/" + device + "/signing-key",
                           {{"signing_public_key", signing.public_b64()}}, alice.token)
                      .status,
                  200u);
        std::string signed_key = random_key();
        // The batch holds exactly one signed prekey, first in the list, followed by the one-time
        // prekeys.
        boost::json::array prekeys{
            {{"key_type", "signed"}, {"public_key", signed_key}, {"signature", signing.sign(signed_key)}}};
        for (int i = 0; i < one_time; ++i) prekeys.push_back({{"key_type", "one_time"}, {"public_key", random_key()}});
        auto result = upload(prekeys);
        ASSERT_EQ(result.status, 200u) << result.body;
    }

    HttpResult upload(const boost::json::array& prekeys) {
        return server.post("/api/v1/users/me/devices/" + device + "/prekeys", {{"prekeys", prekeys}}, alice.token);
    }

    boost::json::object counts() {
        return server.get("/api/v1/users/me/devices/" + device + "/prekeys/count", alice.token).json().as_object();
    }

    HttpResult bundle(const TestUser& as) {
        return server.get("/api/v1/devices/" + device + "/prekey-bundle", as.token);
    }

    TestServer server;
    TestUser alice;
    TestUser bob;
    std::string device;
    SigningKey signing;
};

TEST_F(DevicesTest, RegistryBelongsToItsOwner) {
    auto list = server.get("/api/v1/users/me/devices", alice.token).json().as_array();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(str(list[0].at("id")), device);
    EXPECT_EQ(str(list[0].at("device_label")), "Laptop");
    EXPECT_FALSE(str(list[0].at("created_at")).empty());
    EXPECT_TRUE(server.get("/api/v1/users/me/devices", bob.token).json().as_array().empty());

    // A whitespace-only label is stored as "Unnamed device". Bob gets 404, not 403, when he tries
    // to rename or delete alice's device.
    auto renamed = server.patch("/api/v1/users/me/devices/" + device, {{"device_label", "  "}}, alice.token);
    EXPECT_EQ(str(renamed.json().at("device_label")), "Unnamed device");
    EXPECT_EQ(server.patch("/api/v1/users/me/devices/" + device, {{"device_label", "x"}}, bob.token).status, 404u);
    EXPECT_EQ(server.del("/api/v1/users/me/devices/" + device, bob.token).status, 404u);
    EXPECT_EQ(server.del("/api/v1/users/me/devices/" + device, alice.token).status, 200u);
    EXPECT_TRUE(server.get("/api/v1/users/me/devices", alice.token).json().as_array().empty());

    // Both a 5-character string and valid base64 of 16 bytes are refused, so the decoded length
    // matters, not just the encoding.
    for (const auto& key : {boost::json::value("short"), boost::json::value(base64_encode("16 bytes only..."))}) {
        EXPECT_EQ(
            server.post("/api/v1/users/me/devices", {{"public_key", key}, {"device_label", "x"}}, alice.token).status,
            400u);
    }
}

TEST_F(DevicesTest, SignedPrekeysMustVerifyAndBadUploadsStoreNothing) {
    std::string signed_key = random_key();
    boost::json::array before_signing_key{
        {{"key_type", "signed"}, {"public_key", signed_key}, {"signature", signing.sign(signed_key)}}};
    // With no signing key registered yet, even a correctly signed prekey gets 400.
    EXPECT_EQ(upload(before_signing_key).status, 400u);

    server.put("/api/v1/users/me/devices/" + device + "/signing-key", {{"signing_public_key", signing.public_b64()}},
               alice.token);
    SigningKey other;
    // The batch pairs a valid one-time key with a signed prekey signed by another key. The counts
    // afterwards are 0 and false, so the one-time key was not kept either.
    boost::json::array forged{
        {{"key_type", "one_time"}, {"public_key", random_key()}},
        {{"key_type", "signed"}, {"public_key", signed_key}, {"signature", other.sign(signed_key)}}};
    auto refused = upload(forged);
    EXPECT_EQ(refused.status, 400u);
    EXPECT_NE(refused.error().find("signature"), std::string::npos);
    EXPECT_EQ(counts(), (boost::json::object{{"unconsumed_one_time_prekeys", 0}, {"has_signed_prekey", false}}));

    // An unknown key_type is refused, and bob asking for alice's counts gets 404.
    EXPECT_EQ(upload({{{"key_type", "later"}, {"public_key", random_key()}}}).status, 400u);
    EXPECT_EQ(server.get("/api/v1/users/me/devices/" + device + "/prekeys/count", bob.token).status, 404u);
}

TEST_F(DevicesTest, BundleHandsOutEachOneTimePrekeyOnceThenNull) {
    // Bob must be related to alice to fetch her bundle, as BundlesAreOnlyForRelatedUsers shows
    // with a 403.
    server.relate_all_users();
    EXPECT_EQ(bundle(bob).status, 404u) << "no signed prekey yet";
    publish(2);
    EXPECT_EQ(counts(), (boost::json::object{{"unconsumed_one_time_prekeys", 2}, {"has_signed_prekey", true}}));

    std::set<std::string> handed_out;
    // Three fetches against two one-time prekeys. The first two each take a key, and the third
    // gets the bundle with both one-time fields null.
    for (int i = 0; i < 3; ++i) {
        auto answer = bundle(bob);
        ASSERT_EQ(answer.status, 200u) << answer.body;
        auto fields = answer.json().as_object();
        EXPECT_EQ(str(fields.at("device_id")), device);
        EXPECT_EQ(str(fields.at("identity_signing_public_key")), signing.public_b64());
        EXPECT_FALSE(str(fields.at("identity_public_key")).empty());
        // The signature verifies against what the bundle itself names.
        auto key = *base64_decode(str(fields.at("identity_signing_public_key")));
        auto prekey = *base64_decode(str(fields.at("signed_prekey_public_key")));
        auto signature = *base64_decode(str(fields.at("signed_prekey_signature")));
        // crypto_sign_verify_detached returns 0 only when the signature matches the key and
        // message.
        EXPECT_EQ(crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                              reinterpret_cast<const unsigned char*>(prekey.data()), prekey.size(),
                                              reinterpret_cast<const unsigned char*>(key.data())),
                  0);
        if (i < 2) {
            handed_out.insert(str(fields.at("one_time_prekey_public_key")));
            EXPECT_FALSE(str(fields.at("one_time_prekey_id")).empty());
        } else {
            EXPECT_TRUE(fields.at("one_time_prekey_public_key").is_null());
            EXPECT_TRUE(fields.at("one_time_prekey_id").is_null());
        }
    }
    // Two distinct values in the set prove the two handed-out keys differ.
    EXPECT_EQ(handed_out.size(), 2u);
    EXPECT_EQ(counts().at("unconsumed_one_time_prekeys"), 0);
}

TEST_F(DevicesTest, ConcurrentBundleFetchesNeverShareAOneTimePrekey) {
    // Six requesters: each may take five keys an hour, so together they can take all thirty.
    std::vector<TestUser> requesters;
    for (int t = 0; t < 6; ++t) requesters.push_back(server.register_user("requester" + std::to_string(t)));
    server.relate_all_users();
    // There are 30 keys and 48 requests (six threads times eight). With at most five keys per
    // requester, exactly 30 keys and 18 nulls come back only if no key is lost or handed out
    // twice.
    publish(30);
    std::mutex mutex;
    std::vector<std::string> keys;
    std::atomic<int> nulls{0};
    std::vector<std::thread> threads;
    for (const auto& requester : requesters) {
        threads.emplace_back([&] {
            for (int i = 0; i < 8; ++i) {
                auto answer = bundle(requester).json();
                const auto& key = answer.at("one_time_prekey_public_key");
                // The lock is taken only after the HTTP call returns, so the requests themselves
                // overlap.
                std::lock_guard lock(mutex);
                if (key.is_null())
                    ++nulls;
                else
                    keys.push_back(str(key));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(keys.size(), 30u);
    // Thirty distinct values among thirty keys means no one-time prekey went to two requesters.
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 30u);
    EXPECT_EQ(nulls.load(), 18);
}

TEST_F(DevicesTest, OneRequesterTakesOnlyAFewOneTimePrekeysPerWindow) {
    auto carol = server.register_user("carol");
    server.relate_all_users();
    publish(20);
    int with_key = 0;
    // Twelve fetches by bob against twenty keys: only five carry a key, fifteen stay unconsumed,
    // and carol can still get one.
    for (int i = 0; i < 12; ++i) {
        auto answer = bundle(bob);
        ASSERT_EQ(answer.status, 200u) << "the bundle itself is always served";
        if (!answer.json().at("one_time_prekey_public_key").is_null()) ++with_key;
    }
    EXPECT_EQ(with_key, 5);
    EXPECT_EQ(counts().at("unconsumed_one_time_prekeys"), 15);
    EXPECT_FALSE(bundle(carol).json().at("one_time_prekey_public_key").is_null()) << "others are not held back";
}

TEST_F(DevicesTest, BundlesAreOnlyForRelatedUsers) {
    publish(1);
    // Bob is not related to alice here, so he gets 403. An unknown device id gives 404.
    EXPECT_EQ(bundle(bob).status, 403u);
    EXPECT_EQ(bundle(alice).status, 200u) << "own devices are always reachable";
    EXPECT_EQ(server.get("/api/v1/devices/unknown/prekey-bundle", alice.token).status, 404u);
}

TEST_F(DevicesTest, NewSigningKeyOrRemovalDropsPublishedKeys) {
    server.relate_all_users();
    publish(3);
    SigningKey replacement;
    // Replacing the signing key drops the signed prekey, so the bundle is 404 until a new one is
    // published. After the device is removed it stays 404.
    server.put("/api/v1/users/me/devices/" + device + "/signing-key",
               {{"signing_public_key", replacement.public_b64()}}, alice.token);
    EXPECT_EQ(counts().at("has_signed_prekey"), false);
    EXPECT_EQ(bundle(bob).status, 404u);

    server.del("/api/v1/users/me/devices/" + device, alice.token);
    EXPECT_EQ(bundle(bob).status, 404u);
}

}  // namespace
}  // namespace tesmora::test
