#pragma once
// Desktop notifications through the freedesktop notification service on the session bus. The page's
// Notification API is replaced by an injected script that calls "plugin:notification|…".

#include "command_bridge.hpp"

#include <functional>
#include <optional>
#include <string>

namespace tesmora {

class NotificationService {
public:
    // Called on the main thread with nothing on success, else the reason the notification failed.
    using Done = std::function<void(std::optional<std::string> error)>;

    void notify(const std::string& title, const std::string& body, Done done) const;

    // Notifications are granted to the app's own page up front; the page never has to ask the user.
    void add_commands(CommandBridge& bridge) const;
};

}  // namespace tesmora
