// The server's own secrets, derived from one random master key that is created on first start
// and kept in the data directory with owner-only permissions. There is no built-in key.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tesmora {

class ServerKeys {
public:
    // Reads DIR/server.key, creating it (mode 0600) when absent.
    static ServerKeys load_or_create(const std::filesystem::path& data_dir);

    // HS256 key of access tokens.
    const std::string& token_key() const { return token_key_; }
    // Keyed hash of low-entropy secrets the server must recognise later (backup codes).
    std::string code_hash(std::string_view code) const;
    // Authenticated encryption of secrets the server must read back (TOTP secrets).
    std::string seal(std::string_view plaintext) const;
    std::optional<std::string> open(std::string_view sealed) const;

private:
    std::string token_key_;
    std::string storage_key_;
    std::string code_key_;
};

}  // namespace tesmora
