// The client's per-message cryptography done with native libsodium, as the yardstick for the same
// work in the web engine's WebAssembly build (the Node and web-engine runs print the ratio).
// Each benchmark mirrors one scenario of bench/crypto/scenarios.ts step for step.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using Key = std::array<unsigned char, 32>;
using Bytes = std::vector<unsigned char>;

// The info strings of the three HKDF uses: root-chain steps, the X3DH secret and the pickle key.
constexpr std::string_view kRootLabel = "TesmoraRatchetRootKDF";
constexpr std::string_view kX3dhLabel = "TesmoraX3DH";
constexpr std::string_view kPickleLabel = "TesmoraRatchetPickleKey";
// The plaintext of every encryption here. Its length fixes each ciphertext at that length plus the
// 16-byte AEAD tag.
constexpr std::string_view kMessage = "A typical chat line of about sixty bytes, with a little emoji";

// HMAC-SHA256 through init, update and final, so the key may have any length. `out` must have room
// for 32 bytes.
void hmac(const unsigned char* key, std::size_t key_len, const unsigned char* msg, std::size_t msg_len,
          unsigned char out[32]) {
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, key, key_len);
    crypto_auth_hmacsha256_update(&state, msg, msg_len);
    crypto_auth_hmacsha256_final(&state, out);
}

// HKDF-SHA256: extract with `salt`, expand `info` to `length` bytes.
Bytes hkdf(const unsigned char* salt, std::size_t salt_len, const Bytes& ikm, std::string_view info,
           std::size_t length) {
    unsigned char prk[32];
    // Extract: PRK = HMAC(salt, ikm).
    hmac(salt, salt_len, ikm.data(), ikm.size(), prk);
    Bytes out;
    Bytes previous;
    // Expand: T(i) = HMAC(PRK, T(i-1) || info || i), with T(0) empty and i counting from 1. A
    // length of 64 takes two blocks, and a length of 32 takes one.
    for (unsigned char block = 1; out.size() < length; ++block) {
        Bytes input(previous);
        input.insert(input.end(), info.begin(), info.end());
        input.push_back(block);
        unsigned char t[32];
        hmac(prk, sizeof prk, input.data(), input.size(), t);
        previous.assign(t, t + 32);
        out.insert(out.end(), t, t + 32);
    }
    // Trims the last block to the requested length. For 32 or 64 bytes nothing is cut.
    out.resize(length);
    return out;
}

struct KeyPair {
    Key pk{};
    Key sk{};
};

// An X25519 key pair from `crypto_box_keypair`.
KeyPair box_keypair() {
    KeyPair pair;
    crypto_box_keypair(pair.pk.data(), pair.sk.data());
    return pair;
}

Key dh(const Key& sk, const Key& pk) {
    Key out{};
    // libsodium reports failure when the shared point comes out all zero. That throws here and
    // would end the benchmark.
    if (crypto_scalarmult(out.data(), sk.data(), pk.data()) != 0) throw std::runtime_error("weak key");
    return out;
}

void kdf_rk(Key& root, const Key& dh_out, Key& chain) {
    // KDF_RK: HKDF with the current root as salt and the DH output as input, 64 bytes. The first
    // half replaces `root` in place, and the second half becomes `chain`.
    const Bytes okm = hkdf(root.data(), root.size(), Bytes(dh_out.begin(), dh_out.end()), kRootLabel, 64);
    std::memcpy(root.data(), okm.data(), 32);
    std::memcpy(chain.data(), okm.data() + 32, 32);
}

Key kdf_ck(Key& chain) {
    Key message_key{};
    const unsigned char one = 1;
    const unsigned char two = 2;
    // KDF_CK: the message key is HMAC(chain, 0x01) and the next chain is HMAC(chain, 0x02). The
    // message key must be taken first, because the next line overwrites `chain` in place.
    crypto_auth_hmacsha256(message_key.data(), &one, 1, chain.data());
    crypto_auth_hmacsha256(chain.data(), &two, 1, chain.data());
    return message_key;
}

// The AD is 104 bytes: 32 of `low`, 32 of `high`, 32 of the ratchet public key, then `pn` and `n`
// as 4-byte big-endian.
std::array<unsigned char, 104> associated_data(const Key& low, const Key& high, const Key& ratchet, std::uint32_t pn,
                                               std::uint32_t n) {
    std::array<unsigned char, 104> ad{};
    std::memcpy(ad.data(), low.data(), 32);
    std::memcpy(ad.data() + 32, high.data(), 32);
    std::memcpy(ad.data() + 64, ratchet.data(), 32);
    for (int i = 0; i < 4; ++i) {
        // Byte i takes bits 31-8i down. For example, n = 258 fills bytes 100..103 with 00 00 01
        // 02.
        ad[96 + i] = static_cast<unsigned char>(pn >> (24 - 8 * i));
        ad[100 + i] = static_cast<unsigned char>(n >> (24 - 8 * i));
    }
    return ad;
}

struct Sealed {
    Bytes ciphertext;
    // A 24-byte nonce, the XChaCha20 size. The ciphertext includes the 16-byte tag.
    std::array<unsigned char, 24> nonce{};
};

// One ratchet encryption: KDF_CK, a fresh nonce, XChaCha20-Poly1305 with the 104-byte AD.
Sealed ratchet_encrypt(Key& chain, const Key& low, const Key& high, const Key& ratchet, std::uint32_t n) {
    // Each call consumes one message key and advances `chain`, so the receiver must derive keys in
    // the same order.
    const Key message_key = kdf_ck(chain);
    Sealed sealed;
    // A random nonce per message. The 24-byte XChaCha20 nonce is large enough for random choice.
    randombytes_buf(sealed.nonce.data(), sealed.nonce.size());
    // `pn` is always 0 in these benchmarks, and only `n` varies.
    const auto ad = associated_data(low, high, ratchet, 0, n);
    sealed.ciphertext.resize(kMessage.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    unsigned long long written = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.ciphertext.data(), &written,
                                               reinterpret_cast<const unsigned char*>(kMessage.data()), kMessage.size(),
                                               ad.data(), ad.size(), nullptr, sealed.nonce.data(), message_key.data());
    return sealed;
}

// Succeeds only if `chain` equals the sender's chain before its matching encrypt, and `n` and the
// keys match. It returns false when the tag check fails.
bool ratchet_decrypt(Key& chain, const Key& low, const Key& high, const Key& ratchet, std::uint32_t n,
                     const Sealed& sealed) {
    const Key message_key = kdf_ck(chain);
    const auto ad = associated_data(low, high, ratchet, 0, n);
    // Sized to the ciphertext, which exceeds the plaintext by the tag length.
    Bytes plain(sealed.ciphertext.size());
    unsigned long long written = 0;
    return crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &written, nullptr, sealed.ciphertext.data(),
                                                      sealed.ciphertext.size(), ad.data(), ad.size(),
                                                      sealed.nonce.data(), message_key.data()) == 0;
}

// A recipient's prekey bundle: an identity pair and a signed prekey pair. The signed prekey's
// public key is signed with a separate Ed25519 key, whose secret half lives only inside the
// constructor.
struct Peer {
    KeyPair identity = box_keypair();
    KeyPair signed_prekey = box_keypair();
    std::array<unsigned char, 32> signing_pk{};
    std::array<unsigned char, 64> signature{};
    Peer() {
        std::array<unsigned char, 64> signing_sk{};
        crypto_sign_keypair(signing_pk.data(), signing_sk.data());
        crypto_sign_detached(signature.data(), nullptr, signed_prekey.pk.data(), 32, signing_sk.data());
    }
};

// X3DH as initiator (signature check, ephemeral pair, three DH values, HKDF), the initiator state
// (a ratchet pair, one DH, KDF_RK) and the first encryption.
void cold_send(const KeyPair& own, const Peer& peer) {
    // Verifying the prekey signature is part of each timed cold send.
    if (crypto_sign_verify_detached(peer.signature.data(), peer.signed_prekey.pk.data(), 32, peer.signing_pk.data()) !=
        0)
        throw std::runtime_error("bad signature");
    const KeyPair ephemeral = box_keypair();
    Bytes ikm;
    // The three DH values are own identity × their signed prekey, ephemeral × their identity, and
    // ephemeral × their signed prekey. They are concatenated into 96 bytes of input key material.
    for (const Key& part : {dh(own.sk, peer.signed_prekey.pk), dh(ephemeral.sk, peer.identity.pk),
                            dh(ephemeral.sk, peer.signed_prekey.pk)})
        ikm.insert(ikm.end(), part.begin(), part.end());
    // HKDF extracts here with a 32-byte zero salt, and the 32-byte output becomes the first root.
    const Key zero{};
    const Bytes sk = hkdf(zero.data(), zero.size(), ikm, kX3dhLabel, 32);
    Key root{};
    std::memcpy(root.data(), sk.data(), 32);
    const KeyPair ratchet = box_keypair();
    Key chain{};
    // The initiator's first ratchet pair is combined with the recipient's signed prekey. The
    // following KDF_RK yields the sending chain.
    kdf_rk(root, dh(ratchet.sk, peer.signed_prekey.pk), chain);
    // The own public key goes in as `low` and the peer's identity as `high`. `DoNotOptimize` keeps
    // the encryption from being discarded.
    benchmark::DoNotOptimize(ratchet_encrypt(chain, own.pk, peer.identity.pk, ratchet.pk, 0));
}

std::string base64(const unsigned char* data, std::size_t length) {
    // `sodium_base64_ENCODED_LEN` counts the terminating zero. For example, 32 bytes give 44
    // characters plus 1.
    std::string out(sodium_base64_ENCODED_LEN(length, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, length, sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();  // the terminating zero
    return out;
}

// Overload for fixed-size arrays: `base64(key)` for any `Key` or nonce.
template <std::size_t N>
std::string base64(const std::array<unsigned char, N>& bytes) {
    return base64(bytes.data(), N);
}

// One established session as a native client would hold it, and the same session as stored JSON.
struct Session {
    // A fresh ratchet pair per session. The other keys stay zero until `BM_FanOutEstablishedFull`
    // fills them.
    KeyPair dhs = box_keypair();
    Key dhr{};
    Key root{};
    Key send_chain{};
    Key recv_chain{};
    Key ad_low{};
    Key ad_high{};
    Key own_identity{};
    // `send_count` rises by one per `send_fully`. `recv_count` and `previous_chain_length` stay 0.
    std::uint32_t send_count = 0;
    std::uint32_t recv_count = 0;
    std::uint32_t previous_chain_length = 0;
};

// Builds the stored state by concatenation, with every key in base64 and the counts as bare
// numbers. Skipped keys are empty and the two nullable fields are null, so only the counters'
// digits change its length between sends.
std::string state_json(const Session& s) {
    std::string json =
        "{\"dhsPublic\":\"" + base64(s.dhs.pk) + "\",\"dhsPrivate\":\"" + base64(s.dhs.sk) + "\",\"dhrPublic\":\"" +
        base64(s.dhr) + "\",\"rootKey\":\"" + base64(s.root) + "\",\"chainKeySend\":\"" + base64(s.send_chain) +
        "\",\"chainKeyRecv\":\"" + base64(s.recv_chain) + "\",\"sendCount\":" + std::to_string(s.send_count) +
        ",\"recvCount\":" + std::to_string(s.recv_count) +
        ",\"previousChainLength\":" + std::to_string(s.previous_chain_length) +
        ",\"skippedKeys\":{},\"pendingInitialHeader\":null,\"adLow\":\"" + base64(s.ad_low) + "\",\"adHigh\":\"" +
        base64(s.ad_high) + "\",\"backupUpdatedAt\":null,\"myIdentityPublicKey\":\"" + base64(s.own_identity) + "\"}";
    return json;
}

// Everything one established send to one device costs besides the ratchet: the message's base64
// and header JSON, the stored state's JSON, and the backup pickle (the state's JSON sealed with the
// pickle key, derived once per account).
void send_fully(Session& s, const Key& pickle_key) {
    const Sealed sealed = ratchet_encrypt(s.send_chain, s.ad_low, s.ad_high, s.dhs.pk, s.send_count);
    benchmark::DoNotOptimize(base64(sealed.ciphertext.data(), sealed.ciphertext.size()));
    benchmark::DoNotOptimize(base64(sealed.nonce));
    // The header repeats the ratchet key and the same `n` the AD used, before the count is raised.
    const std::string header = "{\"dh\":\"" + base64(s.dhs.pk) +
                               "\",\"pn\":" + std::to_string(s.previous_chain_length) +
                               ",\"n\":" + std::to_string(s.send_count) + "}";
    benchmark::DoNotOptimize(header);
    // Raised before serializing, so the stored state records the next message number.
    ++s.send_count;
    // Serialized twice: once as the stored state, and once as the plaintext of the backup pickle
    // below.
    benchmark::DoNotOptimize(state_json(s));
    const std::string pickled = state_json(s);
    // The pickle is sealed with `secretbox` under a random nonce. The sealed size is the JSON
    // length plus `crypto_secretbox_MACBYTES`.
    std::array<unsigned char, crypto_secretbox_NONCEBYTES> nonce{};
    randombytes_buf(nonce.data(), nonce.size());
    Bytes boxed(pickled.size() + crypto_secretbox_MACBYTES);
    crypto_secretbox_easy(boxed.data(), reinterpret_cast<const unsigned char*>(pickled.data()), pickled.size(),
                          nonce.data(), pickle_key.data());
    benchmark::DoNotOptimize(base64(boxed.data(), boxed.size()));
    benchmark::DoNotOptimize(base64(nonce));
}

void BM_RatchetEncrypt(benchmark::State& state) {
    const KeyPair a = box_keypair();
    const KeyPair b = box_keypair();
    Key chain{};
    randombytes_buf(chain.data(), chain.size());
    std::uint32_t n = 0;
    // One chain advances each iteration and `n` counts up. `a.pk` serves as both `low` and the
    // ratchet key.
    for ([[maybe_unused]] auto _ : state) benchmark::DoNotOptimize(ratchet_encrypt(chain, a.pk, b.pk, a.pk, n++));
}

void BM_RatchetDecrypt(benchmark::State& state) {
    const KeyPair a = box_keypair();
    const KeyPair b = box_keypair();
    Key send_chain{};
    randombytes_buf(send_chain.data(), send_chain.size());
    // The receiving chain starts as a copy of the sending one. Each iteration advances both once,
    // so they stay in step.
    Key recv_chain = send_chain;
    std::uint32_t n = 0;
    for ([[maybe_unused]] auto _ : state) {
        // Sealing happens untimed, so only the decryption is measured.
        state.PauseTiming();
        const Sealed sealed = ratchet_encrypt(send_chain, a.pk, b.pk, a.pk, n);
        state.ResumeTiming();
        // A failure marks the benchmark as errored instead of reporting a time.
        if (!ratchet_decrypt(recv_chain, a.pk, b.pk, a.pk, n++, sealed)) state.SkipWithError("decryption failed");
    }
}

// Reading a late message with the key kept for it: the lookup by (ratchet key, number), the
// decryption, and dropping the used key (put back, untimed, for the next round).
void BM_RatchetDecryptSkipped(benchmark::State& state) {
    // Ten kept keys are used in a cycle.
    constexpr std::uint32_t kKept = 10;
    const KeyPair a = box_keypair();
    const KeyPair b = box_keypair();
    Key chain{};
    randombytes_buf(chain.data(), chain.size());
    std::map<std::pair<Key, std::uint32_t>, Key> kept;
    std::vector<Sealed> late;
    for (std::uint32_t n = 0; n < kKept; ++n) {
        // A copy is used so that `kdf_ck` yields the same key `ratchet_encrypt` is about to derive
        // from `chain`, without advancing `chain` twice.
        Key copy = chain;
        kept[{a.pk, n}] = kdf_ck(copy);
        late.push_back(ratchet_encrypt(chain, a.pk, b.pk, a.pk, n));
    }
    std::uint32_t n = 0;
    for ([[maybe_unused]] auto _ : state) {
        // The lookup always finds the entry, since the previous round put its key back untimed.
        const auto found = kept.find({a.pk, n});
        const Key message_key = found->second;
        kept.erase(found);
        Bytes plain(late[n].ciphertext.size());
        unsigned long long written = 0;
        // The AD is rebuilt inside the timed part, as a real late read would have to do.
        const auto ad = associated_data(a.pk, b.pk, a.pk, 0, n);
        if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &written, nullptr, late[n].ciphertext.data(),
                                                       late[n].ciphertext.size(), ad.data(), ad.size(),
                                                       late[n].nonce.data(), message_key.data()) != 0)
            state.SkipWithError("decryption failed");
        state.PauseTiming();
        kept[{a.pk, n}] = message_key;
        // `n` cycles through 0..9. After 9, `late[0]` is read again with the same key and nonce,
        // so it still decrypts.
        n = (n + 1) % kKept;
        state.ResumeTiming();
    }
}

// Reading the first message of a new chain: the DH ratchet step (two DH, a new pair, two KDF_RK)
// and the decryption.
void BM_DhRatchetStep(benchmark::State& state) {
    // `a` and `b` only fill the AD. `ours` is the receiver's current ratchet pair and stays the
    // same in every round.
    const KeyPair a = box_keypair();
    const KeyPair b = box_keypair();
    const KeyPair ours = box_keypair();
    Key root{};
    randombytes_buf(root.data(), root.size());
    for ([[maybe_unused]] auto _ : state) {
        // Untimed sender side: a new ratchet pair, KDF_RK from the shared root, and the first
        // message of the new chain.
        state.PauseTiming();
        const KeyPair theirs = box_keypair();
        Key their_root = root;
        Key their_chain{};
        kdf_rk(their_root, dh(theirs.sk, ours.pk), their_chain);
        const Sealed sealed = ratchet_encrypt(their_chain, a.pk, b.pk, theirs.pk, 0);
        state.ResumeTiming();
        // The receiver starts from the same root each round, so every iteration does identical
        // work.
        Key r = root;
        Key recv_chain{};
        // X25519 gives both sides the same DH value, so this receiving chain equals `their_chain`
        // and message 0 decrypts.
        kdf_rk(r, dh(ours.sk, theirs.pk), recv_chain);
        const KeyPair next = box_keypair();
        Key send_chain{};
        // The second KDF_RK, with a fresh pair, yields our next sending chain. It is derived for
        // its cost and not used.
        kdf_rk(r, dh(next.sk, theirs.pk), send_chain);
        if (!ratchet_decrypt(recv_chain, a.pk, b.pk, theirs.pk, 0, sealed)) state.SkipWithError("decryption failed");
    }
}

// The sender's own copy of a message, as a public-key box to itself.
bool box_own_copy(const KeyPair& own) {
    std::array<unsigned char, crypto_box_NONCEBYTES> nonce{};
    randombytes_buf(nonce.data(), nonce.size());
    Bytes boxed(kMessage.size() + crypto_box_MACBYTES);
    // Box to our own public key with our own secret key. It returns false if `crypto_box_easy`
    // fails.
    return crypto_box_easy(boxed.data(), reinterpret_cast<const unsigned char*>(kMessage.data()), kMessage.size(),
                           nonce.data(), own.pk.data(), own.sk.data()) == 0;
}

// One message to N devices on established sessions (plus the own copy as a public-key box).
void BM_FanOutEstablished(benchmark::State& state) {
    // The device count comes from `Arg`: 10, 50 or 200.
    const auto devices = static_cast<std::size_t>(state.range(0));
    const KeyPair own = box_keypair();
    std::vector<Key> chains(devices);
    std::vector<KeyPair> peers(devices);
    for (auto& chain : chains) randombytes_buf(chain.data(), chain.size());
    for (auto& peer : peers) peer = box_keypair();
    // One `n` serves every device, since each chain advances once per round.
    std::uint32_t n = 0;
    for ([[maybe_unused]] auto _ : state) {
        for (std::size_t i = 0; i < devices; ++i)
            benchmark::DoNotOptimize(ratchet_encrypt(chains[i], own.pk, peers[i].pk, own.pk, n));
        if (!box_own_copy(own)) state.SkipWithError("box failed");
        ++n;
    }
    // Items are counted per device, so the reported rate is per-device encryptions.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(devices));
}

// The same with everything else each device costs: see send_fully.
void BM_FanOutEstablishedFull(benchmark::State& state) {
    const auto devices = static_cast<std::size_t>(state.range(0));
    const KeyPair own = box_keypair();
    const Key zero{};
    // The pickle key is derived once, before timing, from the own secret key with `kPickleLabel`.
    const Bytes derived = hkdf(zero.data(), zero.size(), Bytes(own.sk.begin(), own.sk.end()), kPickleLabel, 32);
    Key pickle_key{};
    std::memcpy(pickle_key.data(), derived.data(), 32);
    std::vector<Session> sessions(devices);
    for (auto& session : sessions) {
        for (Key* key : {&session.dhr, &session.root, &session.send_chain, &session.recv_chain, &session.ad_high})
            randombytes_buf(key->data(), key->size());
        // The own public key fills both `ad_low` and the stored identity, and every session has
        // its own random keys.
        session.ad_low = own.pk;
        session.own_identity = own.pk;
    }
    for ([[maybe_unused]] auto _ : state) {
        for (Session& session : sessions) send_fully(session, pickle_key);
        if (!box_own_copy(own)) state.SkipWithError("box failed");
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(devices));
}

// One message to N devices with no sessions yet: X3DH and the first encryption per device.
void BM_FanOutCold(benchmark::State& state) {
    const auto devices = static_cast<std::size_t>(state.range(0));
    const KeyPair own = box_keypair();
    // Each `Peer` generates its keys and signature while the vector is built, untimed.
    std::vector<Peer> peers(devices);
    for ([[maybe_unused]] auto _ : state)
        for (const Peer& peer : peers) cold_send(own, peer);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(devices));
}

// One key-backup key: Argon2id with the moderate cost written into new backups.
void BM_KeyBackupArgon2id(benchmark::State& state) {
    std::array<unsigned char, crypto_pwhash_SALTBYTES> salt{};
    randombytes_buf(salt.data(), salt.size());
    const std::string passphrase = "correct horse battery staple";
    Key key{};
    for ([[maybe_unused]] auto _ : state) {
        // The MODERATE limits apply. A nonzero return from `crypto_pwhash` is reported as out of
        // memory.
        if (crypto_pwhash(key.data(), key.size(), passphrase.data(), passphrase.size(), salt.data(),
                          crypto_pwhash_OPSLIMIT_MODERATE, crypto_pwhash_MEMLIMIT_MODERATE,
                          crypto_pwhash_ALG_ARGON2ID13) != 0)
            state.SkipWithError("out of memory");
    }
}

BENCHMARK(BM_RatchetEncrypt);
BENCHMARK(BM_RatchetDecrypt);
BENCHMARK(BM_RatchetDecryptSkipped);
BENCHMARK(BM_DhRatchetStep);
// The arguments are device counts, and the results are shown in microseconds.
BENCHMARK(BM_FanOutEstablished)->Arg(10)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FanOutEstablishedFull)->Arg(10)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FanOutCold)->Arg(10)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond);
// One derivation per repetition.
BENCHMARK(BM_KeyBackupArgon2id)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

// Besides the console table, results also go to bench_crypto_native.json beside the program. Unless
// told otherwise, each benchmark runs in several repetitions interleaved at random with the others'
// (the machine may be shared), and only the aggregates are reported. The web-engine comparison runs
// this program itself, one short repetition between each of its own rounds.
int main(int argc, char** argv) {
    // `sodium_init` returns a negative value only on failure. 0 and 1 both mean ready.
    if (sodium_init() < 0) return 1;
    // A mutable copy, so flags can be appended. The appended pointers point into the strings
    // below, which live until `main` returns.
    std::vector<char*> args(argv, argv + argc);
    const bool chose_output = std::any_of(args.begin(), args.end(), [](const char* arg) {
        return std::string_view(arg).starts_with("--benchmark_out=");
    });
    // Defaults to `bench_crypto_native.json` in the directory of `argv[0]`.
    std::string out_flag =
        "--benchmark_out=" + (std::filesystem::path(argv[0]).parent_path() / "bench_crypto_native.json").string();
    std::string format_flag = "--benchmark_out_format=json";
    if (!chose_output) {
        args.push_back(out_flag.data());
        args.push_back(format_flag.data());
    }
    std::string repetitions_flag = "--benchmark_repetitions=5";
    std::string interleaving_flag = "--benchmark_enable_random_interleaving=true";
    std::string aggregates_flag = "--benchmark_report_aggregates_only=true";
    // If the caller set any repetition count, none of the three flags is added, so interleaving
    // and aggregate-only output also stay off.
    const bool chose_repetitions = std::any_of(args.begin(), args.end(), [](const char* arg) {
        return std::string_view(arg).starts_with("--benchmark_repetitions=");
    });
    if (!chose_repetitions) {
        args.push_back(repetitions_flag.data());
        args.push_back(interleaving_flag.data());
        args.push_back(aggregates_flag.data());
    }
    // `Initialize` takes the count by pointer and removes the flags it recognizes.
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
