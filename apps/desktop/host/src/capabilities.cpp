#include "capabilities.hpp"

#include "media_service.hpp"

namespace tesmora {

std::set<std::string, std::less<>> main_window_capabilities() {
    std::set<std::string, std::less<>> allowed{
        // Application command.
        "get_gauge_stats",
        // The message cache.
        "plugin:sql|load",
        "plugin:sql|execute",
        "plugin:sql|select",
        "plugin:sql|close",
        // Desktop notifications.
        "plugin:notification|is_permission_granted",
        "plugin:notification|request_permission",
        "plugin:notification|notify",
        "plugin:notification|show",
        // Shell core: application information, the event channel and read-only window queries.
        "plugin:app|name",
        "plugin:app|version",
        "plugin:app|identifier",
        "plugin:event|listen",
        "plugin:event|unlisten",
        "plugin:event|emit",
        "plugin:window|inner_size",
        "plugin:window|outer_size",
        "plugin:window|inner_position",
        "plugin:window|outer_position",
        "plugin:window|is_focused",
        "plugin:window|is_visible",
        "plugin:window|is_minimized",
        "plugin:window|is_maximized",
        "plugin:window|is_fullscreen",
        "plugin:window|scale_factor",
        "plugin:webview|internal_toggle_devtools",
    };
    // Extension: the web engine has no WebRTC, capture or audio analysis, so the page reaches the
    // native media service through "plugin:media|*" (see media/README.md).
    for (const auto& name : media::media_command_names())
        allowed.insert(std::string(media::media_command_prefix) + name);
    return allowed;
}

}  // namespace tesmora
