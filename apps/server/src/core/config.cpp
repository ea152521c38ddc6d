/*
 * Turns command-line arguments into a Config, checking each option's value against a fixed range
 * and stopping at the first problem. Numeric options go through one helper that accepts only plain
 * decimal digits. The data directory falls back to the XDG or HOME location only when none was
 * given. Config::link_origin builds the origin for e-mailed links from either the public URL or
 * the bind address and port.
 */
#include "core/config.hpp"

#include <cctype>
#include <charconv>
#include <fstream>
#include <limits>

namespace tesmora {

namespace {

// The text is parsed as a 64-bit unsigned value and range-checked before narrowing, so the cast
// cannot truncate. Worked example: "70000" against unsigned short's 0–65535 is refused, not
// wrapped to 4464. The whole text must be digits, so signs, spaces, trailing junk and empty text
// are refused. out is written only on success.
template <typename Int>
bool parse_unsigned(const std::string& text, Int min, Int max, Int& out) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return false;
    if (value < static_cast<std::uint64_t>(min) || value > static_cast<std::uint64_t>(max)) return false;
    out = static_cast<Int>(value);
    return true;
}

}  // namespace

std::string Config::link_origin() const {
    if (!public_url.empty()) return public_url;
    std::string host = bind;
    if (host == "0.0.0.0" || host.empty()) host = "127.0.0.1";
    if (host == "::") host = "::1";
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return "http://" + host + ":" + std::to_string(port);
}

// An empty variable counts as unset. With neither variable set, the directory is relative to the
// working directory.
std::filesystem::path default_data_dir(const EnvLookup& env) {
    if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty()) {
        return std::filesystem::path(*xdg) / "tesmora-server";
    }
    if (auto home = env("HOME"); home && !home->empty()) {
        return std::filesystem::path(*home) / ".local" / "share" / "tesmora-server";
    }
    return std::filesystem::path("tesmora-server-data");
}

// The defaults printed here are only text; 110100480 is 105 × 1024 × 1024, which is Config's
// upload_limit default.
const char* usage_text() {
    return "Usage: tesmora-server [options]\n"
           "  --port PORT                 TCP port to listen on (default 3001; 0 picks a free one)\n"
           "  --bind ADDR                 address to bind (default 127.0.0.1)\n"
           "  --data-dir DIR              database, keys and uploads (default\n"
           "                              $XDG_DATA_HOME/tesmora-server)\n"
           "  --dev-links                 also return verification and reset links in API answers\n"
           "  --access-token-ttl SECONDS  lifetime of access tokens (default 900)\n"
           "  --upload-limit BYTES        largest accepted upload (default 110100480)\n"
           "  --public-url ORIGIN         origin used in e-mailed links (default http://ADDR:PORT)\n"
           "  --threads N                 worker threads (default: number of cores, at least 2)\n"
           "  --fast-password-hashing     weak Argon2id cost, for automated tests only\n"
           "  --message-cap N             messages kept per server (default 100000)\n"
           "  --pin-cap N                 pinned messages per server (default 250)\n"
           "  --unread-backlog-cap N      unread messages kept per server (default 20000)\n"
           "  --attachment-quota BYTES    attachment storage per server (default 2 GiB)\n"
           "  --retention-days N          age at which unpinned messages are swept (default 90)\n"
           "  --max-connections N         open sockets (default: below the descriptor limit)\n"
           "  --hashing-threads N         password-hashing workers (default: half the cores)\n"
           "  --login-failures N          failed sign-ins per account per 15 minutes (default 10)\n"
           "  --upload-quota BYTES        uploads one user may keep (default 2 GiB)\n"
           "  --upload-grace-hours N      age at which uploads nothing refers to are deleted (default 24)\n"
           "  --heartbeat-seconds N       interval of the gateway's keep-alive frames (default 25)\n"
           "  --stun-url URL              STUN server offered to clients (repeatable)\n"
           "  --turn-url URL              TURN server offered to clients (repeatable)\n"
           "  --turn-secret-file FILE     secret shared with the TURN servers, for credentials\n"
           "  --turn-ttl SECONDS          lifetime of TURN credentials (default 86400)\n"
           "  --help                      show this text\n";
}

// The first refused argument returns at once with config left empty and error set. --help also
// returns at once, so any arguments after it go unchecked. A repeated scalar option keeps its last
// value, while the STUN and TURN URL options accumulate.
CommandLine parse_command_line(const std::vector<std::string>& args, const EnvLookup& env) {
    CommandLine result;
    Config config;
    bool data_dir_given = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // The lambda takes the next argument as the value by advancing the loop index, so whatever
        // follows is consumed even if it looks like an option. Its error names the option that
        // lacked a value.
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size()) {
                result.error = arg + " needs a value";
                return false;
            }
            out = args[++i];
            return true;
        };
        // This string is reused as scratch by each option whose value needs checking or conversion
        // before it is stored.
        std::string text;
        if (arg == "--help" || arg == "-h") {
            result.show_help = true;
            return result;
        } else if (arg == "--dev-links") {
            config.dev_links = true;
        } else if (arg == "--fast-password-hashing") {
            config.password_cost = PasswordCost::Fast;
        } else if (arg == "--port") {
            if (!value(text)) return result;
            // 0 is accepted and asks for any free port.
            if (!parse_unsigned<unsigned short>(text, 0, 65535, config.port)) {
                result.error = "--port must be a number from 0 to 65535";
                return result;
            }
        } else if (arg == "--bind") {
            if (!value(config.bind)) return result;
            if (config.bind.empty()) {
                result.error = "--bind needs an address";
                return result;
            }
        } else if (arg == "--data-dir") {
            if (!value(text)) return result;
            if (text.empty()) {
                result.error = "--data-dir needs a directory";
                return result;
            }
            config.data_dir = text;
            data_dir_given = true;
        } else if (arg == "--access-token-ttl") {
            if (!value(text)) return result;
            std::int64_t seconds = 0;
            // 30 × 24 × 3600 = 2592000 seconds, thirty days.
            if (!parse_unsigned<std::int64_t>(text, 1, 30 * 24 * 3600, seconds)) {
                result.error = "--access-token-ttl must be a number of seconds from 1 to 2592000";
                return result;
            }
            config.access_token_ttl = std::chrono::seconds(seconds);
        } else if (arg == "--upload-limit") {
            if (!value(text)) return result;
            // 1 << 40 bytes is 1 TiB.
            if (!parse_unsigned<std::uint64_t>(text, 1, std::uint64_t{1} << 40, config.upload_limit)) {
                result.error = "--upload-limit must be a positive number of bytes";
                return result;
            }
        } else if (arg == "--public-url") {
            if (!value(config.public_url)) return result;
            while (!config.public_url.empty() && config.public_url.back() == '/') config.public_url.pop_back();
            if (config.public_url.rfind("http://", 0) != 0 && config.public_url.rfind("https://", 0) != 0) {
                result.error = "--public-url must start with http:// or https://";
                return result;
            }
        } else if (arg == "--threads") {
            if (!value(text)) return result;
            if (!parse_unsigned<unsigned>(text, 1, 256, config.threads)) {
                result.error = "--threads must be a number from 1 to 256";
                return result;
            }
        } else if (arg == "--message-cap" || arg == "--pin-cap" || arg == "--unread-backlog-cap") {
            if (!value(text)) return result;
            // The reference is bound to the chosen field, so one parse serves all three caps.
            auto& cap = arg == "--message-cap" ? config.usage.messages
                        : arg == "--pin-cap"   ? config.usage.pins
                                               : config.usage.unread_backlog;
            if (!parse_unsigned<std::int64_t>(text, 1, std::int64_t{1} << 40, cap)) {
                result.error = arg + " must be a positive number";
                return result;
            }
        } else if (arg == "--attachment-quota") {
            if (!value(text)) return result;
            // 1 << 50 bytes is 1 PiB; the same bound applies to --upload-quota.
            if (!parse_unsigned<std::uint64_t>(text, 1, std::uint64_t{1} << 50, config.usage.attachment_bytes)) {
                result.error = "--attachment-quota must be a positive number of bytes";
                return result;
            }
        } else if (arg == "--retention-days") {
            if (!value(text)) return result;
            std::int64_t days = 0;
            if (!parse_unsigned<std::int64_t>(text, 1, 36500, days)) {
                result.error = "--retention-days must be a number from 1 to 36500";
                return result;
            }
            // The largest value, 36500 days, is 3153600000 seconds, which fits easily in int64.
            config.usage.retention = std::chrono::seconds(days * 24 * 3600);
        } else if (arg == "--max-connections") {
            if (!value(text)) return result;
            // At least 16 and at most 1 << 24 = 16777216 sockets.
            if (!parse_unsigned<std::size_t>(text, 16, 1u << 24, config.limits.max_connections)) {
                result.error = "--max-connections must be a number from 16 to 16777216";
                return result;
            }
        } else if (arg == "--heartbeat-seconds") {
            if (!value(text)) return result;
            unsigned seconds = 0;
            // The heartbeat is capped at 300 seconds.
            if (!parse_unsigned<unsigned>(text, 1, 300, seconds)) {
                result.error = "--heartbeat-seconds must be a number from 1 to 300";
                return result;
            }
            config.gateway_heartbeat = std::chrono::seconds(seconds);
        } else if (arg == "--hashing-threads") {
            if (!value(text)) return result;
            if (!parse_unsigned<unsigned>(text, 1, 256, config.limits.hashing_threads)) {
                result.error = "--hashing-threads must be a number from 1 to 256";
                return result;
            }
        } else if (arg == "--login-failures") {
            if (!value(text)) return result;
            // Only the per-account limit is set here; the per-address limit keeps its default.
            if (!parse_unsigned<int>(text, 1, 1000000, config.limits.login_failures_per_account)) {
                result.error = "--login-failures must be a positive number";
                return result;
            }
        } else if (arg == "--upload-quota") {
            if (!value(text)) return result;
            if (!parse_unsigned<std::uint64_t>(text, 1, std::uint64_t{1} << 50, config.limits.upload_quota)) {
                result.error = "--upload-quota must be a positive number of bytes";
                return result;
            }
        } else if (arg == "--upload-grace-hours") {
            if (!value(text)) return result;
            std::int64_t hours = 0;
            if (!parse_unsigned<std::int64_t>(text, 1, 24 * 365, hours)) {
                result.error = "--upload-grace-hours must be a number from 1 to 8760";
                return result;
            }
            // 8760 hours is 24 × 365, one year.
            config.limits.upload_grace = std::chrono::seconds(hours * 3600);
        } else if (arg == "--stun-url" || arg == "--turn-url") {
            if (!value(text)) return result;
            // For TURN only the prefix "turn" is checked, so both "turn:" and "turns:" pass.
            if (text.rfind(arg == "--stun-url" ? "stun:" : "turn", 0) != 0) {
                result.error =
                    arg + (arg == "--stun-url" ? " must start with stun:" : " must start with turn: or turns:");
                return result;
            }
            (arg == "--stun-url" ? config.ice.stun_urls : config.ice.turn_urls).push_back(text);
        } else if (arg == "--turn-secret-file") {
            if (!value(text)) return result;
            // Only the file's first line is read. Trailing whitespace, a carriage return included,
            // is stripped, so a first line of only spaces is refused like an empty one.
            std::ifstream file(text);
            std::getline(file, config.ice.turn_secret);
            while (!config.ice.turn_secret.empty() &&
                   std::isspace(static_cast<unsigned char>(config.ice.turn_secret.back()))) {
                config.ice.turn_secret.pop_back();
            }
            if (config.ice.turn_secret.empty()) {
                result.error = "--turn-secret-file: no secret could be read from " + text;
                return result;
            }
        } else if (arg == "--turn-ttl") {
            if (!value(text)) return result;
            std::int64_t seconds = 0;
            // From one minute up to 7 × 24 × 3600 = 604800 seconds, one week.
            if (!parse_unsigned<std::int64_t>(text, 60, 7 * 24 * 3600, seconds)) {
                result.error = "--turn-ttl must be a number of seconds from 60 to 604800";
                return result;
            }
            config.ice.turn_credential_ttl = std::chrono::seconds(seconds);
        } else {
            // Bare positional arguments end up here as well and are refused.
            result.error = "unknown option: " + arg;
            return result;
        }
    }
    // The environment is consulted only when no --data-dir was given, so a given directory never
    // depends on HOME.
    if (!data_dir_given) config.data_dir = default_data_dir(env);
    result.config = std::move(config);
    return result;
}

}  // namespace tesmora
