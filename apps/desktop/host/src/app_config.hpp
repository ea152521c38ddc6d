#pragma once
// Configuration compiled into the executable.

#include <string_view>

namespace tesmora::config {

inline constexpr std::string_view product_name = "Tesmora";
inline constexpr std::string_view version = "0.1.0";
inline constexpr unsigned version_major = 0;
inline constexpr unsigned version_minor = 1;
inline constexpr unsigned version_micro = 0;
inline constexpr char application_id[] = "app.tesmora.desktop";
inline constexpr std::string_view description = "A lightweight, privacy-focused communication platform";

inline constexpr std::string_view main_window_label = "main";
inline constexpr char main_window_title[] = "Tesmora";
inline constexpr int main_window_width = 1100;
inline constexpr int main_window_height = 720;
inline constexpr int main_window_min_width = 760;
inline constexpr int main_window_min_height = 480;

// The page is served on its own scheme, so its origin is "tesmora://app".
inline constexpr char uri_scheme[] = "tesmora";
inline constexpr char start_url[] = "tesmora://app/index.html";

// Resource paths inside the executable.
inline constexpr std::string_view ui_resource_root = "/app/tesmora/desktop/ui";
inline constexpr char icon_resource[] = "/app/tesmora/desktop/icons/32x32/app.tesmora.desktop.png";
inline constexpr char bridge_script_resource[] = "/app/tesmora/desktop/scripts/bridge.js";
inline constexpr char notification_script_resource[] = "/app/tesmora/desktop/scripts/notification.js";

// Applied as the HTTP header of every document the scheme serves. Beyond same-origin assets it
// permits WebAssembly compilation (the crypto library is WebAssembly), plain HTTP and WebSocket to a
// server on this machine (the default chat server), and decrypted attachments shown from object URLs.
inline constexpr std::string_view content_security_policy =
    "default-src 'self'; "
    "script-src 'self' 'wasm-unsafe-eval'; "
    "style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob: https: http://localhost:* http://127.0.0.1:* http://[::1]:*; "
    "media-src 'self' blob:; "
    "connect-src 'self' https: wss: http://localhost:* ws://localhost:* http://127.0.0.1:* ws://127.0.0.1:* "
    "http://[::1]:* ws://[::1]:*; "
    "object-src 'none'; "
    "base-uri 'none'; "
    "frame-ancestors 'none'";

}  // namespace tesmora::config
