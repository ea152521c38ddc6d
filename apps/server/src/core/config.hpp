// Runtime configuration of the server and its command-line parser.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tesmora {

// Argon2id settings for account passwords. `Interactive` is the production default; `Fast` is
// for test runs only, where hundreds of accounts are created in seconds.
enum class PasswordCost { Interactive, Fast };

// Storage caps of every server and how long messages are kept (see the usage rules in README.md).
struct UsageCaps {
    std::int64_t messages = 100000;
    std::int64_t pins = 250;
    std::int64_t unread_backlog = 20000;
    std::uint64_t attachment_bytes = 2ull * 1024 * 1024 * 1024;
    std::chrono::seconds retention{90 * 24 * 3600};
};

// ICE servers handed to clients for voice channels and calls. With a shared secret the TURN
// entries carry short-lived credentials (the usual REST-API scheme for TURN servers).
struct IceConfig {
    std::vector<std::string> stun_urls;
    std::vector<std::string> turn_urls;
    std::string turn_secret;  // never logged
    std::chrono::seconds turn_credential_ttl{24 * 3600};
};

// Limits that keep hostile or runaway clients from taking the server or its disk down (see
// "Limits" in README.md). Zero for `hashing_threads` and `max_connections` means "derive it".
struct ServerLimits {
    unsigned hashing_threads = 0;         // Argon2id workers beside the network threads; 0: half the cores
    std::size_t hashing_queue = 64;       // password checks waiting beyond this are answered 503
    std::size_t max_connections = 0;      // open sockets; 0: below the process's descriptor limit
    int login_failures_per_account = 10;  // failed sign-ins per e-mail address per window
    int login_failures_per_address = 50;  // failed sign-ins per client address per window
    std::chrono::seconds login_window{15 * 60};
    int bundle_keys_per_requester = 5;  // one-time prekeys one user may take from one device per window
    std::chrono::seconds bundle_window{3600};
    std::uint64_t upload_quota = 2ull * 1024 * 1024 * 1024;  // bytes of uploads one user may own
    std::chrono::seconds upload_grace{24 * 3600};            // unreferenced uploads older than this are swept
    std::size_t session_backup_bytes = 1024 * 1024;          // one ratchet-session backup (ciphertext)
    std::int64_t session_backups_per_device = 10000;
    // Consumed-skipped-key ledger entries one device may keep. Entries no stored backup can still
    // need are forgotten as backups are written, so only a device reporting for sessions it never
    // backs up comes near this.
    std::int64_t ledger_entries_per_device = 50000;
    std::chrono::milliseconds typing_window{2000};  // repeats of one user's "typing" per scope are dropped
};

struct Config {
    std::string bind = "127.0.0.1";
    unsigned short port = 3001;
    std::filesystem::path data_dir;
    bool dev_links = false;
    std::chrono::seconds access_token_ttl{15 * 60};
    // Largest accepted upload. The client caps attachments at 100 MiB before encryption;
    // encryption and framing add a little, so the server allows some headroom.
    std::uint64_t upload_limit = 105ull * 1024 * 1024;
    // Origin written into e-mailed links. Empty: derived from --bind and --port.
    std::string public_url;
    PasswordCost password_cost = PasswordCost::Interactive;
    // Worker threads serving requests; 0 picks the number of cores (at least 2).
    unsigned threads = 0;
    // Each gateway socket hears from the server at least this often, so a client can tell a
    // connection that died without closing (a suspended laptop, a network gone) from a quiet one.
    std::chrono::seconds gateway_heartbeat{25};
    UsageCaps usage;
    IceConfig ice;
    ServerLimits limits;

    // The origin used in verification and reset links.
    std::string link_origin() const;
};

struct CommandLine {
    std::optional<Config> config;  // empty when the arguments were refused or help was asked
    bool show_help = false;
    std::string error;  // why the arguments were refused
};

// `getenv` is injected so tests can fix HOME and XDG_DATA_HOME.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;

CommandLine parse_command_line(const std::vector<std::string>& args, const EnvLookup& env);
std::filesystem::path default_data_dir(const EnvLookup& env);
const char* usage_text();

}  // namespace tesmora
