/*
 * Derives three subkeys from one master key with libsodium's crypto_kdf, each under its own subkey
 * id and one shared context, then wipes the master from memory. The token and code keys feed
 * HMAC-SHA256, the storage key feeds crypto_secretbox, and seal and open share the format base64
 * of nonce followed by the authenticated ciphertext.
 */
#include "core/keys.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "core/errno_error.hpp"
#include "core/util.hpp"

namespace tesmora {

namespace {

constexpr std::size_t master_key_bytes = crypto_kdf_KEYBYTES;
// crypto_kdf needs exactly crypto_kdf_CONTEXTBYTES characters; the extra slot holds the NUL that
// ends the literal.
constexpr char kdf_context[crypto_kdf_CONTEXTBYTES + 1] = "TesmSrvK";

// Changing an id or the context yields a different subkey, so existing tokens, code hashes and
// sealed values would stop matching.
std::string derive(const std::string& master, std::uint64_t id, std::size_t bytes) {
    std::string out(bytes, '\0');
    crypto_kdf_derive_from_key(reinterpret_cast<unsigned char*>(out.data()), out.size(), id, kdf_context,
                               reinterpret_cast<const unsigned char*>(master.data()));
    return out;
}

std::string read_or_create_master(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    // O_EXCL makes creation atomic: of two processes starting together only one creates the file,
    // and the other gets EEXIST and opens it for reading.
    if (fd < 0 && errno == ENOENT) {
        fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            std::string key = random_bytes(master_key_bytes);
            bool written = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
            ::close(fd);
            if (!written) {
                // A partly written file is removed so the next start creates a fresh key instead
                // of reporting it as damaged.
                std::filesystem::remove(file);
                throw std::runtime_error("cannot write " + file.string());
            }
            return key;
        }
        if (errno == EEXIST) fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);  // another process won the race
    }
    if (fd < 0) throw_errno("cannot open", file.string());
    struct stat info {};
    // A mode giving group or others any access is tightened to 0600 in place; a failed fstat or
    // fchmod is ignored.
    if (::fstat(fd, &info) == 0 && (info.st_mode & 077) != 0) ::fchmod(fd, 0600);
    std::string key(master_key_bytes, '\0');
    ssize_t got = ::read(fd, key.data(), key.size());
    ::close(fd);
    // A short read, an empty file included, counts as damage.
    if (got != static_cast<ssize_t>(key.size())) throw std::runtime_error(file.string() + " is damaged");
    return key;
}

}  // namespace

ServerKeys ServerKeys::load_or_create(const std::filesystem::path& data_dir) {
    std::string master = read_or_create_master(data_dir / "server.key");
    ServerKeys keys;
    keys.token_key_ = derive(master, 1, crypto_auth_hmacsha256_KEYBYTES);
    keys.storage_key_ = derive(master, 2, crypto_secretbox_KEYBYTES);
    keys.code_key_ = derive(master, 3, crypto_auth_hmacsha256_KEYBYTES);
    sodium_memzero(master.data(), master.size());
    return keys;
}

std::string ServerKeys::code_hash(std::string_view code) const { return to_hex(hmac_sha256(code_key_, code)); }

// A fresh random nonce per call makes two seals of the same plaintext differ.
std::string ServerKeys::seal(std::string_view plaintext) const {
    std::string nonce = random_bytes(crypto_secretbox_NONCEBYTES);
    std::string box(plaintext.size() + crypto_secretbox_MACBYTES, '\0');
    crypto_secretbox_easy(reinterpret_cast<unsigned char*>(box.data()),
                          reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(),
                          reinterpret_cast<const unsigned char*>(nonce.data()),
                          reinterpret_cast<const unsigned char*>(storage_key_.data()));
    return base64_encode(nonce + box);
}

std::optional<std::string> ServerKeys::open(std::string_view sealed) const {
    auto raw = base64_decode(sealed);
    // Anything shorter than nonce plus MAC cannot hold even an empty plaintext, so it is refused
    // before the sizes are subtracted.
    if (!raw || raw->size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return std::nullopt;
    const std::string& box = *raw;
    const auto* bytes = reinterpret_cast<const unsigned char*>(box.data());
    std::string plain(box.size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
    // Any altered byte or a different storage key fails the MAC check and gives nullopt.
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), bytes + crypto_secretbox_NONCEBYTES,
                                   box.size() - crypto_secretbox_NONCEBYTES, bytes,
                                   reinterpret_cast<const unsigned char*>(storage_key_.data())) != 0) {
        return std::nullopt;
    }
    return plain;
}

}  // namespace tesmora
